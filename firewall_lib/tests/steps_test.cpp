// A call is one step for the program around it: a cancellation, a signal whose handler forks, a fork
// from another thread or a failure inside the call leaves the lock, the rule list and the table as after
// a call that was or was not made. Cases that could end the process or hang it run in a child process
// bounded by a generous alarm, so that an abort or a hang is a failure of the case and not of the program.
#include "forking_handler.h"
#include "table_calls.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/netfilter_ipv4/ip_tables.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <random>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace netkeep_test;

namespace {

constexpr int hangLimitSeconds = 60;

enum class Call { AddOne, AddTwo, DeleteOne, DeleteTwo };
const Call everyCall[] = {Call::AddOne, Call::AddTwo, Call::DeleteOne, Call::DeleteTwo};
const char *nameOf(Call call)
{
    const char *names[] = {"a one-chain add", "a two-chain add", "a one-chain delete", "a two-chain delete"};
    return names[static_cast<int>(call)];
}
bool isAdd(Call call) { return call == Call::AddOne || call == Call::AddTwo; }

// One call on chains emptied first, and what came of it.
struct Scene {
    explicit Scene(Call made) : call(made) {}
    Call call;
    Firewall firewall{"H323"};
    Firewall::RuleIterator older, subject;
    bool failed = false;
    std::string error;
};

class Steps : public LockedChainsTest {
public:
    static void setUp(Scene &scene)
    {
        emptyTheChains();
        scene.older = scene.subject = addMarker(scene.firewall);
        if (!isAdd(scene.call))
            scene.subject = twoChains(scene.call) ? addCall(scene.firewall, "NoUpdate")
                                                  : addToGateway(scene.firewall, 31000);
    }
    static void make(Scene &scene)
    {
        try {
            if (!isAdd(scene.call))
                scene.firewall.DeleteAPIRule(scene.subject, "Synchronous");
            else if (twoChains(scene.call))
                scene.subject = addCall(scene.firewall, "Synchronous");
            else
                scene.subject = addToGateway(scene.firewall, 31000);
        } catch (const std::exception &e) {
            faults.at = -1; // the answer is taken whole
            scene.failed = true;
            scene.error = e.what();
        }
        intrusion = {};
        faults.at = -1;
    }
    // Whether the call's answer, the list and the table agree: "" when they do, else what does not.
    static std::string agreement(Scene &scene)
    {
        const Firewall::RuleIterator newer = addMarker(scene.firewall);
        const bool listed = scene.subject != scene.older && std::next(newer) == scene.subject;
        std::vector<std::string> chains;
        if (listed && twoChains(scene.call))
            chains = {"FromWanForAPI", "FromWanToDatalanForAPI"};
        else if (listed)
            chains = {"FromWanToGatewayForAPI"};
        std::string disagreement;
        if (scene.failed == (isAdd(scene.call) == listed))
            disagreement += std::string("answered ") + (scene.failed ? "\"" + scene.error + "\"" : "success") +
                            " but the rule is " + (listed ? "listed; " : "not listed; ");
        if (chainsWithEntries() != chains)
            disagreement += "the table does not hold the listed rule's entries, nor only them; ";
        return disagreement;
    }
    static std::string callAgrees(Scene &scene, const std::function<void()> &arm)
    {
        setUp(scene);
        arm();
        make(scene);
        return agreement(scene);
    }

private:
    static bool twoChains(Call call) { return call == Call::AddTwo || call == Call::DeleteTwo; }
};

TEST_F(Steps, ACancellationActsOnlyOnceTheCallHasEnded)
{
    // The calling thread is cancelled at once, or as the call reaches the moment.
    const auto cancelAt = [](int moment) {
        const auto cancel = [] { pthread_cancel(pthread_self()); };
        if (moment)
            intrusion = {moment, 0, 1, "", cancel};
        else
            cancel();
    };
    const struct {
        const char *what;
        int moment; // 0: the cancellation is pending before the call
    } moments[] = {{"before the call", 0},
                   {"at the lock file's open", lockOpen},
                   {"at the wait for the lock", lockWait},
                   {"at the table read", tableRead},
                   {"at the replace", IPT_SO_SET_REPLACE},
                   {"at the counters", IPT_SO_SET_ADD_COUNTERS},
                   {"at the lock file's close", lockClose}};
    for (const Call call : {Call::AddTwo, Call::DeleteTwo}) {
        for (const auto &m : moments) {
            SCOPED_TRACE(std::string(nameOf(call)) + ", cancelled " + m.what);
            EXPECT_EQ("", inChild(hangLimitSeconds, [&] {
                          Scene scene{call};
                          setUp(scene);
                          bool callEnded = false;
                          const bool cancelled = endedCancelled([&] {
                              cancelAt(m.moment);
                              make(scene);
                              callEnded = true;
                              pthread_testcancel();
                          });
                          std::string said = agreement(scene);
                          if (!cancelled)
                              said += "the cancellation was lost; ";
                          if (!callEnded && m.moment)
                              said += "the cancellation acted inside the call; ";
                          if (tableLockHeld())
                              said += "the lock is held; ";
                          return said;
                      }));
        }
    }
    // A chain function called by itself is one step too.
    for (const auto &m : moments) {
        SCOPED_TRACE(std::string("a chain function called by itself, cancelled ") + m.what);
        EXPECT_EQ("", inChild(hangLimitSeconds, [&] {
                      emptyTheChains();
                      const Firewall firewall{"H323"};
                      Rule rule;
                      rule.srcAddr = source;
                      rule.proto = "udp";
                      rule.natDstPort = 31000;
                      std::string said;
                      bool callEnded = false;
                      const bool cancelled = endedCancelled([&] {
                          cancelAt(m.moment);
                          try {
                              firewall.FromWanToGatewayForAPI(rule, Firewall::commandAdd);
                          } catch (const std::exception &e) {
                              said += std::string("the call failed: ") + e.what() + "; ";
                          }
                          intrusion = {};
                          callEnded = true;
                          pthread_testcancel();
                      });
                      if (!callEnded)
                          said += "the cancellation acted inside the call; ";
                      if (!cancelled)
                          said += "the cancellation was lost; ";
                      if (chainsWithEntries() != std::vector<std::string>{"FromWanToGatewayForAPI"})
                          said += "the table does not hold the entry once; ";
                      if (tableLockHeld())
                          said += "the lock is held; ";
                      return said;
                  }));
    }
}

TEST_F(Steps, AThreadCancelledInsideForkLeavesNothingHeld)
{
    // While a call holds the lock, another thread with a cancellation pending forks.
    EXPECT_EQ("", inChild(hangLimitSeconds, [&] {
                  std::string said;
                  pid_t forked = -1;
                  bool forkerCancelled = false;
                  intrusion = {IPT_SO_SET_REPLACE, 0, 1, "", [&] {
                                   forkerCancelled = endedCancelled([&] {
                                       pthread_cancel(pthread_self());
                                       forked = fork();
                                       if (forked == 0)
                                           _exit(7);
                                       pthread_testcancel();
                                   });
                               }};
                  Firewall firewall{"H323"};
                  try {
                      addToGateway(firewall, 31000);
                  } catch (const std::exception &e) {
                      said += std::string("the call failed: ") + e.what() + "; ";
                  }
                  int status = 0;
                  if (forked <= 0 || waitpid(forked, &status, 0) != forked)
                      said += "no child; ";
                  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 7)
                      said += "the child did not return from fork(): status " + std::to_string(status) + "; ";
                  if (!forkerCancelled)
                      said += "the forking thread was not cancelled; ";
                  if (tableLockHeld())
                      said += "the lock is held; ";
                  // The command, a later change and a later fork all go ahead.
                  shell("iptables-legacy -w 10 -A FromVoicelanToWanForAPI -j ACCEPT");
                  try {
                      addToGateway(firewall, 31002);
                  } catch (const std::exception &e) {
                      said += std::string("a later call failed: ") + e.what() + "; ";
                  }
                  const pid_t later = fork();
                  if (later == 0)
                      _exit(0);
                  if (later < 0 || waitpid(later, nullptr, 0) != later)
                      said += "a later fork failed; ";
                  return said;
              }));
}

int readyPipe[2], goPipe[2];
volatile pid_t handlerChild = -1;

// Forks; the child says it is there and waits to be told to end.
void forkingHandler(int)
{
    const int saved = errno;
    const pid_t child = fork();
    if (child == 0) {
        char byte = 'r';
        if (write(readyPipe[1], &byte, 1) == 1)
            (void)!read(goPipe[0], &byte, 1);
        _exit(0);
    }
    handlerChild = child;
    errno = saved;
}

TEST_F(Steps, AForkFromASignalHandlerAtAnyMomentOfACallNeverWaits)
{
    struct sigaction action {};
    action.sa_handler = forkingHandler;
    action.sa_flags = SA_RESTART;
    const struct {
        const char *what;
        int moment;
        bool copyMayStay; // of the lock file, not the one locked: it goes at the child's exec
        int lockedAt;     // a later moment of the call, when the lock is held and the child must not share it
    } moments[] = {{"the lock file's open", lockOpen, true, IPT_SO_SET_REPLACE},
                   {"the table read", tableRead, false, IPT_SO_SET_REPLACE},
                   {"the wait for the lock", lockWait, false, IPT_SO_SET_REPLACE},
                   {"the replace", IPT_SO_SET_REPLACE, false, IPT_SO_SET_ADD_COUNTERS},
                   {"the counters", IPT_SO_SET_ADD_COUNTERS, false, 0},
                   {"the lock file's close", lockClose, true, 0}};
    for (const auto &m : moments) {
        SCOPED_TRACE(std::string("the signal comes at ") + m.what);
        EXPECT_EQ("", inChild(hangLimitSeconds, [&] {
                      sigaction(SIGUSR1, &action, nullptr);
                      if (pipe(readyPipe) != 0 || pipe(goPipe) != 0)
                          return std::string("no pipes");
                      // The signal lands in the calling thread itself, in the middle of the call.
                      Scene scene{Call::AddTwo};
                      bool childReady = false, childShared = false;
                      char byte;
                      std::string said = callAgrees(scene, [&] {
                          intrusion = {m.moment, 0, 1, "", [&] {
                                           raise(SIGUSR1);
                                           if (m.lockedAt)
                                               intrusion = {m.lockedAt, 0, 1, "", [&] {
                                                                // Once the child's fork() has returned.
                                                                childReady = read(readyPipe[0], &byte, 1) == 1;
                                                                childShared = sharesTheLock(handlerChild);
                                                            }};
                                       }};
                      });
                      if (childShared)
                          said += "the child shares the call's lock; ";
                      if (handlerChild <= 0 || (!childReady && read(readyPipe[0], &byte, 1) != 1))
                          return said + "no child forked";
                      if (tableLockHeld())
                          said += "the lock is held; ";
                      if (!m.copyMayStay && holdsLockFile(handlerChild))
                          said += "the child keeps the lock file open; ";
                      if (write(goPipe[1], "g", 1) != 1 || waitpid(handlerChild, nullptr, 0) != handlerChild)
                          said += "the child did not end; ";
                      return said;
                  }));
    }
}

TEST_F(Steps, NoChildMadeDuringACallKeepsTheLock)
{
    enum class Child { Forked, ForkedWithoutHandlers, Spawned };
    const struct {
        const char *what;
        Child child;
        bool keepsTheFile; // open, though the lock is free
    } cases[] = {{"a child forked", Child::Forked, false},
                 {"a child made as vfork and posix_spawn make theirs, with no fork handler run",
                  Child::ForkedWithoutHandlers, true},
                 {"a program started", Child::Spawned, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int ready[2], go[2];
        ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
        ASSERT_EQ(0, pipe2(go, O_CLOEXEC));
        pid_t child = -1;
        intrusion = {IPT_SO_SET_REPLACE, 0, 1, "", [&] {
                         if (c.child == Child::Spawned) {
                             // cat ends when its input does; it has nothing to say.
                             posix_spawn_file_actions_t actions;
                             posix_spawn_file_actions_init(&actions);
                             posix_spawn_file_actions_adddup2(&actions, go[0], 0);
                             posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
                             char *const argv[] = {const_cast<char *>("cat"), nullptr};
                             if (posix_spawnp(&child, "cat", &actions, nullptr, argv, environ) != 0)
                                 child = -1;
                             posix_spawn_file_actions_destroy(&actions);
                             if (write(ready[1], "r", 1) != 1)
                                 child = -1;
                             return;
                         }
                         child = c.child == Child::Forked ? fork() : _Fork();
                         if (child == 0) {
                             char byte = 'r';
                             if (write(ready[1], &byte, 1) == 1)
                                 (void)!read(go[0], &byte, 1);
                             _exit(0);
                         }
                     }};
        Firewall firewall{"H323"};
        addToGateway(firewall, 31000);
        ASSERT_LT(0, child);
        char byte;
        ASSERT_EQ(1, read(ready[0], &byte, 1));
        EXPECT_FALSE(tableLockHeld());
        EXPECT_EQ(c.keepsTheFile, holdsLockFile(child));
        EXPECT_EQ(1, write(go[1], "g", 1));
        for (const int fd : {ready[0], ready[1], go[0], go[1]})
            close(fd);
        EXPECT_EQ(child, waitpid(child, nullptr, 0));
    }
}

void noAction(int) {}

TEST_F(Steps, AWaitForTheLockThatASignalInterruptsGoesOnWaiting)
{
    struct sigaction action {};
    action.sa_handler = noAction; // no SA_RESTART: the wait ends with EINTR
    struct sigaction before {};
    ASSERT_EQ(0, sigaction(SIGUSR2, &action, &before));
    const int held = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_LE(0, held);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    lockInterruptions = 0;

    std::string failure;
    Firewall firewall{"H323"};
    std::thread caller([&] {
        try {
            addToGateway(firewall, 31000);
        } catch (const std::exception &e) {
            failure = e.what();
        }
    });
    const auto waitFor = [](const std::function<bool()> &condition) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(hangLimitSeconds);
        while (!condition() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return condition();
    };
    EXPECT_TRUE(waitFor([&] { return someoneWaitsFor(lockPath); }));
    pthread_kill(caller.native_handle(), SIGUSR2);
    EXPECT_TRUE(waitFor([] { return lockInterruptions > 0; }));
    EXPECT_TRUE(waitFor([&] { return someoneWaitsFor(lockPath) || !failure.empty(); }));
    close(held);
    caller.join();
    sigaction(SIGUSR2, &before, nullptr);
    EXPECT_EQ("", failure);
    EXPECT_EQ(std::vector<std::string>{"FromWanToGatewayForAPI"}, chainsWithEntries());
}

TEST_F(Steps, AForkThatFailsDuringACallKeepsItsError)
{
    EXPECT_EQ("", inChild(hangLimitSeconds, [&] {
                  int error = 0;
                  pid_t forked = 0;
                  intrusion = {IPT_SO_SET_REPLACE, 0, 1, "", [&] {
                                   // The calling thread alone is refused a new process, with ENOMEM.
                                   sock_filter refuse[] = {
                                       BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                                       BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
                                       BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
                                       BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOMEM),
                                       BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
                                   sock_fprog program{sizeof refuse / sizeof refuse[0], refuse};
                                   if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                                       prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                                       return;
                                   forked = fork();
                                   error = errno;
                               }};
                  std::thread([] {
                      Firewall firewall{"H323"};
                      addToGateway(firewall, 31000);
                  }).join();
                  if (forked != -1 || error != ENOMEM)
                      return "fork gave " + std::to_string(forked) + " with " + std::strerror(error);
                  return std::string();
              }));
}

// Every failure point of a call, one failure and two in a row: table reads and commit steps, then
// allocations. Two failures in a row still leave the true outcome known.
void everyFailurePoint(bool memory)
{
    for (const Call call : everyCall) {
        for (const int count : {1, 2}) {
            for (int at = 0;; ++at) {
                SCOPED_TRACE(std::string(nameOf(call)) + ", " + std::to_string(count) + " failure(s) from point " +
                             std::to_string(at));
                Scene scene{call};
                const std::string disagreement =
                    Steps::callAgrees(scene, [&] { faults = {memory, at, count, 0, 0}; });
                const int injected = faults.injected;
                faults = {};
                EXPECT_EQ("", disagreement);
                EXPECT_EQ(std::string::npos, scene.error.find("unknown")) << scene.error;
                if (injected == 0)
                    break;
                ASSERT_LT(at, 1000) << "a call that never ends its failure points";
            }
        }
    }
}

TEST_F(Steps, AFailedTableReadOrCommitLeavesAnswerListAndTableAgreeing)
{
    everyFailurePoint(false);
    // A commit whose counters write fails, and every read after it: the caller is told it cannot be known.
    Scene scene{Call::AddOne};
    callAgrees(scene, [] { faults = {false, 2, 10, 0, 0}; });
    EXPECT_EQ("FromWanToGatewayForAPI - Invalid argument (the table could not be read again: whether the change "
              "was made is unknown)",
              scene.error);
}

// Every read and commit step fails from one point on, and with MEMORY_TOO every allocation after the first
// of them; once they work again, the next call leaves the answer, the list and the table agreeing. AGAIN: that call is the same call made again, after a try of it
// that fails at its first read, else the next check's own add.
void failingFromEveryPointThen(Call call, bool again, bool memoryToo)
{
    for (int at = 0;; ++at) {
        SCOPED_TRACE(std::string(nameOf(call)) + ", failing from point " + std::to_string(at) +
                     (memoryToo ? " with every allocation after it" : "") + (again ? ", then made again" : ""));
        Scene scene{call};
        Steps::setUp(scene);
        faults = {false, at, 1000, 0, 0, memoryToo};
        Steps::make(scene);
        const int injected = faults.injected;
        faults = {};
        if (injected == 0)
            break;
        EXPECT_TRUE(scene.failed);
        if (again) {
            scene.failed = false;
            faults = {false, 0, 1, 0, 0};
            Steps::make(scene);
            EXPECT_TRUE(scene.failed);
            scene.failed = false;
            scene.error.clear();
            Steps::make(scene);
            EXPECT_EQ("", scene.error);
        }
        EXPECT_EQ("", Steps::agreement(scene));
    }
}

TEST_F(Steps, ADeleteWhoseOutcomeIsUnknownIsMadeWholeByTheNextDelete)
{
    // The rule stays listed, and the next delete removes it and whatever entries it still has.
    for (const Call call : {Call::DeleteOne, Call::DeleteTwo})
        for (const bool memoryToo : {false, true})
            failingFromEveryPointThen(call, true, memoryToo);
}

TEST_F(Steps, AnAddWhoseOutcomeIsUnknownLeavesNoEntryThatNoRuleOwns)
{
    // Whatever entries it may have written are removed by the next add or delete, before that call
    // writes: the same add made again is not doubled.
    for (const Call call : {Call::AddOne, Call::AddTwo})
        for (const bool again : {false, true})
            for (const bool memoryToo : {false, true})
                failingFromEveryPointThen(call, again, memoryToo);
}

TEST_F(Steps, AFailedAllocationLeavesAnswerListAndTableAgreeing) { everyFailurePoint(true); }

} // namespace

// The stress: threads that add and delete, each cancelled at random moments and started again; threads
// that fork with a cancellation pending; a signal whose handler forks every 400 us; and beside them a
// program of one thread whose handler forks in the middle of its own calls. Its size and randomness come
// from NETKEEP_STRESS_CALLS and NETKEEP_STRESS_SEED: the suite runs a few hundred calls, a soak many
// more, and a failing seed runs again alone with both.
namespace stress {

constexpr int workers = 4;

struct Slot {
    int dstPort = 0, natDstPort = 0;
    Firewall firewall{"H323"};
    Firewall::RuleIterator rule;
    bool listed = false;
    pthread_t thread{};
};

std::atomic<long> calls{0}, failures{0};
std::atomic<bool> stopping{false};
std::atomic<pid_t> forkedWhileCancelled{0};

void *work(void *argument)
{
    Slot &slot = *static_cast<Slot *>(argument);
    while (!stopping) {
        pthread_testcancel();
        try {
            if (slot.listed) {
                slot.firewall.DeleteAPIRule(slot.rule, "Synchronous");
                slot.listed = false;
            } else {
                slot.rule = slot.firewall.AddAPIRule("Wan", source, "Voicelan", destination, "udp", Rule::noPort,
                                                     slot.dstPort, 31002, slot.natDstPort, "Synchronous");
                slot.listed = true;
            }
        } catch (const std::exception &) {
            ++failures;
        }
        ++calls;
    }
    return nullptr;
}

void *receiveSignals(void *)
{
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    while (!stopping)
        usleep(1000);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    return nullptr;
}

void *forkCancelled(void *)
{
    pthread_cancel(pthread_self());
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    forkedWhileCancelled = child;
    pthread_testcancel();
    return nullptr;
}

long environmentNumber(const char *name, long otherwise)
{
    const char *text = std::getenv(name);
    return text && *text ? std::atol(text) : otherwise;
}

// How many entries of the two chains carry each destination port: nat by dstPort, filter by natDstPort.
int entriesWith(const std::string &table, const std::string &chain, int port)
{
    int count = 0;
    for (const std::string &entry : entriesOf(table, chain))
        count += entry.find("--dport " + std::to_string(port) + " ") != std::string::npos;
    return count;
}

std::string run(long target, unsigned seed)
{
    std::mt19937 random(seed);
    static Slot slots[workers];
    for (int i = 0; i < workers; ++i) {
        slots[i].dstPort = 5000 + i;
        slots[i].natDstPort = 31100 + 2 * i;
    }
    // The program of one thread, started before any thread here, which it would not have anyway.
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0)
        return "no pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    const std::string helperCalls = std::to_string(target);
    char *const argv[] = {const_cast<char *>(ONE_THREAD_CALLS), const_cast<char *>(helperCalls.c_str()),
                          const_cast<char *>("5100"), const_cast<char *>("31200"), nullptr};
    pid_t helper = -1;
    if (posix_spawn(&helper, ONE_THREAD_CALLS, &actions, nullptr, argv, environ) != 0)
        return "cannot start the program of one thread";
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);

    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    struct sigaction action {};
    action.sa_handler = forkFromHandler<true>;
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
    pthread_t signals;
    pthread_create(&signals, nullptr, receiveSignals, nullptr);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGUSR1;
    timer_t timer;
    timer_create(CLOCK_MONOTONIC, &event, &timer);
    const itimerspec every400us{{0, 400000}, {0, 400000}};
    timer_settime(timer, 0, &every400us, nullptr);

    for (Slot &slot : slots)
        pthread_create(&slot.thread, nullptr, work, &slot);
    long cancelled = 0, cancelledForkers = 0, rounds = 0;
    while (calls < target) {
        alarm(hangLimitSeconds); // a round that stands still this long is a hang
        ++rounds;
        const timespec pause{0, static_cast<long>(random() % 2000) * 1000};
        nanosleep(&pause, nullptr);
        Slot &slot = slots[random() % workers];
        pthread_cancel(slot.thread);
        void *result = nullptr;
        pthread_join(slot.thread, &result);
        cancelled += result == PTHREAD_CANCELED;
        pthread_create(&slot.thread, nullptr, work, &slot);
        if (random() % 2) {
            pthread_t forker;
            pthread_create(&forker, nullptr, forkCancelled, nullptr);
            pthread_join(forker, &result);
            cancelledForkers += result == PTHREAD_CANCELED;
            if (forkedWhileCancelled > 0)
                waitpid(forkedWhileCancelled.exchange(0), nullptr, 0);
        }
    }
    stopping = true;
    for (Slot &slot : slots)
        pthread_join(slot.thread, nullptr);
    timer_delete(timer);
    pthread_join(signals, nullptr);

    std::string helperSaid;
    char buffer[256];
    for (ssize_t n; alarm(hangLimitSeconds), (n = read(output[0], buffer, sizeof buffer)) > 0;)
        helperSaid.append(buffer, n);
    close(output[0]);
    int status = 0;
    waitpid(helper, &status, 0);
    alarm(0);
    long helperCallsMade = 0, helperFailures = 0, helperForks = 0;
    int helperListed = 0;
    const char *summary = helperSaid.c_str() + std::min(helperSaid.size(), helperSaid.rfind("calls "));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(summary, "calls %ld failures %ld forks %ld listed %d", &helperCallsMade, &helperFailures,
                    &helperForks, &helperListed) != 4)
        return "the program of one thread ended with status " + std::to_string(status) + ": " + helperSaid;

    // Every listed rule has its two entries, and no entry is there without its rule.
    long expected = 0, matched = 0;
    const auto match = [&expected, &matched](bool listed, int dstPort, int natDstPort) {
        for (const int found : {entriesWith("nat", "FromWanForAPI", dstPort),
                                entriesWith("filter", "FromWanToDatalanForAPI", natDstPort)}) {
            expected += listed;
            matched += listed && found > 0;
        }
    };
    for (const Slot &slot : slots)
        match(slot.listed, slot.dstPort, slot.natDstPort);
    match(helperListed != 0, 5100, 31200);
    const long entries = entriesOf("nat", "FromWanForAPI").size() + entriesOf("filter", "FromWanToDatalanForAPI").size();
    const long lost = expected - matched, left = entries - matched;

    std::printf("stress seed %u: %ld calls by %d threads in %ld rounds, %ld threads cancelled, %ld forks from "
                "signal handlers, %ld forks by threads with a cancellation pending; one-thread program: %ld calls, "
                "%ld forks from its handler; failed calls %ld + %ld, entries lost %ld, left %ld, hangs 0\n",
                seed, calls.load(), workers, rounds, cancelled, forksFromHandler.load(), cancelledForkers,
                helperCallsMade, helperForks, failures.load(), helperFailures, lost, left);
    std::fflush(stdout);
    std::string said;
    if (failures || helperFailures)
        said += "failed calls; ";
    if (lost || left)
        said += "entries lost " + std::to_string(lost) + ", left " + std::to_string(left) + "; ";
    if (cancelled == 0 || forksFromHandler == 0 || helperForks == 0)
        said += "the stress brought no cancellation or no fork from a handler; ";
    return said;
}

} // namespace stress

TEST_F(Steps, CancelsAndForksFromEverySideLoseNothingAndNeverHang)
{
    const long target = stress::environmentNumber("NETKEEP_STRESS_CALLS", 400);
    const auto seed = static_cast<unsigned>(stress::environmentNumber("NETKEEP_STRESS_SEED", 1));
    // Past the count, the child's alarm is re-armed by every round: a stand-still is the only bound.
    EXPECT_EQ("", inChild(hangLimitSeconds, [&] { return stress::run(target, seed); }));
}
