/*
 * Handlers of the wizard pages. They turn board messages into the connection icon, status text,
 * progress bar and error texts, and they prepare the board by writing target files and starting
 * the servers. A disconnect, or an error that ends a board's road, shows the disconnected icon and
 * has the view stop the servers later, unless another board is still on the road. PrepareTarget
 * asks the technician first; PrepareBoard then writes each target file into the boot folder,
 * starts the NFS server when a folder is served, starts the document's services and picks the next
 * page. The view and the document are looked up anew on each call and may be absent.
 */
#include "MyPages.h"

#include "BoardMessage.h"
#include "Delivery.h"
#include "MainFrm.h"
#include "BootFolder.h"
#include "TaviApp.h"
#include "TaviDoc.h"
#include "TaviNewView.h"
#include "TaviString.h"
#include "res/resource.h"

#include <cstdio>
#include <cstdlib>

namespace {

// With older deliveries, only COPY_WAIT errors are shown.
constexpr int kBoardErrorsFromVersion = 300;
// A COPY_WAIT with status 3 moves the bar back by this share of the total.
constexpr int kCopyStepDivisor = 17;

}  // namespace

// "12/40" gives 12 and 40, and text after the second number is ignored. "12" or "x/40" fails and
// leaves done and total unchanged.
bool ReadProgressText(const std::string &text, int &done, int &total)
{
    int x = 0, y = 0;
    if (std::sscanf(text.c_str(), "%d/%d", &x, &y) != 2) return false;
    done = x;
    total = y;
    return true;
}

BoardErrorText ParseBoardError(int messageId, const std::string &text)
{
    char *end = nullptr;
    // The value is not used: strtol only finds where a leading number ends.
    std::strtol(text.c_str(), &end, 10);
    const bool parsed = end != text.c_str();
    // COPY_WAIT keeps this text; other ids look up the board's number.
    unsigned textId = IDS_COPY_FAILED;
    // A number that names no text of the board's range gives the text for no number.
    if (messageId != kMsgCopyWait && !BoardTextResourceId(text, IDS_BOARD_ERROR_TEXT_BASE, textId))
        textId = IDS_BOARD_ERROR_TEXT_BASE;
    std::string rest;
    // A text of four characters or fewer carries no words.
    if (text.size() > 4) {
        // The board's words follow its number and one blank, whatever the number's width.
        size_t skip = parsed ? static_cast<size_t>(end - text.c_str()) : 3;
        if (parsed && skip < text.size() && text[skip] == ' ') ++skip;
        rest = text.substr(skip);
    }
    return {textId, rest};
}

// Log lines and restore or save progress are not shown by these pages.
void CMyPages::AppendLog(int, const std::string &, std::size_t, const std::string &) {}

void CMyPages::OnRestoreProgress(int, int, const std::string &) {}

void CMyPages::OnSaveProgress(int, int, const std::string &) {}

// Null when there is no application object or no main view; every caller checks the result.
CTaviNewView *CMyPages::View() { return TaviApp() ? TaviApp()->MainView() : nullptr; }

CTaviDoc *CMyPages::Document()
{
    CTaviNewView *view = View();
    return view ? dynamic_cast<CTaviDoc *>(view->GetDocument()) : nullptr;
}

void CMyPages::SetWizardButtons(DWORD buttons)
{
    // Posted rather than sent, so the sheet changes its buttons after the current handler returns.
    if (GetSheet()) PostMessageA(GetSheet(), PSM_SETWIZBUTTONS, 0, static_cast<LPARAM>(buttons));
}

void CMyPages::ShowConnection(int messageId)
{
    CMainFrame *frame = TaviMainFrame();
    // Only connect and disconnect change the icon; other ids do nothing here.
    if (!frame || (messageId != kMsgConnect && messageId != kMsgDisconnect)) return;
    frame->SetConnectionIcon(messageId == kMsgConnect);
    if (messageId == kMsgDisconnect) frame->SetStatusTextId(IDS_IDLE_MESSAGE);
}

bool CMyPages::RoadGoesOn()
{
    CTaviNewView *view = View();
    return view && view->RoadGoesOn();
}

void CMyPages::OnBoardEvent(int messageId, int, const std::string &)
{
    if (messageId != kMsgDisconnect) {
        ShowConnection(messageId);
        return;
    }
    // While the view reports a road still going on, a disconnect is ignored entirely, the icon
    // included.
    if (RoadGoesOn()) return;
    ShowConnection(messageId);
    // The board hears its answer before the servers stop: a stop takes a second or more.
    if (CTaviNewView *view = View()) view->StopServersLater();
    OnRoadEnded();
}

void CMyPages::OnBoardError(int messageId, int, const std::string &text) { ShowBoardError(messageId, text); }

void CMyPages::ShowBoardError(int messageId, const std::string &text)
{
    // Below version 300, errors other than COPY_WAIT are dropped before anything is shown or
    // stopped.
    if (g_deliveryVersion < kBoardErrorsFromVersion && messageId != kMsgCopyWait) return;
    const BoardErrorText error = ParseBoardError(messageId, text);
    std::string message;
    LoadResString(message, error.textId);
    if (CTaviNewView *view = View()) view->ShowBoardMessage(message + error.rest);
    // A message error stops nothing, nor does the error of a board while another is still on the road.
    if (messageId == kMsgMsgErr || RoadGoesOn()) return;
    // The board's road ends: the servers stop after the answer (see CMyPages::OnBoardEvent). Unlike the
    // technician's cancel it ends no wait of a handler: a board's error inside a wait belongs to no road
    // the wait prepares.
    ShowConnection(kMsgDisconnect);
    if (CTaviNewView *view = View()) view->StopServersLater();
}

void CMyPages::OnCopyProgress(int, int status, const std::string &text)
{
    if (!m_copyProgress) return;
    int done = 0, total = 0;
    if (!ReadProgressText(text, done, total)) return;
    if (status == static_cast<int>(kStatusAck)) {
        // An ack sets the range from done to total and the position to done, so "5/40" gives range
        // 5..40 at 5. When done equals total, the range is kept and only the position moves.
        if (done != total) SendMessageA(m_copyProgress, PBM_SETRANGE32, done, total);
        SendMessageA(m_copyProgress, PBM_SETPOS, done, 0);
    } else if (status == static_cast<int>(kStatusCopying)) {
        // "100/170" with status 3 sets the position to 100 - 10 = 90, using integer division.
        SendMessageA(m_copyProgress, PBM_SETPOS, done - total / kCopyStepDivisor, 0);
    }
}

BOOL CMyPages::OnQueryCancel()
{
    // In order: the view's timer stops, the services stop, and the sheet goes back to its first
    // page.
    if (CTaviNewView *view = View()) view->StopViewTimer();
    if (CTaviDoc *document = Document()) document->StopServices();
    if (GetSheet()) PropSheet_SetCurSel(GetSheet(), nullptr, 0);
    // FALSE keeps the sheet open, so a cancel leads back to page 0 instead of closing.
    return FALSE;
}

LRESULT CMyPages::PrepareTarget(LRESULT stayPage, LRESULT nextPage)
{
    CTaviDoc *document = Document();
    CMainFrame *frame = TaviMainFrame();
    // Without a document or frame, no question is asked and the page stays.
    if (!document || !frame) return stayPage;
    LRESULT page = stayPage;
    const std::string question = CTaviString::LoadOr(IDS_PRPG_HARD_READY1, kFallbackHardReady1).Str();
    if (AfxMessageBox(question, MB_YESNO | MB_ICONEXCLAMATION) == IDYES) {
        frame->SetStatusTextId(IDS_PRPG_PREP_TARGET);
        // Deliveries before kVersionNewBoards use the older target file name.
        const char *target = g_deliveryVersion < kVersionNewBoards ? "\\target.conf" : "\\target_dravenle.conf";
        // One target, restored and installed, not a migration; the delivery's DownloadingItems
        // folder is served over NFS.
        page = PrepareBoard({{{target, kStepRestore | kStepInstall, false}},
                             document->Delivery().DeliveryPath() + "DownloadingItems", IDS_SERVICES_FAILED,
                             MB_ICONEXCLAMATION},
                            stayPage, nextPage);
    }
    // The idle status comes back whether the answer was yes or no.
    frame->SetStatusTextId(IDS_IDLE_MESSAGE);
    return page;
}

LRESULT CMyPages::PrepareBoard(const BoardPreparation &preparation, LRESULT stayPage, LRESULT nextPage)
{
    CTaviDoc *document = Document();
    if (!document) return stayPage;
    struct Preparation {
        CTaviDoc *document;
        // NextRoad runs on entry and again on every return, early failures included.
        explicit Preparation(CTaviDoc *d) : document(d) { document->NextRoad(); }
        ~Preparation() { document->NextRoad(); }
    } preparing(document);
    CDelivery &delivery = document->Delivery();
    const auto fail = [&](const std::string &text, UINT icon) {
        AfxMessageBox(text, MB_OK | icon);
        return stayPage;
    };
    for (const BoardPreparation::Target &target : preparation.targets) {
        // The flag is set only while the file is written and is reset before a failure returns.
        g_bMigrationTarget = target.migrationTarget;
        const bool written = document->WriteTargetFile(GetTftpbootPath() + target.file, target.flags);
        g_bMigrationTarget = false;
        if (!written) return fail(delivery.LastErrorText() + delivery.ErrorContext(), MB_ICONEXCLAMATION);
    }
    // A cancel during the writing goes to the main page without starting any server.
    if (delivery.Cancelled()) return IDD_MAIN_PAGE;
    // An empty served folder skips the NFS server.
    if (!preparation.served.empty()) {
        if (CMainFrame *frame = TaviMainFrame()) frame->SetStatusText("Preparing Services...");
        if (!delivery.StartNfsServer(preparation.served))
            return fail(CTaviString::LoadOr(preparation.servingFailure, "").Str(), preparation.servingIcon);
    }
    const int started = document->StartServices(&delivery);
    // Only these two results fail; any other value counts as started.
    if (started == kServicesFailed || started == kServicesNoDelivery)
        return fail(CTaviString::LoadOr(IDS_SERVICES_FAILED, "").Str(), MB_ICONEXCLAMATION);
    // A cancel during the wait goes back to the Main page, never to a page without services.
    return delivery.Cancelled() ? IDD_MAIN_PAGE : nextPage;
}

void CMyPages::SetTextsById(const UINT *ids, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        std::string text;
        // Each id serves as both a string resource and a control id; an id that loads no text
        // leaves the control's text unchanged.
        if (LoadResString(text, ids[i]) > 0) SetDlgItemTextA(m_hWnd, static_cast<int>(ids[i]), text.c_str());
    }
}
