/*
 * Defines the state shared by the supervisor's modules, each with its value at load. It also keeps
 * two per-thread marks: one for stop work and one for the start sequence. A mutex and condition
 * record whether a start sequence runs, so a stop can wait for its end. morvVresetState sets all
 * of this back to the same load values for a new run.
 */
#include "morvash.h"

#include "clock.h"
#include "dlibmgt.h"
#include "driver.h"
#include "loopback.h"
#include "modules.h"
#include "process.h"
#include "resetlog.h"
#include "resources.h"
#include "shutdown.h"
#include "subconfig.h"
#include "swap.h"

#include <cerrno>

std::atomic<bool> g_rebootOnFatal{true};
std::atomic<bool> g_shuttingDown{false};
std::atomic<bool> g_startupFinished{false};
std::atomic<bool> g_oneBinaryFailed{false};
std::atomic<bool> g_swapInProgress{false};
std::atomic<bool> g_oneshotInUse{false};
std::atomic<bool> g_lpcmInitKo{false};
std::atomic<bool> g_biosCopyKo{false};
std::atomic<bool> g_biosCopied{false};
std::atomic<bool> g_biosSwapError{false};
std::atomic<bool> g_boosterError{false};
std::atomic<bool> g_halted{false};
std::atomic<int> g_swapStatus{0};
std::atomic<int> g_currentItem{-1};
std::atomic<int> g_biosLaunchState{BIOS_LAUNCH_IDLE};
std::atomic<char> g_startMode{0};
std::atomic<bool> g_noLibraries{false};

ItemTable g_itemTable;
CpuConfig g_cpuConfig;
// Kept until main reads RLIMIT_NOFILE, and kept also when that limit is infinite.
long g_openFilesBound = 1024;

namespace {
// Per thread, so stop work marked on one thread never lets another thread start programs during a
// shut-down.
thread_local bool stopWork = false;
thread_local bool onStartSequence = false;
pthread_mutex_t startMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t startEnded = PTHREAD_COND_INITIALIZER;
// Read and written only under startMutex; startEnded is broadcast each time it turns false.
bool startRunning = false;
}  // namespace

// The previous mark is saved in outer_, so nested objects each restore the value that held before
// them.
MorvStopWork::MorvStopWork() : outer_(stopWork)
{
    stopWork = true;
}

MorvStopWork::~MorvStopWork()
{
    stopWork = outer_;
}

bool morvBstopWork()
{
    return stopWork;
}

void morvVstartSequenceBegins()
{
    onStartSequence = true;
    pthread_mutex_lock(&startMutex);
    startRunning = true;
    pthread_mutex_unlock(&startMutex);
}

void morvVstartSequenceEnds()
{
    onStartSequence = false;
    pthread_mutex_lock(&startMutex);
    startRunning = false;
    pthread_cond_broadcast(&startEnded);
    pthread_mutex_unlock(&startMutex);
}

bool morvBonStartSequence()
{
    return onStartSequence;
}

bool morvBwaitStartSequenceEnd(long milliseconds)
{
    // The sequence's own thread returns at once; otherwise it would wait for itself until the
    // deadline.
    if (onStartSequence) return true;
    const struct timespec deadline = clockOafter(milliseconds);
    pthread_mutex_lock(&startMutex);
    // The flag is checked again after each wake; for example, a 500 ms wait on a sequence still
    // running returns false once ETIMEDOUT comes.
    while (startRunning && clockIwaitCondition(&startEnded, &startMutex, deadline) != ETIMEDOUT) {
    }
    // The flag is read under the lock, so an end that races the timeout still counts as ended.
    const bool ended = !startRunning;
    pthread_mutex_unlock(&startMutex);
    return ended;
}

void morvVresetState()
{
    g_rebootOnFatal = true;
    g_shuttingDown = false;
    g_startupFinished = false;
    g_oneBinaryFailed = false;
    g_swapInProgress = false;
    g_oneshotInUse = false;
    g_lpcmInitKo = false;
    g_biosCopyKo = false;
    g_biosCopied = false;
    g_biosSwapError = false;
    g_boosterError = false;
    g_halted = false;
    g_swapStatus = 0;
    g_currentItem = -1;
    g_biosLaunchState = BIOS_LAUNCH_IDLE;
    g_startMode = 0;
    g_noLibraries = false;
    g_itemTable = ItemTable{};
    g_cpuConfig = CpuConfig{};
    g_openFilesBound = 1024;
    pthread_mutex_lock(&startMutex);
    startRunning = false;
    pthread_mutex_unlock(&startMutex);
    morvVresetStop();
    processVreset();
    morvVresetFatalHandler();
    morvVresetBackswap();
    morvVresetResourceChecks();
    pmrVclose();
    dlibmgtVunloadAll();
    morvVresetStartCondition();
    modulesVreset();
    loopbackVreset();
}
