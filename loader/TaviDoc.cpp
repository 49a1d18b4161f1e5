/*
 * Implements the loader's document: reading and writing the two wizard pages' records as a .tav
 * file, turning the pages' choices and the step flags into the target file, and starting and
 * stopping the board's servers. StartServices waits out a configured delay under a modeless
 * dialog, writes the board's BOOTP entries, then starts TFTP and then BOOTP. Every stop goes
 * through StopTftpThenBootp, which records the start count that StopServersOnce compares, so a
 * repeated stop is skipped. The delivery's cancel flag, set by StopServices, is what ends a
 * running start.
 */
#include "TaviDoc.h"

#include "BootFolder.h"
#include "ExtService.h"
#include "LocalIpAddress.h"
#include "LocalLoop.h"
#include "MainFrm.h"
#include "ServerSocket.h"
#include "TargetConf.h"
#include "TaviApp.h"
#include "TaviString.h"
#include "framework/Profile.h"
#include "framework/WaitCursor.h"
#include "res/resource.h"

#include <winsock2.h>

#include <fstream>
#include <iterator>
#include <sstream>

// The pause between the TFTP and BOOTP stops: one second by default, taken through Sleep unless a
// test swaps the function.
DWORD CTaviDoc::s_stopGapMillis = 1000;
void(WINAPI *CTaviDoc::s_stopGap)(DWORD) = Sleep;

namespace {

constexpr UINT_PTR kServiceTimer = 2000;
// The wait before the servers start, in milliseconds, when the Timeouts section has no
// WStartServices value.
constexpr int kServiceWaitDefault = 30000;
constexpr int kBootpEntriesDefault = 1;
// From this kernel number on, the main board's second interface gets the board's address too;
// below it, that entry is written empty.
constexpr int kSecondInterfaceKernel = 31;
constexpr int kHostNameSize = 51;
constexpr DWORD kIdleWaitMillis = 50;
const char kBootpKey[] = "SOFTWARE\\WS\\BOOTP Desktop";
const char kBootpDatabase[] = "DatabasePath";
const char kBootpAddress[] = "IP address";

std::string BoardSection(const char *suffix) { return std::string(kBoardMacPrefix) + "-" + suffix; }

HWND MainWindow()
{
    CTaviApp *app = TaviApp();
    return app && app->GetMainWnd() ? app->GetMainWnd()->GetSafeHwnd() : nullptr;
}

}  // namespace

void ApplyTargetChoices(CTargetConf &target, const MainPageRecord &main, int flags, int installationType,
                        int version)
{
    target.IA = main.options[kOptionIa];
    target.VOIP = main.options[kOptionVoip];
    target.ACD = main.options[kOptionAcd];
    target.LUMASET = main.options[kOptionLumaset];
    target.CLR_NOR_FK = main.options[kOptionResetFarlink];
    // Below version 200 the box is the second CPU's option, from it remote access.
    if (version < kVersionRemoteAccess)
        target.IA_MULTI = main.options[kOptionRemoteAccess];
    else
        target.RAS = main.options[kOptionRemoteAccess];
    // Saving the IA data also asks for a reboot, which a multi-migration clears below, so that
    // step must come after this one. Example: flags 3 (save IA and telephony) with a
    // multi-migration give SAVE_IA 1, SAVE_TELE 1, SAVE_IA_MULTI 1 and REBOOT 0.
    if (flags & kStepSaveIa) target.SAVE_IA = target.REBOOT = 1;
    if (flags & kStepSaveTele) target.SAVE_TELE = 1;
    if (flags & kStepRestore) {
        target.RESTORE_TELE = 1;
        // Deliveries before version 800 restore the IA data along with the telephony data.
        if (version < kVersionNewBoards) target.RESTORE_IA = 1;
    }
    if (flags & kStepInstall) target.INSTALL = 1;
    if (installationType == kTypeMultiMigration) {
        target.REBOOT = 0;
        if (flags & kStepSaveTele) target.SAVE_IA_MULTI = 1;
    }
}

CTaviDoc::CTaviDoc() : m_secondPage(&m_delivery), m_mainPage(&m_delivery) {}

CTaviDoc::~CTaviDoc()
{
    CExtBootp().Stop();
    CExtTftpd().Stop();
}

bool CTaviDoc::OnNewDocument()
{
    SetPathName("");
    return true;
}

bool CTaviDoc::OnOpenDocument(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    MainPageRecord main;
    InstallTypeRecord type;
    std::string error;
    // The pages are loaded only after the whole file has parsed, so a failed open leaves the
    // current choices as they were. A parse failure without its own text is reported as a read
    // error.
    if (!file || !ReadTavFile(bytes.str(), main, type, error)) {
        AfxMessageBox("Cannot read the document " + path + ": " + (error.empty() ? "read error" : error) + ".",
                      MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    m_mainPage.Load(main);
    m_secondPage.Load(type);
    m_mainPage.CheckDelivery(&m_delivery, "");
    return true;
}

bool CTaviDoc::OnSaveDocument(const std::string &path)
{
    // A save that fails (a full disk) keeps the document that was there.
    if (WriteFileWhole(path, WriteTavFile(m_mainPage.Record(), m_secondPage.Record())) != 0) {
        AfxMessageBox("Cannot write the document " + path + ".", MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    return true;
}

bool CTaviDoc::WriteTargetFile(const std::string &path, int flags)
{
    CTargetConf target;
    std::string releaseText;
    std::vector<std::string> countries;
    if (!PrepareTftpboot(m_delivery, releaseText, countries)) {
        // A failure without a system error of its own (no release, no country) still needs a text.
        if (m_delivery.LastErrorText().empty()) {
            // The code is set before GetLastErrorText so that the delivery's text is built from
            // it. The context falls back to the boot folder's path.
            SetLastError(ERROR_INVALID_DATA);
            m_delivery.GetLastErrorText();
        }
        if (m_delivery.ErrorContext().empty()) m_delivery.SetErrorContext(GetTftpbootPath());
        return false;
    }
    const MainPageRecord main = m_mainPage.Record();
    const int type = m_secondPage.InstallationType();
    ApplyTargetChoices(target, main, flags, type, m_delivery.Version());
    // Recorded before the write, so they hold even when the write below fails.
    m_lastTargetFlags = flags;
    m_countryText = m_mainPage.SelectedCountry();
    target.Country = m_countryText;
    // Only the migration and restore types carry the storage folder's free bytes. When the free
    // space cannot be read, FreeSize keeps its default.
    if (type != kTypeInstallation) {
        ULARGE_INTEGER available = {};
        if (GetDiskFreeSpaceExA(m_secondPage.StorageFolder().c_str(), &available, nullptr, nullptr))
            target.FreeSize = available.QuadPart;
    }
    if (!target.WriteTargetConf(path)) {
        // The target's own error code takes the same route into the delivery's error text, along
        // with the target's context.
        SetLastError(static_cast<DWORD>(target.LastError()));
        m_delivery.GetLastErrorText();
        m_delivery.SetErrorContext(target.ErrorContext());
        return false;
    }
    return true;
}

void CTaviDoc::WriteBootpEntries(const CDelivery &delivery)
{
    std::string database;
    // A missing piece (no BOOTP database path in the registry, no local address, no host name)
    // ends the method quietly, with no entry written.
    if (CExtBootp::QueryRegString(kBootpKey, kBootpDatabase, database) != 0) return;
    std::string address;
    char host[kHostNameSize] = {};
    if (GetLocalIpAddress(address) != 0 || gethostname(host, sizeof host - 1) != 0) return;
    // The board gets the address after the loader's own, written as the IP address of each section
    // named from the board MAC prefix and a suffix.
    const std::string board = IncrementIpAddress(address);
    auto write = [&](const char *suffix, const std::string &value) {
        WritePrivateProfileStringA(BoardSection(suffix).c_str(), kBootpAddress, value.c_str(), database.c_str());
    };
    if (delivery.Version() < kVersionNewBoards) {
        write(kMacSuffixOldBoard, board);
    } else if (g_boardType == kBoardTypeVusko) {
        write(kMacSuffixVusko, board);
    } else {
        write(kMacSuffixMainFirst, board);
        write(kMacSuffixMainSecond, delivery.KernelNumber() >= kSecondInterfaceKernel ? board : "");
    }
}

int CTaviDoc::StartServices(CDelivery *delivery)
{
    if (!delivery) return kServicesNoDelivery;
    int result = kServicesStarted;
    CWaitCursor wait;
    HWND main = MainWindow();
    // A modeless dialog, centred on the main window or else the desktop, shows the wait text.
    // Without the dialog the wait still runs.
    HWND dialog = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_SERVICE_WAIT), main, nullptr, 0);
    const std::string waitText = CTaviString::LoadOr(IDS_SERVICE_WAIT, "").Str();
    if (dialog) {
        RECT box, owner;
        GetWindowRect(dialog, &box);
        GetWindowRect(main ? main : GetDesktopWindow(), &owner);
        // Example: an owner from 0 to 1000 and a dialog 300 wide puts the dialog's left edge at
        // 350.
        SetWindowPos(dialog, nullptr, (owner.left + owner.right - (box.right - box.left)) / 2,
                     (owner.top + owner.bottom - (box.bottom - box.top)) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        SetDlgItemTextA(dialog, IDC_SERVICE_WAIT_TEXT, waitText.c_str());
        ShowWindow(dialog, SW_SHOW);
    }
    if (CMainFrame *frame = TaviMainFrame()) frame->SetStatusText(waitText);

    const int period = profile::GetInt(kTimeoutsSection, "WStartServices", kServiceWaitDefault);
    SetTimer(main, kServiceTimer, static_cast<UINT>(period), nullptr);
    bool quit = false;
    {
        LocalLoop loop("service start");
        bool elapsed = false;
        const auto serviceTimer = [&](const MSG &msg) {
            elapsed = msg.message == WM_TIMER && msg.hwnd == main && msg.wParam == kServiceTimer;
            return elapsed;
        };
        while (!elapsed) {
            // A failed pump is taken as the program's quit. A cancel leaves the loop with
            // kServicesStopped but still reaches the BOOTP entries below.
            if (!loop.Pump(serviceTimer)) {
                quit = true;
                break;
            }
            if (delivery->Cancelled()) {
                result = kServicesStopped;
                break;
            }
            if (!elapsed) MsgWaitForMultipleObjects(0, nullptr, FALSE, kIdleWaitMillis, QS_ALLINPUT);
        }
        // The timer is killed on every way out of the loop.
        KillTimer(main, kServiceTimer);
        if (quit) {
            // The quit ends the program once its caller returned: nothing more is started.
            if (dialog) DestroyWindow(dialog);
            return kServicesStopped;
        }
    }
    if (dialog) ShowWindow(dialog, SW_HIDE);

    // Config's Ip_BootpTab, 1 by default, turns the BOOTP entries on; they are written even after
    // a cancel.
    if (profile::GetInt(kConfigSection, "Ip_BootpTab", kBootpEntriesDefault) != 0) WriteBootpEntries(*delivery);
    if (result != kServicesStopped) {
        // A cancel or close while a server's window is waited for ends that server's start and starts no
        // other: the cancel's own stop ran before the window was there to stop.
        const auto cancelled = [delivery] { return delivery->Cancelled(); };
        CExtTftpd().Start(cancelled);
        if (!delivery->Cancelled()) CExtBootp().Start(cancelled);
        if (delivery->Cancelled()) {
            StopTftpThenBootp();
            result = kServicesStopped;
        }
    }
    if (dialog) DestroyWindow(dialog);
    return result;
}

void CTaviDoc::StopTftpThenBootp()
{
    CWaitCursor wait;
    // The start count is taken at the stop, so StopServersOnce does nothing until some server
    // starts again.
    m_startsAtStop = CExtService::Starts();
    CExtTftpd().Stop();
    s_stopGap(s_stopGapMillis);
    CExtBootp().Stop();
}

void CTaviDoc::StopServices(bool stopServers)
{
    // Setting the delivery's cancel flag is what ends a running StartServices wait and its server
    // starts.
    m_delivery.SetCancelled(true);
    if (CMainFrame *frame = TaviMainFrame()) {
        frame->SetConnectionIcon(false);
        frame->SetStatusTextId(IDS_IDLE_MESSAGE);
    }
    if (!stopServers) return;
    StopTftpThenBootp();
    m_delivery.StopNfsServer();
}

void CTaviDoc::StopServersOnce()
{
    // No server has started since the last stop, so there is nothing to stop again.
    if (m_startsAtStop == CExtService::Starts()) return;
    m_delivery.StopNfsServer();
    StopTftpThenBootp();
}

int CTaviDoc::CleanUp(bool stopServers, bool emptyStorage)
{
    m_delivery.StopNfsServer();
    if (stopServers) StopTftpThenBootp();
    if (emptyStorage) {
        CWaitCursor wait;
        // The storage folder is emptied only when asked, and only after the NFS server has been
        // stopped above.
        m_delivery.EmptyDirectory(m_secondPage.StorageFolder());
    }
    return 0;
}
