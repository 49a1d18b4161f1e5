/*
 * Implements the view that hosts the wizard sheet and owns the board socket. The socket's reports
 * go to whichever page is active, and a three-second timer drives the socket's tick while any
 * board's allowances are counted. LogText builds one timestamped log line, folds runs of waiting
 * lines into a counter and keeps the log's newest part, handing the active page what was added.
 * What a board asks for from inside the socket's handler (a message box, serving its saved data,
 * stopping the servers) is posted to the window and done on a later turn, and dropped if the
 * document's road has moved on in the meantime.
 */
#include "TaviNewView.h"

#include "LocalIpAddress.h"
#include "MainFrm.h"
#include "MyPages.h"
#include "TaviApp.h"
#include "TaviDoc.h"
#include "TaviString.h"
#include "framework/AsyncSocket.h"
#include "framework/ModalWait.h"
#include "res/resource.h"

#include <commctrl.h>

#include <cstdio>
#include <ctime>

namespace {

const char kWaitMark[] = "_WAIT_";
const char kSheetCaption[] = "Test App";
constexpr UINT_PTR kViewTimerId = 1;
constexpr UINT kViewTimerMillis = 3000;
// Characters cut from the log's end before a repeated waiting line is added, so the count left by
// the previous one does not stay.
const char kWaitCountTrim[] = "0123456789: .";
// A board can flood the log: it keeps its newest lines, a quarter of a megabyte of them.
constexpr std::size_t kLogKeep = 256 * 1024;
constexpr UINT kShowBoardMessageMsg = WM_APP + 1;
constexpr UINT kStopServersMsg = WM_APP + 2;
constexpr UINT kServeStorageMsg = WM_APP + 3;
// Sheet buttons relabelled from the text of the same number: OK, Cancel, Next, Back, Apply, Help.
const int kSheetButtons[] = {IDOK, IDCANCEL, 12324, 12323, 12321, IDHELP};

void ReplaceAll(std::string &text, const std::string &from, const std::string &to)
{
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string LocalTimeText()
{
    char text[64] = {};
    std::time_t now = std::time(nullptr);
    // The locale's time followed by two spaces: the prefix of every log line.
    std::strftime(text, sizeof text, "%X  ", std::localtime(&now));
    return text;
}

}  // namespace

std::string AppendLogLine(std::string &log, int &waitCounter, std::string line)
{
    const bool waiting = line.find(kWaitMark) != std::string::npos;
    if (waiting) ReplaceAll(line, kWaitMark, "");
    // A run of waiting lines is counted. The first ends with "..... 1" and no line end; the next
    // gets "..... 2" after the old count is cut. The first ordinary line after the run is given a
    // line end before and after, so it starts on its own line. The return value is exactly the
    // text appended.
    if (waitCounter != 0) {
        if (waiting) {
            ++waitCounter;
            line += "..... " + std::to_string(waitCounter);
            log.erase(log.find_last_not_of(kWaitCountTrim) + 1);
        } else {
            waitCounter = 0;
            line = "\r\n" + line + "\r\n";
        }
    } else if (waiting) {
        waitCounter = 1;
        line += "..... 1";
    } else {
        line += "\r\n";
    }
    log += line;
    return line;
}

void KeepLogTail(std::string &log, std::size_t keep)
{
    if (log.size() <= keep) return;
    // The cut goes up to the first line end within the last keep bytes, so the log starts on a
    // whole line; without one, exactly keep bytes stay. Example: a 300-byte log with keep 100 is
    // searched from offset 200.
    const size_t lineEnd = log.find('\n', log.size() - keep);
    log.erase(0, lineEnd == std::string::npos ? log.size() - keep : lineEnd + 1);
}

CTaviNewView::CTaviNewView()
    : m_sheet(std::make_unique<CTaviWiz>(kSheetCaption, nullptr, 0)), m_installPage(&m_socket),
      m_socket(m_settings, std::make_unique<CAsyncSocket>(), &GetLocalIpAddress)
{
}

CTaviNewView::~CTaviNewView()
{
    m_closing = true;
    // The sheet's pages go with the view; the board's sessions end before them.
    m_socket.RemoveAllSessions();
    m_sheet.reset();
}

int CTaviNewView::OnCreate()
{
    // The view becomes the socket's owner. The pages are added in the sheet's order, and a sheet
    // that cannot be created fails the view's creation.
    m_socket.Open(this);
    auto *document = dynamic_cast<CTaviDoc *>(GetDocument());
    if (!document) return 0;
    for (CMyPages *page : std::initializer_list<CMyPages *>{&document->MainPage(), &document->SecondPage(),
                                                            &m_saveMonoPage, &m_saveTelPage, &m_saveIaPage,
                                                            &m_installPage})
        m_sheet->AddPage(page);
    return m_sheet->Create(m_hWnd) ? 0 : -1;
}

void CTaviNewView::OnInitialUpdate()
{
    HWND sheet = m_sheet->GetSafeHwnd();
    if (!sheet) return;
    RECT client;
    GetClientRect(sheet, &client);
    MoveWindow(sheet, 0, 0, client.right, client.bottom, TRUE);
    // The frame shrinks around the view, which is as large as the sheet.
    HWND frame = GetParent(m_hWnd);
    RECT view, outer;
    GetClientRect(m_hWnd, &view);
    GetWindowRect(frame, &outer);
    // Example: a sheet 500 wide in a view 400 wide, inside a frame 420 wide, makes the frame 520
    // wide.
    SetWindowPos(frame, nullptr, 0, 0, outer.right - outer.left + client.right - view.right,
                 outer.bottom - outer.top + client.bottom - view.bottom, SWP_NOMOVE | SWP_NOZORDER);
}

bool CTaviNewView::PreTranslateMessage(MSG *msg) { return m_sheet->PreTranslateMessage(msg); }

CMyPages *CTaviNewView::ActivePage() const { return m_sheet->GetActivePage(); }

void CTaviNewView::StopViewTimer()
{
    m_socket.StopCounting();
    UpdateViewTimer();
}

void CTaviNewView::UpdateViewTimer()
{
    // The timer is started only once and only with a window; closing, or no counting, kills it.
    if (m_socket.Counting() && !m_closing) {
        if (m_viewTimer == 0 && m_hWnd) m_viewTimer = SetTimer(m_hWnd, kViewTimerId, kViewTimerMillis, nullptr);
        return;
    }
    if (m_viewTimer != 0) KillTimer(m_hWnd, m_viewTimer);
    m_viewTimer = 0;
}

void CTaviNewView::OnBoardEvent(int id, std::uint32_t status, const std::string &text)
{
    if (CMyPages *page = ActivePage()) page->OnBoardEvent(id, static_cast<int>(status), text);
    UpdateViewTimer();
}

void CTaviNewView::OnBoardError(int id, std::uint32_t status, const std::string &text)
{
    UpdateViewTimer();
    if (CMyPages *page = ActivePage()) page->OnBoardError(id, static_cast<int>(status), text);
}

void CTaviNewView::OnSaveProgress(int id, std::uint32_t status, const std::string &text)
{
    if (CMyPages *page = ActivePage()) page->OnSaveProgress(id, static_cast<int>(status), text);
}

void CTaviNewView::OnRestoreProgress(int id, std::uint32_t status, const std::string &text)
{
    if (CMyPages *page = ActivePage()) page->OnRestoreProgress(id, static_cast<int>(status), text);
}

void CTaviNewView::OnCopyProgress(int id, std::uint32_t status, const std::string &text)
{
    if (CMyPages *page = ActivePage()) page->OnCopyProgress(id, static_cast<int>(status), text);
}

std::string CTaviNewView::LoadText(unsigned textId)
{
    std::string text;
    LoadResString(text, textId);
    return text;
}

void CTaviNewView::SetStatusText(unsigned textId)
{
    if (CMainFrame *frame = TaviMainFrame()) frame->SetStatusTextId(textId);
}

void CTaviNewView::SetStatusText(const std::string &text)
{
    if (CMainFrame *frame = TaviMainFrame()) frame->SetStatusText(text);
}

int CTaviNewView::InstallationType()
{
    auto *document = dynamic_cast<CTaviDoc *>(GetDocument());
    return document ? document->SecondPage().InstallationType() : kTypeInstallation;
}

void CTaviNewView::StartStorageNfsServer()
{
    // The restart takes a second or more: the board hears its answer first, and a burst makes one restart.
    // Asked for on another page than the Install page, or while a preparation runs, it is for no road.
    CMyPages *page = ActivePage();
    // ~0u stands for no road. The latest request's road is kept, even while an earlier request is
    // already posted.
    m_storageRoad = page && page->TemplateId() == IDD_INSTALL ? Road() : ~0u;
    if (m_storagePending) return;
    // Without a window, or when the post fails, the data is served at once.
    if (m_hWnd && PostMessageA(m_hWnd, kServeStorageMsg, 0, 0)) {
        m_storagePending = true;
        return;
    }
    ServeStorage();
}

void CTaviNewView::ServeStorage()
{
    auto *document = dynamic_cast<CTaviDoc *>(GetDocument());
    CMyPages *page = ActivePage();
    // The saved data is served back only for the Install page's restore; a saving board keeps its server.
    if (!document || !page || page->TemplateId() != IDD_INSTALL || InstallationType() == kTypeInstallation) return;
    document->Delivery().StartNfsServer(document->SecondPage().StorageFolder());
}

void CTaviNewView::LogText(const std::string &prefix, unsigned textId, const std::string &suffix, bool popUp)
{
    std::string text;
    // Spaces join the resource text to a non-empty prefix and suffix: prefix "A", text "B" and
    // suffix "C" give "A B C".
    if (textId != 0) {
        LoadResString(text, textId);
        if (!prefix.empty()) text = " " + text;
        if (!suffix.empty()) text += " ";
    }
    std::string line = prefix + text + suffix;
    if (line.empty()) return;
    // The box keeps the line ends; the log line has them turned into spaces, so it stays a single
    // line.
    ReplaceAll(line, "\r\n", "\n");
    if (popUp) AfxMessageBox(line, MB_OK);
    line = LocalTimeText() + line;
    ReplaceAll(line, "\n", " ");
    const size_t before = m_log.size();
    const std::string added = AppendLogLine(m_log, m_waitCounter, line);
    // This counts the bytes AppendLogLine cut from the log's end. Example: 1000 bytes before, 30
    // added and 8 trimmed leave 1022, so 8.
    const size_t removed = before + added.size() - m_log.size();
    // Cut to half the bound, so that the cost of cutting spreads over many lines.
    if (m_log.size() > kLogKeep) KeepLogTail(m_log, kLogKeep / 2);
    if (TaviApp()) TaviApp()->WriteDebugLog(added);
    // While closing, only the debug log gets the line; the pages are not touched.
    if (m_closing) return;
    if (CMyPages *page = ActivePage()) page->AppendLog(static_cast<int>(textId), m_log, removed, added);
}

void CTaviNewView::ShowBoardMessage(const std::string &text)
{
    LogText(text, 0, "", false);
    // A box's own message loop takes the board's next datagram: a box opened inside the socket's handler
    // would open the next one inside it, without end.
    if (m_boardMessagePending || !m_hWnd) return;
    // Only one box waits at a time. Other messages that arrive meanwhile are only logged.
    m_boardMessagePending = true;
    m_boardMessage = text;
    PostMessageA(m_hWnd, kShowBoardMessageMsg, 0, 0);
}

unsigned CTaviNewView::Road()
{
    auto *document = dynamic_cast<CTaviDoc *>(GetDocument());
    return document ? document->Road() : 0;
}

void CTaviNewView::StopServersLater()
{
    // The latest request's road is kept, and a burst of requests posts a single stop.
    m_stopRoad = Road();
    if (m_stopPending) return;
    if (m_hWnd && PostMessageA(m_hWnd, kStopServersMsg, 0, 0)) {
        m_stopPending = true;
        return;
    }
    if (auto *document = dynamic_cast<CTaviDoc *>(GetDocument())) document->StopServersOnce();
}

void CTaviNewView::FormatSystemError(int code, const std::string &context, bool popUp)
{
    std::string message;
    if (!LoadSystemMessage(static_cast<DWORD>(code), message)) {
        char suffix[64 + MAX_PATH];
        // Without system text, the code in hex and the context follow the resource text: code 5
        // gives " - 0x5 [context]".
        std::snprintf(suffix, sizeof suffix, " - 0x%lx [%s]\r\n", static_cast<unsigned long>(static_cast<DWORD>(code)),
                      context.c_str());
        LogText("", IDS_NO_SYSTEM_TEXT, suffix, popUp);
        return;
    }
    // Trailing spaces and line ends are cut from the system text before the context is added in
    // brackets.
    message.erase(message.find_last_not_of(" \t\r\n") + 1);
    LogText(message, 0, " [" + context + "]", popUp);
}

void CTaviNewView::Relabel()
{
    for (int i = 0; i < m_sheet->GetPageCount(); ++i)
        if (m_sheet->GetPage(i)->GetSafeHwnd()) m_sheet->GetPage(i)->ReloadTexts();
    HWND sheet = m_sheet->GetSafeHwnd();
    if (!sheet) return;
    for (int button : kSheetButtons) {
        std::string text;
        if (LoadResString(text, static_cast<UINT>(button)) > 0) SetDlgItemTextA(sheet, button, text.c_str());
    }
}

LRESULT CTaviNewView::WindowProc(UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_TIMER:
        if (wp == kViewTimerId) m_socket.OnTick();
        break;
    case kShowBoardMessageMsg:
    case kServeStorageMsg:
    case kStopServersMsg:
        // What a board left for later waits until no handler waits: it would act under the waiting one.
        if (ModalWait::Active()) {
            ModalWait::HoldMessage(m_hWnd, msg, wp, lp);
            return 0;
        }
        if (msg == kShowBoardMessageMsg) {
            AfxMessageBox(m_boardMessage, MB_OK);
            // Cleared only once the box closes, so board messages that arrive while it is open are
            // logged without a second box.
            m_boardMessagePending = false;
        } else if (msg == kServeStorageMsg) {
            // Cleared before serving, so a request made during the serving posts again.
            m_storagePending = false;
            if (m_storageRoad == Road()) ServeStorage();
        } else {
            m_stopPending = false;
            // A preparation began since the board asked: the servers are that road's.
            auto *document = dynamic_cast<CTaviDoc *>(GetDocument());
            if (document && m_stopRoad == document->Road()) document->StopServersOnce();
        }
        return 0;
    case WM_SETFOCUS:
        if (m_sheet->GetSafeHwnd()) SetFocus(m_sheet->GetSafeHwnd());
        return 0;
    case WM_DESTROY:
        // Set before the timer update, so the timer is killed rather than restarted while the
        // window goes.
        m_closing = true;
        UpdateViewTimer();
        break;
    default:
        break;
    }
    return CView::WindowProc(msg, wp, lp);
}
