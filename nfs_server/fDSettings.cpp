/*
 * Runs the server in the background and lets the user change its settings from a notification-area
 * icon. The constructor builds a message-only window, adds the icon, reads Root, Host and CodePage
 * from the user's registry key over built-in defaults, creates the root folder and starts the
 * global Daemon. A right click on the icon offers Settings... and Quit. The settings dialog is
 * created on first use and refilled each time it is shown. OK stops the daemon, writes only the
 * changed values and starts it again, so at most one TDaemon exists at a time.
 */
#include "fDSettings.h"

#include "framework/Registry.h"
#include "res/resource.h"

#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

// Registry path under HKEY_CURRENT_USER shared by ReadSettings, FBOkClick and the handle store
// below.
const char SettingsKey[] = "\\SOFTWARE\\Seldrix";
// Empty while no server runs; in this file only StartDaemon fills it and only StartDaemon's error
// path and StopDaemon empty it.
std::unique_ptr<TDaemon> Daemon;

namespace {

const char FormClass[] = "TDSettings";
const char ApplicationTitle[] = "Seldrix";
// Callback message of the icon; WindowProc routes it to IconCallback.
constexpr UINT IconCallbackMessage = WM_USER;
// The same id is used for NIM_ADD and NIM_DELETE, so the destructor removes the icon that AddIcon
// added.
constexpr UINT IconId = 0;
// The title is cut to this many characters, and lstrcpynA then bounds the copy by szTip's size.
constexpr std::size_t TipLength = 63;
constexpr std::size_t CodePageNameLength = 64;

// The controls of each page, in page order: Server, Clients, Filenames.
const std::vector<int> PageControls[] = {
    {IDC_GBASICS, IDC_FLFOLDER, IDC_FL2ROOT, IDC_FROOT},
    {IDC_GCLIENTS, IDC_FLHOST, IDC_FL2HOST, IDC_FHOST},
    {IDC_GCODEPAGE, IDC_FLCODEPAGE, IDC_LABEL1, IDC_FCODEPAGES},
};
// Tab index, PageNames entry and PageControls row all use the same order, so ShowPage can index
// both arrays by the tab number.
const char *const PageNames[] = {"Server", "Clients", "Filenames"};

// How far the server's handles may have gone, kept beside the settings: a value the form neither shows
// nor writes.
class TRegistryIdentities : public TIdentityStore {
public:
    // A value that cannot be read stops the start with the registry's error ("Invalid data type for
    // 'Handles'"): starting from the start time instead could hand out again what the last run gave.
    bool Load(uint32_t &next) override
    {
        TRegistry key(HKEY_CURRENT_USER);
        // A missing key or value returns false, telling the caller that no value is stored.
        if (!key.OpenKeyReadOnly(SettingsKey) || !key.ValueExists(ValueName)) return false;
        next = key.ReadInteger(ValueName);
        return true;
    }
    // A key that cannot be opened for writing fails as the write would ("Failed to set data for
    // 'Handles'"): unrecorded, the next run could hand out again what this one gives.
    void Save(uint32_t next) override
    {
        TRegistry key(HKEY_CURRENT_USER);
        key.OpenKey(SettingsKey, true);
        key.WriteInteger(ValueName, next);
    }
    void SaveFailed(const std::string &failure) override
    {
        LogLine(failure + ": no new handle is handed out until it can be written");
    }

private:
    // Stored beside Root, Host and CodePage under SettingsKey.
    static constexpr const char *ValueName = "Handles";
};

// One store for the whole program, passed by address to every TDaemon that StartDaemon creates.
TRegistryIdentities Identities;

bool IsFolder(const std::string &path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    // False both for a missing path and for a path that names a file.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The code pages the system has, as EnumSystemCodePagesA hands them over one by one.
std::vector<std::pair<std::string, uint32_t>> *Enumerated = nullptr;

// Called once per installed code page with its number as decimal text. Anything that is not wholly
// a number, or that GetCPInfoExA rejects, is skipped. Returning TRUE keeps the enumeration going.
// Results go into whatever list Enumerated points at, which FormShow sets only around the
// enumeration.
BOOL CALLBACK AddCodePage(LPSTR text)
{
    char *end = nullptr;
    unsigned long id = std::strtoul(text, &end, 10);
    CPINFOEXA info;
    if (end == text || *end != '\0' || !GetCPInfoExA(static_cast<UINT>(id), 0, &info)) return TRUE;
    // Windows names begin with the number ("1252  (ANSI - Latin I)"); a system whose names do not gets
    // the number put in front, so that the list sorts and reads the same.
    std::string name = info.CodePageName, number = text;
    // Example: number "1252" with the name "1252  (ANSI - Latin I)" is kept as it is; a name "X"
    // would become "1252  (X)".
    if (name.compare(0, number.size(), number) != 0) name = number + "  (" + name + ")";
    Enumerated->emplace_back(name.substr(0, CodePageNameLength), static_cast<uint32_t>(id));
    return TRUE;
}

// The number a code-page name starts with, by which the list is sorted.
unsigned long LeadingNumber(const std::string &name) { return std::strtoul(name.c_str(), nullptr, 10); }

// The first call measures the text including its terminator, because the length -1 is passed. The
// second call fills the buffer, and the resize drops the terminator. For "ab", n is 3 and the
// result has 2 characters. If conversion fails, the result is empty.
std::wstring AnsiToWide(const std::string &text)
{
    int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], n);
    wide.resize(static_cast<std::size_t>(n - 1));
    return wide;
}

// Creates the folder with every missing parent.
bool ForceDirectories(const std::string &path)
{
    // Trailing separators are stripped first, so "C:\a\b\" is handled as "C:\a\b".
    std::string folder = path;
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    if (folder.empty()) return false;
    DWORD attributes = GetFileAttributesA(folder.c_str());
    // An existing name succeeds only if it is a folder; a file of that name fails.
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    std::size_t cut = folder.find_last_of("\\/");
    // The recursion stops at a bare drive such as "C:" rather than trying to create it. Example:
    // "C:\a\b" recurses to "C:\a", then to "C:".
    bool isDrive = folder.size() == 2 && folder[1] == ':';
    if (cut != std::string::npos && !isDrive && !ForceDirectories(folder.substr(0, cut))) return false;
    // A folder that appears between the attribute check and the create still counts as success.
    return CreateDirectoryA(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// Documents folder plus the subfolder name. Failing that, the current directory; failing that too,
// ".". A return of MAX_PATH or more is the size needed, not a filled buffer.
std::string DefaultRoot()
{
    char folder[MAX_PATH];
    if (SHGetFolderPathA(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, folder) == S_OK)
        return std::string(folder) + "\\Seldrix";
    DWORD n = GetCurrentDirectoryA(MAX_PATH, folder);
    return std::string(n > 0 && n < MAX_PATH ? folder : ".") + "\\Seldrix";
}

}  // namespace

// Each line goes to the debugger output, and also to standard error when the process has a valid
// handle for it.
void LogLine(const std::string &line)
{
    const std::string text = std::string(ApplicationTitle) + ": " + line + "\n";
    OutputDebugStringA(text.c_str());
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written;
    if (error && error != INVALID_HANDLE_VALUE) WriteFile(error, text.data(), DWORD(text.size()), &written, nullptr);
}

// Logged first, so the text survives even where the message box cannot be seen.
void ShowException(const std::exception &error)
{
    LogLine(error.what());
    MessageBoxA(nullptr, error.what(), ApplicationTitle, MB_OK | MB_ICONSTOP);
}

TDSettings::TDSettings(HINSTANCE instance) : Instance(instance)
{
    // Tab classes are needed for the dialog's page control.
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_TAB_CLASSES};
    InitCommonControlsEx(&controls);
    WNDCLASSA wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = FormClass;
    RegisterClassA(&wc);
    // A message-only window needs no display: the server runs without one.
    Window = CreateWindowA(FormClass, "Seldrix Settings", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
    if (!Window)
        LogLine("no window for the settings form (error " + std::to_string(GetLastError()) + "); serving without it");
    // Runs even without a window: AddIcon then fails, but the daemon still starts.
    FormCreate();
}

// Removes the icon and stops the daemon before destroying the dialog and then the window.
TDSettings::~TDSettings()
{
    if (IconAdded) {
        NOTIFYICONDATAA icon = {};
        icon.cbSize = sizeof icon;
        icon.hWnd = Window;
        icon.uID = IconId;
        Shell_NotifyIconA(NIM_DELETE, &icon);
    }
    StopDaemon();
    if (Form) DestroyWindow(Form);
    if (Window) DestroyWindow(Window);
}

// Called from the message loop so Tab, Enter and Esc work in the modeless dialog; false while no
// dialog exists.
bool TDSettings::IsFormMessage(MSG &msg) { return Form && IsDialogMessageA(Form, &msg); }

// Messages arriving before WM_NCCREATE find no object and are ignored. Menu commands arrive as
// WM_COMMAND posted by IconCallback.
LRESULT CALLBACK TDSettings::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto *create = reinterpret_cast<CREATESTRUCTA *>(lParam);
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto *self = reinterpret_cast<TDSettings *>(GetWindowLongPtrA(window, GWLP_USERDATA));
    switch (message) {
    case IconCallbackMessage:
        if (self) self->IconCallback(lParam);
        return 0;
    case WM_COMMAND:
        if (self && LOWORD(wParam) == ID_PMSETTINGS) self->pmSettingsClick();
        if (self && LOWORD(wParam) == ID_PMQUIT) self->pmQuitClick();
        return 0;
    case WM_CLOSE:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// Defaults are set first and the registry overrides them. An exception from reading or starting is
// shown and leaves the server stopped.
void TDSettings::FormCreate()
{
    AddIcon();
    Root = DefaultRoot();
    Hosts.clear();
    CodePage = GetACP();
    try {
        ReadSettings();
        if (ForceDirectories(Root)) StartDaemon(Root, CodePage);
    } catch (const std::exception &error) {
        ShowException(error);
    }
}

// IconAdded stays false without a window, so the destructor skips NIM_DELETE.
void TDSettings::AddIcon()
{
    NOTIFYICONDATAA icon = {};
    icon.cbSize = sizeof icon;
    icon.hWnd = Window;
    icon.uID = IconId;
    icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    icon.uCallbackMessage = IconCallbackMessage;
    icon.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    lstrcpynA(icon.szTip, std::string(ApplicationTitle).substr(0, TipLength).c_str(), sizeof icon.szTip);
    IconAdded = Window && Shell_NotifyIconA(NIM_ADD, &icon);
    if (!IconAdded) LogLine("no notification icon (no display or no notification area); serving without it");
}

void TDSettings::IconCallback(LPARAM mouseMessage)
{
    POINT at;
    // Only a right-button release opens the menu.
    if (mouseMessage != WM_RBUTTONUP || !GetCursorPos(&at)) return;
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    // "Settings..." is hidden while the form is shown.
    if (!(Form && IsWindowVisible(Form))) AppendMenuA(menu, MF_STRING, ID_PMSETTINGS, "Settings...");
    AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(menu, MF_STRING, ID_PMQUIT, "Quit");
    // The window is brought to the foreground before tracking, so the menu closes when the user
    // clicks elsewhere.
    SetForegroundWindow(Window);
    // With TPM_RETURNCMD the chosen id is returned, and 0 when the menu is dismissed. Posting the
    // command runs its handler only after the menu is destroyed.
    UINT chosen = TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD, at.x, at.y, 0, Window, nullptr);
    DestroyMenu(menu);
    if (chosen) PostMessageA(Window, WM_COMMAND, chosen, 0);
}

void TDSettings::pmSettingsClick()
{
    // The dialog is created once and kept; later calls reuse it.
    if (!Form) Form = CreateDialogParamA(Instance, MAKEINTRESOURCEA(IDD_DSETTINGS), nullptr, FormProc,
                                         reinterpret_cast<LPARAM>(this));
    if (!Form) {
        LogLine("the settings form cannot be shown (error " + std::to_string(GetLastError()) + ")");
        return;
    }
    FormShow();
}

// Closing the form ends the program.
void TDSettings::pmQuitClick()
{
    if (Form) ShowWindow(Form, SW_HIDE);
    PostQuitMessage(0);
}

// On WM_INITDIALOG the object is stored in DWLP_USER and the three tabs are inserted. Edits to the
// root or host field and code-page selections re-check whether OK may be enabled.
INT_PTR CALLBACK TDSettings::FormProc(HWND form, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrA(form, DWLP_USER, lParam);
        HWND pages = GetDlgItem(form, IDC_PAGECONTROL);
        for (int page = 0; page < 3; ++page) {
            TCITEMA item = {};
            item.mask = TCIF_TEXT;
            item.pszText = const_cast<char *>(PageNames[page]);
            SendMessageA(pages, TCM_INSERTITEMA, page, reinterpret_cast<LPARAM>(&item));
        }
        return TRUE;
    }
    auto *self = reinterpret_cast<TDSettings *>(GetWindowLongPtrA(form, DWLP_USER));
    if (!self) return FALSE;
    switch (message) {
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK: self->FBOkClick(); return TRUE;
        case IDCANCEL: self->FBCancelClick(); return TRUE;
        case IDC_FROOT:
        case IDC_FHOST:
            if (HIWORD(wParam) == EN_CHANGE) self->FBOkEnabledCheck();
            return TRUE;
        case IDC_FCODEPAGES:
            if (HIWORD(wParam) == CBN_SELCHANGE) self->FBOkEnabledCheck();
            return TRUE;
        }
        return FALSE;
    case WM_NOTIFY:
        // Only a change of tab selection is handled.
        if (reinterpret_cast<NMHDR *>(lParam)->code != TCN_SELCHANGE) return FALSE;
        self->ShowPage(int(SendDlgItemMessageA(form, IDC_PAGECONTROL, TCM_GETCURSEL, 0, 0)));
        return TRUE;
    case WM_CLOSE:
        // Closing the dialog counts as Cancel and only hides it.
        self->FBCancelClick();
        return TRUE;
    }
    return FALSE;
}

void TDSettings::ShowPage(int page)
{
    // The tab is selected here too, so FormShow's ShowPage(0) resets a dialog left on another
    // page.
    SendDlgItemMessageA(Form, IDC_PAGECONTROL, TCM_SETCURSEL, page, 0);
    for (int p = 0; p < 3; ++p)
        for (int id : PageControls[p]) ShowWindow(GetDlgItem(Form, id), p == page ? SW_SHOW : SW_HIDE);
}

std::string TDSettings::ControlText(int id) const
{
    HWND control = GetDlgItem(Form, id);
    // One extra character leaves room for the terminator; the resize keeps what was actually
    // copied.
    std::string text(static_cast<std::size_t>(GetWindowTextLengthA(control)) + 1, '\0');
    text.resize(static_cast<std::size_t>(GetWindowTextA(control, &text[0], int(text.size()))));
    return text;
}

void TDSettings::FormShow()
{
    CodePages.clear();
    Enumerated = &CodePages;
    // Code pages are refilled on each show; FormHide empties the list again.
    EnumSystemCodePagesA(AddCodePage, CP_INSTALLED);
    Enumerated = nullptr;
    // The sort is numeric, so 437 comes before 1252 even though "1252" sorts first as text. Being
    // stable, it keeps enumeration order for equal numbers.
    std::stable_sort(CodePages.begin(), CodePages.end(), [](const TCodePage &a, const TCodePage &b) {
        return LeadingNumber(a.first) < LeadingNumber(b.first);
    });
    HWND list = GetDlgItem(Form, IDC_FCODEPAGES);
    SendMessageA(list, CB_RESETCONTENT, 0, 0);
    for (const TCodePage &page : CodePages) SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(page.first.c_str()));

    ShowPage(0);
    SetDlgItemTextA(Form, IDC_FROOT, Root.c_str());
    SetDlgItemTextA(Form, IDC_FHOST, Hosts.c_str());
    auto current = std::find_if(CodePages.begin(), CodePages.end(), [this](const TCodePage &p) { return p.second == CodePage; });
    // No entry is selected when the stored code page is not among the installed ones.
    SendMessageA(list, CB_SETCURSEL, current == CodePages.end() ? WPARAM(-1) : WPARAM(current - CodePages.begin()), 0);
    // OK starts disabled and is enabled only by an edit or a selection.
    EnableWindow(GetDlgItem(Form, IDOK), FALSE);
    ShowWindow(Form, SW_SHOW);
    SetForegroundWindow(Form);
    SetFocus(GetDlgItem(Form, IDC_FROOT));
}

void TDSettings::FormHide()
{
    ShowWindow(Form, SW_HIDE);
    // FBOkClick looks names up in CodePages, so it works only while the dialog is shown.
    CodePages.clear();
}

// OK requires the root text to name an existing folder, even when only the host or code page
// changed.
void TDSettings::FBOkEnabledCheck() { EnableWindow(GetDlgItem(Form, IDOK), IsFolder(ControlText(IDC_FROOT))); }

void TDSettings::FBCancelClick() { FormHide(); }

void TDSettings::FBOkClick()
{
    try {
        // The daemon is stopped before writing. If the key cannot be opened, nothing changes and
        // the daemon restarts with the old settings.
        StopDaemon();
        TRegistry key(HKEY_CURRENT_USER);
        if (key.OpenKey(SettingsKey, true)) {
            // Only what changed is written.
            const std::string root = ControlText(IDC_FROOT), hosts = ControlText(IDC_FHOST);
            // A root that is not an existing folder is ignored.
            if (root != Root && IsFolder(root)) {
                Root = root;
                key.WriteString("Root", Root);
            }
            if (hosts != Hosts) {
                Hosts = hosts;
                // An empty host list removes the value, so the next ReadSettings keeps an empty
                // Hosts.
                if (!Hosts.empty())
                    key.WriteString("Host", Hosts);
                else if (key.ValueExists("Host"))
                    key.DeleteValue("Host");
            }
            const std::string pageName = ControlText(IDC_FCODEPAGES);
            auto page = std::find_if(CodePages.begin(), CodePages.end(), [&](const TCodePage &p) { return p.first == pageName; });
            // With no selection the combo text is empty, matches no entry, and leaves CodePage
            // unchanged.
            if (page != CodePages.end() && page->second != CodePage) {
                CodePage = page->second;
                // A code page of 0 removes the value, so the next start falls back to GetACP.
                if (CodePage != 0)
                    key.WriteInteger("CodePage", CodePage);
                else if (key.ValueExists("CodePage"))
                    key.DeleteValue("CodePage");
            }
            key.CloseKey();
        }
        StartDaemon(Root, CodePage);
    } catch (const std::exception &error) {
        // The form stays shown; the next OK tries again.
        ShowException(error);
        return;
    }
    EnableWindow(GetDlgItem(Form, IDOK), FALSE);
    FormHide();
}

void TDSettings::ReadSettings()
{
    TRegistry key(HKEY_CURRENT_USER);
    // Without the key, the defaults set by FormCreate stay.
    if (!key.OpenKeyReadOnly(SettingsKey)) return;
    if (key.ValueExists("Root")) {
        std::string root = key.ReadString("Root");
        // An empty stored root keeps the default.
        if (!root.empty()) Root = root;
    }
    if (key.ValueExists("Host")) Hosts = key.ReadString("Host");
    if (key.ValueExists("CodePage")) CodePage = key.ReadInteger("CodePage");
}

void TDSettings::StartDaemon(const std::string &root, uint32_t codePage)
{
    // Does nothing while a daemon exists, so settings change only after StopDaemon.
    if (Daemon) return;
    Daemon = std::make_unique<TDaemon>(AnsiToWide(root), nullptr, codePage, &Identities);
    // Hosts is split at each single space. "a b" adds "a" and "b"; "a  b" also adds an empty
    // entry; an empty Hosts adds one empty entry.
    std::size_t at = 0;
    for (;;) {
        std::size_t space = Hosts.find(' ', at);
        Daemon->AddAllowedHost(Hosts.substr(at, space == std::string::npos ? std::string::npos : space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    // Errors are checked before Resume. On failure the daemon is discarded and the error thrown,
    // so Daemon stays empty.
    if (!Daemon->ErrorText.empty()) {
        std::string text = Daemon->ErrorText;
        Daemon.reset();
        throw std::runtime_error(text);
    }
    Daemon->Resume();
}

void TDSettings::StopDaemon()
{
    if (!Daemon) return;
    // The daemon is told to stop and waited for, so it is destroyed only after WaitFor returns.
    Daemon->Terminate();
    Daemon->WaitFor();
    Daemon.reset();
}
