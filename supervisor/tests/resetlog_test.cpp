// Logs, the bounded reset log, the copies kept in the debug area and the fatal handler.
#include "board_fixture.h"

#include "files.h"
#include "log.h"
#include "resetlog.h"
#include "swap.h"

#include <regex>

using namespace board;

namespace {

// Matches the time prefix every log line starts with: abbreviated month, a day padded with a space
// (as in " 7"), four-digit year, hh:mm:ss, then ": ".
constexpr const char *PREFIX = "[A-Z][a-z]{2} [ 123][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}: ";

// Builds one "old record N\n" line per N from FROM to TO inclusive, so (1, 50) gives 50 lines
// starting at "old record 1"; gives "" when FROM > TO.
std::string numberedLines(int from, int to)
{
    std::string text;
    for (int i = from; i <= to; ++i) text += "old record " + std::to_string(i) + "\n";
    return text;
}

class Logs : public BoardTest {};

// A newline is added only when the formatted text lacks one, whether it comes from the format
// ("second %s\n") or from an argument ("third…\n"). The main log's regex covers its whole content,
// so the resource line must reach RESOURCES_LOG only.
TEST_F(Logs, EveryLineCarriesTheTimePrefixAndExactlyOneNewline)
{
    morvVlog("first %d", 1);
    morvVlog("second %s\n", "two");
    morvVlog("%s", "third, a whole line\n");
    morvVlogResources("resource line");
    EXPECT_TRUE(std::regex_match(mainLog(), std::regex(std::string(PREFIX) + "first 1\n" + PREFIX + "second two\n" +
                                                       PREFIX + "third, a whole line\n")))
        << mainLog();
    EXPECT_TRUE(std::regex_match(readFile(RESOURCES_LOG), std::regex(std::string(PREFIX) + "resource line\n")));
}

TEST_F(Logs, AnUnwritableLogFallsBackToStandardError)
{
    // A directory at the main log's path makes opening it as a file fail, so the line goes to
    // standard error with the same prefix and one newline.
    ASSERT_EQ(0, mkdir(MAIN_LOG, 0755));
    testing::internal::CaptureStderr();
    morvVlog("lost %s", "line");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex(std::string(PREFIX) + "lost line\n"))) << err;
}

TEST_F(Logs, StartupInfoHasNoPrefix)
{
    // Startup info is written as formatted, with no time prefix and no newline added.
    morvVreport_startup_info("\n\t*** WARNING: Item \"%s\" can not be started ***\n", "pkg");
    EXPECT_EQ("\n\t*** WARNING: Item \"pkg\" can not be started ***\n", readFile(START_INFO_LOG));
}

class ResetLog : public BoardTest {};

TEST_F(ResetLog, RecordLineFormatCutsSourceAndMessageToTheirFields)
{
    ResetRecord record;
    // The source keeps its first 15 characters ("a_very_long_sou") and the message its first 42
    // ("…And th"); RESET_SEVERITY is written as 3 after the line number.
    morvVmakeResetRecord(&record, "a_very_long_source_name.c", 1266, RESET_SEVERITY,
                         "Morvash: restart of process failed. And this part is cut off");
    VStoreResetInfo(&record);
    const std::string log = readFile(RESET_LOG);
    // The regex covers the whole file, so the debug area starts empty and holds exactly one record
    // after the store.
    EXPECT_TRUE(std::regex_match(
        log, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-9:]{8} [0-9]{4} a_very_long_sou 1266 3 "
                        "Morvash: restart of process failed. And th\n")))
        << log;
}

// Exactly 50 lines plus one new record: only the oldest line goes, so the file now starts with
// "old record 2", and no over-limit warning is logged.
TEST_F(ResetLog, TheFiftyFirstRecordDropsTheOldest)
{
    writeFile(RESET_LOG, numberedLines(1, 50));
    ResetRecord record;
    morvVmakeResetRecord(&record, "process.c", 1201, RESET_SEVERITY, "newest");
    VStoreResetInfo(&record);
    const std::string log = readFile(RESET_LOG);
    EXPECT_EQ(50u, lineCount(log));
    // rfind with position 0 checks the prefix only.
    EXPECT_EQ(0u, log.rfind("old record 2\n", 0)) << log;
    EXPECT_NE(std::string::npos, log.find("old record 50\n"));
    EXPECT_NE(std::string::npos, log.find("process.c 1201 3 newest\n"));
    EXPECT_EQ(std::string::npos, mainLog().find("MAX_NBR_RESETS"));
}

// 60 lines plus one record must end at 50: the 49 newest old lines (60 − 49 + 1 = 12, so records
// 12 to 60) are kept before the new record, and the over-limit warning is logged.
TEST_F(ResetLog, AnOverlongLogWrittenElsewhereKeepsItsNewestLines)
{
    writeFile(RESET_LOG, numberedLines(1, 60));
    ResetRecord record;
    morvVmakeResetRecord(&record, "morvash.c", 377, RESET_SEVERITY, "Error in config.rc");
    VStoreResetInfo(&record);
    const std::string log = readFile(RESET_LOG);
    EXPECT_EQ(50u, lineCount(log));
    EXPECT_EQ(0u, log.find("old record 12\n")) << log;
    const std::string newest = "old record 60\n";
    const std::string stored = "morvash.c 377 3 Error in config.rc\n";
    ASSERT_GT(log.size(), stored.size());
    EXPECT_EQ(stored, log.substr(log.size() - stored.size()));
    EXPECT_NE(std::string::npos, log.find(newest));
    EXPECT_TRUE(logHas("MORVASH: BOpenFile: current number of lines > MAX_NBR_RESETS !!! \n"));
}

// Thirty lines of about 150 bytes each stay thirty lines, so a limit counted in lines keeps them
// all: 31 lines, with "record 1" still first.
TEST_F(ResetLog, LongLinesCountAsOneLineEach)
{
    std::string lines;
    for (int i = 1; i <= 30; ++i) lines += "record " + std::to_string(i) + " " + std::string(140, 'x') + "\n";
    writeFile(RESET_LOG, lines);
    ResetRecord record;
    morvVmakeResetRecord(&record, "process.c", 1201, RESET_SEVERITY, "newest");
    VStoreResetInfo(&record);
    const std::string log = readFile(RESET_LOG);
    EXPECT_EQ(31u, lineCount(log));
    EXPECT_EQ(0u, log.find("record 1 ")) << log.substr(0, 200);
    EXPECT_EQ(std::string::npos, mainLog().find("MAX_NBR_RESETS"));
}

TEST_F(ResetLog, AMissingDebugDirectoryIsCreated)
{
    // With the debug directory removed, the store must create it again and hold just the new
    // record.
    ASSERT_EQ(0, system("rm -rf /mnt/soft/debug"));
    ResetRecord record;
    morvVmakeResetRecord(&record, "morvash.c", 318, RESET_SEVERITY, "Corvo Watchdog Timer time-out");
    VStoreResetInfo(&record);
    EXPECT_EQ(1u, lineCount(readFile(RESET_LOG)));
}

TEST_F(ResetLog, AnUnwritableDebugAreaIsLoggedAndNothingStored)
{
    // A plain file where the debug directory belongs makes the open for writing fail; both
    // messages are logged.
    ASSERT_EQ(0, system("rm -rf /mnt/soft/debug && touch /mnt/soft/debug"));
    ResetRecord record;
    morvVmakeResetRecord(&record, "morvash.c", 318, RESET_SEVERITY, "x");
    VStoreResetInfo(&record);
    EXPECT_TRUE(logHas("MORVASH: BOpenFile: problem with 'kind of reset' file (open with write KO) \n"));
    EXPECT_TRUE(logHas("MORVASH: VStoreResetInfo: No reset informations have been stored !!! \n"));
}

// Below DEBUG_LOG_COPY_LIMIT the main log is appended to the copy.
TEST_F(ResetLog, TheLogCopyIsAppendedBelowItsLimitAndOverwrittenAbove)
{
    writeFile(MAIN_LOG, "current\n");
    writeFile(DEBUG_LOG_COPY, "earlier\n");
    morvVcopyLogToDebug();
    EXPECT_EQ("earlier\ncurrent\n", readFile(DEBUG_LOG_COPY));

    // A copy of exactly the limit's size is already too big, so the next copy replaces it with the
    // current log.
    writeFile(DEBUG_LOG_COPY, std::string(DEBUG_LOG_COPY_LIMIT, 'x'));
    morvVcopyLogToDebug();
    EXPECT_EQ("current\n", readFile(DEBUG_LOG_COPY));
}

TEST_F(ResetLog, FileCopyKeepsContentAndReportsAMissingSource)
{
    std::string big(5000, 'a');
    // A repeating a–z pattern lets a misplaced or repeated chunk show up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    writeFile("/tmp/source", big, 0600);
    ASSERT_EQ(0, filesScopy("/tmp/source", "/tmp/copy", false));
    EXPECT_EQ(big, readFile("/tmp/copy"));
    struct stat st;
    ASSERT_EQ(0, stat("/tmp/copy", &st));
    // The copy gets mode 0644 even though the source is 0600.
    EXPECT_EQ(0644u, st.st_mode & 0777);
    // With true as the last argument the copy is appended, doubling the content.
    ASSERT_EQ(0, filesScopy("/tmp/source", "/tmp/copy", true));
    EXPECT_EQ(big + big, readFile("/tmp/copy"));

    // A missing source gives -1, and the strerror text is logged with the path.
    EXPECT_EQ(-1, filesScopy("/tmp/none", "/tmp/copy2", false));
    EXPECT_TRUE(logHas("filesScopy: /tmp/none - No such file or directory\n"));
}

class Fatal : public BoardTest {};

// With g_rebootOnFatal left unset, the handler returns 0 after printing its banner and the end of
// the log, storing the record, copying the log, the core files and /debug into /mnt/soft/debug.
TEST_F(Fatal, WithoutRebootTheErrorIsRecordedCopiedAndTheCallerGoesOn)
{
    morvVlog("line before the error");
    writeFile("/current/core", "core image");
    writeFile("/current/core.17", "core 17", 0600);
    writeFile("/debug/work.dat", "work data");
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, morvVsignalErrorAndExit("morvash.c", 342, RESET_SEVERITY, "Error changing current working directory"));
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(std::string::npos, out.find("\t*               An error occured !!!                *\n"));
    EXPECT_NE(std::string::npos, out.find("\t* (for more details, see file     /var/log/morvash) *\n")) << out;
    EXPECT_NE(std::string::npos, out.find("\t  END OF LOG :\n"));
    EXPECT_NE(std::string::npos, readFile(RESET_LOG).find("morvash.c 342 3 Error changing current working directory\n"));
    EXPECT_NE(std::string::npos, readFile(DEBUG_LOG_COPY).find("line before the error"));
    EXPECT_EQ("core image", readFile("/mnt/soft/debug/core"));
    EXPECT_EQ("core 17", readFile("/mnt/soft/debug/core.17"));
    struct stat st;
    ASSERT_EQ(0, stat("/mnt/soft/debug/core.17", &st));
    // Core copies are made readable and writable by everyone.
    EXPECT_EQ(0666u, st.st_mode & 0666);
    EXPECT_EQ("work data", readFile("/mnt/soft/debug/work.dat"));

    // Once only: a second fatal error stores nothing more.
    EXPECT_EQ(0, morvVsignalErrorAndExit("process.c", 1266, RESET_SEVERITY, "again"));
    // The second call leaves the single first record, and process 1 gets no signal.
    EXPECT_EQ(1u, lineCount(readFile(RESET_LOG)));
    EXPECT_TRUE(readFile("/tmp/init-signals").empty());
}

// An error during a swap removes the swap and new configs and leaves the mark that makes the board
// swap back.
TEST_F(Fatal, DuringASwapTheBoardIsSetToSwapBack)
{
    writeFile(SWAP_CONFIG, "swap");
    writeFile(NEW_CONFIG, "new");
    g_swapInProgress = true;
    testing::internal::CaptureStdout();
    morvVsignalErrorAndExit("morvash.c", 963, RESET_SEVERITY, "swap failed");
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(filesBreadable(SWAP_CONFIG));
    EXPECT_FALSE(filesBreadable(NEW_CONFIG));
    EXPECT_TRUE(filesBreadable(BACKSWAP_MARK));
}

// The whole road of a fatal error from a process thread: record, stop everything, SIGINT to process 1
// (the stand-in init here), exit 0.
TEST_F(Fatal, FromAnyThreadTheSupervisionThreadShutsTheBoardDown)
{
    // The threadsafe style runs the child in a fresh run of the test binary, which the threads
    // started here need.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The handler must end the process with 0; exit(3) is reached only if it returned or hung past
    // the wait.
    EXPECT_EXIT(
        {
            g_rebootOnFatal = true;
            script("/current/stop.sh", "echo stopped >/tmp/stop-ran\n");
            script("/tmp/bin/sleeper", "echo $$ >/tmp/sleeper.pid\nexec sleep 60\n");
            start("SLEEPER", TYPE_EXTERNAL, "/tmp/bin/sleeper", "", NO_TIMEOUT, FAIL_IGNORE);
            // An in-house program waits for its deadline; the shut-down must not wait for it as long.
            start("INHOUSE", TYPE_INHOUSE, "sleep", "60", 60, FAIL_TOLERATE);
            waitFor([] { return !readFile("/tmp/sleeper.pid").empty(); }, PATIENCE_MS);
            std::thread([] { morvVsignalErrorAndExit("process.c", 1201, RESET_SEVERITY, "Morvash: process exit abnormally"); })
                .join();
            waitFor([] { return false; }, PATIENCE_MS);
            exit(3);
        },
        testing::ExitedWithCode(0), "");
    // Exactly one SIGINT is expected at process 1.
    EXPECT_TRUE(waitFor([] { return readFile("/tmp/init-signals") == "SIGINT\n"; }, PATIENCE_MS)) << readFile("/tmp/init-signals");
    EXPECT_NE(std::string::npos, readFile(RESET_LOG).find("process.c 1201 3 Morvash: process exit abnormally\n"));
    EXPECT_EQ("stopped\n", readFile("/tmp/stop-ran"));
    // The sleeper wrote its pid before exec, so this pid is the sleep itself.
    const pid_t sleeper = atoi(readFile("/tmp/sleeper.pid").c_str());
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(waitFor([&] { return gone(sleeper); }, PATIENCE_MS)) << "the supervised program was not stopped";
}

// SIGALRM makes the supervision thread run the periodic check, so the fatal error is raised on
// that thread.
TEST_F(Fatal, OnTheSupervisionThreadTheShutDownRunsThere)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_rebootOnFatal = true;
            processVsetPeriodicChecks([] { morvVsignalErrorAndExit("morvash.c", 3036, RESET_SEVERITY, "disk full"); },
                                      nullptr);
            kill(getpid(), SIGALRM);
            waitFor([] { return false; }, PATIENCE_MS);
            exit(3);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_TRUE(waitFor([] { return readFile("/tmp/init-signals") == "SIGINT\n"; }, PATIENCE_MS));
    EXPECT_NE(std::string::npos, readFile(RESET_LOG).find("morvash.c 3036 3 disk full\n"));
}

// Before the supervision thread runs (or when it could not start) the handler shuts down itself.
TEST(FatalWithoutSupervision, TheHandlerShutsTheBoardDownItself)
{
    // The plain TEST sets up the board itself; no supervision thread is started here.
    ASSERT_NO_FATAL_FAILURE(freshBoard());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_rebootOnFatal = true;
            morvVsignalErrorAndExit("morvash.c", 297, RESET_SEVERITY, "Error starting watchdog");
            exit(3);
        },
        testing::ExitedWithCode(0), "");
    // The handler alone must have signalled process 1 and stored the record.
    EXPECT_TRUE(waitFor([] { return readFile("/tmp/init-signals") == "SIGINT\n"; }, PATIENCE_MS));
    EXPECT_NE(std::string::npos, readFile(RESET_LOG).find("morvash.c 297 3 Error starting watchdog\n"));
}

}  // namespace
