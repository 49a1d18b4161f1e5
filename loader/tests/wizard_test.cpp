// A technician's roads through the wizard, driven through its window: the folder typed, the country
// chosen, the type clicked, the buttons pressed and the questions answered, while a simulated board
// reports through the view. Each road checks the pages it visits, the target files, the folder served, the
// services and the progress bars; each page's picture goes to the test artefacts.
#include "DocumentFixture.h"
#include "LocalLoop.h"
#include "TavFile.h"
#include "WindowProbe.h"

#include <shlobj.h>
#include <tlhelp32.h>
#include <windowsx.h>

#include <atomic>
#include <thread>
#include <tuple>

using namespace apptest;
using namespace fixture;
using namespace documenttest;

namespace {

// Builds on DocumentTest to drive the view's wizard sheet inside the test process. Most helpers
// that read window state call Pump first, so the messages posted by the previous action have been
// handled before the page, a button or a bar is read.
class WizardTest : public DocumentTest {
protected:
    void SetUp() override
    {
        DocumentTest::SetUp();
        // A short service-start timeout for every road; DuringServiceWaitTest raises it to 2000
        // after setup when it needs a wait long enough to reach into.
        profile::WriteInt("Timeouts", "WStartServices", 100);
        CTaviDoc::s_stopGapMillis = 50;
        // Gives the migration roads a boot file to copy. The mono-migration test later finds
        // pemrocom in the boot folder, and TearDown removes the whole migration_bin tree.
        WriteTextFile(GetAppFilePath("migration_bin\\pemrocom"), "migration boot list");
    }
    void TearDown() override
    {
        // The base fixture is torn down first; the migration_bin folder this fixture wrote is
        // removed after it.
        DocumentTest::TearDown();
        RemoveTree(GetAppFilePath("migration_bin"));
    }

    HWND Sheet() { return View().Sheet()->GetSafeHwnd(); }
    HWND Page() { return PropSheet_GetCurrentPageHwnd(Sheet()); }
    // Returns 0 when the sheet has no active page, so a comparison with any page id then fails
    // instead of crashing.
    UINT PageId()
    {
        Pump();
        CMyPages *page = View().Sheet()->GetActivePage();
        return page ? page->TemplateId() : 0;
    }
    // The id is looked up among the sheet's own children, where the wizard's buttons live, not
    // among the current page's controls.
    bool ButtonEnabled(int id)
    {
        Pump();
        return inspector::IsControlEnabled(Sheet(), id);
    }

    // The Main page as a technician fills it: the folder typed, the country chosen.
    void ChooseDelivery(const char *release, const char *country = "fr")
    {
        // Each call rebuilds the delivery with the given release and the board type "TOLMA", so a
        // table can walk several releases through the same folder one after another.
        MakeNewStyleDelivery(m_delivery.Path(), release, "TOLMA");
        SetDlgItemTextA(Page(), IDC_DELIVERY_FOLDER, m_delivery.Path().c_str());
        // Leaving the box and coming back makes the page read the folder, as activation does.
        View().Sheet()->SetActivePage(0);
        // The Pump lets the page's reading of the folder run before the country list is filled in
        // from it.
        Pump();
        HWND list = GetDlgItem(Page(), IDC_COUNTRY);
        // CB_SELECTSTRING takes the first entry that begins with the given text, case aside, so
        // "fr" would also select a longer entry starting with those letters.
        ComboBox_SelectString(list, -1, country);
    }

    // Presses a wizard button; the message boxes that follow are answered in order, each with its button.
    void Press(int button, std::vector<int> answers = {})
    {
        // The boxes open on this thread, inside the press or inside the Pump loop below, and block
        // it, so they are answered from a second thread. Example: Press(PSBTN_NEXT, {IDYES, IDOK})
        // answers the first box Yes and the second OK, and both texts are appended to m_questions
        // in that order.
        Pump();
        // With no answers expected, done starts true, the pumping loop is skipped and the thread
        // ends at once.
        std::atomic<bool> done{answers.empty()};
        std::vector<std::string> seen;
        // A box that does not come within 20 s stops the thread, leaving seen shorter than
        // answers, and the check below then reports it.
        std::thread answerer([&] {
            for (int answer : answers) {
                HWND box = inspector::WaitForMessageBox(GetCurrentProcessId(), 20000);
                if (!box) break;
                seen.push_back(inspector::MessageBoxText(box));
                inspector::PressButton(box, answer);
                inspector::WaitForWindowGone(box, 20000);
            }
            done = true;
        });
        PropSheet_PressButton(Sheet(), button);
        // Pumps for at most 30 s, enough for several box waits of the thread, whether or not all
        // boxes came.
        for (DWORD start = GetTickCount(); !done && GetTickCount() - start < 30000;) {
            Pump();
            Sleep(10);
        }
        // seen is written only by the thread and read only after this join.
        answerer.join();
        Pump();
        EXPECT_EQ(answers.size(), seen.size()) << "message boxes answered";
        m_questions.insert(m_questions.end(), seen.begin(), seen.end());
    }

    void Picture(const std::string &name)
    {
        Pump();
        // The picture is of the whole frame, saved under the artefacts folder with a "wizard-"
        // prefix. Its result is not checked, so a failed save does not fail the test.
        inspector::SaveScreenshot(std::string(TAVI_ARTIFACTS) + "wizard-" + name + ".bmp",
                                  Frame().GetSafeHwnd());
    }

    void Board(int id, const std::string &text = "", std::uint32_t status = kStatusAck)
    {
        // Routes by id: an id in the numeric span of the save messages goes to the save progress,
        // the restore span to the restore progress, the copy wait to the copy progress, and every
        // other id to the board-event handler.
        if (id >= kMsgSaveTeleStart && id <= kMsgSaveIaEnd)
            View().OnSaveProgress(id, status, text);
        else if (id >= kMsgRestoreTeleStart && id <= kMsgRestoreIaEnd)
            View().OnRestoreProgress(id, status, text);
        else if (id == kMsgCopyWait)
            View().OnCopyProgress(id, status, text);
        else
            View().OnBoardEvent(id, status, text);
        // The view's handlers may post page changes and bar updates; the Pump runs them before the
        // caller checks anything.
        Pump();
    }

    std::string Target(const char *name) { return ReadTextFile(GetTftpbootPath() + "\\" + name); }
    // Waits for the record of Seldrix.exe to name a root, then returns the text after the last
    // "Root " up to the end of that line. Example: "Root C:\a\nRoot C:\b\n" gives "C:\b". When no
    // root ever appears, the result is an empty string.
    std::string Served()
    {
        std::string record;
        WaitUntil([&] {
            record = ReadTextFile(GetAppFilePath("Seldrix.exe.record"));
            return record.find("Root ") != std::string::npos;
        });
        const size_t at = record.rfind("Root ");
        // With no newline after the last root, find gives npos, the length passed to substr is too
        // large, and substr takes the rest of the record.
        return at == std::string::npos ? "" : record.substr(at + 5, record.find('\n', at) - at - 5);
    }
    // Both server windows must be up, the TFTP one by its title and the BOOTP one by "BOOTP
    // Desktop"; either one alone counts as not running.
    bool ServicesRun() { return FindWindowA(nullptr, kTftpTitle) && FindWindowA(nullptr, "BOOTP Desktop"); }
    std::pair<int, int> Range(int bar) { return inspector::ProgressRange(Page(), bar); }
    int Position(int bar) { return inspector::ProgressPos(Page(), bar); }
    bool Shown(int id) { return inspector::IsControlVisible(Page(), id); }

    void ChooseType(int type, const std::string &storage)
    {
        // type indexes this array, so it must lie in 0..3, and the kType values must follow the
        // order install, mono, multi, restore.
        const int radios[] = {IDC_TYPE_INSTALL, IDC_TYPE_MONO, IDC_TYPE_MULTI, IDC_TYPE_RESTORE};
        // CheckRadioButton clears every button whose id lies between the first and the last, so
        // only the chosen type stays checked.
        CheckRadioButton(Page(), IDC_TYPE_INSTALL, IDC_TYPE_RESTORE, radios[type]);
        // An empty storage text clears the box, as the roads that need no storage folder expect.
        SetDlgItemTextA(Page(), IDC_STORAGE_FOLDER, storage.c_str());
    }

    // Every box text Press answered during the test, in order, so a test can count its questions
    // or read the last one.
    std::vector<std::string> m_questions;
    TempFolder m_storage{"tavi_wizard_storage"};
};

// The name of the folder chosen in a folder browser's tree.
std::string SelectedName(HWND browser)
{
    // The tree view is the browser's child; the caret item is the folder the browser shows as
    // chosen.
    HWND tree = FindWindowExA(browser, nullptr, WC_TREEVIEWA, nullptr);
    char name[MAX_PATH] = {};
    TVITEMA item = {};
    item.mask = TVIF_TEXT;
    item.hItem = tree ? reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)) : nullptr;
    item.pszText = name;
    item.cchTextMax = sizeof name;
    // Gives an empty name when there is no tree, no chosen item, or the item cannot be read. The
    // text is only the folder's own name, not its path.
    if (!item.hItem || !SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item))) return "";
    return name;
}

// A line counts only as a whole "export LINE" entry ended by CRLF. Example: "INSTALL=yes" matches
// "export INSTALL=yes\r\n" but not "export SAVE_INSTALL=yes\r\n", nor a last line that has no
// CRLF.
bool Has(const std::string &text, const std::string &line) { return text.find("export " + line + "\r\n") != std::string::npos; }

}  // namespace

TEST_F(WizardTest, BelowVersion300TheShortRoadGoesStraightToTheInstallPage)
{
    ChooseDelivery("PMR_R250.001 | Short road");
    Picture("main");
    EXPECT_TRUE(ButtonEnabled(12324));
    // Below version 300 the Main page's Next asks one question and then goes straight to the
    // Install page, skipping the installation-type page.
    Press(PSBTN_NEXT, {IDYES});
    ASSERT_EQ(UINT(IDD_INSTALL), PageId());
    EXPECT_TRUE(Has(Target("target.conf"), "INSTALL=yes"));
    EXPECT_TRUE(Has(Target("target.conf"), "COUNTRY=fr"));
    EXPECT_TRUE(ServicesRun());
    // These bars stay hidden on this road; only the end text and the button change once the board
    // is gone.
    EXPECT_FALSE(Shown(IDC_COPY_BAR)) << "no copy bar below version 300";
    EXPECT_FALSE(Shown(IDC_RESTORE_BAR));
    EXPECT_FALSE(ButtonEnabled(12324));
    Picture("install-short");

    // The connect text is what the board reports of itself; the frame then shows its connected
    // icon.
    Board(kMsgConnect, "PMR 2.5");
    EXPECT_TRUE(Frame().ConnectedIconShown());
    // The board's disconnect ends the road: the servers stop, the button comes back and the end
    // text is shown.
    Board(kMsgDisconnect);
    EXPECT_FALSE(ServicesRun());
    EXPECT_TRUE(ButtonEnabled(12324));
    EXPECT_TRUE(Shown(IDC_INSTALL_END));
    Press(PSBTN_NEXT);
    EXPECT_EQ(UINT(IDD_MAIN_PAGE), PageId()) << "no question after a plain installation";
}

TEST_F(WizardTest, AnInstallationFrom300ServesTheDeliveryAndFollowsTheCopy)
{
    ChooseDelivery("PMR_R700.001 | Installation");
    // From version 300 the Main page's Next asks nothing and leads to the installation-type page.
    Press(PSBTN_NEXT);
    ASSERT_EQ(UINT(IDD_INSTALLATION_TYPE), PageId());
    EXPECT_TRUE(ButtonEnabled(12323)) << "Back";
    Picture("installation-type");
    ChooseType(kTypeInstallation, "");
    Press(PSBTN_NEXT, {IDYES});
    ASSERT_EQ(UINT(IDD_INSTALL), PageId());
    EXPECT_TRUE(Has(Target("target.conf"), "INSTALL=yes"));
    // An installation serves the delivery's DownloadingItems folder, not the storage folder.
    EXPECT_EQ(m_delivery.Path() + "\\DownloadingItems", Served());
    EXPECT_TRUE(ServicesRun());
    Board(kMsgConnect, "PMR 7.0");
    // The acknowledged copy wait with "0/250" sets the copy bar's range to 0..250.
    Board(kMsgCopyWait, "0/250", kStatusAck);
    EXPECT_EQ(std::make_pair(0, 250), Range(IDC_COPY_BAR));
    // The checks that follow pin the position the view draws from this copying text.
    Board(kMsgCopyWait, "100/34", kStatusCopying);
    EXPECT_EQ(98, Position(IDC_COPY_BAR));
    // A text the view cannot read leaves the bar where the last readable one put it.
    Board(kMsgCopyWait, "garbled", kStatusCopying);
    EXPECT_EQ(98, Position(IDC_COPY_BAR)) << "an unreadable progress text moves nothing";
    Picture("install");
    Board(kMsgDisconnect);
    Press(PSBTN_NEXT);
    EXPECT_EQ(UINT(IDD_MAIN_PAGE), PageId());
}

TEST_F(WizardTest, AMonoMigrationFrom800SavesThenInstallsAndRestores)
{
    ChooseDelivery("PMR_R800.001 | Migration");
    Press(PSBTN_NEXT);
    ChooseType(kTypeMonoMigration, m_storage.Path());
    Press(PSBTN_NEXT, {IDYES});
    ASSERT_EQ(UINT(IDD_DATA_SAVING), PageId());
    // From version 800 a mono migration writes two targets, target_dravenle.conf and target.conf;
    // both are read here, right after the question.
    const std::string first = Target("target_dravenle.conf"), second = Target("target.conf");
    EXPECT_TRUE(Has(first, "SAVE_TELE=yes"));
    EXPECT_FALSE(Has(first, "SAVE_IA=yes"));
    EXPECT_TRUE(Has(second, "SAVE_TELE=yes"));
    EXPECT_NE(std::string::npos, second.find("CurDeliv")) << "the migration target mounts the share\n" << second;
    // The global migration-target flag must be clear once the road has reached the data-saving
    // page.
    EXPECT_FALSE(g_bMigrationTarget);
    EXPECT_TRUE(FileExists(GetTftpbootPath() + "\\pemrocom")) << "the migration boot files";
    // A migration serves the storage folder, where the board saves its data.
    EXPECT_EQ(m_storage.Path(), Served());
    EXPECT_FALSE(Shown(IDC_SAVE_IA_BAR)) << "one bar from version 800";
    // The start message sets the range from its text; a position below the range shows as its
    // lower end, 10 here.
    Board(kMsgSaveTeleStart, "10/110");
    EXPECT_EQ(std::make_pair(10, 110), Range(IDC_SAVE_TELE_BAR));
    EXPECT_EQ(10, Position(IDC_SAVE_TELE_BAR)) << "position 0 shows as the range's lower end";
    Board(kMsgSaveTeleEnd, "110/110");
    EXPECT_EQ(110, Position(IDC_SAVE_TELE_BAR));
    Picture("data-saving");
    Board(kMsgDisconnect);
    EXPECT_TRUE(Shown(IDC_SAVING_END));
    EXPECT_TRUE(ButtonEnabled(12324));

    // The Next of the data-saving page asks again and leads to the Install page, whose targets now
    // ask for a restore and an installation.
    Press(PSBTN_NEXT, {IDYES});
    ASSERT_EQ(UINT(IDD_INSTALL), PageId());
    EXPECT_TRUE(Has(Target("target_dravenle.conf"), "RESTORE_TELE=yes"));
    EXPECT_TRUE(Has(Target("target_dravenle.conf"), "INSTALL=yes"));
    EXPECT_TRUE(Shown(IDC_RESTORE_BAR));
    Board(kMsgRestoreTeleStart, "5/50");
    EXPECT_EQ(std::make_pair(5, 50), Range(IDC_RESTORE_BAR));
    EXPECT_EQ(5, Position(IDC_RESTORE_BAR));
    // Once a restore has started, a copy wait moves the restore bar, not the copy bar.
    Board(kMsgCopyWait, "20/50", kStatusAck);
    EXPECT_EQ(20, Position(IDC_RESTORE_BAR)) << "a started restore takes the copy progress";
    Board(kMsgRestoreTeleEnd, "50/50");
    EXPECT_EQ(50, Position(IDC_RESTORE_BAR));
    Board(kMsgDisconnect);
    // A saved file is put into the storage folder, so the check at the end can see that the last
    // Yes emptied it.
    WriteTextFile(m_storage.Path() + "\\saved.tgz", "saved data");
    Press(PSBTN_NEXT, {IDYES});
    EXPECT_EQ(UINT(IDD_MAIN_PAGE), PageId());
    EXPECT_EQ(3u, m_questions.size()) << "the switch, the hardware and the end questions";
    EXPECT_TRUE(CDelivery::IsFolderEmpty(m_storage.Path())) << "Yes empties the storage folder";
}

TEST_F(WizardTest, AMultiMigrationPassesFromTelephonyToInternetAccessWhenTheBoardDisconnects)
{
    ChooseDelivery("PMR_R700.001 | Multi");
    Press(PSBTN_NEXT);
    ChooseType(kTypeMultiMigration, m_storage.Path());
    Press(PSBTN_NEXT, {IDYES});
    ASSERT_EQ(UINT(IDD_SAVING_TELEPHONY), PageId());
    // A multi-migration writes target_ia.conf with the save and REBOOT=no, and target.conf with
    // the multi save.
    EXPECT_TRUE(Has(Target("target_ia.conf"), "SAVE_IA=yes"));
    EXPECT_TRUE(Has(Target("target_ia.conf"), "REBOOT=no"));
    EXPECT_TRUE(Has(Target("target.conf"), "SAVE_IA_MULTI=yes"));
    Board(kMsgSaveTeleStart, "3/30");
    EXPECT_EQ(3, Position(IDC_TELEPHONY_BAR));
    Board(kMsgSaveTeleEnd, "3/30");
    EXPECT_TRUE(Shown(IDC_TELEPHONY_END));
    Picture("saving-telephony");
    // The disconnect alone moves the wizard on to the Internet Access page; the Pump lets that
    // page change run.
    Board(kMsgDisconnect);
    Pump();
    ASSERT_EQ(UINT(IDD_SAVE_IA), PageId()) << "no click needed";
    EXPECT_TRUE(ServicesRun()) << "the board boots again for the Internet Access save";
    Board(kMsgSaveIaStart, "0/40");
    // With a text of "0/40" at the save's end, the bar shows the range's upper end, 40.
    Board(kMsgSaveIaEnd, "0/40");
    EXPECT_EQ(40, Position(IDC_IA_BAR));
    EXPECT_TRUE(Shown(IDC_IA_END));
    Picture("save-internet-access");
    Press(PSBTN_NEXT, {IDYES});
    EXPECT_EQ(UINT(IDD_INSTALL), PageId());
}

TEST_F(WizardTest, AnInstallWithRestoreAsksAtTheEndAndNoKeepsTheStorage)
{
    ChooseDelivery("PMR_R700.001 | Restore");
    Press(PSBTN_NEXT);
    // The storage folder holds data before the type is chosen, as a restore needs.
    WriteTextFile(m_storage.Path() + "\\saved.tgz", "saved data");
    ChooseType(kTypeInstallRestore, m_storage.Path());
    Press(PSBTN_NEXT, {IDYES});
    ASSERT_EQ(UINT(IDD_INSTALL), PageId());
    EXPECT_TRUE(Has(Target("target.conf"), "RESTORE_IA=yes"));
    // The restore target carries the free size of the PC, a line whose value State strips because
    // it changes between runs.
    EXPECT_NE(std::string::npos, Target("target.conf").find("PC_FREE_SIZE"));
    EXPECT_EQ(m_delivery.Path() + "\\DownloadingItems", Served());
    Board(kMsgDisconnect);
    // No to the end question keeps the saved data where it is.
    Press(PSBTN_NEXT, {IDNO});
    EXPECT_EQ(UINT(IDD_MAIN_PAGE), PageId());
    EXPECT_TRUE(FileExists(m_storage.Path() + "\\saved.tgz"));
}

TEST_F(WizardTest, RefusalsKeepTheWizardOnItsPage)
{
    // The delivery is typed without a country, unlike ChooseDelivery, so the first Next is refused
    // with a box.
    MakeNewStyleDelivery(m_delivery.Path(), "PMR_R700.001 | r", "TOLMA");
    SetDlgItemTextA(Page(), IDC_DELIVERY_FOLDER, m_delivery.Path().c_str());
    View().Sheet()->SetActivePage(0);
    Press(PSBTN_NEXT, {IDOK});
    EXPECT_EQ(UINT(IDD_MAIN_PAGE), PageId()) << "no country";
    ComboBox_SelectString(GetDlgItem(Page(), IDC_COUNTRY), -1, "de");
    Press(PSBTN_NEXT);
    ASSERT_EQ(UINT(IDD_INSTALLATION_TYPE), PageId());

    // A mono migration needs an empty storage folder; this leftover makes its Next refused.
    WriteTextFile(m_storage.Path() + "\\old.tgz", "an earlier board's data");
    ChooseType(kTypeMonoMigration, m_storage.Path());
    Press(PSBTN_NEXT, {IDOK});
    EXPECT_EQ(UINT(IDD_INSTALLATION_TYPE), PageId()) << "a storage folder that is not empty";
    // A restore with no storage folder is refused with a box that names the empty storage.
    ChooseType(kTypeInstallRestore, "");
    Press(PSBTN_NEXT, {IDOK});
    EXPECT_EQ(UINT(IDD_INSTALLATION_TYPE), PageId()) << "no storage folder";
    EXPECT_NE(std::string::npos, m_questions.back().find("<Storage Empty !!!>"));
    ChooseType(kTypeInstallation, "");
    // No to the question before the preparation keeps the page and starts no server.
    Press(PSBTN_NEXT, {IDNO});
    EXPECT_EQ(UINT(IDD_INSTALLATION_TYPE), PageId()) << "No to the switch question";
    EXPECT_FALSE(ServicesRun());

    // A boot folder that cannot be emptied keeps the page, instead of going on with nothing prepared.
    RemoveTree(GetTftpbootPath());
    // A file in place of the boot folder makes it impossible to empty; the box is answered OK and
    // the page stays.
    WriteTextFile(GetTftpbootPath(), "a file where the boot folder belongs");
    Press(PSBTN_NEXT, {IDOK});
    EXPECT_EQ(UINT(IDD_INSTALLATION_TYPE), PageId());
    // The file is removed so the next test can create the boot folder again.
    DeleteFileA(GetTftpbootPath().c_str());
}

TEST_F(WizardTest, CancelOnEveryPageReturnsToTheMainPageWithTheServicesStopped)
{
    ChooseDelivery("PMR_R700.001 | Cancel");
    for (UINT page : {UINT(IDD_MAIN_PAGE), UINT(IDD_INSTALLATION_TYPE), UINT(IDD_DATA_SAVING), UINT(IDD_SAVING_TELEPHONY),
                      UINT(IDD_SAVE_IA), UINT(IDD_INSTALL)}) {
        // Every round starts from a delivery not marked cancelled before the services are started
        // straight through the document.
        Document().Delivery().SetCancelled(false);
        Document().StartServices(&Document().Delivery());
        ASSERT_TRUE(ServicesRun());
        // Maps each page id to its place in the sheet, 0 for Main through 5 for Install, in the
        // order of the list above.
        const int index = page == IDD_MAIN_PAGE ? 0 : page == IDD_INSTALLATION_TYPE ? 1 : page == IDD_DATA_SAVING ? 2
                          : page == IDD_SAVING_TELEPHONY ? 3 : page == IDD_SAVE_IA ? 4 : 5;
        View().Sheet()->SetActivePage(index);
        ASSERT_EQ(page, PageId());
        Press(PSBTN_CANCEL);
        // After each Cancel the sheet still exists, shows the Main page, and the servers go away.
        EXPECT_EQ(UINT(IDD_MAIN_PAGE), PageId()) << page;
        EXPECT_TRUE(IsWindow(Sheet())) << page;
        EXPECT_TRUE(WaitUntil([&] { return !ServicesRun(); })) << page;
    }
}

TEST_F(WizardTest, TheMainPageAppliesTheVersionAndBoardRulesToItsOptions)
{
    // One row per release and board type: what the Main page must show and enable once the
    // delivery is read.
    struct Rule {
        const char *release;
        const char *board;
        bool rasShown, rasEnabled, acdShown, iaEnabled, voipEnabled, farlinkEnabled, lumasetEnabled;
    };
    const Rule rules[] = {
        {"PMR_R205.001 | r", "TOLMA", false, true, false, true, true, false, false},
        {"PMR_R210.001 | r", "TOLMA", true, true, false, true, true, false, false},
        {"PMR_R809.001 | r", "TOLMA", true, false, true, false, true, false, false},
        {"PMR_R810.001 | r", "TOLMA", true, false, true, false, true, false, true},
        {"PMR_R810.001 | r", "VUSKO", true, false, true, false, false, false, false},
        {"RCE_R500.001 | r | x | ONE", "TOLMA", true, false, true, false, true, true, false},
    };
    for (const Rule &rule : rules) {
        // The board type the browser would read from a delivery is set directly, since
        // ChooseDelivery types the folder instead of browsing.
        g_boardType = rule.board;  // as the folder browser reads it
        // RAS and IA are checked before each row, so a row that hides or disables RAS must also
        // leave it unchecked. Example: for R809 on TOLMA, rasEnabled is false, so RAS must be
        // unchecked although it was checked here.
        CheckDlgButton(Page(), IDC_OPTION_RAS, BST_CHECKED);
        CheckDlgButton(Page(), IDC_OPTION_IA, BST_CHECKED);
        ChooseDelivery(rule.release);
        ASSERT_TRUE(ButtonEnabled(12324)) << rule.release;
        const HWND page = Page();
        EXPECT_EQ(rule.rasShown, inspector::IsControlVisible(page, IDC_OPTION_RAS)) << rule.release;
        // A checked state is only asserted for a RAS option that is hidden or disabled; an enabled
        // one may keep either state.
        if (!rule.rasShown || !rule.rasEnabled) EXPECT_FALSE(IsDlgButtonChecked(page, IDC_OPTION_RAS)) << rule.release;
        EXPECT_EQ(rule.rasEnabled, inspector::IsControlEnabled(page, IDC_OPTION_RAS)) << rule.release;
        EXPECT_EQ(rule.acdShown, inspector::IsControlVisible(page, IDC_OPTION_ACD)) << rule.release;
        EXPECT_EQ(rule.iaEnabled, inspector::IsControlEnabled(page, IDC_OPTION_IA)) << rule.release;
        EXPECT_EQ(rule.voipEnabled, inspector::IsControlEnabled(page, IDC_OPTION_VOIP)) << rule.release;
        EXPECT_EQ(rule.farlinkEnabled, inspector::IsControlEnabled(page, IDC_OPTION_FARLINK)) << rule.release;
        EXPECT_EQ(rule.lumasetEnabled, inspector::IsControlEnabled(page, IDC_OPTION_LUMASET)) << rule.release;
    }
    // Lumaset brings VoIP with it; VoIP alone takes Lumaset away.
    const HWND page = Page();
    g_boardType = "TOLMA";
    ChooseDelivery("PMR_R810.001 | r");
    // VoIP is cleared first so the Lumaset click is what brings it back.
    CheckDlgButton(page, IDC_OPTION_VOIP, BST_UNCHECKED);
    SendMessageA(GetDlgItem(page, IDC_OPTION_LUMASET), BM_CLICK, 0, 0);
    EXPECT_EQ(BST_CHECKED, IsDlgButtonChecked(page, IDC_OPTION_VOIP));
    SendMessageA(GetDlgItem(page, IDC_OPTION_VOIP), BM_CLICK, 0, 0);
    EXPECT_EQ(BST_UNCHECKED, IsDlgButtonChecked(page, IDC_OPTION_LUMASET));
}

TEST_F(WizardTest, EveryTypeOnEitherSideOfVersion800WritesItsTargetsServesItsFolderAndGoesToItsPage)
{
    // One row per release on either side of version 800 and per type: the page Next leads to, the
    // target lines written, and whether storage or the delivery is served.
    struct Road {
        const char *release;
        int type;
        UINT page;
        std::vector<std::pair<const char *, const char *>> targets;  // file, a line it holds
        bool servesStorage;
    };
    // Example: R799 mono writes SAVE_IA=yes into target.conf, while R800 mono writes SAVE_TELE=yes
    // into both target_dravenle.conf and target.conf.
    const Road roads[] = {
        {"PMR_R300.001 | r", kTypeInstallation, IDD_INSTALL, {{"target.conf", "INSTALL=yes"}}, false},
        {"PMR_R800.001 | r", kTypeInstallation, IDD_INSTALL, {{"target_dravenle.conf", "INSTALL=yes"}}, false},
        {"PMR_R799.001 | r", kTypeMonoMigration, IDD_DATA_SAVING, {{"target.conf", "SAVE_IA=yes"}}, true},
        {"PMR_R800.001 | r", kTypeMonoMigration, IDD_DATA_SAVING,
         {{"target_dravenle.conf", "SAVE_TELE=yes"}, {"target.conf", "SAVE_TELE=yes"}}, true},
        {"PMR_R300.001 | r", kTypeMultiMigration, IDD_SAVING_TELEPHONY,
         {{"target_ia.conf", "SAVE_IA=yes"}, {"target.conf", "SAVE_IA_MULTI=yes"}}, true},
        {"PMR_R800.001 | r", kTypeMultiMigration, IDD_SAVING_TELEPHONY,
         {{"target_ia.conf", "REBOOT=no"}, {"target.conf", "SAVE_TELE=yes"}}, true},
        {"PMR_R799.001 | r", kTypeInstallRestore, IDD_INSTALL, {{"target.conf", "RESTORE_IA=yes"}}, false},
        {"PMR_R800.001 | r", kTypeInstallRestore, IDD_INSTALL, {{"target_dravenle.conf", "RESTORE_TELE=yes"}}, false},
    };
    for (const Road &road : roads) {
        ChooseDelivery(road.release);
        Press(PSBTN_NEXT);
        ASSERT_EQ(UINT(IDD_INSTALLATION_TYPE), PageId()) << road.release;
        // The record is deleted after the type page is reached, so Served reads the root of this
        // row's road, not one left by the row before.
        DeleteFileA(GetAppFilePath("Seldrix.exe.record").c_str());
        ChooseType(road.type, m_storage.Path());
        Press(PSBTN_NEXT, {IDYES});
        EXPECT_EQ(road.page, PageId()) << road.release << " type " << road.type;
        for (const auto &[file, line] : road.targets)
            EXPECT_TRUE(Has(Target(file), line)) << road.release << " type " << road.type << " " << file << " " << line;
        EXPECT_EQ(road.servesStorage ? m_storage.Path() : m_delivery.Path() + "\\DownloadingItems", Served())
            << road.release << " type " << road.type;
        EXPECT_TRUE(ServicesRun()) << road.release << " type " << road.type;
        // Cancel ends each row on the Main page with the servers stopped, ready for the next row's
        // delivery.
        Press(PSBTN_CANCEL);
        ASSERT_EQ(UINT(IDD_MAIN_PAGE), PageId());
    }
}

TEST_F(WizardTest, ABoardErrorStopsTheServicesButAMessageErrorOnlyShowsItself)
{
    ChooseDelivery("PMR_R250.001 | r");
    Press(PSBTN_NEXT, {IDYES});
    ASSERT_EQ(UINT(IDD_INSTALL), PageId());
    ASSERT_TRUE(ServicesRun());
    // Below version 300 only a failed copy is shown; from 300 a message error is shown and stops nothing.
    View().OnBoardError(kMsgMsgErr, kStatusAck, "3 board message");
    EXPECT_TRUE(ServicesRun());
    // The global delivery version is raised directly to take the version-300 branch of the same
    // handler.
    g_deliveryVersion = 300;
    {
        // The answerer presses OK on the box the error opens and keeps its text; the leading
        // number of the board's text is not part of it.
        DialogAnswerer message(IDOK, 20000, true);
        View().OnBoardError(kMsgMsgErr, kStatusAck, "3 board message");
        Pump();
        ASSERT_TRUE(message.Wait());
        EXPECT_EQ("board message", message.message);
    }
    EXPECT_TRUE(ServicesRun());
    // Back at 250, a copy wait with the end status is a failed copy: it is shown with the "Copy to
    // the board" prefix and the servers stop.
    g_deliveryVersion = 250;
    DialogAnswerer box(IDOK, 20000, true);
    View().OnBoardError(kMsgCopyWait, kStatusEnd, "7 copy failed");
    Pump();
    ASSERT_TRUE(box.Wait());
    EXPECT_EQ("Copy to the board: copy failed", box.message);
    EXPECT_TRUE(WaitUntil([&] { return !ServicesRun(); }));
}

TEST_F(WizardTest, TheFolderBrowserTakesOnlyADeliveryAndReadsItsBoardType)
{
    // The delivery's board type is VUSKO, which the browser must read and the page must apply.
    MakeNewStyleDelivery(m_delivery.Path(), "PMR_R810.001 | r", "VUSKO");
    // The technician picks the delivery's folder in the browser and confirms once its OK takes the folder.
    // The browser is modal and knows no time limit: after 90 s the technician cancels it, so the case ends.
    const std::string folder = m_delivery.Path();
    // The browser is modal inside the click's SendMessage on this thread, so the technician works
    // it from another thread until the click returns.
    std::atomic<bool> closed{false};
    std::thread technician([&] {
        // Keeps looking for the browser until the click has returned; each round looks for up to
        // 100 ms.
        for (const DWORD start = GetTickCount(); !closed;) {
            HWND browser = inspector::WaitForDialog(GetCurrentProcessId(), 100);
            if (!browser) continue;
            if (GetTickCount() - start > 90000) {
                inspector::PressButton(browser, IDCANCEL);
            } else {
                // The path is passed as a pointer into this process, which works only because the
                // browser runs in the same process.
                SendMessageA(browser, BFFM_SETSELECTIONA, TRUE, reinterpret_cast<LPARAM>(folder.c_str()));
                // OK goes once the tree shows the folder chosen and the page's check has let OK take it.
                if (SelectedName(browser) == folder.substr(folder.rfind('\\') + 1) &&
                    inspector::IsControlEnabled(browser, IDOK))
                    inspector::PressButton(browser, IDOK);
            }
            // Each round waits at most 1 s for the browser to go; if OK was not pressed, the next
            // round sets the folder again.
            inspector::WaitForWindowGone(browser, 1000);
        }
    });
    SendMessageA(GetDlgItem(Page(), IDC_DELIVERY_BROWSE), BM_CLICK, 0, 0);
    // The browser has closed once the click returns, which ends the technician's loop.
    closed = true;
    technician.join();
    Pump();
    // OK wrote the chosen folder into the delivery box, and the board type read from the delivery
    // is now VUSKO.
    EXPECT_EQ(folder, inspector::ControlText(Page(), IDC_DELIVERY_FOLDER));
    EXPECT_EQ("VUSKO", g_boardType);
    EXPECT_EQ(BST_CHECKED, IsDlgButtonChecked(Page(), IDC_OPTION_VOIP)) << "a VUSKO board always has VoIP";
    EXPECT_FALSE(inspector::IsControlEnabled(Page(), IDC_OPTION_VOIP));
    EXPECT_TRUE(ButtonEnabled(12324));
}

// The boot folder on a disk too small for the delivery (full_disk_test.sh gives it one of 64 KiB): the
// copy the disk cut short is a failure, shown with the system's words, and the wizard stays on its page.
TEST_F(WizardTest, ACopyIntoAFullBootFolderIsShownAndTheWizardStays)
{
    // The boot folder must exist before its disk's free space can be asked.
    CreateDirectoryA(GetTftpbootPath().c_str(), nullptr);
    ULARGE_INTEGER size = {};
    // Runs only where the boot folder's disk has at most 1 MiB (1 << 20 bytes) free; elsewhere the
    // case is skipped.
    if (!GetDiskFreeSpaceExA(GetTftpbootPath().c_str(), nullptr, &size, nullptr) || size.QuadPart > (1u << 20))
        GTEST_SKIP() << "the boot folder is not on a small disk here";
    ChooseDelivery("PMR_R700.001 | Full disk");
    // A 200000-byte kernel image, more than the small disk holds, so copying the delivery into the
    // boot folder fails.
    WriteTextFile(m_delivery.Path() + "\\DownloadingItems\\inskrn\\kernel.img", std::string(200000, 'k'));
    Press(PSBTN_NEXT);
    ChooseType(kTypeInstallation, "");
    // Yes to the question, then OK to the box that reports the failed copy.
    Press(PSBTN_NEXT, {IDYES, IDOK});
    EXPECT_EQ(UINT(IDD_INSTALLATION_TYPE), PageId());
    // The system's own text for a full disk, which the box must contain.
    char full[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_DISK_FULL, 0, full,
                   sizeof full, nullptr);
    std::string reason = full;
    // Trailing spaces and CRLF are cut so the text can be found inside the box's message.
    reason.erase(reason.find_last_not_of(" \r\n") + 1);
    ASSERT_FALSE(m_questions.empty());
    EXPECT_NE(std::string::npos, m_questions.back().find(reason)) << m_questions.back();
    // The step that failed is the copy, not a later write that found the disk full.
    EXPECT_NE(std::string::npos, m_questions.back().find("\\inskrn -> ")) << m_questions.back();
    EXPECT_FALSE(ServicesRun());
}

namespace {

// A close of the main window (as automation or "taskkill" sends it) while a handler waits for the
// technician: the question of a page, or the BIOS update dialog.
struct CloseDuringWait {
    // The road's name, which PrintTo and the instantiation use as the test's name.
    const char *name;
    // Brings the wizard to the step; the trigger then opens the wait.
    void (*prepare)(class CloseDuringWaitTest &);
    // True when the trigger is the BIOS command rather than the sheet's Next.
    bool bios;
    // The button the technician presses in the waiting dialog once the close has been sent.
    int answer;
};

// Lets GoogleTest print a parameter by its name instead of by its bytes.
void PrintTo(const CloseDuringWait &road, std::ostream *out) { *out << road.name; }

// The using declarations make the fixture's protected helpers public, so the free functions of the
// table can call them; Storage does the same for the storage folder.
class CloseDuringWaitTest : public WizardTest, public ::testing::WithParamInterface<CloseDuringWait> {
public:
    using WizardTest::Board;
    using WizardTest::ChooseDelivery;
    using WizardTest::ChooseType;
    using WizardTest::Press;
    TempFolder &Storage() { return m_storage; }
};

// Each prepare stops one step short of a question, so the trigger's Next is what opens it.
const CloseDuringWait kCloseDuringWait[] = {
    {"InstallationTypeQuestion",
     [](CloseDuringWaitTest &t) {
         // From 700 the installation-type page's Next asks its question once the type is chosen.
         t.ChooseDelivery("PMR_R700.001 | r");
         t.Press(PSBTN_NEXT);
         t.ChooseType(kTypeInstallation, "");
     },
     false, IDYES},
    {"DataSavingQuestion",
     [](CloseDuringWaitTest &t) {
         // After the disconnect on the data-saving page, the trigger's Next asks the page's
         // question.
         t.ChooseDelivery("PMR_R800.001 | r");
         t.Press(PSBTN_NEXT);
         t.ChooseType(kTypeMonoMigration, t.Storage().Path());
         t.Press(PSBTN_NEXT, {IDYES});
         t.Board(kMsgDisconnect);
     },
     false, IDYES},
    {"ShortRoadQuestion", [](CloseDuringWaitTest &t) { t.ChooseDelivery("PMR_R250.001 | r"); }, false, IDYES},
    {"InstallEndQuestion",
     [](CloseDuringWaitTest &t) {
         // A restore road ended by the disconnect, where the Install page's Next asks its end
         // question.
         t.ChooseDelivery("PMR_R700.001 | r");
         t.Press(PSBTN_NEXT);
         t.ChooseType(kTypeInstallRestore, t.Storage().Path());
         t.Press(PSBTN_NEXT, {IDYES});
         t.Board(kMsgDisconnect);
     },
     false, IDYES},
    {"BiosDialog", [](CloseDuringWaitTest &) {}, true, IDCANCEL},
};

}  // namespace

// The window stays while the handler waits, the answer given after the close starts nothing and asks
// nothing more, and the close is carried out once the wait is over.
TEST_P(CloseDuringWaitTest, TheCloseWaitsForTheHandlerAndThenEndsTheProgram)
{
    // The test runs once per table row; GetParam gives that row.
    const CloseDuringWait &road = GetParam();
    road.prepare(*this);
    const HWND main = Frame().GetSafeHwnd();
    std::atomic<bool> answered{false}, stop{false};
    std::atomic<int> boxesAfter{0};
    bool aliveDuringWait = false;
    std::thread technician([&] {
        const DWORD pid = GetCurrentProcessId();
        // Any dialog of the process counts, so the question box and the BIOS dialog are both found
        // here.
        HWND wait = inspector::WaitForDialog(pid, 20000);
        if (wait) {
            DWORD_PTR result = 0;
            // The close is sent, so this returns once the main window has handled it; the windows
            // are checked right after, while the wait still holds.
            SendMessageTimeoutA(main, WM_CLOSE, 0, 0, SMTO_NORMAL, 20000, &result);
            aliveDuringWait = IsWindow(main) && IsWindow(wait);
            // The answer comes after the close, so it must start nothing and ask nothing more.
            inspector::PressButton(wait, road.answer);
            inspector::WaitForWindowGone(wait, 20000);
        }
        answered = true;
        // Any dialog that opens after the answer is counted and cancelled; the count must stay
        // zero.
        while (!stop)
            if (HWND box = inspector::WaitForDialog(pid, 50)) {
                ++boxesAfter;
                inspector::PressButton(box, IDCANCEL);
                inspector::WaitForWindowGone(box, 20000);
            }
    });
    // The BIOS command is posted and runs in the pumping below; the Next press runs its handler on
    // this thread.
    if (road.bios)
        PostMessageA(main, WM_COMMAND, ID_BIOS, 0);
    else
        PropSheet_PressButton(Sheet(), PSBTN_NEXT);
    // Pumps until the technician has answered and the main window is gone, for at most 30 s.
    for (DWORD start = GetTickCount(); (!answered || IsWindow(main)) && GetTickCount() - start < 30000;) {
        Pump();
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    stop = true;
    technician.join();
    EXPECT_TRUE(aliveDuringWait) << road.name;
    EXPECT_FALSE(IsWindow(main)) << road.name << ": the close is carried out after the wait";
    // The application no longer names a main window once the close has been carried out.
    EXPECT_EQ(nullptr, m_app->GetMainWnd()) << road.name;
    EXPECT_EQ(0, boxesAfter.load()) << road.name;
    // Neither server may stay behind once the program has ended.
    const auto anyServer = [] { return FindWindowA(nullptr, kTftpTitle) || FindWindowA(nullptr, "BOOTP Desktop"); };
    EXPECT_TRUE(WaitUntil([&] { return !anyServer(); })) << road.name;
}

INSTANTIATE_TEST_SUITE_P(Waits, CloseDuringWaitTest, ::testing::ValuesIn(kCloseDuringWait),
                         [](const ::testing::TestParamInfo<CloseDuringWait> &info) { return info.param.name; });

namespace {

// What may reach the program while the installation-type page's Next waits out the services' start: a
// menu, toolbar or accelerator command, a recent file, the sheet's own buttons, the end of the session.
struct DuringServiceWait {
    const char *name;
    // Sends one intrusion to the main window or to the sheet while the service wait is open.
    void (*send)(HWND main, HWND sheet);
    // The program ends once the wait is over, as after a close; otherwise the road goes on untouched.
    bool ends;
};

void PrintTo(const DuringServiceWait &intrusion, std::ostream *out) { *out << intrusion.name; }

class DuringServiceWaitTest : public WizardTest, public ::testing::WithParamInterface<DuringServiceWait> {};

// Posted with lParam 0, as a menu command arrives.
void Command(HWND main, UINT id) { PostMessageA(main, WM_COMMAND, id, 0); }

const DuringServiceWait kDuringServiceWait[] = {
    {"RecentFile", [](HWND main, HWND) { Command(main, ID_FILE_MRU_FILE1); }, false},
    {"FileOpen", [](HWND main, HWND) { Command(main, ID_FILE_OPEN); }, false},
    {"Bios", [](HWND main, HWND) { Command(main, ID_BIOS); }, false},
    {"About", [](HWND main, HWND) { Command(main, ID_APP_ABOUT); }, false},
    {"Next", [](HWND, HWND sheet) { PostMessageA(sheet, PSM_PRESSBUTTON, PSBTN_NEXT, 0); }, false},
    {"NextClicked",
     [](HWND, HWND sheet) {
         // A click notification posted from the button itself, which reaches the sheet by another
         // path than PSM_PRESSBUTTON.
         PostMessageA(sheet, WM_COMMAND, MAKEWPARAM(12324, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(sheet, 12324)));
     },
     false},
    {"Back", [](HWND, HWND sheet) { PostMessageA(sheet, PSM_PRESSBUTTON, PSBTN_BACK, 0); }, false},
    {"LogOff",
     [](HWND main, HWND) {
         // Both session messages are sent with a 20 s limit so the technician thread cannot hang
         // on them.
         DWORD_PTR result = 0;
         SendMessageTimeoutA(main, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000, &result);
         SendMessageTimeoutA(main, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000, &result);
     },
     true},
};

}  // namespace

// Nothing runs inside the handler's wait: no box or dialog opens, the page goes where the one Next
// leads, the services start once; the end of the session is held like a close and starts nothing.
TEST_P(DuringServiceWaitTest, NothingRunsInsideTheWaitAndTheEndOfTheSessionIsHeldLikeAClose)
{
    const DuringServiceWait &intrusion = GetParam();
    // A recent file that does not exist; at the end the list must still hold just this one entry.
    m_app->RecentFiles()->Add(GetAppFilePath("no_such_choices.tav"));
    ChooseDelivery("PMR_R700.001 | r");
    Press(PSBTN_NEXT);
    ChooseType(kTypeInstallation, "");
    // Raised after the type is chosen, so the coming Next's service wait lasts long enough for the
    // intrusion to land inside it.
    profile::WriteInt("Timeouts", "WStartServices", 2000);
    const HWND main = Frame().GetSafeHwnd(), sheet = Sheet();
    std::atomic<bool> stop{false}, moved{false};
    std::atomic<int> questions{0}, boxesAfter{0};
    std::thread technician([&] {
        const DWORD pid = GetCurrentProcessId();
        // The question before the preparation comes first and is answered Yes; only one may come.
        if (HWND question = inspector::WaitForMessageBox(pid, 20000)) {
            ++questions;
            inspector::PressButton(question, IDYES);
            inspector::WaitForWindowGone(question, 20000);
        }
        // The next dialog is the service wait's own dialog.
        const HWND wait = inspector::WaitForDialog(pid, 20000);
        const auto currentPage = [&] {
            DWORD_PTR page = 0;
            SendMessageTimeoutA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0, SMTO_NORMAL, 20000, &page);
            return page;
        };
        // The page as the wait begins, against which every later reading is compared.
        const DWORD_PTR waitingPage = currentPage();
        if (wait) intrusion.send(main, sheet);
        // The page stays while the handler waits: a page read before the wait's dialog is seen still shown
        // was read during the wait.
        for (DWORD_PTR page; wait && (page = currentPage(), IsWindowVisible(wait));)
            if (page != waitingPage) moved = true;
        while (!stop)
            if (HWND box = inspector::WaitForDialog(pid, 50, wait)) {
                ++boxesAfter;
                inspector::PressButton(box, IDCANCEL);
                inspector::WaitForWindowGone(box, 20000);
            }
    });
    // The Next handler, and with it the service wait, runs on this thread.
    PropSheet_PressButton(sheet, PSBTN_NEXT);
    // Only an intrusion that ends the program needs pumping until the main window is gone, for at
    // most 30 s.
    for (DWORD start = GetTickCount(); intrusion.ends && IsWindow(main) && GetTickCount() - start < 30000;) {
        Pump();
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    Pump();
    stop = true;
    technician.join();
    // Exactly one question came, however the intrusion was sent.
    EXPECT_EQ(1, questions.load());
    EXPECT_EQ(0, boxesAfter.load()) << "a box or dialog opened inside the wait";
    EXPECT_FALSE(moved) << "the page changed inside the wait";
    if (intrusion.ends) {
        EXPECT_FALSE(IsWindow(main)) << "the end of the session is carried out after the wait";
        EXPECT_FALSE(FindWindowA(nullptr, kTftpTitle) || FindWindowA(nullptr, "BOOTP Desktop"));
    } else {
        EXPECT_EQ(UINT(IDD_INSTALL), PageId());
        EXPECT_TRUE(ServicesRun());
        // The recent-file list still holds its one entry.
        EXPECT_EQ(1u, m_app->RecentFiles()->Entries().size());
    }
}

INSTANTIATE_TEST_SUITE_P(Intrusions, DuringServiceWaitTest, ::testing::ValuesIn(kDuringServiceWait),
                         [](const ::testing::TestParamInfo<DuringServiceWait> &info) { return info.param.name; });

// A close asked for while a box is open is held; the box's answer given after it counts as Cancel, and
// no further box opens until the close is carried out.
TEST_F(WizardTest, AfterAHeldCloseABoxAnswersCancelAndNoOtherOpens)
{
    const HWND main = Frame().GetSafeHwnd();
    std::atomic<bool> done{false};
    std::atomic<int> boxes{0};
    std::thread technician([&] {
        const DWORD pid = GetCurrentProcessId();
        // The first box gets the close while open and is then answered Yes; the answer must still
        // count as Cancel.
        if (HWND box = inspector::WaitForMessageBox(pid, 20000)) {
            ++boxes;
            DWORD_PTR result = 0;
            SendMessageTimeoutA(main, WM_CLOSE, 0, 0, SMTO_NORMAL, 20000, &result);
            inspector::PressButton(box, IDYES);
            inspector::WaitForWindowGone(box, 20000);
        }
        // Any later box is counted too; the count must stay at one.
        while (!done)
            if (HWND box = inspector::WaitForMessageBox(pid, 50)) {
                ++boxes;
                inspector::PressButton(box, IDYES);
                inspector::WaitForWindowGone(box, 20000);
            }
    });
    // AfxMessageBox runs on this thread, so it blocks here until the technician answers.
    const int first = AfxMessageBox("first question", MB_YESNO);
    // Read between the boxes: the close must not yet have ended the program.
    const bool heldOpen = IsWindow(main) != FALSE;
    // The second box must not open after the held close; it returns Cancel without the technician
    // seeing it.
    const int second = AfxMessageBox("second question", MB_YESNO);
    done = true;
    technician.join();
    EXPECT_EQ(IDCANCEL, first);
    EXPECT_EQ(IDCANCEL, second);
    EXPECT_EQ(1, boxes.load());
    EXPECT_TRUE(heldOpen) << "the close waits for the box";
    // Pumps until the held close is carried out, for at most 30 s.
    for (DWORD start = GetTickCount(); IsWindow(main) && GetTickCount() - start < 30000;) {
        Pump();
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    EXPECT_FALSE(IsWindow(main)) << "the close is carried out once the box is gone";
}

namespace {

// Timer callbacks carry no context, so the view to relay the disconnect to is kept here.
CTaviNewView *g_disconnectingView = nullptr;
// Set once the messages the disconnect posted have been handled; the technician thread waits for
// it.
std::atomic<bool> g_disconnected{false};

// A timer fires only once no posted message waits: what the DISCONNECT posted has been handled.
void CALLBACK MarkHandled(HWND, UINT, UINT_PTR id, DWORD)
{
    // Killed on its first firing, so the mark is set only once.
    KillTimer(nullptr, id);
    g_disconnected = true;
}

// The board's DISCONNECT, relayed from inside whatever loop runs when the timer fires.
void CALLBACK DisconnectNow(HWND, UINT, UINT_PTR id, DWORD)
{
    KillTimer(nullptr, id);
    g_disconnectingView->OnBoardEvent(kMsgDisconnect, kStatusAck, "");
    // A second timer marks when the messages posted by the disconnect have been handled.
    SetTimer(nullptr, 0, 1, MarkHandled);
}

}  // namespace

// The telephony page's own Next press after the board's DISCONNECT waits while a box is open, and is
// dropped when the technician's Cancel has left the page meanwhile.
TEST_F(WizardTest, TheBoardsNextPressWaitsForAnOpenBoxAndIsDroppedOnceThePageIsLeft)
{
    // Runs the road twice: once the box is simply answered, once Cancel comes while the box is
    // open.
    for (const bool cancel : {false, true}) {
        ChooseDelivery("PMR_R700.001 | Multi");
        Press(PSBTN_NEXT);
        ChooseType(kTypeMultiMigration, m_storage.Path());
        Press(PSBTN_NEXT, {IDYES});
        ASSERT_EQ(UINT(IDD_SAVING_TELEPHONY), PageId());
        const HWND sheet = Sheet(), telephony = Page();
        // The callbacks reach the view and the mark through these globals, reset for each round.
        g_disconnectingView = &View();
        g_disconnected = false;
        std::atomic<bool> movedInsideTheBox{false};
        std::thread technician([&] {
            // Waits for the program's box, which opens on the main thread below.
            HWND box = inspector::WaitForMessageBox(GetCurrentProcessId(), 20000);
            const auto current = [&] {
                DWORD_PTR page = 0;
                SendMessageTimeoutA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0, SMTO_NORMAL, 20000, &page);
                return reinterpret_cast<HWND>(page);
            };
            // Waits until the disconnect has been handled inside the box, for at most 20 s.
            for (const DWORD start = GetTickCount(); box && !g_disconnected && GetTickCount() - start < 20000;) Sleep(10);
            if (cancel) {
                // Cancel posted while the box is open; the thread then waits until the page has
                // left telephony.
                PostMessageA(sheet, PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
                for (const DWORD start = GetTickCount(); current() == telephony && GetTickCount() - start < 20000;) Sleep(10);
            } else {
                // Without Cancel, the page must still be telephony while the box is open.
                movedInsideTheBox = current() != telephony;
            }
            // OK closes the box; the held Next then runs, or is dropped if the page was left.
            if (box) inspector::PressButton(box, IDOK);
        });
        // A 1 ms thread timer with no window, delivered by whatever loop runs this thread's
        // messages next, here the box's.
        SetTimer(nullptr, 0, 1, DisconnectNow);
        AfxMessageBox("a box of the program's", MB_OK);
        technician.join();
        Pump();
        EXPECT_TRUE(g_disconnected.load());
        EXPECT_FALSE(movedInsideTheBox.load());
        // A Cancel leaves the Main page; otherwise the held Next reaches the Internet Access page.
        EXPECT_EQ(UINT(cancel ? IDD_MAIN_PAGE : IDD_SAVE_IA), PageId()) << (cancel ? "after a cancel" : "after the box");
        // Ends the second road's services and page before the next round.
        if (!cancel) Press(PSBTN_CANCEL);
    }
}

namespace {

// The waits of a board's preparation, each where a technician's road reaches it: the service-start timer,
// the wait for each server's window, and the boot folder's deletion of the copied delivery tree.
struct Wait {
    const char *name;
    const char *release;
    int type;          // -1: the short road straight from the Main page
    // Matched against the name each local loop round passes to LocalLoop::s_onRound.
    const char *loop;  // the local loop's name
    bool bootp;        // of the two server-window waits, the BOOTP server's
};

void PrintTo(const Wait &wait, std::ostream *out) { *out << wait.name; }

// Each row names a wait and the road that reaches it; both server-window rows use the same road
// and differ only in which server's wait takes the input.
const Wait kWaits[] = {
    {"ShortRoadServiceStart", "PMR_R250.001 | r", -1, "service start", false},
    {"RestoreServiceStart", "PMR_R800.001 | r", kTypeInstallRestore, "service start", false},
    {"TftpWindow", "PMR_R800.001 | r", kTypeInstallRestore, "server window", false},
    {"BootpWindow", "PMR_R800.001 | r", kTypeInstallRestore, "server window", true},
    {"BootFolderDelete", "PMR_R800.001 | r", kTypeInstallRestore, "delete", false},
};

// Declared ahead so Input's function pointer can name the fixture.
class WaitTableTest;

// What reaches the program inside a wait, on its own thread (a sent message runs there at once, a posted
// one in the wait's loop). Cancel and close end the wait; nothing else may act inside it.
struct Input {
    const char *name;
    void (*send)(WaitTableTest &t);
    // True for the inputs that end the wait, Cancel and Close; any other input must leave the road
    // as it would have been.
    bool endsWait;
};

// What a road left: its page, the document, the boot folder, the BOOTP database and the servers.
struct RoadState {
    // Everything a road leaves behind, compared whole against the road run without any input.
    UINT page;
    std::string document, bootFolder, bootp, served;
    bool tftp, bootpRuns, nfs;
    bool operator==(const RoadState &o) const
    {
        // std::tie compares every field in turn; one difference makes the states unequal.
        return std::tie(page, document, bootFolder, bootp, served, tftp, bootpRuns, nfs) ==
               std::tie(o.page, o.document, o.bootFolder, o.bootp, o.served, o.tftp, o.bootpRuns, o.nfs);
    }
};

// Looks through the process list for a process named exactly "Seldrix.exe"; lstrcmpA compares case
// and all.
bool NfsServerRuns()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32First(snapshot, &entry); more && !found; more = Process32Next(snapshot, &entry))
        found = lstrcmpA(entry.szExeFile, "Seldrix.exe") == 0;
    CloseHandle(snapshot);
    return found;
}

// Used by GoogleTest when two states differ, and by the check of the reference road.
std::ostream &operator<<(std::ostream &out, const RoadState &s)
{
    return out << "page " << s.page << ", tftp " << s.tftp << ", bootp " << s.bootpRuns << ", nfs " << s.nfs << ", served '" << s.served
               << "'\nboot folder: " << s.bootFolder << "\nbootp database: " << s.bootp;
}

// Public accessors for the Input functions, which run outside the fixture.
class WaitTableTest : public WizardTest, public ::testing::WithParamInterface<Wait> {
public:
    HWND MainPage() { return Document().MainPage().GetSafeHwnd(); }
    HWND TypePage() { return Document().SecondPage().GetSafeHwnd(); }
    HWND Main() { return Frame().GetSafeHwnd(); }
    HWND SheetWindow() { return Sheet(); }
    CTaviNewView &TheView() { return View(); }
    void Click(HWND page, int id) { SendMessageA(GetDlgItem(page, id), BM_CLICK, 0, 0); }
    // A board at an address of its own, its datagrams handed to the view's socket.
    void FromBoard(std::initializer_list<std::pair<int, std::uint32_t>> messages, const char *text = "")
    {
        for (const auto &[id, stat] : messages)
            View().BoardSocket().Dispatch("127.0.0.9", kBoardPort,
                                          {MakeLoaderHeader(id, ++m_ta, 9, stat), id == kMsgConnect ? "PMR 8.0 R30" : text});
    }

protected:
    void SetUp() override
    {
        // Each server's gate is deleted, so its window waits until the road's callback writes the
        // gate.
        WizardTest::SetUp();
        // Each server's window appears only once its gate file exists: the wait for it lasts until then.
        for (const char *server : {"tftp", "bootp"}) {
            m_gates.push_back(GetAppFilePath(std::string(server) + ".gate"));
            DeleteFileA(m_gates.back().c_str());
        }
        // The server command lines, read from machine values, carry a title, a record file and a
        // gate for each server.
        SetMachineValue("TftpPath", "\"" + GetAppFilePath("tftpdesk.exe") + "\" /title \"" + kTftpTitle + "\" /record \"" +
                                        Record("tftp") + "\" /gate \"" + m_gates[0] + "\"");
        SetMachineValue("BootpPath", "\"" + GetAppFilePath("bootpdesk.exe") + "\" /record \"" + Record("bootp") +
                                         "\" /gate \"" + m_gates[1] + "\"");
        // Another delivery's choices, which a recent-file command inside the wait would open.
        MakeNewStyleDelivery(m_other.Path(), "PMR_R810.001 | other", "VUSKO");
        WriteTextFile(GetAppFilePath("other_choices.tav"), WriteTavFile(Choices(m_other.Path()), {kTypeInstallation, ""}));
        m_app->RecentFiles()->Add(GetAppFilePath("other_choices.tav"));
    }
    void TearDown() override
    {
        // Cleared first so no round of a local loop calls back into a fixture being torn down.
        LocalLoop::s_onRound = nullptr;
        for (const std::string &gate : m_gates) DeleteFileA(gate.c_str());
        DeleteFileA(GetAppFilePath("other_choices.tav").c_str());
        WizardTest::TearDown();
    }

    RoadState State()
    {
        // The page, the document written as a choices file, the BOOTP database, which servers run,
        // and whether Seldrix.exe runs; the boot folder and the served root are filled in below.
        RoadState s{PageId(), WriteTavFile(Document().MainPage().Record(), Document().SecondPage().Record()), "",
                    ReadTextFile(GetAppFilePath("bootptab.ini")), "", FindWindowA(nullptr, kTftpTitle) != nullptr,
                    FindWindowA(nullptr, "BOOTP Desktop") != nullptr, NfsServerRuns()};
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((GetTftpbootPath() + "\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            // Each file of the boot folder, directories skipped, is added as "name=content;".
            do
                if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                    // The free space of the storage disk changes from one road to the next.
                    std::string bytes = ReadTextFile(GetTftpbootPath() + "\\" + found.cFileName);
                    const size_t free = bytes.find("PC_FREE_SIZE");
                    // Cuts from the key up to the newline, the newline kept. Example: "export
                    // PC_FREE_SIZE=123\r\n" becomes "export \n". With no newline after the key,
                    // the rest of the file is cut.
                    if (free != std::string::npos) bytes.erase(free, bytes.find('\n', free) - free);
                    s.bootFolder += std::string(found.cFileName) + "=" + bytes + ";";
                }
            while (FindNextFileA(search, &found));
            FindClose(search);
        }
        const std::string record = ReadTextFile(GetAppFilePath("Seldrix.exe.record"));
        const size_t at = record.rfind("Root ");
        // The last root served, taken as in Served but without waiting; empty when none is
        // recorded.
        if (at != std::string::npos) s.served = record.substr(at + 5, record.find('\n', at) - at - 5);
        return s;
    }

    // Back on the Main page with nothing running and nothing recorded, then the wait's road, with the input
    // put inside the wait. The state the road left; `dialogs` counts the dialogs opened inside the wait.
    RoadState Road(const Wait &wait, const Input *input, int &dialogs)
    {
        // Each road starts from the Main page with the servers gone and their records, the BOOTP
        // database and the gates removed.
        if (PageId() != IDD_MAIN_PAGE) Press(PSBTN_CANCEL);
        EXPECT_TRUE(WaitUntil([] { return !FindWindowA(nullptr, kTftpTitle) && !FindWindowA(nullptr, "BOOTP Desktop"); }));
        for (const char *record : {"tftp", "bootp", "Seldrix.exe"}) DeleteFileA(Record(record).c_str());
        DeleteFileA(GetAppFilePath("bootptab.ini").c_str());
        for (const std::string &gate : m_gates) DeleteFileA(gate.c_str());
        ChooseDelivery(wait.release);
        // A type of -1 takes the short road, whose Next on the Main page opens the wait.
        if (wait.type >= 0) {
            Press(PSBTN_NEXT);
            ChooseType(wait.type, m_storage.Path());
        }
        bool fired = false;
        // Called on each round of a local loop with its name. The input is sent once, in the first
        // round of the row's loop. A server-window round counts as the BOOTP wait once the TFTP
        // window exists, since the TFTP server is waited for first.
        LocalLoop::s_onRound = [&](const char *what) {
            const bool serverWindow = std::string(what) == "server window";
            const bool bootpWait = serverWindow && FindWindowA(nullptr, kTftpTitle) != nullptr;
            if (!fired && input && std::string(what) == wait.loop && (!serverWindow || bootpWait == wait.bootp)) {
                fired = true;
                input->send(*this);
            }
            // Opens the gate of the server being waited for, so its window appears and the wait
            // ends. Example: for BootpWindow, the early rounds find no TFTP window, open the tftp
            // gate and send nothing; once that window is up, the input is sent and the bootp gate
            // opened.
            if (serverWindow) WriteTextFile(m_gates[bootpWait ? 1 : 0], "open");
        };
        const HWND main = Main();
        std::atomic<bool> asked{false}, stop{false};
        std::atomic<int> opened{0};
        // Answers the question Yes, then watches every other dialog until told to stop.
        std::thread technician([&] {
            const DWORD pid = GetCurrentProcessId();
            if (HWND question = inspector::WaitForMessageBox(pid, 20000)) {
                inspector::PressButton(question, IDYES);
                inspector::WaitForWindowGone(question, 20000);
            }
            asked = true;
            HWND waitDialog = nullptr;
            while (!stop)
                if (HWND box = inspector::WaitForDialog(pid, 50, waitDialog)) {
                    // The service wait's own dialog stays until the wait ends.
                    if (GetDlgItem(box, IDC_SERVICE_WAIT_TEXT)) {
                        waitDialog = box;
                        continue;
                    }
                    // A dialog is itself a wait: one opened inside another wait runs two deep.
                    if (ModalWait::Depth() > 1) ++opened;
                    // Cancel and then OK, so a dialog with either button closes.
                    inspector::PressButton(box, IDCANCEL);
                    inspector::PressButton(box, IDOK);
                    inspector::WaitForWindowGone(box, 20000);
                }
        });
        PropSheet_PressButton(Sheet(), PSBTN_NEXT);
        // Pumps until the question has been answered, for at most 60 s.
        for (DWORD start = GetTickCount(); !asked && GetTickCount() - start < 60000;) {
            Pump();
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        }
        // The wait runs here; the callback is cleared once it is over.
        Pump();
        LocalLoop::s_onRound = nullptr;
        EXPECT_TRUE(!input || fired) << wait.name << " x " << input->name << ": the wait was not reached";
        // What the wait held back runs now.
        for (int turn = 0; turn < 10 && IsWindow(main); ++turn) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
            Pump();
        }
        stop = true;
        technician.join();
        dialogs = opened;
        // A closed program leaves a default state, which no state comparison uses.
        return IsWindow(main) ? State() : RoadState{};
    }

    // The TFTP gate first, the BOOTP gate second, as the callback indexes them.
    std::vector<std::string> m_gates;
    TempFolder m_other{"tavi_wizard_other"};
    // Raised for every message FromBoard dispatches.
    std::uint32_t m_ta = 0;
};

// Each input is sent once inside the wait of each row.
const Input kInputs[] = {
    {"MainBrowse", [](WaitTableTest &t) { t.Click(t.MainPage(), IDC_DELIVERY_BROWSE); }, false},
    {"StorageBrowse", [](WaitTableTest &t) { t.Click(t.TypePage(), IDC_STORAGE_BROWSE); }, false},
    {"TypeRadio", [](WaitTableTest &t) { t.Click(t.TypePage(), IDC_TYPE_MONO); }, false},
    {"OptionCheck", [](WaitTableTest &t) { t.Click(t.MainPage(), IDC_OPTION_VOIP); }, false},
    {"Keys",
     [](WaitTableTest &t) {
         // A typed character and a space press and release on each browse button, as from the
         // keyboard.
         PostMessageA(GetDlgItem(t.MainPage(), IDC_DELIVERY_FOLDER), WM_CHAR, 'x', 0);
         for (HWND button : {GetDlgItem(t.MainPage(), IDC_DELIVERY_BROWSE), GetDlgItem(t.TypePage(), IDC_STORAGE_BROWSE)}) {
             PostMessageA(button, WM_KEYDOWN, VK_SPACE, 0);
             PostMessageA(button, WM_KEYUP, VK_SPACE, 0xC0000001);
         }
     },
     false},
    {"PageCommands",
     [](WaitTableTest &t) {
         // Click notifications posted straight to the pages, without any button being pressed.
         PostMessageA(t.MainPage(), WM_COMMAND, MAKEWPARAM(IDC_DELIVERY_BROWSE, BN_CLICKED), 0);
         PostMessageA(t.TypePage(), WM_COMMAND, MAKEWPARAM(IDC_STORAGE_BROWSE, BN_CLICKED), 0);
     },
     false},
    {"RecentFileMenu", [](WaitTableTest &t) { PostMessageA(t.Main(), WM_COMMAND, ID_FILE_MRU_FILE1, 0); }, false},
    {"NewAccelerator", [](WaitTableTest &t) { PostMessageA(t.Main(), WM_COMMAND, MAKEWPARAM(ID_FILE_NEW, 1), 0); }, false},
    {"SheetButtons",
     [](WaitTableTest &t) {
         // Next and Back together, posted as the sheet's own button presses.
         PostMessageA(t.SheetWindow(), PSM_PRESSBUTTON, PSBTN_NEXT, 0);
         PostMessageA(t.SheetWindow(), PSM_PRESSBUTTON, PSBTN_BACK, 0);
     },
     false},
    {"BoardDisconnect", [](WaitTableTest &t) { t.FromBoard({{kMsgConnect, 1}, {kMsgDisconnect, 1}}); }, false},
    {"BoardError", [](WaitTableTest &t) { t.FromBoard({{kMsgConnect, 1}, {kMsgFormatErr, 1}}, "12 Disk full"); }, false},
    {"BoardFailedCopy", [](WaitTableTest &t) { t.FromBoard({{kMsgConnect, 1}, {kMsgCopyWait, kStatusEnd}}, "0 failed"); }, false},
    {"BoardCopyDone",
     [](WaitTableTest &t) { t.FromBoard({{kMsgConnect, 1}, {kMsgCopyWait, kStatusAck}, {kMsgCopyDone, 1}}, "0/10"); }, false},
    {"BoardSaveEnd",
     [](WaitTableTest &t) { t.FromBoard({{kMsgConnect, 1}, {kMsgSaveIaEnd, 1}, {kMsgDisconnect, 1}}, "4/4"); }, false},
    {"Timer", [](WaitTableTest &t) { SendMessageA(t.TheView().GetSafeHwnd(), WM_TIMER, 1, 0); }, false},
    {"Cancel", [](WaitTableTest &t) { PostMessageA(t.SheetWindow(), PSM_PRESSBUTTON, PSBTN_CANCEL, 0); }, true},
    // Last: the program ends after it.
    {"Close", [](WaitTableTest &t) { PostMessageA(t.Main(), WM_CLOSE, 0, 0); }, true},
};

}  // namespace

// Every input inside every wait of a preparation: none acts inside the wait, none opens a dialog in it, and
// after the wait the page, the document, the boot folder, the BOOTP database and the servers are those of
// the road the wait belonged to. Cancel and close end the wait, and no server starts after them.
TEST_P(WaitTableTest, NothingButTheWaitsOwnEndActsInsideIt)
{
    const Wait &wait = GetParam();
    int dialogs = 0;
    // The road without any input, against which every other road is compared.
    const RoadState reference = Road(wait, nullptr, dialogs);
    ASSERT_EQ(UINT(IDD_INSTALL), reference.page) << wait.name;
    // The reference road must reach the Install page with both servers running; the state is
    // printed if not.
    ASSERT_TRUE(reference.tftp && reference.bootpRuns) << reference;
    for (const Input &input : kInputs) {
        // The dialog count is overwritten by each road, so it is that input's own.
        const RoadState state = Road(wait, &input, dialogs);
        EXPECT_EQ(0, dialogs) << wait.name << " x " << input.name << ": a dialog opened inside the wait";
        if (!input.endsWait) {
            EXPECT_EQ(reference, state) << wait.name << " x " << input.name;
            continue;
        }
        // Once the wait has ended, both servers must be gone.
        EXPECT_TRUE(WaitUntil([] { return !FindWindowA(nullptr, kTftpTitle) && !FindWindowA(nullptr, "BOOTP Desktop"); }))
            << wait.name << " x " << input.name << ": a server runs after the wait's end";
        // For every wait but BOOTP's, the BOOTP record must show no window, since that server was
        // not reached before the end.
        if (!wait.bootp)
            EXPECT_EQ(std::string::npos, ReadTextFile(Record("bootp")).find("window"))
                << wait.name << " x " << input.name << ": the BOOTP server started after the wait's end";
        // After Cancel the program still runs and must show the Main page; after Close there is no
        // main window to check.
        if (m_app->GetMainWnd()) EXPECT_EQ(UINT(IDD_MAIN_PAGE), state.page) << wait.name << " x " << input.name;
    }
    // Close comes last in the table, so the program is gone once the table is done.
    EXPECT_EQ(nullptr, m_app->GetMainWnd()) << "the close is carried out after the wait";
}

INSTANTIATE_TEST_SUITE_P(Waits, WaitTableTest, ::testing::ValuesIn(kWaits),
                         [](const ::testing::TestParamInfo<Wait> &info) { return info.param.name; });
