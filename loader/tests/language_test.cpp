// The application object in this process: start-up language, the language switch and its failure path,
// texts from the module with fallbacks, the BIOS menu item, the About box and the missing help file.
#include "AboutDlg.h"
#include "SplashDlg.h"
#include "TavFile.h"
#include "AppFixture.h"
#include "BoardMessage.h"
#include "Delivery.h"
#include "MainFrm.h"
#include "MyPages.h"
#include "TaviApp.h"
#include "TaviNewView.h"
#include "TaviString.h"
#include "framework/Profile.h"
#include "res/resource.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <memory>

using namespace apptest;

namespace {

// Each test builds its own CTaviApp through Start. TearDown takes it down and clears the settings
// again, and tests may call it mid-test to start a second application.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSettings();
        // The splash is shown for only 1 ms so that Start does not stall each test.
        CSplashDlg::s_showMillis = 1;
    }

    void TearDown() override
    {
        // Tests that never call Start, and a second TearDown after an explicit one, find m_app
        // empty and only reset the settings.
        if (m_app) {
            // The main window is destroyed before ExitInstance runs.
            if (m_app->GetMainWnd()) DestroyWindow(m_app->GetMainWnd()->GetSafeHwnd());
            m_app->ExitInstance();
            m_app.reset();
        }
        ResetSettings();
    }

    // Replaces any previous application; the command line is passed through unchanged.
    bool Start(const char *commandLine = "")
    {
        m_app = std::make_unique<CTaviApp>();
        return m_app->Start(GetModuleHandleA(nullptr), commandLine);
    }

    HWND Main() const { return m_app->GetMainWnd()->GetSafeHwnd(); }

    // Reads a top-level menu item's text by position into a 128-character buffer.
    std::string TopMenuText(int position) const
    {
        char text[128] = {};
        GetMenuStringA(GetMenu(Main()), position, text, sizeof text, MF_BYPOSITION);
        return text;
    }

    // True when the item with this command id carries MF_CHECKED.
    bool Checked(UINT command) const
    {
        return (GetMenuState(GetMenu(Main()), command, MF_BYCOMMAND) & MF_CHECKED) != 0;
    }

    // Text of status bar part 0.
    std::string StatusText() const
    {
        char text[256] = {};
        SendMessageA(m_app->MainFrame()->StatusBar(), SB_GETTEXTA, 0, reinterpret_cast<LPARAM>(text));
        return text;
    }

    // What the open debug log holds so far.
    std::string DebugLog() const
    {
        // Opened with every share mode so that the file can be read while the application still
        // holds it open. At most 4095 bytes are read.
        HANDLE file = CreateFileA(m_app->DebugLogPath().c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
        if (file == INVALID_HANDLE_VALUE) return "";
        char text[4096] = {};
        DWORD read = 0;
        ReadFile(file, text, sizeof text - 1, &read, nullptr);
        CloseHandle(file);
        return std::string(text, read);
    }

    // Writes the installer's choice as REG_SZ; the length includes the terminating zero (lstrlenA
    // + 1).
    static void InstallerLanguage(const char *value)
    {
        HKEY key = CreateMachineKey(kInstallKey);
        ASSERT_NE(nullptr, key);
        RegSetValueExA(key, "InstLanguage", 0, REG_SZ, reinterpret_cast<const BYTE *>(value), lstrlenA(value) + 1);
        RegCloseKey(key);
    }

    std::unique_ptr<CTaviApp> m_app;
};

}  // namespace

TEST_F(AppTest, StartsInTheInstallersLanguage)
{
    // "10" selects Spanish. That module has no menu, so the menu stays "&File" while the status
    // bar reads "Listo".
    InstallerLanguage("10");
    ASSERT_TRUE(Start());
    // The Spanish module has no menu: its texts are used, nothing else changes or is stored.
    EXPECT_EQ("es", m_app->LanguageCode());
    EXPECT_EQ("Listo", StatusText());
    EXPECT_EQ("&File", TopMenuText(0));
    DWORD stored = 0;
    // Starting from the installer's choice stores no Language value.
    EXPECT_FALSE(StoredDword(nullptr, "Language", stored));
}

TEST_F(AppTest, AStoredLanguageWinsOverTheInstallersChoice)
{
    InstallerLanguage("10");
    // A stored 1036 is used even though the installer chose "10".
    profile::WriteInt(nullptr, "Language", 1036);
    ASSERT_TRUE(Start());
    EXPECT_EQ("fr", m_app->LanguageCode());
    EXPECT_EQ("&Fichier", TopMenuText(0));
    EXPECT_TRUE(Checked(ID_LANGUAGE_FR));
}

TEST_F(AppTest, AnUnknownInstallerLanguageStartsInEnglish)
{
    // An unknown installer value, "1048", falls back to English and stores 1033.
    InstallerLanguage("1048");
    ASSERT_TRUE(Start());
    EXPECT_EQ("en", m_app->LanguageCode());
    DWORD stored = 0;
    ASSERT_TRUE(StoredDword(nullptr, "Language", stored));
    EXPECT_EQ(1033u, stored);
    EXPECT_TRUE(Checked(ID_LANGUAGE_EN));
}

TEST_F(AppTest, SwitchingToFrenchSwapsMenuTextsLocaleAndStoredLanguage)
{
    ASSERT_TRUE(Start());
    // The switch comes through the menu command, as a click would send it.
    SendMessageA(Main(), WM_COMMAND, ID_LANGUAGE_FR, 0);
    EXPECT_EQ("fr", m_app->LanguageCode());
    EXPECT_EQ("&Fichier", TopMenuText(0));
    EXPECT_TRUE(Checked(ID_LANGUAGE_FR));
    EXPECT_FALSE(Checked(ID_LANGUAGE_EN));
    // The thread locale follows the language, built from 1036 with SORT_DEFAULT.
    EXPECT_EQ(LCID(MAKELCID(1036, SORT_DEFAULT)), GetThreadLocale());
    EXPECT_EQ("Pr\xEAt", StatusText());
    DWORD stored = 0;
    ASSERT_TRUE(StoredDword(nullptr, "Language", stored));
    EXPECT_EQ(1036u, stored);

    // A text the module lacks comes from the program; one missing everywhere is empty.
    EXPECT_EQ("*Multi CPU", CTaviString::LoadOr(IDS_MULTI_CPU, "").Str());
    EXPECT_EQ("Veuillez choisir un pays", CTaviString::LoadOr(IDS_SELECT_COUNTRY, "").Str());
    CTaviString missing;
    // An id found nowhere loads nothing and returns 0; LoadOr then gives back its fallback.
    EXPECT_EQ(0, missing.LoadResString(2001));
    EXPECT_EQ(kFallbackPrepareTarget, CTaviString::LoadOr(IDS_PRPG_PREP_TARGET, kFallbackPrepareTarget).Str());
}

TEST_F(AppTest, AnIdentifierOutsideTheTableLoadsEnglishButStoresTheIdentifier)
{
    ASSERT_TRUE(Start());
    m_app->SetLanguage(1036);
    // 1049 is outside the table: English is loaded and checked, yet 1049 is stored.
    m_app->SetLanguage(1049);
    EXPECT_EQ("en", m_app->LanguageCode());
    EXPECT_EQ("&File", TopMenuText(0));
    EXPECT_TRUE(Checked(ID_LANGUAGE_EN));
    DWORD stored = 0;
    ASSERT_TRUE(StoredDword(nullptr, "Language", stored));
    EXPECT_EQ(1049u, stored);
}

TEST_F(AppTest, AMissingModuleShowsTheSystemErrorAndKeepsTheCurrentLanguage)
{
    ASSERT_TRUE(Start());
    m_app->SetLanguage(1036);
    // The French module's handle, used below to show that the failed switch keeps it.
    HMODULE french = m_app->LanguageModule();
    {
        DialogAnswerer box;
        // No language_ro.dll is present, so the switch shows a box and keeps the French module,
        // menu and stored value, while the language code already reads "ro".
        m_app->SetLanguage(1048);
        ASSERT_TRUE(box.Wait());
        EXPECT_NE(std::string::npos, box.message.find("language_ro.dll")) << box.message;
        // The file name appears after position 2 because the system's error text precedes it.
        EXPECT_GT(box.message.find("language_ro.dll"), 2u) << "the system text comes first: " << box.message;
    }
    EXPECT_EQ(french, m_app->LanguageModule());
    EXPECT_EQ("&Fichier", TopMenuText(0));
    EXPECT_TRUE(Checked(ID_LANGUAGE_FR));
    EXPECT_EQ("Veuillez choisir un pays", CTaviString::LoadOr(IDS_SELECT_COUNTRY, "").Str());
    DWORD stored = 0;
    ASSERT_TRUE(StoredDword(nullptr, "Language", stored));
    EXPECT_EQ(1036u, stored);
    EXPECT_EQ("ro", m_app->LanguageCode());
    // The same failure also goes into the view's log.
    EXPECT_NE(std::string::npos, m_app->MainView()->Log().find("language_ro.dll"));
}

TEST_F(AppTest, AStartUpLanguageWithoutItsModuleIsReportedInTheDebugLogAndChangesNothingElse)
{
    // At start-up, a stored language without its module shows the box and leaves the module null,
    // with the program's English texts.
    profile::WriteInt("Config", "Debug", 1);
    profile::WriteInt(nullptr, "Language", 1048);
    DialogAnswerer box(IDOK, 20000, true);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(box.Wait());
    EXPECT_NE(std::string::npos, box.message.find("language_ro.dll")) << box.message;
    EXPECT_EQ("ro", m_app->LanguageCode());
    EXPECT_EQ(nullptr, m_app->LanguageModule());
    EXPECT_EQ("&File", TopMenuText(0));
    EXPECT_EQ("Ready", StatusText());
    DWORD stored = 0;
    ASSERT_TRUE(StoredDword(nullptr, "Language", stored));
    EXPECT_EQ(1048u, stored);

    // The debug log is open before the language is chosen, so it holds the failure.
    EXPECT_NE(std::string::npos, DebugLog().find("language_ro.dll]"));
}

TEST_F(AppTest, TheBiosItemIsAddedOnlyForOneAndSurvivesALanguageSwitch)
{
    // Bios 2 adds no item; GetMenuState returns -1 for an unknown command.
    profile::WriteInt("Config", "Bios", 2);
    ASSERT_TRUE(Start());
    EXPECT_EQ(UINT(-1), GetMenuState(GetMenu(Main()), ID_BIOS, MF_BYCOMMAND));
    TearDown();

    // With Bios 1, ID_BIOS is the last item of the third top menu, and it is still there after the
    // French menu is loaded.
    profile::WriteInt("Config", "Bios", 1);
    ASSERT_TRUE(Start());
    HMENU third = GetSubMenu(GetMenu(Main()), 2);
    ASSERT_NE(nullptr, third);
    EXPECT_EQ(UINT(ID_BIOS), GetMenuItemID(third, GetMenuItemCount(third) - 1));
    m_app->SetLanguage(1036);
    third = GetSubMenu(GetMenu(Main()), 2);
    EXPECT_EQ(UINT(ID_BIOS), GetMenuItemID(third, GetMenuItemCount(third) - 1));
    char text[32] = {};
    GetMenuStringA(third, ID_BIOS, text, sizeof text, MF_BYCOMMAND);
    EXPECT_STREQ("Bios", text);
}

TEST_F(AppTest, TheAboutBoxShowsTheVersionStringsAndTheModulesText)
{
    ASSERT_TRUE(Start());
    DialogAnswerer box;
    SendMessageA(Main(), WM_COMMAND, ID_APP_ABOUT, 0);
    ASSERT_TRUE(box.Wait());
    // box.controls is indexed by control id minus 1014.
    EXPECT_EQ("Tavi - Tavi400/30.1", box.controls[IDC_ABOUT_PRODUCT - 1014]);
    EXPECT_EQ("4.0", box.controls[IDC_ABOUT_PRODUCT_VERSION - 1014]);
    EXPECT_EQ(" [ R30.1 ] ", box.controls[IDC_ABOUT_SPECIAL_BUILD - 1014]);
    EXPECT_EQ("Copyright (C) QelTools", box.controls[IDC_ABOUT_COPYRIGHT - 1014]);
    EXPECT_EQ("Board loader", box.controls[IDC_ABOUT_TEXT - 1014]);
}

TEST_F(AppTest, AMissingHelpFileIsReportedWithItsName)
{
    ASSERT_TRUE(Start());
    DialogAnswerer box;
    SendMessageA(Main(), WM_COMMAND, ID_HELP_FINDER, 0);
    ASSERT_TRUE(box.Wait());
    // The box names the English help file in the program's folder inside square brackets.
    EXPECT_NE(std::string::npos, box.message.find("[" + ProgramFileFolder() + "tavihelp_en.chm]")) << box.message;
}

TEST_F(AppTest, TheConfigDebugValueOpensTheLogThatLogLinesReach)
{
    profile::WriteInt("Config", "Debug", 1);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(m_app->DebugFlag());
    const std::string path = m_app->DebugLogPath();
    ASSERT_FALSE(path.empty());
    m_app->MainView()->LogText("board 10.0.0.2", 0, "answered", false);
    m_app->MainView()->LogText("", 0, "", false);
    const std::string log = DebugLog();
    // The line starts with two blanks, and here the address and the text are joined without one.
    EXPECT_NE(std::string::npos, log.find("  board 10.0.0.2answered\r\n")) << log;
    // "answered\r\n" is the log's tail, so the empty LogText call wrote nothing.
    EXPECT_EQ(log.size() - log.find("answered\r\n"), std::string("answered\r\n").size()) << "an empty line logs nothing";

    TearDown();
    // Closing the application removes the debug log file.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(path.c_str()));
}

TEST_F(AppTest, LogLinesJoinTheirPartsWithBlanksAndAnErrorWithoutSystemTextTakesText77)
{
    ASSERT_TRUE(Start());
    CTaviNewView *view = m_app->MainView();
    // Error 77 has no system text, so text 77 is placed between the address and "[x]".
    view->LogText("10.0.0.2", 77, "[x]", false);
    EXPECT_NE(std::string::npos, view->Log().find("  10.0.0.2 No system text for this error [x]\r\n")) << view->Log();
    // The code is written in lower-case hex after the missing-text line, followed by the path in
    // brackets.
    view->FormatSystemError(0x2000ABCD, "C:\\lost.dll", false);
    EXPECT_NE(std::string::npos, view->Log().find("  No system text for this error  - 0x2000abcd [C:\\lost.dll] \r\n"))
        << view->Log();
}

TEST_F(AppTest, ClosingTheMainWindowEndsFrameViewAndDocumentBeforeTheApplicationExits)
{
    ASSERT_TRUE(Start());
    // Sent, not posted, so by the time it returns the window, view and document are gone and
    // WM_QUIT is queued.
    SendMessageA(Main(), WM_CLOSE, 0, 0);
    EXPECT_EQ(nullptr, m_app->GetMainWnd());
    EXPECT_EQ(nullptr, m_app->MainView());
    EXPECT_EQ(nullptr, m_app->Template()->GetDocument());
    MSG quit;
    EXPECT_TRUE(PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

TEST_F(AppTest, ADocumentNamedOnTheCommandLineOpensAndJoinsTheRecentFiles)
{
    const std::string document = ProgramFileFolder() + "recent_test.tav";
    const std::string bytes = WriteTavFile(MainPageRecord(), InstallTypeRecord());
    HANDLE file = CreateFileA(document.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    // The path is quoted on the command line and opens as the document, titling the window
    // "recent_test.tav - Tavi".
    ASSERT_TRUE(Start(("\"" + document + "\"").c_str()));
    EXPECT_EQ(document, m_app->Template()->GetDocument()->GetPathName());
    EXPECT_EQ("recent_test.tav - Tavi", inspector::Text(Main()));
    char item[MAX_PATH + 8] = {};
    GetMenuStringA(GetMenu(Main()), ID_FILE_MRU_FILE1, item, sizeof item, MF_BYCOMMAND);
    EXPECT_EQ("&1 " + document, std::string(item));

    // ExitInstance saves the recent list, where the document is File1.
    m_app->ExitInstance();
    std::string stored;
    ASSERT_TRUE(StoredString("Recent File List", "File1", stored));
    EXPECT_EQ(document, stored);
    DeleteFileA(document.c_str());
}

TEST_F(AppTest, WithoutRecentFilesTheMenuKeepsItsOwnGrayedItemInEachLanguage)
{
    ASSERT_TRUE(Start());
    char item[64] = {};
    GetMenuStringA(GetMenu(Main()), ID_FILE_MRU_FILE1, item, sizeof item, MF_BYCOMMAND);
    // With no recent files, the grayed placeholder keeps a translated text: "Recent File", then
    // "Fichier récent" in French.
    EXPECT_STREQ("Recent File", item);
    EXPECT_TRUE(GetMenuState(GetMenu(Main()), ID_FILE_MRU_FILE1, MF_BYCOMMAND) & MF_GRAYED);
    m_app->SetLanguage(1036);
    GetMenuStringA(GetMenu(Main()), ID_FILE_MRU_FILE1, item, sizeof item, MF_BYCOMMAND);
    EXPECT_STREQ("Fichier r\xE9" "cent", item);
}

TEST_F(AppTest, ADocumentThatCannotBeOpenedIsReportedAndEndsStartUp)
{
    DialogAnswerer box(IDOK, 20000, true);
    // Start returns false after the box naming the file, and no main window remains.
    EXPECT_FALSE(Start("C:\\no\\such\\installation.tav"));
    ASSERT_TRUE(box.Wait());
    EXPECT_NE(std::string::npos, box.message.find("C:\\no\\such\\installation.tav")) << box.message;
    EXPECT_EQ(nullptr, m_app->GetMainWnd());
}

TEST_F(AppTest, StatusPromptsComeFromTheLanguageAndTheStoredStatusText)
{
    ASSERT_TRUE(Start());
    CMainFrame *frame = m_app->MainFrame();
    // The English prompt is the program's '*' text; the French module supplies its own.
    EXPECT_EQ("*Changing the language", frame->GetMessageString(ID_LANGUAGE_FR));
    m_app->SetLanguage(1036);
    EXPECT_EQ("Changer de langue", frame->GetMessageString(ID_LANGUAGE_FR));
    // A plain text is shown as given, while an id is loaded in the current language.
    frame->SetStatusText("Copying: downloadingitems\\inskrn");
    EXPECT_EQ("Copying: downloadingitems\\inskrn", StatusText());
    frame->SetStatusTextId(IDS_WAIT_MESSAGE);
    EXPECT_EQ("Please wait processing", StatusText());
    frame->SetStatusTextId(IDS_IDLE_MESSAGE);
    EXPECT_EQ("Pr\xEAt", StatusText());
}

namespace {

// A page that is never shown, with a real progress bar as its copy bar.
class ProbePage : public CMyPages {
public:
    // Uses the given window as its copy bar.
    explicit ProbePage(HWND bar) : CMyPages(0) { m_copyProgress = bar; }
};

}  // namespace

TEST_F(AppTest, PageDefaultsShowCopyProgressConnectionAndBoardErrors)
{
    ASSERT_TRUE(Start());
    // Child id 4242 lets the inspector find the bar under the main window.
    HWND bar = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE, 0, 0, 100, 10, Main(),
                               reinterpret_cast<HMENU>(4242), nullptr, nullptr);
    ASSERT_NE(nullptr, bar);
    ProbePage page(bar);
    page.OnCopyProgress(kMsgCopyWait, kStatusAck, "0/250");
    // An acknowledged "0/250" sets the range without moving the position.
    EXPECT_EQ(std::make_pair(0, 250), inspector::ProgressRange(Main(), 4242));
    EXPECT_EQ(0, inspector::ProgressPos(Main(), 4242));
    page.OnCopyProgress(kMsgCopyWait, kStatusCopying, "100/34");
    EXPECT_EQ(98, inspector::ProgressPos(Main(), 4242));
    // A text that is not two numbers separated by a slash leaves the position at 98.
    page.OnCopyProgress(kMsgCopyWait, kStatusAck, "garbled");
    EXPECT_EQ(98, inspector::ProgressPos(Main(), 4242));

    HWND status = m_app->MainFrame()->StatusBar();
    // Icon of status part 4 before any connect; a connect changes it and a disconnect restores it.
    const LRESULT notConnected = SendMessageA(status, SB_GETICON, 4, 0);
    page.OnBoardEvent(kMsgConnect, kStatusAck, "PMR");
    EXPECT_NE(notConnected, SendMessageA(status, SB_GETICON, 4, 0));
    page.OnBoardEvent(kMsgDisconnect, kStatusAck, "");
    EXPECT_EQ(notConnected, SendMessageA(status, SB_GETICON, 4, 0));

    g_deliveryVersion = 250;
    // At version 250 the error is passed before any answerer is set up; the box checked below
    // comes from the call made at version 800.
    page.OnBoardError(kMsgFormatErr, kStatusEnd, "12 Disk full");
    g_deliveryVersion = 800;
    DialogAnswerer box(IDOK, 20000, true);
    page.OnBoardError(kMsgFormatErr, kStatusEnd, "12 Disk full");
    // The box opens from the view's own message, outside the board's handler.
    for (MSG msg; PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE);) DispatchMessageA(&msg);
    ASSERT_TRUE(box.Wait());
    EXPECT_EQ("Board error 12: Disk full", box.message) << "text 3012 is a language module's";
}

TEST_F(AppTest, TheEnglishModuleGivesEveryQuestionStatusAndFailureTextOfThePages)
{
    ASSERT_TRUE(Start());
    ASSERT_EQ("en", m_app->LanguageCode());
    // Texts the pages show, which the English module must carry itself.
    const UINT shown[] = {IDS_PRPG_HARD_READY1, IDS_PRPG_SERVICE, IDS_PRPG_PREP_TARGET, IDS_END_QUESTION,
                          IDS_SERVICES_FAILED,  IDS_STORAGE_FAILED, IDS_COPY_FAILED,     IDS_STORAGE_NOT_EMPTY,
                          2005,                 2006,             3012};
    for (UINT id : shown) {
        char buffer[kMaxResStringLength + 1] = {};
        LoadStringA(m_app->LanguageModule(), id, buffer, sizeof buffer);
        const std::string text = buffer;
        // Empty or '*'-prefixed means the text was not found in the English module.
        EXPECT_FALSE(text.empty() || text[0] == '*') << "text " << id << ": \"" << text << "\"";
    }
}
