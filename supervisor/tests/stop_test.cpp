// Stops that begin while something else is under way: a SIGTERM or LP_CM's halt at any moment of the
// start sequence, a second request during a stop, a check program or a download that hangs. Every stop
// ends with its banner, its record, SIGINT to process 1, and nothing of the board left running or
// mounted.
//
// The sweep runs MORVASH_SWEEP_RUNS moments (default 2 of each kind) drawn from MORVASH_SWEEP_SEED
// (default 1); a failing run names its seed and moment, and MORVASH_SWEEP_MOMENT=<ms> repeats one.
// Hundreds: supervisor/tests/sweep-soak.sh BUILD_DIR RUNS [SEED].
#include "daemon_fixture.h"

#include "resetlog.h"
#include "resources.h"
#include "shutdown.h"

#include <chrono>
#include <random>

using namespace board;

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

long envNumber(const char *name, long fallback)
{
    const char *value = getenv(name);
    return value && *value ? strtol(value, nullptr, 10) : fallback;
}

class Stops : public DaemonTest {
protected:
    // The supervisor started without waiting for its parent's end; the parent's pid.
    pid_t launch(std::vector<std::string> args)
    {
        args.insert(args.begin(), MORVASH_BINARY);
        return spawn(args, "/tmp/morvash.out");
    }

    // The daemon (the forked child of PARENT, or once the parent has gone, the only other "morvash").
    static pid_t daemonOf(pid_t parent)
    {
        pid_t found = 0;
        waitFor([&] {
            DIR *proc = opendir("/proc");
            while (const dirent *d = proc ? readdir(proc) : nullptr) {
                const pid_t pid = atoi(d->d_name);
                if (pid > 0 && pid != parent && readFile("/proc/" + std::string(d->d_name) + "/comm") == "morvash\n")
                    found = pid;
            }
            if (proc) closedir(proc);
            return found > 0;
        }, PATIENCE_MS);
        return found;
    }

    // The processes of the namespace other than process 1, this test and LP_CM, with their command lines.
    std::string leftOver() const
    {
        std::string left;
        DIR *proc = opendir("/proc");
        while (const dirent *d = proc ? readdir(proc) : nullptr) {
            const pid_t pid = atoi(d->d_name);
            if (pid <= 1 || pid == getpid() || pid == lpcm) continue;
            std::string line = readFile("/proc/" + std::string(d->d_name) + "/cmdline");
            std::replace(line.begin(), line.end(), '\0', ' ');
            if (!line.empty()) left += std::to_string(pid) + ": " + line + "\n";
        }
        if (proc) closedir(proc);
        return left;
    }

    static std::string boardMounts()
    {
        std::string found;
        std::istringstream mounts(readFile("/proc/mounts"));
        for (std::string line; std::getline(mounts, line);)
            if (line.find(" /current/") != std::string::npos) found += line + "\n";
        return found;
    }

    // Waits for the daemon's orderly end after a SIGTERM sent at STOPPED: banner, the SIGTERM's record
    // (none when a halt had begun: a later request adds nothing), SIGINT to process 1, the daemon gone,
    // nothing left running or mounted. "" or what went wrong.
    std::string endedInOrder(pid_t parent, pid_t child, Clock::time_point stopped, long long *stopMs,
                             bool recorded = true)
    {
        if (!consoleHas("Shutdown of Morvash ok.\n", PATIENCE_MS)) return "no \"Shutdown of Morvash ok.\"";
        *stopMs = msSince(stopped);
        int status;
        waitFor([&] { return processIwaitChild(parent, &status, WNOHANG) != 0; }, PATIENCE_MS);
        if (!waitFor([&] { return gone(child); }, PATIENCE_MS)) return "the daemon did not end";
        if (readFile(INIT_SIGNALS) != "SIGINT\n") return "process 1 got \"" + readFile(INIT_SIGNALS) + "\"";
        const std::string resets = readFile(RESET_LOG_FILE);
        const char *record = " morvash.c 2487 3 Morvash signaled by SIGTERM (Power off ?)\n";
        if (recorded ? lineCount(resets) != 1 || resets.find(record) == std::string::npos : !resets.empty())
            return "reset records:\n" + resets;
        const std::string out = console() + readFile("/tmp/morvash.out");
        for (const char *wrong : {"terminate called", "An error occured", "Reset after swap of BIOS"})
            if (out.find(wrong) != std::string::npos) return std::string("the console has \"") + wrong + "\"";
        // Nothing starts once the stop has begun: the start's banner, if any, comes before it.
        const size_t started = out.find("started all binaries");
        if (started != std::string::npos && started > out.find("Stopping server."))
            return "the start's final banner after the stop began";
        if (!waitFor([&] { return leftOver().empty(); }, PATIENCE_MS)) return "left running:\n" + leftOver();
        if (!boardMounts().empty()) return "left mounted:\n" + boardMounts();
        return "";
    }

    // A fresh run of the same board, with the driver's STATE: the files of the last run's end emptied.
    static void nextRun(const std::string &state = "dip_switch=0\nram_size=268435456\n")
    {
        for (const char *file : {CONSOLE, SERIAL, INIT_SIGNALS, "/var/log/morvash", "/tmp/morvash.out"}) truncate(file, 0);
        unlink(RESET_LOG_FILE);
        writeFile("/tmp/pmr/state", state);
        ASSERT_EQ(0, system("mkdir -p /tmp/standins"));
    }
};

// The sweep's board: an item with modules, loop-back images, an archive, a oneshot, a daemon, an
// in-house and an external program, an item whose phone binary reports to LP_CM after a moment, and
// one more item.
constexpr int SWEEP_IMAGES = 4;

class StopSweep : public Stops {
protected:
    void SetUp() override
    {
        Stops::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(0, system("mkdir -p /mnt/soft/drv_a/content /mnt/soft/phone_a /mnt/soft/libpkg_a"));
        // The library package named by the driver, with a program line of its own.
        writeFile("/mnt/soft/libpkg_a/conf.rc", "M+A|S|/bin/sleep 0.1|N|time_out:20\n");
        std::string drv = "M+A|O|/current/drv/flashdisk.o|force_ll=1\nM+A|M|/current/drv/netdrv.o.gz|irq=9\n";
        for (int i = 0; i < SWEEP_IMAGES; ++i) {
            // The namespace keeps a node once made (cases run one after another in one namespace too).
            const std::string node = "/dev/loop" + std::to_string(i);
            struct stat st;
            ASSERT_TRUE(stat(node.c_str(), &st) == 0 || !loopDevice("loop" + std::to_string(i)).empty());
            drv += "M+A|L|/current/drv/image.ext2|img" + std::to_string(i) + "\n";
        }
        drv += "M+A|Z|/current/drv/table.gz|/tmp\nM+A|S|/bin/sleep 0.2|N|time_out:20\n"
               "M+A|D|/tmp/bin/forkd|N|time_out:1\nM+A|A|/bin/sleep 301|N|time_out:600\nM+A|E|/bin/sleep 302|N\n";
        writeFile("/mnt/soft/drv_a/conf.rc", drv);
        writeFile("/mnt/soft/drv_a/flashdisk.o", "flashdisk\n");
        writeFile("/mnt/soft/drv_a/netdrv.o", "netdrv\n");
        writeFile("/mnt/soft/drv_a/content/data", "data\n");
        writeFile("/mnt/soft/drv_a/table", "table\n");
        ASSERT_EQ(0, system("cd /mnt/soft/drv_a && gzip -f netdrv.o table && "
                            "mke2fs -q -F -t ext2 -d content image.ext2 1024 >/dev/null"));
        script("/tmp/bin/forkd", "run() { while :; do sleep 0.2; done; }\nrun &\nexit 0\n");
        writeFile("/mnt/soft/phone_a/conf.rc", "M+A|T|/tmp/bin/phone|N|time_out:20\nM+A|E|/bin/sleep 303|N\n");
        script("/tmp/bin/phone", "sleep 0.3\nlp_cm send 8 --value $$ > /dev/null\n"
                                 "while :; do lp_cm send 7 --value $$ > /dev/null; sleep 0.5; done\n");
        ASSERT_EQ(0, system("mkdir -p /mnt/soft/late_a"));
        writeFile("/mnt/soft/late_a/conf.rc", "M+A|E|/bin/sleep 307|N\n");
        writeFile("/mnt/soft/boot/config.rc", std::string(SMALL_CONFIG) + "item=drv_a|Drivers|L|A|10000|S|\n"
                                                                           "item=phone_a|Phone|L|A|10000|S|\n"
                                                                           "item=late_a|Late|L|A|10000|S|\n");
        script("/current/stop.sh", "exit 0\n");
    }

    // One run: the stop (SIGTERM, or LP_CM's message 12 then SIGTERM once halted) MOMENT ms after the
    // launch. "" or what went wrong; STOP_MS the time from SIGTERM to "Shutdown of Morvash ok.".
    std::string run(bool halt, long moment, long long *stopMs)
    {
        nextRun("dip_switch=0\nram_size=268435456\nlibname=libpkg_a\n");
        const Clock::time_point launched = Clock::now();
        const pid_t parent = launch({});
        const pid_t child = daemon = daemonOf(parent);
        if (child <= 0) return "no daemon";
        std::this_thread::sleep_until(launched + std::chrono::milliseconds(moment));
        if (halt) {
            // Served once the server listens; the halt stops everything, then keeps the board down.
            SckMessage reply;
            if (!waitFor([&] { return ask(message(SCKMSG_LPCM_INIT), &reply); }, PATIENCE_MS)) return "message 12 not served";
            if (!consoleHas("\t* System halt asked by LP_CM: init KO *\n", PATIENCE_MS)) return "no halt banner";
            if (readFile(INIT_SIGNALS) != "") return "the halt signalled process 1";
        }
        const Clock::time_point stopped = Clock::now();
        kill(child, SIGTERM);
        return endedInOrder(parent, child, stopped, stopMs, !halt);
    }

    void sweep(bool halt)
    {
        const long runs = envNumber("MORVASH_SWEEP_RUNS", 2);
        const long seed = envNumber("MORVASH_SWEEP_SEED", 1);
        const long only = envNumber("MORVASH_SWEEP_MOMENT", -1);
        std::mt19937 moments(static_cast<unsigned>(seed));
        // The start sequence takes about two seconds here: its daemonising pause, then the items.
        std::uniform_int_distribution<long> within(0, 3000);
        long long slowest = 0, total = 0;
        int failed = 0;
        for (long i = 0; i < runs; ++i) {
            const long moment = only >= 0 ? only : within(moments);
            long long stopMs = 0;
            const std::string wrong = run(halt, moment, &stopMs);
            printf("sweep %s seed %ld run %ld moment %ld ms: %s, shut down %lld ms after SIGTERM\n",
                   halt ? "halt" : "sigterm", seed, i, moment, wrong.empty() ? "ok" : "FAILED", stopMs);
            fflush(stdout);
            EXPECT_EQ("", wrong) << "MORVASH_SWEEP_MOMENT=" << moment << "\n" << console() << mainLog();
            if (!wrong.empty()) {
                ++failed;
                // Whatever the failed run left is ended before the next one.
                if (const pid_t left = daemonOf(0)) kill(left, SIGKILL);
                break;
            }
            slowest = std::max(slowest, stopMs);
            total += stopMs;
        }
        printf("sweep %s: %ld moments, %d failed, slowest shut-down %lld ms, mean %lld ms\n", halt ? "halt" : "sigterm",
               runs, failed, slowest, runs > failed ? total / (runs - failed) : 0);
    }
};

TEST_F(StopSweep, ASigtermAtAnyMomentOfTheStartEndsInOrder)
{
    sweep(false);
}

TEST_F(StopSweep, LpcmsHaltAtAnyMomentOfTheStartEndsInOrder)
{
    sweep(true);
}

// A SIGTERM in the daemon's first second, before its handler is in place, is taken once it is. A loaded
// machine may let the first second pass before the test sends it: then the daemon is launched again.
TEST_F(Stops, ASigtermInTheDaemonisingPauseShutsDownInOrder)
{
    bool inPause = false;
    for (int attempt = 0; attempt < 5 && !inPause && !HasFailure(); ++attempt) {
        nextRun();
        unlink("/tmp/pmr/requests");
        const pid_t parent = launch({"-nolib", "-nobios"});
        const pid_t child = daemon = daemonOf(parent);
        ASSERT_GT(child, 0);
        // The handler is in place once the driver knows the daemon's pid.
        inPause = readFile("/tmp/pmr/requests").find("SET_PID") == std::string::npos;
        const Clock::time_point stopped = Clock::now();
        kill(child, SIGTERM);
        long long stopMs;
        EXPECT_EQ("", endedInOrder(parent, child, stopped, &stopMs)) << console() << mainLog();
    }
    EXPECT_TRUE(inPause) << "no SIGTERM reached the daemon in its first second";
}

// LP_CM's halt during the start ends it: the item under way starts nothing more, no later item starts,
// no final banner. A SIGTERM while the halt still stops the programs waits for that stop, which ends a
// program that is slow to obey before the board shuts down.
TEST_F(Stops, TheHaltEndsTheStartAndASigtermMeanwhileJoinsItsStop)
{
    ASSERT_EQ(0, system("mkdir -p /mnt/soft/drv_a /mnt/soft/late_a /tmp/standins"));
    writeFile("/mnt/soft/drv_a/flashdisk.o", "flashdisk\n");
    writeFile("/mnt/soft/drv_a/conf.rc", "M+A|E|/tmp/bin/slow|N\nM+A|O|/current/drv/flashdisk.o|\nM+A|E|/bin/sleep 304|N\n");
    writeFile("/mnt/soft/late_a/conf.rc", "M+A|E|/bin/sleep 305|N\n");
    writeFile("/mnt/soft/boot/config.rc", std::string(SMALL_CONFIG) + "item=drv_a|Drivers|L|A|10000|S|\n"
                                                                       "item=late_a|Late|L|A|10000|S|\n");
    script("/tmp/bin/slow", "trap 'echo term >/tmp/slow.term' TERM\n"
                            "while [ ! -e /tmp/slow.go ]; do sleep 0.05; done\n");
    nextRun();
    writeFile("/tmp/standins/insmod.hold", "");
    const pid_t parent = launch({"-nolib", "-nobios"});
    const pid_t child = daemon = daemonOf(parent);
    ASSERT_TRUE(waitFor([] { return !readFile("/tmp/standins/insmod.calls").empty(); }, PATIENCE_MS)) << mainLog();
    SckMessage reply;
    ASSERT_TRUE(ask(message(SCKMSG_LPCM_INIT), &reply));
    unlink("/tmp/standins/insmod.hold");
    // The halt's stop waits for the slow program; a SIGTERM meanwhile joins it.
    ASSERT_TRUE(waitFor([] { return !readFile("/tmp/slow.term").empty(); }, PATIENCE_MS)) << console() << mainLog();
    const Clock::time_point stopped = Clock::now();
    kill(child, SIGTERM);
    EXPECT_FALSE(consoleHas("Shutdown of Morvash ok.", 1500)) << "the shut-down did not wait for the halt's stop";
    EXPECT_FALSE(gone(child));
    writeFile("/tmp/slow.go", "");
    long long stopMs;
    EXPECT_EQ("", endedInOrder(parent, child, stopped, &stopMs, false)) << console() << mainLog();
    EXPECT_TRUE(consoleHas("\t* System halt asked by LP_CM: init KO *\n", PATIENCE_MS));
    const std::string log = mainLog();
    for (const char *never : {"\"/bin/sleep 304", "\"/bin/sleep 305"})
        EXPECT_EQ(std::string::npos, log.find(std::string("(re)starting ") + never)) << never << " started\n" << log;
    EXPECT_EQ(std::string::npos, console().find("started all binaries"));
    // The module inserted while the halt began is removed by its stop.
    EXPECT_EQ("flashdisk\n", readFile("/tmp/standins/rmmod.calls"));
}

// LP_CM's halt while the BIOS manager runs keeps the board down once the manager has returned: only the
// later SIGTERM shuts it down.
TEST_F(Stops, AHaltDuringTheBiosManagerKeepsTheBoardDown)
{
    writeFile("/tmp/bios.hold", "");
    setenv("BIOS_MGT_HOLD", "/tmp/bios.hold", 1);
    nextRun();
    const pid_t parent = launch({"-nolib"});
    const pid_t child = daemon = daemonOf(parent);
    ASSERT_TRUE(waitFor([] { return !readFile("/tmp/bios_mgt.log").empty(); }, PATIENCE_MS)) << mainLog();
    SckMessage reply;
    ASSERT_TRUE(ask(message(SCKMSG_LPCM_INIT), &reply));
    unlink("/tmp/bios.hold");
    ASSERT_TRUE(consoleHas("\t* System halt asked by LP_CM: init KO *\n", PATIENCE_MS)) << console();
    EXPECT_FALSE(consoleHas("Shutdown of Morvash ok.", 1500)) << "the halt became a reset";
    EXPECT_EQ("", readFile(INIT_SIGNALS));
    const Clock::time_point stopped = Clock::now();
    kill(child, SIGTERM);
    long long stopMs;
    EXPECT_EQ("", endedInOrder(parent, child, stopped, &stopMs, false)) << console() << mainLog();
}

// The network boot's download runs through the shell; a shut-down ends it with its client.
TEST_F(Stops, AShutDownEndsTheNetworkBootsDownload)
{
    nextRun("dip_switch=14\nram_size=268435456\n");
    writeFile("/tmp/standins/tftp.hold", "");
    const pid_t parent = launch({"-nobios"});
    const pid_t child = daemon = daemonOf(parent);
    ASSERT_TRUE(waitFor([] { return !readFile("/tmp/standins/tftp.calls").empty(); }, PATIENCE_MS)) << mainLog();
    const Clock::time_point stopped = Clock::now();
    kill(child, SIGTERM);
    long long stopMs;
    EXPECT_EQ("", endedInOrder(parent, child, stopped, &stopMs)) << console() << mainLog();
    unlink("/tmp/standins/tftp.hold");
}

// A shut-down while message 16's worker waits for its phone binary's report: the wait ends at once, with
// no false "lp_cm synchro time-out".
TEST_F(Stops, AShutDownEndsAnItemWorkersWaitForLpcm)
{
    silentPhoneItem("/bin/sleep 306");
    nextRun();
    const pid_t parent = launch({"-nolib", "-nobios"});
    const pid_t child = daemon = daemonOf(parent);
    ASSERT_TRUE(started()) << console() << mainLog();
    ASSERT_TRUE(phoneItemStartedByMessage("/bin/sleep 306"));
    const Clock::time_point stopped = Clock::now();
    kill(child, SIGTERM);
    long long stopMs;
    EXPECT_EQ("", endedInOrder(parent, child, stopped, &stopMs)) << console() << mainLog();
}

// A check program that hangs, deaf to SIGTERM, holds no shut-down: it is ended with the rest. TOOL is run
// by the hourly check (HOURLY) or the daily one, which comes every twenty-fourth round.
void hangingCheckHoldsNoShutDown(const char *tool, bool hourly)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static std::string calls;
    calls = std::string("/tmp/standins/") + tool + ".calls";
    ASSERT_EQ(0, system("mkdir -p /tmp/standins /mnt/flash/a"));
    writeFile(std::string("/tmp/standins/") + tool + ".hold", "");
    EXPECT_EXIT(
        {
            if (hourly)
                processVsetPeriodicChecks(morvVcheckHourly, nullptr);
            else
                processVsetPeriodicChecks(nullptr, morvVcheckDaily);
            for (int round = 0; round < 24 && readFile(calls).empty(); ++round) {
                const long wakes = processIsupervisionWakes();
                raise(SIGALRM);
                waitFor([&] { return processIsupervisionWakes() > wakes || !readFile(calls).empty(); }, PATIENCE_MS);
            }
            waitFor([] { return !readFile(calls).empty(); }, PATIENCE_MS);
            processVrequestShutdown();
            waitFor([] { return false; }, 40000);
            exit(3);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_TRUE(waitFor([] { return readFile("/tmp/init-signals") == "SIGINT\n"; }, PATIENCE_MS));
    EXPECT_TRUE(waitFor([&] { return system(("pgrep -f '[/]" + std::string(tool) + " ' > /dev/null").c_str()) != 0; },
                        PATIENCE_MS))
        << tool << " outlived the shut-down";
}

using HangingCheck = BoardTest;

TEST_F(HangingCheck, TheZombieCountHoldsNoShutDown)
{
    hangingCheckHoldsNoShutDown("vodoo", true);
}

TEST_F(HangingCheck, TheFlashCheckHoldsNoShutDown)
{
    hangingCheckHoldsNoShutDown("ckck", false);
}

}  // namespace
