// The document in the running application: the ".tav" file through the pages, the target files of each
// road, the service start with its wait, the BOOTP entries and the stop order (through the servers'
// stand-ins), and the view relaying the board's events to the active page.
#include "DocumentFixture.h"

using namespace apptest;
using namespace fixture;
using namespace documenttest;

namespace {

// Reads the whole file through ReadTextFile so saved documents can be compared as complete strings
// with one EXPECT_EQ.
std::string FileBytes(const std::string &path) { return ReadTextFile(path); }

// A page that is never shown, for the preparation every progress page runs before the Install page.
class PreparingPage : public CMyPages {
public:
    // Passes 0 to the CMyPages constructor. The using declaration below makes the protected
    // PrepareTarget public, so the tests can call it directly on a page that has no window.
    PreparingPage() : CMyPages(0) {}
    using CMyPages::PrepareTarget;
};

// The document that CancelFromInsideTheWait stops. The callback dereferences it without a check,
// so it must be set before the timer is armed.
CTaviDoc *g_cancelling = nullptr;
// A thread timer callback (no window) that fires from inside StartServices' wait loop. It kills
// its own timer first so that it runs only once, then calls StopServices as a cancel would.
void CALLBACK CancelFromInsideTheWait(HWND, UINT, UINT_PTR id, DWORD)
{
    KillTimer(nullptr, id);
    g_cancelling->StopServices();
}

// One datagram of the board at 127.0.0.1, as the view's socket receives it.
void FromBoard(CTaviNewView &view, int id, std::uint32_t ta, const std::string &text = "")
{
    // Only the message kind (id), ta and the text change between calls. 5 and kStatusAck are
    // fixed, and the sender is always loopback on kBoardPort, as the board's datagrams would
    // arrive.
    view.BoardSocket().Dispatch("127.0.0.1", kBoardPort, {MakeLoaderHeader(id, ta, 5, kStatusAck), text});
}

// The line must be followed directly by CRLF. For example, "export COUNTRY=fr" matches "export
// COUNTRY=fr\r\n" but not "export COUNTRY=fra\r\n".
bool HasLine(const std::string &text, const std::string &line) { return text.find(line + "\r\n") != std::string::npos; }

// The pause between the two servers' stops, as the servers stand at its start.
struct {
    // The argument the stop gap was called with.
    DWORD millis = 0;
    // tftpEnded is whether the TFTP window disappeared within WaitUntil; bootpRunning is whether
    // the BOOTP window still existed right after that.
    bool tftpEnded = false, bootpRunning = false;
} g_stopGap;
// Installed as CTaviDoc::s_stopGap in place of Sleep. It records the gap and checks the windows
// instead of sleeping. It waits for TFTP to go first and only then looks for BOOTP, so together
// the two flags prove the stop order.
void WINAPI WatchStopGap(DWORD millis)
{
    g_stopGap.millis = millis;
    g_stopGap.tftpEnded = WaitUntil([] { return !FindWindowA(nullptr, kTftpTitle); });
    g_stopGap.bootpRunning = FindWindowA(nullptr, "BOOTP Desktop") != nullptr;
}

}  // namespace

// Covers the round trip of the two pages' records through a .tav file, and checks that a failed
// open leaves the loaded choices untouched.
TEST_F(DocumentTest, ChoicesAreSavedAndReopenedByteForByteAndAFileThatEndsEarlyChangesNothing)
{
    TempFolder files("tavi_documents");
    const MainPageRecord choices = Choices(m_delivery.Path());
    Document().MainPage().Load(choices);
    const std::string first = files.Path() + "\\first.tav";
    ASSERT_TRUE(Document().OnSaveDocument(first));
    // The installation-type page was never shown: type 1 and no storage folder.
    EXPECT_EQ(WriteTavFile(choices, {kTypeMonoMigration, ""}), FileBytes(first));

    const std::string restore = files.Path() + "\\restore.tav";
    // A document carrying values that the never-shown second page must keep: install-restore type
    // and a storage folder.
    WriteTextFile(restore, WriteTavFile(choices, {kTypeInstallRestore, "D:\\Saved boards"}));
    ASSERT_TRUE(Document().OnOpenDocument(restore));
    EXPECT_EQ(kTypeInstallRestore, Document().SecondPage().InstallationType());
    const std::string again = files.Path() + "\\again.tav";
    ASSERT_TRUE(Document().OnSaveDocument(again));
    EXPECT_EQ(FileBytes(restore), FileBytes(again)) << "a loaded type and folder survive a page never shown";

    const std::string cut = files.Path() + "\\cut.tav";
    // Only the first 20 bytes of a valid document, so the reader runs out of data partway through.
    WriteTextFile(cut, FileBytes(first).substr(0, 20));
    // Armed before the open so that the error box raised by OnOpenDocument is answered and its
    // text captured in box.message.
    DialogAnswerer box(IDOK, 20000, true);
    EXPECT_FALSE(Document().OnOpenDocument(cut));
    ASSERT_TRUE(box.Wait());
    EXPECT_NE(std::string::npos, box.message.find("cut.tav")) << box.message;
    const std::string after = files.Path() + "\\after.tav";
    ASSERT_TRUE(Document().OnSaveDocument(after));
    // After the failed open, the pages still hold what restore.tav loaded, so saving reproduces it
    // exactly.
    EXPECT_EQ(FileBytes(restore), FileBytes(after));
}

TEST_F(DocumentTest, FoldersLongerThanAPathAreShownAndSavedWhole)
{
    TempFolder files("tavi_documents");
    // "C:\\" plus 300 characters is 303 characters, more than MAX_PATH (260); the storage folder
    // below is the same length.
    const MainPageRecord choices = Choices("C:\\" + std::string(300, 'd'));
    const InstallTypeRecord type{kTypeInstallRestore, "D:\\" + std::string(300, 's')};
    const std::string original = files.Path() + "\\long.tav";
    WriteTextFile(original, WriteTavFile(choices, type));
    ASSERT_TRUE(Document().OnOpenDocument(original));
    // Both pages show their folder, as they do when the technician goes through them.
    View().Sheet()->SetActivePage(1);
    // Lets the sheet finish the page switch before the active page's template id is checked.
    Pump();
    ASSERT_EQ(UINT(IDD_INSTALLATION_TYPE), View().Sheet()->GetActivePage()->TemplateId());
    const std::string saved = files.Path() + "\\saved.tav";
    ASSERT_TRUE(Document().OnSaveDocument(saved));
    // Equal bytes mean neither folder lost characters between the open, the page being shown and
    // the save.
    EXPECT_EQ(FileBytes(original), FileBytes(saved));
}

TEST_F(DocumentTest, ASaveOnAFullDiskKeepsTheOldDocumentAsItWas)
{
    const std::string folder = GetAppFilePath("full-documents");
    ULARGE_INTEGER size = {};
    // The third argument receives the disk's total size, not its free space. The test runs only
    // when the whole disk is 1 MiB (1u << 20 = 1,048,576 bytes) or smaller.
    if (!GetDiskFreeSpaceExA(folder.c_str(), nullptr, &size, nullptr) || size.QuadPart > (1u << 20))
        GTEST_SKIP() << "the documents' folder is not on a small disk here";
    const std::string old = folder + "\\old.tav";
    const std::string oldBytes = WriteTavFile(Choices("C:\\old"), {kTypeInstallation, ""});
    WriteTextFile(old, oldBytes);
    const std::string filler = folder + "\\filler";
    HANDLE file = CreateFileA(filler.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    const std::string block(4096, 'f');
    // Appends 4096-byte blocks until a write fails or comes up short, filling the disk. The loop
    // body is empty on purpose.
    for (DWORD written = 0; WriteFile(file, block.data(), DWORD(block.size()), &written, nullptr) && written == block.size();) {
    }
    CloseHandle(file);

    // More than the old document's blocks would hold once it were cut short.
    MainPageRecord choices = Choices(m_delivery.Path());
    // 300 copies of a 29-character string is about 8,700 bytes of country text alone, more than
    // one 4096-byte block.
    choices.countries.assign(300, "a country of the new document");
    Document().MainPage().Load(choices);
    {
        DialogAnswerer box(IDOK, 20000, true);
        // The save into the existing file must fail and report the error, not leave a half-written
        // document.
        EXPECT_FALSE(Document().OnSaveDocument(old));
        ASSERT_TRUE(box.Wait());
        EXPECT_NE(std::string::npos, box.message.find("Cannot write the document")) << box.message;
    }
    const std::string kept = FileBytes(old);
    // Compared with == so that a failure prints only the size, not the whole content.
    EXPECT_TRUE(kept == oldBytes) << "the old document is now " << kept.size() << " bytes";
    // No temporary file from the failed save is left beside the old document.
    EXPECT_EQ((std::vector<std::string>{"filler", "old.tav"}), FolderEntries(folder));

    // Once space is freed, the same save succeeds and writes what the pages hold now.
    DeleteFileA(filler.c_str());
    ASSERT_TRUE(Document().OnSaveDocument(old));
    EXPECT_EQ(WriteTavFile(Document().MainPage().Record(), Document().SecondPage().Record()), FileBytes(old));
    // The successful save also leaves no extra file in the folder.
    EXPECT_EQ(std::vector<std::string>{"old.tav"}, FolderEntries(folder));
}

TEST_F(DocumentTest, TargetFilesCarryTheChoicesAndTheStepFlagsOfEachRoad)
{
    TempFolder storage("tavi_document_storage");
    // One road: the release in the delivery, the installation type, the step flags passed to
    // WriteTargetFile, text that must appear after "export " and text that must not.
    struct Road {
        const char *release;
        int type;
        int flags;
        std::vector<std::string> yes;
        std::vector<std::string> no;
    };
    // The yes/no entries are matched with find and no CRLF, so an entry such as "PC_FREE_SIZE" is
    // a prefix that any value satisfies. For example, the first R800 installation road needs
    // INSTALL=yes, REBOOT=no and RAS=yes, and must have no PC_FREE_SIZE or SAVE_TELE line.
    const Road roads[] = {
        {"PMR_R800.001 | r", kTypeInstallation, kStepInstall, {"INSTALL=yes", "REBOOT=no", "RAS=yes"},
         {"PC_FREE_SIZE", "SAVE_TELE", "IA_MULTI=yes"}},
        {"PMR_R700.001 | r", kTypeMonoMigration, kStepSaveIa | kStepSaveTele,
         {"SAVE_IA=yes", "SAVE_TELE=yes", "REBOOT=yes", "INSTALL=no", "PC_FREE_SIZE"}, {"SAVE_IA_MULTI=yes"}},
        {"PMR_R800.001 | r", kTypeMultiMigration, kStepSaveIa, {"SAVE_IA=yes", "REBOOT=no", "SAVE_IA_MULTI=no"}, {"SAVE_TELE"}},
        {"PMR_R800.001 | r", kTypeMultiMigration, kStepSaveTele, {"SAVE_TELE=yes", "SAVE_IA_MULTI=yes", "REBOOT=no"}, {}},
        {"PMR_R800.001 | r", kTypeInstallRestore, kStepRestore | kStepInstall, {"RESTORE_TELE=yes", "INSTALL=yes"},
         {"RESTORE_IA"}},
        {"PMR_R700.001 | r", kTypeInstallRestore, kStepRestore | kStepInstall, {"RESTORE_TELE=yes", "RESTORE_IA=yes"}, {}},
        {"PMR_R150.070 | r", kTypeInstallation, kStepInstall, {"IA_MULTI=yes"}, {"RAS=yes"}},
    };
    for (const Road &road : roads) {
        // The delivery is rebuilt for each road so that ReadDelivery sees that road's release.
        MakeNewStyleDelivery(m_delivery.Path(), road.release, "TOLMA");
        Document().Delivery().SetDeliveryPath(m_delivery.Path());
        ASSERT_TRUE(Document().Delivery().ReadDelivery());
        Document().MainPage().Load(Choices(m_delivery.Path()));
        Document().SecondPage().Load({road.type, storage.Path()});
        const std::string path = GetTftpbootPath() + "\\target.conf";
        // On failure, the message also carries the delivery's last error and its context.
        ASSERT_TRUE(Document().WriteTargetFile(path, road.flags))
            << road.release << ": " << Document().Delivery().LastErrorText() << Document().Delivery().ErrorContext();
        const std::string text = ReadTextFile(path);
        // Lines every road must carry as whole lines, whatever its type or flags.
        for (const std::string &line : {"IA=yes", "VOIP=yes", "ACD=yes", "LUMASET=yes", "CLR_NOR_FK=yes", "COUNTRY=fr"})
            EXPECT_TRUE(HasLine(text, "export " + line)) << line << "\n" << text;
        for (const std::string &line : road.yes)
            EXPECT_NE(std::string::npos, text.find("export " + line)) << road.release << " " << road.flags << " " << line
                                                                        << "\n" << text;
        for (const std::string &line : road.no)
            EXPECT_EQ(std::string::npos, text.find("export " + line)) << road.release << " " << road.flags << " " << line
                                                                        << "\n" << text;
        // The document remembers the flags of the last target file it wrote.
        EXPECT_EQ(road.flags, Document().LastTargetFlags());
        EXPECT_EQ("fr", Document().CountryText());
        // The boot folder was filled on the way.
        EXPECT_TRUE(FileExists(GetTftpbootPath() + "\\vmlinuz"));
    }
}

TEST_F(DocumentTest, AFailedBootFolderOrTargetFileIsReportedAsAFailure)
{
    MakeNewStyleDelivery(m_delivery.Path(), "PMR_R800.001 | r", "TOLMA");
    Document().Delivery().SetDeliveryPath(m_delivery.Path());
    Document().MainPage().Load(Choices(m_delivery.Path()));
    const std::string target = GetTftpbootPath() + "\\target.conf";
    {
        // A plain file sits where the boot folder should be, so the folder cannot be filled.
        WriteTextFile(GetTftpbootPath(), "a file where the boot folder belongs");
        DialogAnswerer box(IDOK, 20000, true);
        // The failure is both returned and shown in a box, and the delivery's error text is set as
        // well.
        EXPECT_FALSE(Document().WriteTargetFile(target, kStepInstall));
        ASSERT_TRUE(box.Wait()) << Document().Delivery().LastErrorText() << Document().Delivery().ErrorContext();
        EXPECT_EQ("Error tftpboot directory should be a directory", box.message);
        EXPECT_FALSE(Document().Delivery().LastErrorText().empty());
        DeleteFileA(GetTftpbootPath().c_str());
    }
    // The boot folder fills, but the target file itself cannot be written.
    CreateDirectoryA(GetTftpbootPath().c_str(), nullptr);
    // A directory named like the target file makes writing the file fail after the boot folder has
    // been filled.
    CreateDirectoryA(target.c_str(), nullptr);
    EXPECT_FALSE(Document().WriteTargetFile(target, kStepInstall));
    EXPECT_TRUE(FileExists(GetTftpbootPath() + "\\vmlinuz")) << "the boot folder was filled";
    EXPECT_FALSE(Document().Delivery().LastErrorText().empty());
    // The error context is the target's path in square brackets.
    EXPECT_EQ("[" + target + "]", Document().Delivery().ErrorContext());
    RemoveDirectoryA(target.c_str());
}

TEST_F(DocumentTest, ServicesStartAfterTheWaitTftpFirstAndStopTftpFirst)
{
    CDelivery &delivery = Document().Delivery();
    // The tick taken before the call is the base for the 300 ms start delay checked below.
    const DWORD called = GetTickCount();
    EXPECT_EQ(kServicesStarted, Document().StartServices(&delivery));
    const std::string tftp = ReadTextFile(Record("tftp"));
    const std::string bootp = ReadTextFile(Record("bootp"));
    ASSERT_NE(0u, RecordedTick(tftp, "started-at")) << tftp;
    ASSERT_NE(0u, RecordedTick(bootp, "started-at")) << bootp;
    EXPECT_GE(RecordedTick(tftp, "started-at") - called, 300u) << "the service-start timer runs first";
    // BOOTP starts no earlier than TFTP.
    EXPECT_GE(RecordedTick(bootp, "started-at"), RecordedTick(tftp, "started-at"));
    // A null delivery returns kServicesNoDelivery without starting anything.
    EXPECT_EQ(kServicesNoDelivery, Document().StartServices(nullptr));

    HWND tftpWindow = FindWindowA(nullptr, kTftpTitle), bootpWindow = FindWindowA(nullptr, "BOOTP Desktop");
    ASSERT_NE(nullptr, tftpWindow);
    ASSERT_NE(nullptr, bootpWindow);
    // The hook is swapped only around StopServices and then restored to Sleep, so that later tests
    // wait normally.
    CTaviDoc::s_stopGap = WatchStopGap;
    Document().StopServices();
    CTaviDoc::s_stopGap = Sleep;
    // Stopping the services also marks the delivery as cancelled.
    EXPECT_TRUE(delivery.Cancelled());
    // WatchStopGap ran during the stop and received the 300 ms gap.
    EXPECT_EQ(300u, g_stopGap.millis);
    EXPECT_TRUE(g_stopGap.tftpEnded && g_stopGap.bootpRunning) << "the BOOTP server stops after the TFTP server";
    // BOOTP is stopped after the gap; its window must close within 30 s.
    EXPECT_TRUE(inspector::WaitForWindowGone(bootpWindow, 30000));
    EXPECT_FALSE(Frame().ConnectedIconShown());
}

TEST_F(DocumentTest, TheBootpEntryGoesToTheSectionsOfTheBoardByVersionBoardAndKernel)
{
    // The service controls are set to "0" for every case in this loop, and WStartServices is set
    // to 1 to keep each start's wait short.
    SetMachineValue("TftpCtrl", "0");
    SetMachineValue("BootpCtrl", "0");
    profile::WriteInt("Timeouts", "WStartServices", 1);
    const std::string database = GetAppFilePath("bootptab.ini");
    // The address each expected entry must hold.
    const std::string board = IncrementIpAddress(kPcAddress);
    struct Case {
        const char *release;
        const char *boardType;
        const char *kernel;
        std::vector<std::pair<const char *, std::string>> sections;
    };
    // Cases: a release below 800 gives one old-board section; VUSKO at 800 gives one VUSKO
    // section; TOLMA at 800 gives two sections. With kernel100_024, the second section exists but
    // has an empty IP address.
    const Case cases[] = {
        {"PMR_R799.001 | r", "TOLMA", "kernel100_031", {{kMacSuffixOldBoard, board}}},
        {"PMR_R800.001 | r", "VUSKO", "kernel100_031", {{kMacSuffixVusko, board}}},
        {"PMR_R800.001 | r", "TOLMA", "kernel100_031", {{kMacSuffixMainFirst, board}, {kMacSuffixMainSecond, board}}},
        {"PMR_R800.001 | r", "TOLMA", "kernel100_024", {{kMacSuffixMainFirst, board}, {kMacSuffixMainSecond, ""}}},
    };
    for (const Case &c : cases) {
        // The database is deleted on each pass so that sections left by the previous case are not
        // counted.
        DeleteFileA(database.c_str());
        // config.rc gives the release on its first line and the kernel name with "_smp" on the
        // second.
        WriteTextFile(m_delivery.Path() + "\\DownloadingItems\\boot\\config.rc",
                      std::string(c.release) + "\r\n" + c.kernel + "_smp\r\n");
        CDelivery &delivery = Document().Delivery();
        delivery.SetDeliveryPath(m_delivery.Path());
        ASSERT_TRUE(delivery.ReadDelivery());
        g_boardType = c.boardType;
        ASSERT_EQ(kServicesStarted, Document().StartServices(&delivery));
        const std::string ini = ReadTextFile(database);
        size_t sections = 0;
        for (const auto &[suffix, address] : c.sections) {
            const std::string section = std::string(kBoardMacPrefix) + "-" + suffix;
            // The "absent" default tells a missing key apart from an empty value, as in the
            // kernel100_024 case where "" is expected.
            char value[64] = "absent";
            GetPrivateProfileStringA(section.c_str(), "IP address", "absent", value, sizeof value, database.c_str());
            EXPECT_EQ(address, value) << c.release << " " << c.boardType << " " << section << "\n" << ini;
            ++sections;
        }
        // The count of '[' characters in the file must equal the number of expected sections, so
        // no other section was written.
        EXPECT_EQ(sections, static_cast<size_t>(std::count(ini.begin(), ini.end(), '['))) << ini;
    }
    // Without "Ip_BootpTab" the database is not touched.
    DeleteFileA(database.c_str());
    // With Ip_BootpTab set to 0, the services still start but the database is never created.
    profile::WriteInt("Config", "Ip_BootpTab", 0);
    EXPECT_EQ(kServicesStarted, Document().StartServices(&Document().Delivery()));
    EXPECT_FALSE(FileExists(database));
}

TEST_F(DocumentTest, ACancelQuitOrCloseDuringTheWaitStartsNothing)
{
    // A 5000 wait leaves room for the 100 ms timer below to fire inside it.
    profile::WriteInt("Timeouts", "WStartServices", 5000);
    CDelivery &delivery = Document().Delivery();
    // The technician's cancel, from a handler that runs inside the wait.
    g_cancelling = &Document();
    // The callback cancels during the wait, so StartServices returns kServicesStopped and starts
    // no server.
    SetTimer(nullptr, 0, 100, CancelFromInsideTheWait);
    EXPECT_EQ(kServicesStopped, Document().StartServices(&delivery));

    // The cancel flag stays set from the previous case and must be cleared before each new start.
    delivery.SetCancelled(false);
    // A WM_QUIT already queued ends the wait. StartServices must post it again, so it is still in
    // the queue with exit code 7 afterwards.
    PostQuitMessage(7);
    EXPECT_EQ(kServicesStopped, Document().StartServices(&delivery));
    MSG quit;
    ASSERT_TRUE(PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the quit still ends the program";
    EXPECT_EQ(7u, quit.wParam);

    // A close asked for inside the wait ends the wait; the window closes only once the wait is over.
    delivery.SetCancelled(false);
    HWND main = Frame().GetSafeHwnd();
    // A posted close ends the wait too, but the window survives until the queue is pumped.
    PostMessageA(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(kServicesStopped, Document().StartServices(&delivery));
    EXPECT_TRUE(IsWindow(main));
    Pump();
    EXPECT_FALSE(IsWindow(main));
    EXPECT_EQ(nullptr, m_app->GetMainWnd());

    // None of the three cases started a server, so neither server left its record file.
    EXPECT_FALSE(FileExists(Record("tftp")));
    EXPECT_FALSE(FileExists(Record("bootp")));
}

TEST_F(DocumentTest, TheViewRelaysTheBoardToTheActivePageAndRunsItsTimerFromConnectToDisconnect)
{
    // The version is set before the page receives any board events.
    g_deliveryVersion = 800;
    CTaviWiz &sheet = *View().Sheet();
    // Page 5 is expected to be the Install page, which the assertion below confirms.
    sheet.SetActivePage(5);
    Pump();
    ASSERT_EQ(UINT(IDD_INSTALL), sheet.GetActivePage()->TemplateId());
    HWND install = sheet.GetActivePage()->GetSafeHwnd();

    // A connect shows the connected icon and starts the view's timer.
    FromBoard(View(), kMsgConnect, 1, "PMR 8.0");
    EXPECT_TRUE(Frame().ConnectedIconShown());
    EXPECT_TRUE(View().ViewTimerRunning());
    // An acknowledged "0/250" sets the copy bar's range to 0 through 250.
    View().OnCopyProgress(kMsgCopyWait, kStatusAck, "0/250");
    EXPECT_EQ(std::make_pair(0, 250), inspector::ProgressRange(install, IDC_COPY_BAR));
    View().OnCopyProgress(kMsgCopyWait, kStatusCopying, "100/34");
    EXPECT_EQ(98, inspector::ProgressPos(install, IDC_COPY_BAR));

    // Log lines reach the Install page's log box once nothing else waits; waiting lines collapse into one.
    auto &installPage = dynamic_cast<CTaviWizInstall &>(*sheet.GetActivePage());
    // Pumps for up to 20 s until the Install page says its log is shown. MsgWaitForMultipleObjects
    // with no handles sleeps up to 50 ms or until input arrives.
    auto showLog = [&] {
        for (const DWORD start = GetTickCount(); !installPage.LogShown() && GetTickCount() - start < 20000;) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
            Pump();
        }
        EXPECT_TRUE(installPage.LogShown());
    };
    // One line from a board, then two waiting lines.
    View().LogText("127.0.0.1", 0, " copying", false);
    View().LogText("_WAIT_", 0, "", false);
    View().LogText("_WAIT_", 0, "", false);
    showLog();
    const std::string log = inspector::ControlText(install, IDC_INSTALL_LOG);
    EXPECT_NE(std::string::npos, log.find("127.0.0.1 copying\r\n")) << log;
    // "..... 2" is 7 characters, so the log ends with it and no CRLF: the two waiting lines became
    // one line carrying a count of 2.
    EXPECT_EQ(log.size() - 7, log.rfind("..... 2")) << log;

    // A flood of lines: the log and the box keep the newest lines, the box the log's last whole lines.
    for (int i = 0; i < 12000; ++i) View().LogText("10.0.0.9", 0, "line " + std::to_string(i), false);
    View().LogText("_WAIT_", 0, "", false);
    View().LogText("_WAIT_", 0, "", false);
    showLog();
    const std::string &all = View().Log();
    const std::string shown = inspector::ControlText(install, IDC_INSTALL_LOG);
    EXPECT_LT(all.size(), 300u * 1024);
    EXPECT_EQ(std::string::npos, all.find("line 0\r\n"));
    EXPECT_LT(shown.size(), 20u * 1024);
    ASSERT_GT(shown.size(), 1000u);
    // The box shows a tail of the log, and the character just before that tail is '\n', so the box
    // starts on a line boundary.
    EXPECT_EQ(all.substr(all.size() - shown.size()), shown);
    EXPECT_EQ('\n', all[all.size() - shown.size() - 1]);
    EXPECT_NE(std::string::npos, shown.find("line 11999\r\n"));
    // The flood's own two waiting lines still collapse into the final "..... 2".
    EXPECT_EQ(shown.size() - 7, shown.rfind("..... 2")) << shown.substr(shown.size() - 200);

    // A disconnect stops the timer, hides the icon, enables Next, disables Back and shows the
    // Install page's end control.
    FromBoard(View(), kMsgDisconnect, 2);
    Pump();
    EXPECT_FALSE(Frame().ConnectedIconShown());
    EXPECT_FALSE(View().ViewTimerRunning());
    EXPECT_TRUE(inspector::IsControlEnabled(sheet.GetSafeHwnd(), 12324)) << "Next";
    EXPECT_FALSE(inspector::IsControlEnabled(sheet.GetSafeHwnd(), 12323)) << "Back";
    EXPECT_TRUE(inspector::IsControlVisible(install, IDC_INSTALL_END));

    // A board error stops the timer and is shown; Cancel returns to the Main page and keeps the wizard.
    FromBoard(View(), kMsgConnect, 3, "PMR 8.0");
    EXPECT_TRUE(View().ViewTimerRunning());
    {
        DialogAnswerer box(IDOK, 20000, true);
        // The board's "12 Disk full" is shown as "Board error 12: Disk full".
        FromBoard(View(), kMsgFormatErr, 4, "12 Disk full");
        Pump();
        ASSERT_TRUE(box.Wait());
        EXPECT_EQ("Board error 12: Disk full", box.message);
    }
    // A board error stops the view's timer, and the next connect starts it again.
    EXPECT_FALSE(View().ViewTimerRunning());
    FromBoard(View(), kMsgConnect, 5, "PMR 8.0");
    EXPECT_TRUE(View().ViewTimerRunning());
    // Cancel during a connection returns to the Main page, stops the timer and cancels the
    // delivery, but the sheet window stays.
    PropSheet_PressButton(sheet.GetSafeHwnd(), PSBTN_CANCEL);
    Pump();
    EXPECT_EQ(UINT(IDD_MAIN_PAGE), sheet.GetActivePage()->TemplateId());
    EXPECT_FALSE(View().ViewTimerRunning());
    EXPECT_TRUE(Document().Delivery().Cancelled());
    EXPECT_TRUE(IsWindow(sheet.GetSafeHwnd()));
}

TEST_F(DocumentTest, TheFrameShowsTheWizardWithToolTipsFromTheTexts)
{
    RECT sheet, view;
    GetWindowRect(View().Sheet()->GetSafeHwnd(), &sheet);
    GetClientRect(View().GetSafeHwnd(), &view);
    // The view's client width matches the sheet's outer width.
    EXPECT_EQ(sheet.right - sheet.left, view.right) << "the view is as large as the sheet";
    EXPECT_NE(nullptr, Frame().ToolBar());
    // ToolTipText is static, so texts are read without a tooltip window.
    EXPECT_EQ("Open", CMainFrame::ToolTipText(ID_FILE_OPEN));
    EXPECT_EQ("Language", CMainFrame::ToolTipText(ID_LANGUAGE_FR));
    // A wide-character tooltip request sent to the frame as WM_NOTIFY; the frame must fill szText
    // itself.
    NMTTDISPINFOW wide = {};
    wide.hdr.hwndFrom = Frame().ToolBar();
    wide.hdr.idFrom = ID_APP_ABOUT;
    wide.hdr.code = TTN_NEEDTEXTW;
    SendMessageW(Frame().GetSafeHwnd(), WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&wide));
    EXPECT_EQ(std::wstring(L"About"), wide.szText);
}

TEST_F(DocumentTest, PreparingTheTargetServesTheDeliveryAndAfterACancelGoesBackToTheMainPage)
{
    MakeNewStyleDelivery(m_delivery.Path(), "PMR_R800.001 | r", "TOLMA");
    Document().MainPage().Load(Choices(m_delivery.Path()));
    // The delivery must pass CheckDelivery before the page can prepare the target.
    ASSERT_TRUE(Document().MainPage().CheckDelivery(&Document().Delivery(), ""));
    PreparingPage page;
    {
        DialogAnswerer question(IDNO, 20000, true);
        // PrepareTarget(140, 144) asks a question. Answering No returns the first value, 140, and
        // writes no target file; Yes returns 144.
        EXPECT_EQ(140, page.PrepareTarget(140, 144)) << "No stays";
        ASSERT_TRUE(question.Wait());
    }
    EXPECT_FALSE(FileExists(GetTftpbootPath() + "\\target_dravenle.conf"));
    {
        DialogAnswerer question(IDYES, 20000, true);
        EXPECT_EQ(144, page.PrepareTarget(140, 144));
        ASSERT_TRUE(question.Wait());
    }
    // Answering Yes writes target_dravenle.conf with the restore line and records restore plus
    // install flags.
    EXPECT_TRUE(HasLine(ReadTextFile(GetTftpbootPath() + "\\target_dravenle.conf"), "export RESTORE_TELE=yes"));
    EXPECT_EQ(kStepRestore | kStepInstall, Document().LastTargetFlags());
    // Preparation also starts TFTP, which records its root as the delivery's DownloadingItems
    // folder.
    EXPECT_NE(nullptr, FindWindowA(nullptr, kTftpTitle));
    std::string root;
    // The record may be written after PrepareTarget returns, so it is polled until a "Root " line
    // appears.
    WaitUntil([&] {
        root = ReadTextFile(GetAppFilePath("Seldrix.exe.record"));
        return root.find("Root ") != std::string::npos;
    });
    EXPECT_NE(std::string::npos, root.find("Root " + m_delivery.Path() + "\\DownloadingItems\n")) << root;

    // A cancel during the service wait: back to the Main page, never on to a page without services.
    profile::WriteInt("Timeouts", "WStartServices", 5000);
    Document().Delivery().SetCancelled(false);
    g_cancelling = &Document();
    // The cancel fires 300 ms into a 5000 wait; even after a Yes, PrepareTarget then returns
    // IDD_MAIN_PAGE.
    SetTimer(nullptr, 0, 300, CancelFromInsideTheWait);
    DialogAnswerer question(IDYES, 20000, true);
    EXPECT_EQ(IDD_MAIN_PAGE, page.PrepareTarget(140, 144));
    ASSERT_TRUE(question.Wait());
}
