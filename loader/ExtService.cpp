/*
 * Starts, finds and stops the outside servers the board boots from. Each object holds a window
 * title, a command line and a controlled flag. The BOOTP and TFTP constructors set defaults and
 * then let string values of the machine key replace them, while the NFS constructor takes a
 * program path in the application folder. Start launches the command line minimised and, in the
 * base class, pumps messages while it looks for the title's window; Stop posts WM_QUIT to that
 * window. The NFS server is started without waiting and is ended by finding its executable name in
 * a process snapshot.
 */
#include "ExtService.h"

#include "BootFolder.h"
#include "LocalLoop.h"
#include "framework/RegKey.h"

#include <tlhelp32.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

const char kBoardMacPrefix[] = "02-A0-3E";
const char kMacSuffixOldBoard[] = "2E-04-AC";
const char kMacSuffixVusko[] = "74-00-5C";
const char kMacSuffixMainFirst[] = "74-00-5A";
const char kMacSuffixMainSecond[] = "74-00-5D";

// At 1000 ms a start waits at most about 11 seconds for the window, besides the time spent pumping
// messages.
DWORD CExtService::s_waitRoundMillis = 1000;
// Points at the system's TerminateProcess unless it is replaced; KillByName calls through this
// pointer.
BOOL(WINAPI *CExtNfs::s_terminateProcess)(HANDLE, UINT) = TerminateProcess;

namespace {

const char kBootpTitle[] = "BOOTP Desktop";
const char kBootpProgram[] = "c:\\Program Files\\BOOTP Desktop\\bootpdesk.exe";
const char kTftpTitle[] = "TFTP Desktop";
const char kTftpProgram[] = "c:\\Program Files\\TFTP Desktop\\tftpdesk.exe";
const char kTftpParametersKey[] = "Software\\WS\\TFTP Desktop\\2.5\\Parameters";
const char kTftpDefaultDirectory[] = "DefaultDirectory";
const char kNfsProgram[] = "Seldrix.exe";
// A round's wait looks for the server's window this often, so that a server that is up ends it at once.
constexpr DWORD kLookMillis = 20;
// A Ctrl value equal to exactly this text marks the server uncontrolled; any other text keeps it
// controlled.
const char kUncontrolled[] = "0";
// Each round pumps messages once and then waits up to s_waitRoundMillis.
constexpr int kStartRounds = 11;
constexpr UINT kControlCExit = 0xC000013A;
// Bound on the wait after a terminate; the code goes on whether or not the process ended within
// it.
constexpr DWORD kKillWaitMillis = 5000;
// The buffers below hold this many characters plus a terminator.
constexpr size_t kMaxValueLength = 255;

bool Contains(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

// The machine key's REG_SZ values of at most 255 characters, in enumeration order, up to the first error.
template <typename Visit>
void ForEachMachineString(const std::string &key, Visit visit)
{
    RegKey machine;
    if (!machine.Open(HKEY_LOCAL_MACHINE, key, KEY_READ)) return;
    for (DWORD index = 0;; ++index) {
        char name[kMaxValueLength + 1];
        BYTE data[kMaxValueLength + 1];
        // On success nameLength becomes the name's length without its terminator, and dataLength
        // counts the stored terminator.
        DWORD nameLength = sizeof name, dataLength = sizeof data, type = 0;
        if (RegEnumValueA(machine.Get(), index, name, &nameLength, nullptr, &type, data, &dataLength) != ERROR_SUCCESS)
            break;
        if (type != REG_SZ) continue;
        // strnlen stops at the stored terminator, so the value carries no trailing zero.
        visit(std::string(name, nameLength),
              std::string(reinterpret_cast<char *>(data), strnlen(reinterpret_cast<char *>(data), dataLength)));
    }
}

}  // namespace

std::string MachineKeyPath() { return "SOFTWARE\\QelTools\\Tavi400_R30.1\\30.1"; }

HWND CExtService::ServerWindow() const
{
    // FindWindowA with an empty title finds whatever untitled window comes first.
    return m_windowTitle.empty() ? nullptr : FindWindowA(nullptr, m_windowTitle.c_str());
}

// An uncontrolled server counts as running, so Start returns at once without launching it.
bool CExtService::IsRunning() const { return !m_controlled || ServerWindow() != nullptr; }

void CExtService::ReadOverrides(const char *namePart, const char *pathPart, const char *ctrlPart)
{
    // Each value is checked against all three parts, so a name containing two parts sets both
    // fields; when several names match one part, the last in enumeration order wins.
    ForEachMachineString(MachineKeyPath(), [&](const std::string &name, const std::string &value) {
        if (Contains(name, namePart)) m_windowTitle = value;
        if (Contains(name, pathPart)) m_commandLine = value;
        // For example, "0" clears m_controlled, while "1" or "no" sets it.
        if (Contains(name, ctrlPart)) m_controlled = value != kUncontrolled;
    });
}

HANDLE CExtService::CreateServerProcess() const
{
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWMINIMIZED;
    PROCESS_INFORMATION process = {};
    // CreateProcessA may write into its command line, so a writable copy is passed instead of the
    // member's buffer.
    std::string commandLine = m_commandLine;
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE,
                        CREATE_DEFAULT_ERROR_MODE | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &process))
        return nullptr;
    // Callers need only the process handle, and they must close it.
    CloseHandle(process.hThread);
    return process.hProcess;
}

unsigned CExtService::s_starts = 0;

bool CExtService::Start(const std::function<bool()> &cancelled)
{
    // Counted even when the server already runs or the launch fails.
    ++s_starts;
    if (IsRunning()) return true;
    HANDLE process = CreateServerProcess();
    if (!process) return false;
    bool ended = false;
    {
        // The loop exists only for the wait; its destruction posts again a quit taken during the
        // wait, after the server was terminated.
        LocalLoop loop("server window");
        for (int round = 0; round < kStartRounds && !ended; ++round) {
            const bool quit = !loop.Pump();
            // Quit and cancel are checked once per round, so a cancel takes effect up to one
            // round's wait later.
            if (quit || (cancelled && cancelled())) {
                TerminateProcess(process, kControlCExit);
                WaitForSingleObject(process, kKillWaitMillis);
                ended = true;
                break;
            }
            // Looks every 20 ms, and the last sleep is cut short so a round never runs past
            // s_waitRoundMillis: with 30 ms it sleeps 20 and then 10, and with 1000 ms it sleeps
            // 50 times.
            for (DWORD waited = 0; waited < s_waitRoundMillis && !ServerWindow(); waited += kLookMillis)
                Sleep(std::min(kLookMillis, s_waitRoundMillis - waited));
            if (ServerWindow()) break;
        }
    }
    // Closing the handle does not end the server: one whose window did not appear within the
    // rounds keeps running, even though false is returned.
    CloseHandle(process);
    // ERROR_CANCELLED lets the caller tell a quit or cancel from a window that never appeared.
    if (ended) SetLastError(ERROR_CANCELLED);
    return !ended && ServerWindow() != nullptr;
}

void CExtService::Stop() const
{
    if (!m_controlled) return;
    // WM_QUIT ends the server's message loop directly, without going through its close handling.
    if (HWND server = ServerWindow()) PostMessageA(server, WM_QUIT, 0, 0);
}

CExtBootp::CExtBootp()
{
    m_windowTitle = kBootpTitle;
    m_commandLine = kBootpProgram;
    // Defaults come first, so an override replaces only what the machine key names.
    ReadOverrides("BootpName", "BootpPath", "BootpCtrl");
}

int CExtBootp::QueryRegString(const std::string &key, const char *namePart, std::string &text)
{
    int result = 1;
    ForEachMachineString(key, [&](const std::string &name, const std::string &value) {
        if (!Contains(name, namePart)) return;
        text = value;
        result = 0;
    });
    return result;
}

CExtTftpd::CExtTftpd()
{
    m_windowTitle = kTftpTitle;
    m_commandLine = kTftpProgram;
    ReadOverrides("TftpName", "TftpPath", "TftpCtrl");
    RegKey parameters;
    // Opening needs write access; when it fails, the server's directory setting is left as it was.
    if (parameters.Open(HKEY_LOCAL_MACHINE, kTftpParametersKey, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY))
        parameters.SetString(kTftpDefaultDirectory, GetTftpbootPath());
}

// There is no window title, so IsRunning is false and Stop finds no window; the NFS server is
// ended only by KillByName.
CExtNfs::CExtNfs() { m_commandLine = GetAppFilePath(kNfsProgram); }

// Does not look whether the server already runs, and ignores cancelled.
bool CExtNfs::Start(const std::function<bool()> &)
{
    ++s_starts;
    HANDLE process = CreateServerProcess();
    if (!process) return false;
    CloseHandle(process);
    return true;
}

void CExtNfs::KillByName()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        // The match is exact and case-sensitive; whether or not the process opens, the search ends
        // with the first match, so later instances keep running.
        if (std::strcmp(entry.szExeFile, kNfsProgram) != 0) continue;
        if (HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, entry.th32ProcessID)) {
            DWORD code = 0;
            // The process's current exit code, which is STILL_ACTIVE while it runs, is passed on
            // as its exit code.
            GetExitCodeProcess(process, &code);
            s_terminateProcess(process, code);
            // The new server needs the ports the old one held.
            WaitForSingleObject(process, kKillWaitMillis);
            CloseHandle(process);
        }
        break;
    }
    CloseHandle(snapshot);
}

std::string IncrementIpAddress(const std::string &address)
{
    const size_t dot = address.find_last_of('.');
    const std::string head = dot == std::string::npos ? "" : address.substr(0, dot + 1);
    const std::string last = dot == std::string::npos ? address : address.substr(dot + 1);
    // Read wide enough that no text the technician typed makes the sum wrap.
    const long long number = std::strtoll(last.c_str(), nullptr, 10);
    // At LLONG_MAX the number is kept as it is instead of wrapping.
    return head + std::to_string(number < LLONG_MAX ? number + 1 : number);
}
