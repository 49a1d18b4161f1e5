// The daemon end to end: its command line, the start sequence to its final banner, the message server,
// the watchdog and LEDs, and the ordered shut-down with process 1 asked to restart the board.
#include "daemon_fixture.h"

#include "resetlog.h"

#include <algorithm>
#include <dirent.h>

using namespace board;

namespace {

// The exact text the daemon must print for -help, compared byte for byte with its captured output,
// tabs included.
const char *HELP =
    "Following options are recognized:\n"
    "\t-help :\t\tdisplay this help and exit.\n"
    "\t-noreboot :\tdo not reboot the system on error.\n"
    "\t-wd :\t\tstart the hard watchdog and exit.\n"
    "\t-nowd :\t\tstop the hard watchdog and exit.\n"
    "\t-nobios :\tdo not start the bios manager.\n"
    "\t-nolib :\tdo not try to put in place the brenvik libraries.\n";

// Console lines a full shut-down must print in this order; the test that uses them searches for
// each one only after the place where the one before it was found.
const char *STOP_STEPS[] = {"Stopping server.\n", "Stopping all processes.\n",
                            "Running shutdown script (/current/stop.sh).\n", "Unloading all libraries.\n",
                            "Removing all modules.\n", "Unmounting all loopbacks.\n", "Shutdown of Morvash ok.\n"};

using Options = DaemonTest;
using StartSequence = DaemonTest;
using Messages = DaemonTest;
using Shutdown = DaemonTest;

// Returns the value after "NAME:\t" up to the end of that line in /proc/PID/status, or "" if the
// field is missing. For example, with "PPid:\t1\n" found at index a, it copies from a+6 up to the
// newline, which gives "1".
std::string statusField(pid_t pid, const std::string &name)
{
    // The whole status file is read each call, so a process that has ended gives back "".
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(name + ":\t");
    // If the field is the last one with no newline after it, the length works out huge, and substr
    // stops at the end of the string.
    return at == std::string::npos ? "" : status.substr(at + name.size() + 2, status.find('\n', at) - at - name.size() - 2);
}

// Scheduling policy and real-time priority of every thread of PID, as "policy/priority".
std::vector<std::string> threadSchedules(pid_t pid)
{
    // Threads whose stat file cannot be parsed far enough are skipped, so the vector can be
    // shorter than the thread count.
    std::vector<std::string> schedules;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // If the task directory cannot be opened because the process has gone, the result is an empty
    // vector.
    if (DIR *d = opendir(tasks.c_str())) {
        while (const dirent *t = readdir(d)) {
            // Skips the "." and ".." entries; thread directories are named by number.
            if (t->d_name[0] == '.') continue;
            const std::string stat = readFile(tasks + "/" + t->d_name + "/stat");
            // The command name in parentheses may hold spaces or ')', so parsing starts after the
            // last ')' and its following space. That makes f[0] field 3, and field n is f[n-3].
            std::istringstream fields(stat.substr(stat.rfind(')') + 2));
            std::vector<std::string> f;
            // Splits the rest of the line on whitespace, one field per element.
            for (std::string w; fields >> w;) f.push_back(w);
            // Fields 40 (rt_priority) and 41 (policy), counted from 1 with pid and name first.
            if (f.size() > 38) schedules.push_back(f[38] + "/" + f[37]);
        }
        // Closed only when opendir succeeded, inside the same branch.
        closedir(d);
    }
    // Returned in readdir order, which the callers do not rely on; they only count matches.
    return schedules;
}

// The working directory of PID's threads; its main thread has ended.
std::string workingDirectory(pid_t pid)
{
    // The cwd link is read per thread because the ended main thread can no longer report its own.
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // Stays "" when no thread's link can be read.
    std::string cwd;
    // An unreadable task directory leaves cwd empty, which makes the caller's comparison fail.
    if (DIR *d = opendir(tasks.c_str())) {
        while (const dirent *t = readdir(d)) {
            // Zero-filled on each pass and given one byte less to readlink, so the text always
            // ends in a null even though readlink adds none.
            char target[256] = "";
            // Each thread whose link can be read overwrites cwd, so the last one readdir lists
            // wins. The threads are expected to share one directory.
            if (t->d_name[0] != '.' && readlink((tasks + "/" + t->d_name + "/cwd").c_str(), target, sizeof target - 1) > 0)
                cwd = target;
        }
        // Closed whether or not any link was read.
        closedir(d);
    }
    // A process with no readable thread gives "".
    return cwd;
}

// -help must print the option list and exit 0 before the daemon registers itself.
TEST_F(Options, HelpListsTheOptionsAndExitsAtOnce)
{
    // -nolib comes first, to show that -help still ends the run after another option has been
    // taken.
    EXPECT_EQ(0, runMorvash({"-nolib", "-help"}));
    // The daemon's standard output is captured to /tmp/morvash.out by runMorvash.
    EXPECT_EQ(HELP, readFile("/tmp/morvash.out"));
    // No SET_PID request in the /tmp/pmr request log shows that the daemon never went on to start.
    EXPECT_EQ(std::string::npos, readFile("/tmp/pmr/requests").find("SET_PID"));
}

// -wd and -nowd in one run: only the stop request may be sent, and the unknown word between them
// is reported but does not end the run.
TEST_F(Options, UnknownWordsAreReportedAndStoppingTheWatchdogWinsOverStartingIt)
{
    // Exit status 0 although one option is unknown: unknown words are only warned about.
    EXPECT_EQ(0, runMorvash({"-wd", "-bogus", "-nowd"}));
    EXPECT_EQ("Option -bogus not recognized (ignored)n\n", readFile("/tmp/morvash.out"));
    // The stop request can come after the process exits, so the test polls for it.
    ASSERT_TRUE(waitFor([] { return readFile("/tmp/pmr/requests").find("WATCHDOG_STOP") != std::string::npos; }, PATIENCE_MS));
    const std::string requests = readFile("/tmp/pmr/requests");
    // Starting the watchdog must not have been asked for at all, not even before the stop.
    EXPECT_EQ(std::string::npos, requests.find("WATCHDOG_START"));
    // Like -help, these options exit without registering the daemon.
    EXPECT_EQ(std::string::npos, requests.find("SET_PID"));
}

// A full start with the default options: the banner, the reset record, the item links, and the
// daemon's session, limits, working directory, scheduling and LED pattern.
TEST_F(StartSequence, ASmallBoardRunsToItsFinalBannerAsADaemon)
{
    // The state file sets the switch position and the reset status that the daemon reads at start;
    // the 8 written here is the value it must acknowledge further down.
    writeFile("/tmp/pmr/state", "dip_switch=0\nreset_status=8\n");
    // On failure the captured output and the main log are printed to show how far the start got.
    ASSERT_TRUE(startDaemon()) << readFile("/tmp/morvash.out") << mainLog();
    ASSERT_TRUE(started()) << console() << mainLog();

    const std::string out = console();
    EXPECT_NE(std::string::npos, out.find("\t* Running version R9.1 *\n"));
    // The reset kind is both announced on the console and written to /tmp/reset_info.
    EXPECT_NE(std::string::npos, out.find("Morvash wrote in /tmp/reset_info file COLD\n"));
    EXPECT_EQ(std::string::npos, out.find("One binary failed"));
    EXPECT_EQ("COLD", readFile("/tmp/reset_info"));
    const std::string log = mainLog();
    EXPECT_NE(std::string::npos, log.find("========================>>>  START OF MORVASH  <<<========================\n"));
    EXPECT_NE(std::string::npos, log.find("======== Starting version R9.1 ========\n"));
    EXPECT_NE(std::string::npos, log.find("serverVthSckServer] starting SckServer thread...\n"));
    // The BIOS manager must be started exactly once when -nobios is not given.
    EXPECT_EQ(1u, count(readFile("/tmp/bios_mgt.log"), "started"));

    // The item with 'A' in its start text runs, linked in "/current/"; the other is linked only.
    char link[128] = "";
    // The link is read with one byte less than the buffer, which is zero-filled, so it stays
    // null-terminated.
    readlink("/current/lpcm", link, sizeof link - 1);
    EXPECT_STREQ("/mnt/soft/lpcm_a", link);
    // The running item's program is expected among the processes; pgrep -fx needs the full command
    // line to match exactly.
    EXPECT_TRUE(waitFor([] { return system("pgrep -fx '/bin/sleep 200' > /dev/null") == 0; }, PATIENCE_MS));
    // The linked-only item's program must not be running at all.
    EXPECT_NE(0, system("pgrep -fx '/bin/sleep 201' > /dev/null"));

    // A daemon of its own session under process 1, with the board's limits.
    EXPECT_EQ(daemon, getsid(daemon));
    // A PPid of 1 shows that the daemon's parent has exited and it was re-parented.
    EXPECT_EQ("1", statusField(daemon, "PPid"));
    // The soft and hard core-size limits must both be set to the same value.
    EXPECT_NE(std::string::npos, readFile("/proc/" + std::to_string(daemon) + "/limits").find("Max core file size        131072               131072"));
    // Read through the other threads because the main thread has ended by now.
    EXPECT_EQ("/current", workingDirectory(daemon));
    // Each element is "policy/priority", as built by threadSchedules.
    const auto schedules = threadSchedules(daemon);
    // Exactly one thread runs with policy 1 at priority 99; any other count fails, and the full
    // list is printed.
    EXPECT_EQ(1, std::count(schedules.begin(), schedules.end(), "1/99")) << ::testing::PrintToString(schedules);

    // The watchdog reset of the last start is recorded and acknowledged.
    EXPECT_NE(std::string::npos, readFile(RESET_LOG_FILE).find(" morvash.c 318 3 Corvo Watchdog Timer time-out\n"));
    // The reset status from the state file is acknowledged back with its value.
    EXPECT_NE(std::string::npos, readFile("/tmp/pmr/requests").find("ACK_RESET_STATUS 8\n"));
    char target[128] = "";
    // The config link in /current points to the boot copy of the configuration.
    readlink("/current/config.rc", target, sizeof target - 1);
    EXPECT_STREQ("/mnt/soft/boot/config.rc", target);

    // The normal pattern: the LED on for 1 s, off for 1 s; the watchdog fed every round. A switch comes
    // no sooner than its pause allows, and however late a loaded machine makes it, before a blink
    // group's 3 s pause.
    ASSERT_TRUE(waitFor([] { return leds().size() >= 3; }, PATIENCE_MS));
    // Taken once, so every check below sees the same list of switch times, in milliseconds.
    const std::vector<Led> e = leds();
    // Compares each LED event with the one after it; with fewer than two events the loop does not
    // run.
    for (size_t i = 0; i + 1 < e.size(); ++i) {
        EXPECT_NE(e[i].on, e[i + 1].on);
        // Each switch must come at least 1000 ms after the one before it.
        EXPECT_GE(e[i + 1].at - e[i].at, 1000);
        // It must also come before 3000 ms, the pause that would mark a blink group.
        EXPECT_LT(e[i + 1].at - e[i].at, 3000);
    }
    // At least one watchdog refresh must have been requested by then.
    EXPECT_GE(refreshes(), 1u);
}

// Two items added to the small configuration. The one reported missing gives a warning and a
// banner note; the parse error of the other item's file adds one reset record.
TEST_F(StartSequence, AMissingItemIsAWarningUnlessItsAbsenceIsFatal)
{
    // Both item directories are created, so only what the items' configurations say decides the
    // outcome.
    ASSERT_EQ(0, system("mkdir -p /mnt/soft/gone_a /mnt/soft/needed_a"));
    writeFile("/mnt/soft/boot/config.rc", std::string(SMALL_CONFIG) +
                                               "item=gone_a|Gone|L|A|00001|S|\n"
                                               "item=needed_a|Needed|L|A|10000|S|\n");
    // The item's program is /bin/false; its line is the one this test expects to fail parsing.
    writeFile("/mnt/soft/lpcm_a/conf.rc", "M|S|/bin/false|N|time_out:5\n");
    // -noreboot keeps a recorded error from restarting the board, so the start reaches its banner.
    ASSERT_TRUE(startDaemon({"-nolib", "-nobios", "-noreboot"}));
    ASSERT_TRUE(started()) << console() << mainLog();
    EXPECT_TRUE(logHas("Could not start item gone (not found)\n"));
    // The warning file holds this one block and nothing else.
    EXPECT_EQ("\n\t*** WARNING: Item \"gone\" can not be started because it was not found on the system ***\n",
              readFile("/var/log/start_info.log"));
    EXPECT_NE(std::string::npos, readFile(RESET_LOG_FILE).find(" morvash.c 533 3 Error parsing subconfig file\n"));
    // Only one reset record in total: the missing item adds no record of its own.
    EXPECT_EQ(1u, lineCount(readFile(RESET_LOG_FILE)));
    EXPECT_NE(std::string::npos, console().find("\t*    WARNING: One binary failed (See log file)    *\n"));
}

// Without -nolib the library package is looked for. It cannot be found here, so the daemon records
// the error and shuts down before its items.
TEST_F(StartSequence, ALibraryPackageThatCannotBeFoundResetsTheBoard)
{
    ASSERT_TRUE(startDaemon({"-nobios"}));
    // shutDown waits for the ordered stop to finish; on failure the console and log are printed.
    ASSERT_TRUE(shutDown()) << console() << mainLog();
    EXPECT_NE(std::string::npos, readFile(RESET_LOG_FILE).find(" morvash.c 348 3 Error loading libraries\n"));
    EXPECT_NE(std::string::npos, console().find("\t*               An error occured !!!                *\n"));
    // The banner for a completed start must never appear.
    EXPECT_EQ(std::string::npos, console().find("started all binaries"));
}

// An unreadable main configuration is logged and recorded; -noreboot lets the start continue to
// its banner.
TEST_F(StartSequence, ABadConfigurationIsRecordedAndWithNorebootTheStartGoesOn)
{
    // A key the parser does not accept, so the parse fails.
    writeFile("/mnt/soft/boot/config.rc", "colour=blue\n");
    ASSERT_TRUE(startDaemon({"-nolib", "-nobios", "-noreboot"}));
    ASSERT_TRUE(started()) << console() << mainLog();
    EXPECT_TRUE(logHas("Error parsing main config.rc file: "));
    EXPECT_NE(std::string::npos, readFile(RESET_LOG_FILE).find(" morvash.c 377 3 Error in config.rc\n"));
    // The banner holds the log's last 4 lines alone: the core copies' complaints come after it.
    const std::string out = console();
    // The banner's log section starts at this heading.
    const size_t tail = out.find("\t  END OF LOG :\n");
    ASSERT_NE(std::string::npos, tail) << out;
    // The closing stars line is searched for after the heading, so an earlier stars line cannot
    // match.
    const size_t stars = out.find("\t*****************************************************\n\n", tail);
    ASSERT_NE(std::string::npos, stars) << out;
    // Five lines: the heading plus the last 4 log lines. More would mean later log output got
    // inside the banner.
    EXPECT_EQ(5u, lineCount(out.substr(tail, stars - tail))) << out;
    // With -noreboot, no SIGINT is recorded for process 1.
    EXPECT_EQ(std::string::npos, readFile(INIT_SIGNALS).find("SIGINT"));
    // The file left by the failed parse must come back unchanged.
    EXPECT_EQ("colour=blue\n", readFile("/mnt/soft/boot/config.rc")) << "a file that was not read is not rewritten";
}

// Switch position 14 makes a network boot: the download client runs instead of the version banner,
// and -nobios keeps the BIOS manager from running.
TEST_F(StartSequence, ANetworkBootStartsTheDownloadClientAndNoBiosManagerWithNobios)
{
    writeFile("/tmp/pmr/state", "dip_switch=14\n");
    ASSERT_TRUE(startDaemon({"-nolib", "-nobios"}));
    ASSERT_TRUE(started()) << console() << mainLog();
    // The download client's log holds exactly this one line.
    EXPECT_EQ("IA\n", readFile("/tmp/downc.log"));
    EXPECT_EQ(std::string::npos, console().find("Running version"));
    // The BIOS manager never started, so its log file stays empty.
    EXPECT_EQ("", readFile("/tmp/bios_mgt.log"));
}

// The BIOS manager reports a copy in progress and then a failure; the start stops and the LEDs
// show groups of five.
TEST_F(StartSequence, AFailedBiosCopyEndsTheStartAndBlinksFiveTimes)
{
    // Entries separated by ';', each a number then a text. The two log lines expected below show
    // which message each one becomes.
    setenv("BIOS_MGT_MESSAGES", "13:copying;11:flash write failed", 1);
    ASSERT_TRUE(startDaemon());
    EXPECT_TRUE(logHas("serverISckBiosStatus - SCKMSG_COPY_BIOS_MSG: copying\n", PATIENCE_MS));
    EXPECT_TRUE(logHas("serverISckBiosStatus - SCKMSG_COPY_BIOS_KO: flash write failed\n", PATIENCE_MS));
    // hasGroup looks for a run of five blinks; on failure all the groups are printed.
    EXPECT_TRUE(waitFor([] { return hasGroup(5); }, PATIENCE_MS)) << ::testing::PrintToString(blinkGroups());
    EXPECT_EQ(std::string::npos, console().find("started all binaries"));
    // A failed copy must not make the daemon ask process 1 to restart.
    EXPECT_EQ(std::string::npos, readFile(INIT_SIGNALS).find("SIGINT"));
}

// A successful BIOS copy resets the board before any item starts.
TEST_F(StartSequence, ACopiedBiosResetsTheBoardBeforeTheItems)
{
    // One entry only, the copy-done report.
    setenv("BIOS_MGT_MESSAGES", "10:bios copied", 1);
    ASSERT_TRUE(startDaemon());
    // The reset goes through the normal ordered shut-down, which shutDown waits for.
    ASSERT_TRUE(shutDown()) << console() << mainLog();
    EXPECT_NE(std::string::npos, console().find("\t* Reset after swap of BIOS ! *\n"));
    EXPECT_EQ(std::string::npos, console().find("started all binaries"));
}

// Every message identifier the server knows is sent with allowed and disallowed senders. Each
// result and log line is checked, then the table messages, the item commands and the signal and
// stop of a running session.
TEST_F(Messages, EachIdentifierIsAnsweredAsItsSenderAllows)
{
    ASSERT_TRUE(startDaemon({"-nolib", "-nobios"}));
    ASSERT_TRUE(started()) << console() << mainLog();
    // Reused for every exchange below; each ask overwrites it.
    SckMessage reply;

    // Message 1 starts a process from its record; the same session again is refused.
    const SckMessage start = startRequest("SLEEPER", "/bin/sleep", "300", FAIL_IGNORE);
    // The reply's sender and receiver are those of the request, swapped.
    ASSERT_TRUE(ask(start, &reply));
    EXPECT_EQ(0, reply.result);
    EXPECT_EQ(SERVER_PORT, reply.sender);
    EXPECT_EQ(4242, reply.receiver);
    // A PID query for session SLEEPER from sender 4242, reused as the base for the table cases
    // below.
    SckMessage sleeper = message(SCKMSG_GET_PROCESS_PID, 4242);
    putText(&sleeper, sckpayload::SESSION, "SLEEPER");
    // runningSession retries the query until the session has a process; a result of 0 or less
    // means it never appeared.
    const pid_t pid = runningSession(sleeper);
    ASSERT_GT(pid, 0) << mainLog();
    // The same start request again must be refused while the first process runs.
    ASSERT_TRUE(ask(start, &reply));
    EXPECT_EQ(SCK_ALREADY_RUNNING, reply.result);
    EXPECT_TRUE(logHas("serverISckStartProcess] WARNING: process [SessionID=SLEEPER] is already running\n"));
    // The child runs the program once its exec is through.
    EXPECT_TRUE(waitFor([&] { return statusField(pid, "Name") == "sleep"; }, PATIENCE_MS)) << statusField(pid, "Name");
    // Same query with a session name that matches no process.
    SckMessage nobody = sleeper;
    putText(&nobody, sckpayload::SESSION, "NOBODY");

    // Each case: a label, the request, the expected result and an optional log line to wait for.
    const struct {
        const char *what;
        SckMessage request;
        int32_t result;
        const char *log;
    } cases[] = {
        {"session exists", [&] { SckMessage m = sleeper; m.id = SCKMSG_SESSION_EXISTS; return m; }(), 0, nullptr},
        {"unknown session", [&] { SckMessage m = nobody; m.id = SCKMSG_SESSION_EXISTS; return m; }(),
         SCK_NO_SUCH_SESSION, nullptr},
        {"pid of unknown", nobody, SCK_NO_SUCH_SESSION,
         "serverISckGetProcessPid] WARNING: process [SessionID=NOBODY] does not exist\n"},
        {"stop unknown", [&] { SckMessage m = nobody; m.id = SCKMSG_STOP_PROCESS; return m; }(), SCK_NO_SUCH_SESSION,
         "serverISckStopProcess] WARNING: process [SessionID=NOBODY] does not exist (or not supervised)\n"},
        {"signal unknown", [&] { SckMessage m = nobody; m.id = SCKMSG_SIG_PROCESS; return m; }(), SCK_NO_SUCH_SESSION,
         "serverISckSigProcess WARNING: process [SessionID=NOBODY] does not exist\n"},
        {"alive of unknown", [&] { SckMessage m = message(SCKMSG_PROCESS_IS_ALIVE, 4242); m.value = 99999; return m; }(),
         SCK_REFUSED, "serverISckProcessIsAlive: Process ID 99999 not found ! (Message ignored)\n"},
        {"phone started, not LP_CM", [&] { SckMessage m = message(SCKMSG_PHONE_BIN_STARTED, 4242); m.value = pid; return m; }(),
         SCK_REFUSED, "serverISckPhoneBinStarted: sender is not the phone binary ! (Message ignored) (Sender ID is 4242, LP_CM ID is 23154)\n"},
        {"phone started, unknown pid", [&] { SckMessage m = message(SCKMSG_PHONE_BIN_STARTED); m.value = 99999; return m; }(),
         SCK_REFUSED, "serverISckPhoneBinStarted: Entry for process PID 99999 not found\n\n"},
        {"phone started", [&] { SckMessage m = message(SCKMSG_PHONE_BIN_STARTED); m.value = pid; return m; }(), -1, nullptr},
        {"swap status, not LP_CM", message(SCKMSG_SWAP_STATUS, 4242), SCK_REFUSED,
         "serverISckSwapStatus: sender is not the phone binary ! (Message ignored)\n"},
        {"swap status", message(SCKMSG_SWAP_STATUS), 0, nullptr},
        {"BIOS copied, not BIOS_MGT", message(SCKMSG_COPY_BIOS_OK), SCK_REFUSED,
         "serverISckBiosStatus: sender is not BIOS_MGT ! (Message ignored)\n"},
        {"BIOS failed, not BIOS_MGT", message(SCKMSG_COPY_BIOS_KO), SCK_REFUSED, nullptr},
        {"BIOS error, not BIOS_MGT", message(SCKMSG_COPY_BIOS_ERROR), SCK_REFUSED, nullptr},
        {"BIOS note", [&] { SckMessage m = message(SCKMSG_COPY_BIOS_MSG, BIOS_MGT_PORT); putText(&m, offsetof(SckMessage, payload), "at 40%"); return m; }(),
         0, "serverISckBiosStatus - SCKMSG_COPY_BIOS_MSG: at 40%\n"},
        {"BIOS error outside a swap",
         [&] { SckMessage m = message(SCKMSG_COPY_BIOS_ERROR, BIOS_MGT_PORT); memset(m.payload, 'x', sizeof m.payload); return m; }(),
         0, "serverISckBiosStatus - SCKMSG_COPY_BIOS_ERROR: xxxxxxxx"},
        {"LP_CM init, not LP_CM", message(SCKMSG_LPCM_INIT, BIOS_MGT_PORT), SCK_REFUSED,
         "serverISckLpcmInit: sender is not LP_CM ! (Message ignored)\n"},
        {"booster error, not LP_CM", message(SCKMSG_BOOSTER_ERROR, 4242), SCK_REFUSED,
         "serverISckBoosterError: sender is not LP_CM ! (Message ignored)\n"},
    };
    // Cases are sent one at a time in table order; each must be answered before the next goes out.
    for (const auto &c : cases) {
        ASSERT_TRUE(ask(c.request, &reply)) << c.what;
        // The "phone started" case is answered with the entry's time-out instead of a fixed
        // result, so it gets its own check.
        if (std::string(c.what) == "phone started")
            EXPECT_EQ(-1, reply.result) << "the time-out of the entry";
        else
            EXPECT_EQ(c.result, reply.result) << c.what;
        // Log lines are written after the answer, so the test waits for them.
        if (c.log) EXPECT_TRUE(logHas(c.log, PATIENCE_MS)) << c.what;
    }
    // The error's text was cut to its field; the log was copied to the debug area.
    EXPECT_NE(std::string::npos, mainLog().find(std::string(SCK_PAYLOAD_SIZE, 'x') + "\n"));
    EXPECT_FALSE(readFile("/mnt/soft/debug/morvash.log").empty());
    // A wait of 0 checks the console only once.
    EXPECT_FALSE(consoleHas("Stopping server.", 0)) << "nothing refused or noted shuts the board down";

    // Tables are dumped and checked without an answer; an unknown identifier is answered by nothing.
    EXPECT_TRUE(unanswered(message(SCKMSG_DUMP_TABLE)));
    EXPECT_TRUE(logHas("--------------------------- TABLE OF PROCESSES --------------------------\n"));
    // The session started above is listed with its PID and command line.
    EXPECT_TRUE(logHas("]: PID=" + std::to_string(pid) +
                       ", prog. type=E, command-line=\"/bin/sleep 300\", sessionId=\"SLEEPER\", time-out=-1\n"));
    // Programs started by an item are listed with the item they came from.
    EXPECT_TRUE(logHas(", command-line=\"/bin/sleep 200\", sessionId=\"SLEEP\", time-out=-1, launched from item lpcm_a\n"));
    EXPECT_TRUE(logHas("Failure param= N : (Crash of process ignored).\n"));
    EXPECT_TRUE(unanswered(message(SCKMSG_CHECK_TABLE)));
    // After this identifier, the server logs the unknown-message warning expected next.
    EXPECT_TRUE(unanswered(message(SCKMSG_DEVICE_FULL)));
    EXPECT_TRUE(logHas("serverVthSckServer::MyJobFunction] WARNING: ignoring unknown message [lgMsgID=15] \n", PATIENCE_MS));

    // Message 16: an unknown command and an item that matches nothing are not done.
    SckMessage item = message(SCKMSG_START_KILL_ITEM, 4242);
    item.value = 3;
    ASSERT_TRUE(ask(item, &reply));
    // Command 3 is not a known command, so success stays 0.
    EXPECT_EQ(0, reply.success);
    EXPECT_TRUE(logHas("serverISckStartKillItem: unknown command 3\n"));
    item.value = ITEM_COMMAND_START;
    strcpy(item.itemName, "nothing_like_it");
    ASSERT_TRUE(ask(item, &reply));
    // Starting a name that matches no item in config.rc also fails.
    EXPECT_EQ(0, reply.success);
    EXPECT_TRUE(logHas("serverISckStartKillItem: no corresponding entry found in config.rc\n"));
    item.value = ITEM_COMMAND_STOP;
    ASSERT_TRUE(ask(item, &reply));
    // Stopping that same unmatched name still reports success 1.
    EXPECT_EQ(1, reply.success);

    // Signalling and stopping a running session.
    SckMessage hup = sleeper;
    hup.id = SCKMSG_SIG_PROCESS;
    putInt(&hup, sckpayload::TIMEOUT, SIGSTOP);
    ASSERT_TRUE(ask(hup, &reply));
    EXPECT_EQ(0, reply.result);
    // State "T" at the start means the process was stopped.
    EXPECT_TRUE(waitFor([&] { return statusField(pid, "State").rfind("T", 0) == 0; }, PATIENCE_MS));
    // Continued directly, so the process can still be ended by the stop request.
    kill(pid, SIGCONT);
    SckMessage stop = sleeper;
    stop.id = SCKMSG_STOP_PROCESS;
    ASSERT_TRUE(ask(stop, &reply));
    EXPECT_EQ(0, reply.result);
    // gone waits for the process to disappear after the stop.
    EXPECT_TRUE(waitFor([&] { return gone(pid); }, PATIENCE_MS));
    EXPECT_TRUE(logHas("serverISckStopProcess] stopping process [SessionID=SLEEPER]\n"));
}

// An item started by message 16 waits for its phone binary to send message 8. The server must keep
// serving during that wait, or message 8 would never be answered.
TEST_F(Messages, AnItemStartedByMessageWaitsForItsPhoneBinaryWhileTheServerServes)
{
    // The phone binary reports itself started (message 8) and alive (message 7) through the server.
    writeFile("/mnt/soft/boot/config.rc", std::string(SMALL_CONFIG) + "item=phone_a|Phone|L|M|10000|S|\n");
    ASSERT_EQ(0, system("mkdir -p /mnt/soft/phone_a"));
    // The item's only program is the phone script, started from /tmp/bin.
    writeFile("/mnt/soft/phone_a/conf.rc", "M+A|T|/tmp/bin/phone|F|time_out:10\n");
    // LP_CM's own wait for the answer is not what is tested: it is long enough for a loaded machine.
    script("/tmp/bin/phone", "SCK_REPLY_TIMEOUT_MS=15000 lp_cm send 8 --value $$ > /tmp/phone.started\n"
                             "while :; do lp_cm send 7 --value $$ > /dev/null; sleep 1; done\n");
    ASSERT_TRUE(startDaemon({"-nolib", "-nobios", "-noreboot"}));
    ASSERT_TRUE(started()) << console() << mainLog();
    // The item was not started at start, so the script has not written the file yet.
    EXPECT_EQ("", readFile("/tmp/phone.started")) << "not started by the start sequence";

    SckMessage item = message(SCKMSG_START_KILL_ITEM, 4242);
    item.value = ITEM_COMMAND_START;
    strcpy(item.itemName, "phone");
    // The test's own ask waits for the whole item start, which lasts until message 8 is handled.
    setenv("SCK_REPLY_TIMEOUT_MS", "15000", 1);
    SckMessage reply;
    ASSERT_TRUE(ask(item, &reply));
    // success 1 comes only after the phone binary has reported itself started.
    EXPECT_EQ(1, reply.success) << mainLog();
    // The item's start ends when message 8 is handled; LP_CM writes the answer once it has it.
    EXPECT_TRUE(waitFor([] { return readFile("/tmp/phone.started") == "result=11 success=0\n"; }, PATIENCE_MS))
        << readFile("/tmp/phone.started") << "message 8 answered with the time-out";
    EXPECT_TRUE(logHas("serverISckStartKillItem: starting item phone\n"));
    // No time-out was logged: message 8 arrived in time.
    EXPECT_EQ(std::string::npos, mainLog().find("start_phone_binary: Time-out"));

    // Stopping the item ends its phone binary.
    item.value = ITEM_COMMAND_STOP;
    // The stop names the item by its directory name, while the start used the short name.
    strcpy(item.itemName, "phone_a");
    ASSERT_TRUE(ask(item, &reply));
    EXPECT_EQ(1, reply.success);
    // Waits until no process has the script's full command line.
    EXPECT_TRUE(waitFor([] { return system("pgrep -fx '/bin/sh /tmp/bin/phone' > /dev/null") != 0; }, PATIENCE_MS));
}

// Board programs at once: table dumps among starts of short programs (their entries come and go on their
// own threads), then the BIOS manager's notes for as long as the watchdog thread takes three steps of its
// blinking. Under ThreadSanitizer this catches a race between the message server and the table's
// threads, or the watchdog: the notes touch nothing the watchdog takes, so nothing orders them.
TEST_F(Messages, DumpsStartsAndNotesComeTogetherBesideTheWatchdog)
{
    // Each of the two threads sends this many dumps and as many starts.
    constexpr int PER_SENDER = 60;
    ASSERT_TRUE(startDaemon({"-nolib", "-nobios"}));
    ASSERT_TRUE(started()) << console() << mainLog();
    const size_t dumpsBefore = count(mainLog(), "TABLE OF PROCESSES");
    std::atomic<int> startsDone{0};
    std::vector<std::thread> senders;
    for (int sender = 0; sender < 2; ++sender) {
        // The sender number is copied into each thread so that their session names differ.
        senders.emplace_back([&, sender] {
            // A dump is answered by nothing: it goes out on its own, and is served before the next start.
            for (int i = 0; i < PER_SENDER; ++i) {
                // post sends without waiting, so a dump and the following start can be in flight
                // together.
                post(message(SCKMSG_DUMP_TABLE, 4242));
                const std::string session = "T" + std::to_string(sender) + "_" + std::to_string(i);
                SckMessage answer;
                // A short program, so its table entry is added and removed while other requests
                // are served.
                if (ask(startRequest(session.c_str(), "/bin/true", "", FAIL_IGNORE), &answer) && answer.result == 0)
                    ++startsDone;
            }
        });
    }
    for (std::thread &t : senders) t.join();
    // Every start from both threads must have been answered with 0.
    EXPECT_EQ(2 * PER_SENDER, startsDone.load());
    // Each dump sent adds exactly one table heading to the log.
    EXPECT_EQ(dumpsBefore + 2 * PER_SENDER, count(mainLog(), "TABLE OF PROCESSES"));

    SckMessage note = message(SCKMSG_COPY_BIOS_MSG, BIOS_MGT_PORT);
    putText(&note, sckpayload::TEXT, "copying");
    // The LED event count before the notes, so the three steps are counted from here.
    const size_t steps = leds().size();
    int notes = 0, answered = 0;
    // Notes go out in bursts of 20 on each poll, until the watchdog thread has made three LED
    // steps or time runs out.
    const bool blinked = waitFor([&] {
        for (int i = 0; i < 20; ++i) {
            SckMessage reply;
            ++notes;
            if (ask(note, &reply) && reply.result == 0) ++answered;
        }
        return leds().size() >= steps + 3;
    }, PATIENCE_MS);
    EXPECT_TRUE(blinked) << "the watchdog blinks while the server serves";
    // Every note sent must have been answered with 0.
    EXPECT_EQ(notes, answered);
}

// The two notices are sent straight to the fixture's LP_CM, without starting the daemon. Once
// LP_CM is killed, each sender logs that the answer is missing.
TEST_F(Messages, NoticesReachLpcmAndAMissingAnswerIsLogged)
{
    // Sends a device-full notice with value 66169, which LP_CM records in its payload field.
    morvVsendAnoDeviceFullToLpcm(66169, 0);
    morvVsendAckToLpcm();
    // Recorded as LP_CM serves them, which a loaded machine may put off beyond the supervisor's wait.
    const std::string both = "id=15 sender=23155 receiver=23154 value=0 payload=66169 flag=0\n"
                             "id=9 sender=23155 receiver=23154 value=0 payload=0 flag=0\n";
    EXPECT_TRUE(waitFor([&] { return readFile(LPCM_RECORD) == both; }, PATIENCE_MS)) << readFile(LPCM_RECORD);
    // With LP_CM gone, the next two sends get no answer.
    kill(lpcm, SIGKILL);
    morvVsendAnoDeviceFullToLpcm(377, 0);
    morvVsendAckToLpcm();
    // Each sender logs its own wording for the missing answer.
    EXPECT_TRUE(logHas("morvVsendAnoDeviceFullToLpcm: bad answer on socket message !\n"));
    EXPECT_TRUE(logHas("morvVsendAckToLpcm: bad answer on socket message !!! \n"));
}

// A booster error reported by LP_CM's sender makes the LEDs show groups of seven.
TEST_F(Messages, TheBoosterErrorBlinksSevenTimes)
{
    ASSERT_TRUE(startDaemon({"-nolib", "-nobios"}));
    SckMessage reply;
    // There is no wait for the start banner, so the ask is retried until the server answers.
    ASSERT_TRUE(waitFor([&] { return ask(message(SCKMSG_BOOSTER_ERROR), &reply); }, PATIENCE_MS));
    EXPECT_EQ(0, reply.result);
    EXPECT_TRUE(waitFor([] { return hasGroup(7); }, PATIENCE_MS)) << ::testing::PrintToString(blinkGroups());
}

// SIGTERM runs the ordered stop. The watchdog is still fed and the LED blinks short during it, and
// the last request sent is a refresh.
TEST_F(Shutdown, SigtermStopsEverythingInOrderWhileTheWatchdogIsFed)
{
    // The stop script holds the shut-down until the test lets it go.
    script("/current/stop.sh", "echo ran > /tmp/stop.log\nwhile [ -e /tmp/stop.hold ]; do sleep 0.05; done\n");
    // The stop script loops while this file exists, which keeps the shut-down at its script step.
    writeFile("/tmp/stop.hold", "");
    ASSERT_TRUE(startDaemon({"-nolib", "-nobios"}));
    ASSERT_TRUE(started()) << console() << mainLog();
    // Started with FAIL_FATAL, to show that the shut-down still stops such a session without
    // treating its end as a crash.
    const SckMessage start = startRequest("SLEEPER", "/bin/sleep", "300", FAIL_FATAL);
    SckMessage reply;
    ASSERT_TRUE(ask(start, &reply));
    SckMessage pidOf = start;
    pidOf.id = SCKMSG_GET_PROCESS_PID;
    const pid_t sleeper = runningSession(pidOf);
    ASSERT_GT(sleeper, 0);

    // SIGTERM is sent to the daemon's process.
    ASSERT_EQ(0, kill(daemon, SIGTERM));
    ASSERT_TRUE(consoleHas("Running shutdown script (/current/stop.sh).\n", PATIENCE_MS)) << console();
    // All processes are stopped before the shutdown script runs, so the sleeper has already gone.
    EXPECT_TRUE(gone(sleeper));
    // Counts taken while the script holds the stop, so any later increase happened during the
    // stop.
    const size_t fed = refreshes();
    const size_t lit = leds().size();
    EXPECT_TRUE(waitFor([&] { return refreshes() > fed; }, PATIENCE_MS)) << "the watchdog is fed during the stop";
    ASSERT_TRUE(waitFor([&] { return leds().size() >= lit + 3; }, PATIENCE_MS));
    const std::vector<Led> e = leds();
    // Checked only from the LED events that came after the script step began.
    for (size_t i = lit; i + 1 < e.size(); ++i) {
        // Short of the normal second, however late the switch-off comes.
        if (e[i].on) EXPECT_TRUE(e[i + 1].at - e[i].at >= 200 && e[i + 1].at - e[i].at < 1000)
            << "on for 200 ms while shutting down, not " << e[i + 1].at - e[i].at;
    }
    // Removing the hold file lets the script end and the stop continue.
    unlink("/tmp/stop.hold");
    ASSERT_TRUE(shutDown()) << console();

    const std::string out = console();
    size_t at = 0;
    // Each step is searched from where the step before it was found, so only the right order
    // passes.
    for (const char *step : STOP_STEPS) {
        const size_t found = out.find(step, at);
        ASSERT_NE(std::string::npos, found) << step << " after the earlier steps in:\n" << out;
        at = found;
    }
    EXPECT_EQ("ran\n", readFile("/tmp/stop.log"));
    // The SIGTERM reason is recorded exactly once.
    EXPECT_EQ(1u, count(readFile(RESET_LOG_FILE), " morvash.c 2487 3 Morvash signaled by SIGTERM (Power off ?)\n"));
    EXPECT_TRUE(waitFor([&] { return gone(daemon); }, PATIENCE_MS));
    const std::string requests = readFile("/tmp/pmr/requests");
    // The last "WATCHDOG_REFRESH" must end at the last character that is not a newline. With 16
    // letters, its last match must start at that index minus 15.
    EXPECT_EQ(requests.rfind("WATCHDOG_REFRESH"), requests.find_last_not_of('\n') - strlen("WATCHDOG_REFRESH") + 1)
        << "the watchdog is fed once more last";
}

// SIGTERM during the start sequence's wait for a phone binary that never reports ends that wait.
// The server still answers LP_CM, and the stop completes without the start banner.
TEST_F(Shutdown, AShutDownDuringThePhoneBinarysStartStillServesAndStops)
{
    // The start sequence waits for a phone binary that never reports; a shut-down cancels that wait.
    writeFile("/mnt/soft/lpcm_a/conf.rc", "M+A|T|/bin/sleep 250|F|time_out:60\n");
    ASSERT_TRUE(startDaemon({"-nolib", "-nobios"}));
    // Waits until the wait has begun, seen as the phone binary running.
    ASSERT_TRUE(waitFor([] { return system("pgrep -fx '/bin/sleep 250' > /dev/null") == 0; }, PATIENCE_MS));
    // Status of the daemon's main thread, which runs the start sequence.
    const std::string mainThread = "/proc/" + std::to_string(daemon) + "/task/" + std::to_string(daemon) + "/status";
    kill(daemon, SIGTERM);
    // A zombie main thread shows that the start sequence was ended while the process lives on.
    ASSERT_TRUE(waitFor([&] { return readFile(mainThread).find("State:\tZ") != std::string::npos; }, PATIENCE_MS))
        << "the start sequence is cancelled";
    // Sent with the default sender, as in the table cases.
    SckMessage started = message(SCKMSG_PHONE_BIN_STARTED);
    SckMessage reply;
    EXPECT_TRUE(ask(started, &reply)) << "LP_CM's notice is still served";
    ASSERT_TRUE(shutDown()) << console();
    EXPECT_EQ(std::string::npos, console().find("started all binaries"));
}

// A shut-down starts nothing on request: an item's start under way when it begins starts no further
// program, a start asked for meanwhile is refused, and nothing started by them outlives the shut-down.
TEST_F(Shutdown, NothingStartedOnRequestOutlivesIt)
{
    // The item is of the kind started only by message 16.
    writeFile("/mnt/soft/boot/config.rc", std::string(SMALL_CONFIG) + "item=late_a|Late|L|M|10000|S|\n");
    ASSERT_EQ(0, system("mkdir -p /mnt/soft/late_a"));
    // The item's start waits for its first program, which only the stop of all programs ends.
    writeFile("/mnt/soft/late_a/conf.rc", "M+A|S|/bin/sleep 30|N|time_out:60\nM+A|E|/bin/sleep 777|N\n");
    ASSERT_TRUE(startDaemon({"-nolib", "-nobios"}));
    ASSERT_TRUE(started()) << console() << mainLog();
    SckMessage item = message(SCKMSG_START_KILL_ITEM, 4242);
    item.value = ITEM_COMMAND_START;
    strcpy(item.itemName, "late");
    // The answer comes only after the item's start, so waiting for it here would block the test.
    post(item);  // answered once the item has started, not now
    const auto running = [](const char *program) {
        return system(("pgrep -fx '" + std::string(program) + "' > /dev/null").c_str()) == 0;
    };
    // The item's start is now waiting on its first program.
    ASSERT_TRUE(waitFor([&] { return running("/bin/sleep 30"); }, PATIENCE_MS)) << mainLog();

    // Start of the measured shut-down time.
    const auto begun = std::chrono::steady_clock::now();
    SckMessage reply;
    // A stored reset record starts the shut-down.
    ASSERT_TRUE(ask(message(SCKMSG_STORE_RESET_INFO, 4242), &reply));
    // Served after the shut-down began, if served at all.
    if (ask(startRequest("LATE", "/bin/sleep", "778", FAIL_IGNORE), &reply)) EXPECT_NE(0, reply.result);
    ASSERT_TRUE(shutDown()) << console();
    // Prints the time to the report only; nothing checks it.
    printf("Shutdown of Morvash ok after %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count()));
    // None of the three programs may run after the shut-down.
    for (const char *program : {"/bin/sleep 30", "/bin/sleep 777", "/bin/sleep 778"})
        EXPECT_TRUE(waitFor([&] { return !running(program); }, PATIENCE_MS)) << program << " outlived the shut-down";
    const std::string log = mainLog();
    // The item's second program must never have been started.
    EXPECT_EQ(std::string::npos, log.find("(re)starting \"/bin/sleep 777\"")) << log;
    // Nor the program asked for after the shut-down began.
    EXPECT_EQ(std::string::npos, log.find("(re)starting \"/bin/sleep 778\"")) << log;
    // The rest of the item's file is skipped once the shut-down is under way.
    EXPECT_TRUE(logHas("morvIparseSubconfig: shutting down, the rest of /current/late/conf.rc is not carried out\n"));
}

// A watchdog NMI signal records one reset and shuts down. A power-off signal sent afterwards adds
// no record and no banner.
TEST_F(Shutdown, AWatchdogNmiIsRecordedOnceAndALaterPowerOffAddsNothing)
{
    ASSERT_TRUE(startDaemon({"-nolib", "-nobios"}));
    ASSERT_TRUE(started()) << console() << mainLog();
    // The NMI signal is sent straight to the daemon.
    kill(daemon, PMR_SIGNAL_WATCHDOG_NMI);
    ASSERT_TRUE(consoleHas("\t* Corvo Watchdog Timer NMI occured ! *\n", PATIENCE_MS));
    // Sent only after the NMI banner appeared, so the shut-down is already under way.
    kill(daemon, PMR_SIGNAL_POWER_OFF);
    ASSERT_TRUE(shutDown()) << console();
    const std::string resets = readFile(RESET_LOG_FILE);
    // Exactly one NMI record, and no other lines in the file.
    EXPECT_EQ(1u, count(resets, " morvash.c 2487 3 Corvo Watchdog Timer NMI occured.\n"));
    EXPECT_EQ(1u, lineCount(resets));
    EXPECT_EQ(std::string::npos, console().find("* Power off *"));
}

// SIGTERM during a BIOS update is put off until the update ends; a second SIGTERM neither repeats
// the notice nor forces the stop.
TEST_F(Shutdown, ASigtermDuringTheBiosUpdateWaitsForItsEnd)
{
    writeFile("/tmp/bios.hold", "");
    // The BIOS manager keeps running while this file exists.
    setenv("BIOS_MGT_HOLD", "/tmp/bios.hold", 1);
    ASSERT_TRUE(startDaemon());
    // The update has begun once the manager's log has any text.
    ASSERT_TRUE(waitFor([] { return !readFile("/tmp/bios_mgt.log").empty(); }, PATIENCE_MS));
    kill(daemon, SIGTERM);
    ASSERT_TRUE(consoleHas("\t*** ==> delaying shutdown until end of update. ***\n", PATIENCE_MS)) << console();
    kill(daemon, SIGTERM);
    // For 1500 ms after the second signal, the stop must not begin.
    EXPECT_FALSE(consoleHas("Stopping server.", 1500)) << "nothing stops while the BIOS is updated";
    // Removing the hold file ends the update, which lets the delayed shut-down run.
    unlink("/tmp/bios.hold");
    ASSERT_TRUE(shutDown()) << console();
    // One reset record in total, whatever the number of signals.
    EXPECT_EQ(1u, lineCount(readFile(RESET_LOG_FILE)));
    EXPECT_EQ(1u, count(console(), "delaying shutdown"));
    EXPECT_EQ(std::string::npos, console().find("Reset after swap of BIOS")) << "no BIOS was copied";
}

// A reset record sent by message is stored, with each text cut to its field, and the board is then
// shut down.
TEST_F(Shutdown, AResetRecordByMessageIsStoredAndShutsTheBoardDown)
{
    ASSERT_TRUE(startDaemon({"-nolib", "-nobios"}));
    ASSERT_TRUE(started()) << console() << mainLog();
    SckMessage record = message(SCKMSG_STORE_RESET_INFO, 4242);
    // Texts that fill their fields to the last byte are cut to them.
    memset(record.payload, 'S', RESET_SOURCE_SIZE);
    // The line and severity numbers are written at their payload offsets.
    putInt(&record, sckpayload::RESET_LINE, 77);
    putInt(&record, sckpayload::RESET_SEVERITY, 3);
    // The message text is filled 100 bytes past its field's size.
    memset(reinterpret_cast<char *>(&record) + sckpayload::RESET_MESSAGE, 'M', RESET_MESSAGE_SIZE + 100);
    SckMessage reply;
    ASSERT_TRUE(ask(record, &reply));
    EXPECT_EQ(0, reply.result);
    ASSERT_TRUE(shutDown()) << console();
    EXPECT_NE(std::string::npos,
              readFile(RESET_LOG_FILE).find(" " + std::string(15, 'S') + " 77 3 " + std::string(42, 'M') + "\n"));
}

// An LP_CM init failure stops everything except the watchdog thread. The daemon then reports the
// halt, writes to the serial line and blinks groups of six, and it keeps feeding the watchdog
// without exiting or asking for a restart.
TEST_F(Shutdown, AnLpcmInitFailureHaltsTheBoardAndKeepsItFed)
{
    // The script holds at its step until the hold file is removed, as in the SIGTERM test.
    script("/current/stop.sh", "while [ -e /tmp/stop.hold ]; do sleep 0.05; done\n");
    writeFile("/tmp/stop.hold", "");
    ASSERT_TRUE(startDaemon({"-nolib", "-nobios"}));
    ASSERT_TRUE(started()) << console() << mainLog();
    SckMessage reply;
    // The halt request is answered with 0 before the stop runs.
    ASSERT_TRUE(ask(message(SCKMSG_LPCM_INIT), &reply));
    EXPECT_EQ(0, reply.result);
    // Everything is stopped beside the watchdog thread, which goes on feeding the watchdog meanwhile.
    ASSERT_TRUE(consoleHas("Running shutdown script (/current/stop.sh).\n", PATIENCE_MS)) << console();
    const size_t fedBefore = refreshes();
    // A refresh must arrive while the script holds the stop.
    EXPECT_TRUE(waitFor([&] { return refreshes() > fedBefore; }, PATIENCE_MS)) << "the watchdog is fed during the stop";
    unlink("/tmp/stop.hold");
    ASSERT_TRUE(consoleHas("\t* System halt asked by LP_CM: init KO *\n", PATIENCE_MS)) << console();
    EXPECT_TRUE(logHas("System halt asked by LP_CM: init KO\n"));
    EXPECT_NE(std::string::npos, console().find("Unmounting all loopbacks.\n"));
    // The serial line may be written long after the halt, so the wait is up to 40 s.
    ASSERT_TRUE(waitFor([] { return readFile(SERIAL) == "\t*** ERROR *** LP_CM INIT FAILED ***\n"; }, 40000))
        << readFile(SERIAL);
    EXPECT_TRUE(waitFor([] { return hasGroup(6); }, PATIENCE_MS)) << ::testing::PrintToString(blinkGroups());
    const size_t fed = refreshes();
    // The watchdog is still fed well after the halt; refreshes can be spaced widely here, so the
    // wait is 35 s.
    EXPECT_TRUE(waitFor([&] { return refreshes() > fed; }, 35000));
    // The daemon stays alive after a halt.
    EXPECT_FALSE(gone(daemon));
    EXPECT_EQ(std::string::npos, readFile(INIT_SIGNALS).find("SIGINT"));
    // A halt does not finish the normal shut-down.
    EXPECT_EQ(std::string::npos, console().find("Shutdown of Morvash ok."));
}

// A message-16 worker ended by LP_CM's failed initialisation, while its item's phone binary starts, leaves
// the next message 16 served and the halt unheld.
TEST_F(Shutdown, AnItemWorkerEndedByTheHaltHoldsNoOtherRequest)
{
    // An item whose phone binary never reports, so starting it holds a message-16 worker.
    silentPhoneItem("/bin/sleep 250");
    ASSERT_TRUE(startDaemon({"-nolib", "-nobios"}));
    ASSERT_TRUE(started()) << console() << mainLog();
    // The helper starts that item by message 16 and waits for its program.
    ASSERT_TRUE(phoneItemStartedByMessage("/bin/sleep 250"));
    SckMessage reply;
    // The halt ends the waiting worker.
    ASSERT_TRUE(ask(message(SCKMSG_LPCM_INIT), &reply));
    SckMessage item = message(SCKMSG_START_KILL_ITEM, 4242);
    // An unknown command, so the next message 16 is logged at once instead of starting anything.
    item.value = 3;
    // Posted because the test only checks the log line it produces.
    post(item);
    // The new request is served, so the ended worker holds nothing it needs.
    EXPECT_TRUE(logHas("serverISckStartKillItem: unknown command 3\n", PATIENCE_MS)) << mainLog();
    // The halt goes on to its banner.
    EXPECT_TRUE(consoleHas("\t* System halt asked by LP_CM: init KO *\n", PATIENCE_MS)) << console();
}

// The hourly round finds the shutting-down flag set: it shuts the board down, unless a shut-down waits for
// the BIOS update's end (then the start sequence carries it out when the update returns).
using HourlyRound = BoardTest;

// Each case runs in a child process, which sets the flags and raises SIGALRM to wake the hourly
// round. The child then waits for that round to run.
TEST_F(HourlyRound, ShutsDownAFlaggedBoardButNotDuringTheBiosUpdate)
{
    // The threadsafe death-test style re-runs the test binary for the child instead of forking the
    // current threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        int biosLaunch;
        int exitCode;
    } cases[] = {{BIOS_LAUNCH_SHUTDOWN_DELAYED, 7}, {BIOS_LAUNCH_RUNNING, 7}, {BIOS_LAUNCH_IDLE, 0}};
    for (const auto &c : cases) {
        // The exit code shows whether the round shut down; the empty pattern means the output is
        // not checked.
        EXPECT_EXIT(
            {
                g_shuttingDown = true;
                g_biosLaunchState = c.biosLaunch;
                const long wakes = processIsupervisionWakes();
                raise(SIGALRM);
                waitFor([&] { return processIsupervisionWakes() > wakes; }, PATIENCE_MS);
                _exit(7);
            },
            testing::ExitedWithCode(c.exitCode), "")
            << c.biosLaunch;
    }
}

}  // namespace
