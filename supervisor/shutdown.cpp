#include "shutdown.h"

#include "dlibmgt.h"
#include "driver.h"
#include "files.h"
#include "log.h"
#include "loopback.h"
#include "modules.h"
#include "morvash.h"
#include "process.h"
#include "resetlog.h"
#include "resources.h"
#include "server.h"
#include "subconfig.h"
#include "swap.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <semaphore.h>
#include <unistd.h>

namespace {
constexpr pid_t INIT_PROCESS = 1;
constexpr int SHUTDOWN_RECORD_LINE = 2487;
constexpr int INODES_LOW_PERCENT = 2;
// How long the stop waits for the start sequence to reach its next step once its programs are stopped.
constexpr long START_END_WAIT_MS = 60000;
// The inode list the shut-down takes first may not hold it longer.
constexpr long INODE_LIST_BOUND_MS = 10000;

std::atomic<bool> stopBegun{false};
// The stop of everything: not begun, running, done. Later callers wait on the condition.
enum StopState { STOP_NONE, STOP_RUNNING, STOP_DONE };
pthread_mutex_t stopMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t stopDone = PTHREAD_COND_INITIALIZER;
StopState stopState = STOP_NONE;

// Shut-down signals noted by the handler, one bit each, and the semaphore that wakes the signal thread.
std::atomic<unsigned> pendingSignals{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "set from a signal handler");
sem_t signalSem;

unsigned bitOf(int signal)
{
    return 1u << signal;
}

void announce(const char *step)
{
    printf("%s", step);
    fflush(stdout);
}

// The work a shut-down signal asks for, outside the handler.
void takeSignal(int signal)
{
    if (!g_shuttingDown) {
        const char *text;
        if (signal == PMR_SIGNAL_WATCHDOG_NMI) {
            text = "Corvo Watchdog Timer NMI occured.";
            printf("\n\t**************************************\n");
            printf("\t* Corvo Watchdog Timer NMI occured ! *\n");
            printf("\t**************************************\n\n");
        } else if (signal == PMR_SIGNAL_POWER_OFF) {
            text = "Power off.";
            printf("\n\t*************\n");
            printf("\t* Power off *\n");
            printf("\t*************\n\n");
        } else {
            text = "Morvash signaled by SIGTERM (Power off ?)";
        }
        fflush(stdout);
        ResetRecord record;
        morvVmakeResetRecord(&record, MORVASH_SOURCE, SHUTDOWN_RECORD_LINE, RESET_SEVERITY, text);
        VStoreResetInfo(&record);
    }
    ::signal(SIGTERM, SIG_IGN);
    morvVbeginStop();
    int launching = BIOS_LAUNCH_RUNNING;
    if (g_biosLaunchState.compare_exchange_strong(launching, BIOS_LAUNCH_SHUTDOWN_DELAYED)) {
        printf("\n\t*** Shutdown request during update of bios...  ***\n");
        printf("\t*** ==> delaying shutdown until end of update. ***\n");
        fflush(stdout);
    } else if (launching != BIOS_LAUNCH_SHUTDOWN_DELAYED) {
        processVrequestShutdown();
    }
}

void *shutdownVthSignals(void *)
{
    // Created once the handlers are in place: this thread takes the signals whatever other threads end.
    morvVblockShutdownSignals(false);
    for (;;) {
        while (sem_wait(&signalSem) != 0 && errno == EINTR) {
        }
        const unsigned signals = pendingSignals.exchange(0);
        for (int signal : {PMR_SIGNAL_WATCHDOG_NMI, PMR_SIGNAL_POWER_OFF, SIGTERM}) {
            if (signals & bitOf(signal)) takeSignal(signal);
        }
    }
}
}  // namespace

void morvVonShutdownSignal(int signal)
{
    const int saved = errno;
    pendingSignals.fetch_or(bitOf(signal));
    sem_post(&signalSem);
    errno = saved;
}

void morvVblockShutdownSignals(bool block)
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {PMR_SIGNAL_WATCHDOG_NMI, PMR_SIGNAL_POWER_OFF, SIGTERM}) sigaddset(&signals, signal);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &signals, nullptr);
}

void init_shutdown()
{
    sem_init(&signalSem, 0, 0);
    struct sigaction action = {};
    action.sa_handler = morvVonShutdownSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(PMR_SIGNAL_POWER_OFF, &action, nullptr) != 0)
        morvVlog("init_shutdown: Error setting Power-Off signal handler.\n");
    if (sigaction(PMR_SIGNAL_WATCHDOG_NMI, &action, nullptr) != 0)
        morvVlog("init_shutdown: Error setting watchdog signal handler.\n");
    if (sigaction(SIGTERM, &action, nullptr) != 0) morvVlog("init_shutdown: Error setting SIGTERM signal handler.\n");
    pthread_t thread;
    if (morvSpthreadCreate(&thread, nullptr, shutdownVthSignals, nullptr) == 0) pthread_detach(thread);
    if (pmrSsetPid(getpid()) != 0) morvVlog("init_shutdown: Error on ioctl setting Morvash PID: %s\n", strerror(errno));
    // A signal that came since the daemon's fork (its first second included) is taken now, in order.
    morvVblockShutdownSignals(false);
}

void morvVbeginStop()
{
    g_shuttingDown = true;
    if (stopBegun.exchange(true)) return;
    morvVsignalStartCondition(START_EVENT_SHUTDOWN);
    morvVpostSwapSemaphore();
    processVsignalInhouseRecords();
}

void morvVresetStop()
{
    stopBegun = false;
    pthread_mutex_lock(&stopMutex);
    stopState = STOP_NONE;
    pthread_mutex_unlock(&stopMutex);
}

namespace {
void stopSteps()
{
    const MorvStopWork work;
    morvVbeginStop();
    processVpause(1000);
    announce("Stopping server.\n");
    serverVrequestStop();
    announce("Stopping all processes.\n");
    processVstopAll();
    // The server's last request has ended with the programs; the start sequence reaches its next step
    // and ends there, so what it mounted or inserted meanwhile is undone below.
    serverVstop();
    if (!morvBwaitStartSequenceEnd(START_END_WAIT_MS))
        morvVlog("morvVstopEverything: the start sequence has not ended; going on\n");
    printf("Running shutdown script (%s).\n", STOP_SCRIPT);
    fflush(stdout);
    filesIrunShell(STOP_SCRIPT);
    announce("Unloading all libraries.\n");
    dlibmgtVunloadAll();
    announce("Removing all modules.\n");
    modulesVremoveAll();
    announce("Unmounting all loopbacks.\n");
    loopbackVunmountAll();
}
}  // namespace

void morvVstopEverything()
{
    pthread_mutex_lock(&stopMutex);
    if (stopState == STOP_NONE) {
        stopState = STOP_RUNNING;
        pthread_mutex_unlock(&stopMutex);
        stopSteps();
        pthread_mutex_lock(&stopMutex);
        stopState = STOP_DONE;
        pthread_cond_broadcast(&stopDone);
    }
    while (stopState != STOP_DONE) pthread_cond_wait(&stopDone, &stopMutex);
    pthread_mutex_unlock(&stopMutex);
}

void morvVshutdown()
{
    const MorvStopWork work;
    morvVbeginStop();
    if (static_cast<unsigned>(getPercentOfFreeInodes("/")) <= INODES_LOW_PERCENT)
        filesIrunShell(INODE_LIST_SCRIPT, INODE_LIST_BOUND_MS);
    // A stop under way (LP_CM's halt) is joined, not run twice nor cut short.
    morvVstopEverything();
    sync();
    printf("Shutdown of Morvash ok.\n");
    fflush(stdout);
    pmrSrefreshWatchdog();
    kill(INIT_PROCESS, SIGINT);
    exit(0);
}
