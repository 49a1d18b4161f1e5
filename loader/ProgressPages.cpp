/*
 * Drives the pages that follow the board through saving and installing. On activation each page
 * hides its end text, zeroes its bars and turns the wizard buttons off. Each board start message
 * names a bar and sets its range from the "X/Y" text, and m_copyProgress remembers that bar, so
 * the next end message fills whichever bar the last start chose. The Install page also keeps a
 * copy of the log for its edit box, refreshed from a timer. When the road ends, Install and Data
 * saving show their end text and enable Next, and Save Internet Access only enables Next.
 */
#include "ProgressPages.h"

#include "BoardMessage.h"
#include "MainFrm.h"
#include "TaviApp.h"
#include "TaviDoc.h"
#include "TaviNewView.h"
#include "TaviString.h"
#include "TaviWiz.h"

#include <algorithm>

namespace {

// The Install page shows its copy bar, and makes it current, only when g_deliveryVersion is at
// least this; below it m_copyProgress starts out null.
constexpr int kCopyBarFromVersion = 300;
// Characters the Install page's log box keeps: its newest lines.
constexpr std::size_t kLogBoxKeep = 16 * 1024;
// Period handed to the log timer that AppendLog starts; a turn with nothing pending leaves the box
// as it is.
constexpr unsigned kLogShowMillis = 100;

void Show(HWND page, int id, bool shown) { ShowWindow(GetDlgItem(page, id), shown ? SW_SHOW : SW_HIDE); }

// A null bar is ignored, so an end message with no step under way moves nothing.
void SetPosition(HWND bar, int position)
{
    if (bar) SendMessageA(bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

// A started step: the bar becomes current, with range X..Y and the given position.
HWND StartBar(HWND page, int id, int done, int total, int position)
{
    HWND bar = GetDlgItem(page, id);
    // The range's low end is X and its high end is Y: "3/10" gives 3..10.
    SendMessageA(bar, PBM_SETRANGE32, static_cast<WPARAM>(done), total);
    SetPosition(bar, position);
    return bar;
}

}  // namespace

void CTaviWizSaveMono::ReloadTexts()
{
    static const UINT texts[] = {IDC_SAVING_TELE_LABEL, IDC_SAVING_IA_LABEL, IDC_SAVING_END};
    SetTextsById(texts, 3);
}

BOOL CTaviWizSaveMono::OnSetActive()
{
    // No buttons while the board saves; Next comes back only when the road ends.
    SetWizardButtons(0);
    // No step is under way until the board's first start message.
    m_copyProgress = nullptr;
    Show(m_hWnd, IDC_SAVING_END, false);
    // From version 800 the board saves its Internet Access with the telephony.
    const bool separateIa = g_deliveryVersion < kVersionNewBoards;
    Show(m_hWnd, IDC_SAVING_IA_LABEL, separateIa);
    Show(m_hWnd, IDC_SAVE_IA_BAR, separateIa);
    SetPosition(GetDlgItem(m_hWnd, IDC_SAVE_TELE_BAR), 0);
    SetPosition(GetDlgItem(m_hWnd, IDC_SAVE_IA_BAR), 0);
    ReloadTexts();
    if (CMainFrame *frame = TaviMainFrame()) frame->SetStatusTextId(IDS_PROGRESS_WAIT);
    return TRUE;
}

void CTaviWizSaveMono::OnRoadEnded()
{
    if (m_hWnd) Show(m_hWnd, IDC_SAVING_END, true);
    SetWizardButtons(PSWIZB_NEXT);
}

void CTaviWizSaveMono::OnSaveProgress(int messageId, int, const std::string &text)
{
    int done = 0, total = 0;
    if (!m_hWnd || !ReadProgressText(text, done, total)) return;
    if (messageId == kMsgSaveTeleStart) {
        // A start makes the telephony bar current at position 0; Internet Access does the same
        // with its own bar.
        m_copyProgress = StartBar(m_hWnd, IDC_SAVE_TELE_BAR, done, total, 0);
    } else if (messageId == kMsgSaveIaStart) {
        m_copyProgress = StartBar(m_hWnd, IDC_SAVE_IA_BAR, done, total, 0);
    } else if (messageId == kMsgSaveTeleEnd || messageId == kMsgSaveIaEnd) {
        // An end fills the current bar to Y, whichever save started it, and then leaves no step
        // under way.
        SetPosition(m_copyProgress, total);
        m_copyProgress = nullptr;
    }
}

LRESULT CTaviWizSaveMono::OnWizardNext()
{
    SetWizardButtons(0);
    if (CMainFrame *frame = TaviMainFrame()) frame->SetStatusTextId(IDS_WAIT_MESSAGE);
    // PrepareTarget returns IDD_DATA_SAVING on a refusal or failure, so the technician stays on
    // this page.
    return PrepareTarget(IDD_DATA_SAVING, IDD_INSTALL);
}

void CTaviWizSaveTel::ReloadTexts()
{
    static const UINT texts[] = {IDC_TELEPHONY_END, IDC_TELEPHONY_LABEL};
    SetTextsById(texts, 2);
}

BOOL CTaviWizSaveTel::OnSetActive()
{
    SetWizardButtons(0);
    ReloadTexts();
    Show(m_hWnd, IDC_TELEPHONY_END, false);
    SetPosition(GetDlgItem(m_hWnd, IDC_TELEPHONY_BAR), 0);
    return TRUE;
}

void CTaviWizSaveTel::OnBoardEvent(int messageId, int, const std::string &)
{
    // Another board's leaving does not move the page on under the board that saves.
    if (messageId == kMsgDisconnect && RoadGoesOn()) return;
    // Reached for CONNECT, or for a DISCONNECT when no other board is still on the road.
    ShowConnection(messageId);
    // The buttons are sent rather than posted, so that the press finds Next enabled.
    if (messageId == kMsgDisconnect && GetSheet()) {
        SendMessageA(GetSheet(), PSM_SETWIZBUTTONS, 0, PSWIZB_NEXT);
        PostMessageA(GetSheet(), PSM_PRESSBUTTON, PSBTN_NEXT, BoardPress(m_hWnd));
    }
}

void CTaviWizSaveTel::OnSaveProgress(int messageId, int, const std::string &text)
{
    int done = 0, total = 0;
    if (!m_hWnd || !ReadProgressText(text, done, total)) return;
    if (messageId == kMsgSaveTeleStart) {
        // Position X is the range's low end, so the bar starts empty whatever X is.
        m_copyProgress = StartBar(m_hWnd, IDC_TELEPHONY_BAR, done, total, done);
    } else if (messageId == kMsgSaveTeleEnd) {
        SetPosition(m_copyProgress, total);
        // The telephony end enables Next and shows the end text without waiting for the road to
        // end.
        SetWizardButtons(PSWIZB_NEXT);
        Show(m_hWnd, IDC_TELEPHONY_END, true);
        m_copyProgress = nullptr;
    }
}

void CTaviWizSaveIA::ReloadTexts()
{
    static const UINT texts[] = {IDC_IA_END, IDC_IA_LABEL};
    SetTextsById(texts, 2);
}

BOOL CTaviWizSaveIA::OnSetActive()
{
    SetWizardButtons(0);
    ReloadTexts();
    Show(m_hWnd, IDC_IA_END, false);
    SetPosition(GetDlgItem(m_hWnd, IDC_IA_BAR), 0);
    return TRUE;
}

void CTaviWizSaveIA::OnSaveProgress(int messageId, int, const std::string &text)
{
    int done = 0, total = 0;
    if (!m_hWnd || !ReadProgressText(text, done, total)) return;
    if (messageId == kMsgSaveIaStart) {
        m_copyProgress = StartBar(m_hWnd, IDC_IA_BAR, done, total, done);
    } else if (messageId == kMsgSaveIaEnd) {
        SetPosition(m_copyProgress, total);
        SetWizardButtons(PSWIZB_NEXT);
        Show(m_hWnd, IDC_IA_END, true);
        m_copyProgress = nullptr;
    }
}

LRESULT CTaviWizSaveIA::OnWizardNext()
{
    SetWizardButtons(0);
    // A refusal or failure keeps the wizard on this page.
    return PrepareTarget(IDD_SAVE_IA, IDD_INSTALL);
}

void CTaviWizInstall::ReloadTexts()
{
    static const UINT texts[] = {IDC_RESTORE_LABEL, IDC_COPY_LABEL, IDC_INSTALL_END};
    SetTextsById(texts, 3);
}

void CTaviWizInstall::AppendLog(int, const std::string &log, std::size_t removed, const std::string &added)
{
    if (!m_hWnd) return;
    // Before the first line, the box shows the waiting text, so the whole log replaces it; after
    // that only the change is applied.
    if (m_showsLog) {
        // The cut is capped at the shown length: with 5 characters removed from a 3-character
        // text, the text becomes empty.
        m_shown.erase(m_shown.size() - std::min(removed, m_shown.size()));
        m_shown += added;
    } else {
        m_shown = log;
        m_showsLog = true;
    }
    // Cut to half the bound, so that the cost of cutting spreads over many lines.
    if (m_shown.size() > kLogBoxKeep) KeepLogTail(m_shown, kLogBoxKeep / 2);
    // Each change of an edit box costs in proportion to its whole text. The box takes the new lines on the
    // timer's turn, which comes only when no other message waits: a flood of lines costs one change.
    m_logPending = true;
    // Start's result is kept in m_logTimerRuns, so the timer is started only once, and a timer
    // that failed to start is tried again with the next line.
    if (!m_logTimerRuns) m_logTimerRuns = m_logTimer.Start(kLogShowMillis, [this] { ShowLog(); });
}

void CTaviWizInstall::ShowLog()
{
    if (!m_logPending || !m_hWnd) return;
    // Clearing the flag first makes LogShown report true once the box holds m_shown.
    m_logPending = false;
    HWND box = GetDlgItem(m_hWnd, IDC_INSTALL_LOG);
    SetWindowTextA(box, m_shown.c_str());
    // Scrolls down by the box's whole line count, which brings the last line into view.
    SendMessageA(box, EM_LINESCROLL, 0, SendMessageA(box, EM_GETLINECOUNT, 0, 0));
}

void CTaviWizInstall::OnRoadEnded()
{
    if (!m_hWnd) return;
    SetWizardButtons(PSWIZB_NEXT);
    Show(m_hWnd, IDC_INSTALL_END, true);
}

void CTaviWizInstall::OnRestoreProgress(int messageId, int, const std::string &text)
{
    int done = 0, total = 0;
    if (!m_hWnd || !ReadProgressText(text, done, total)) return;
    // The telephony and Internet Access restores share one bar, each start setting its own range.
    if (messageId == kMsgRestoreTeleStart || messageId == kMsgRestoreIaStart)
        m_copyProgress = StartBar(m_hWnd, IDC_RESTORE_BAR, done, total, done);
    else if (messageId == kMsgRestoreTeleEnd || messageId == kMsgRestoreIaEnd)
        SetPosition(m_copyProgress, total);
}

BOOL CTaviWizInstall::OnSetActive()
{
    SetWizardButtons(0);
    ReloadTexts();
    Show(m_hWnd, IDC_INSTALL_END, false);
    CTaviDoc *document = Document();
    // The restore bar appears only when the document's last target carries kStepRestore; without a
    // document it stays hidden.
    const bool restore = document && (document->LastTargetFlags() & kStepRestore);
    Show(m_hWnd, IDC_RESTORE_LABEL, restore);
    Show(m_hWnd, IDC_RESTORE_BAR, restore);
    const bool copy = g_deliveryVersion >= kCopyBarFromVersion;
    Show(m_hWnd, IDC_COPY_LABEL, copy);
    Show(m_hWnd, IDC_COPY_BAR, copy);
    // With the copy bar shown, it is current from activation, so copy progress has a bar before
    // any start message.
    m_copyProgress = copy ? GetDlgItem(m_hWnd, IDC_COPY_BAR) : nullptr;
    SetPosition(GetDlgItem(m_hWnd, IDC_COPY_BAR), 0);
    SetPosition(GetDlgItem(m_hWnd, IDC_RESTORE_BAR), 0);
    // The waiting text goes to both the status bar and the log box, until the first log line
    // replaces it.
    const std::string wait = CTaviString::LoadOr(IDS_PROGRESS_WAIT, "").Str();
    if (CMainFrame *frame = TaviMainFrame()) frame->SetStatusText(wait);
    SetDlgItemTextA(m_hWnd, IDC_INSTALL_LOG, wait.c_str());
    // m_showsLog starts false, so the next AppendLog takes the whole log instead of applying a
    // change.
    m_showsLog = m_logPending = false;
    m_shown.clear();
    SendDlgItemMessageA(m_hWnd, IDC_INSTALL_LOG, EM_SETREADONLY, TRUE, 0);
    return TRUE;
}

LRESULT CTaviWizInstall::OnWizardNext()
{
    CTaviDoc *document = Document();
    // The question is asked only after a restore; Yes calls CleanUp, and either answer leads to
    // the Main page.
    if (document && (document->LastTargetFlags() & kStepRestore)) {
        const std::string question = CTaviString::LoadOr(IDS_END_QUESTION, "").Str();
        if (AfxMessageBox(question, MB_YESNO | MB_ICONEXCLAMATION) == IDYES) document->CleanUp(false, true);
    }
    return IDD_MAIN_PAGE;
}
