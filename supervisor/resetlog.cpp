/*
 * Records resets in a bounded log and handles the first fatal error of a run. A ResetRecord holds
 * fixed-size copies of an error's details. VStoreResetInfo writes it as one dated line through
 * BOpenFile, which appends, creates the file, or first drops the oldest lines of a full one.
 * morvVsignalErrorAndExit runs the whole fatal path: console banner and log tail, the record,
 * copies of the log, cores and work file to the debug area, then the shut-down when
 * g_rebootOnFatal is set. fatalSeen lets only one caller through until morvVresetFatalHandler
 * clears it.
 */
#include "resetlog.h"

#include "files.h"
#include "log.h"
#include "morvash.h"
#include "process.h"
#include "shutdown.h"
#include "swap.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr mode_t DEBUG_DIR_MODE = 0755;
constexpr const char *CURRENT_CORE = "/current/core";
constexpr const char *DEBUG_CORE = "/mnt/soft/debug/core";
constexpr const char *WORK_FILE = "/debug/work.dat";
constexpr const char *DEBUG_WORK_FILE = "/mnt/soft/debug/work.dat";

// Set by the exchange in morvVsignalErrorAndExit, so a concurrent or later call returns at once.
std::atomic<bool> fatalSeen{false};

// Whole lines, however long: the shift that follows counts them so too.
int countLines(FILE *f)
{
    // getline grows this one buffer as needed, and it is freed once after the last line.
    char *line = nullptr;
    size_t capacity = 0;
    int lines = 0;
    while (getline(&line, &capacity, f) > 0) ++lines;
    free(line);
    return lines;
}

void printTailOfLog()
{
    const pid_t pid = filesIforkWithDefaultSignals();
    if (pid == 0) {
        // Only the child runs this. When exec fails it ends with 127 through _exit, which flushes
        // no inherited stdio buffers.
        execlp("tail", "tail", "-n", "4", MAIN_LOG, static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0) return;
    int status;
    // Retried on EINTR so the child is reaped and its lines come before the next banner line.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}
}  // namespace

// Zeroes the record first, then copies at most 15 characters of SOURCE and 42 of MESSAGE, each
// ended by a NUL within its field.
void morvVmakeResetRecord(ResetRecord *record, const char *source, int line, int severity, const char *message)
{
    memset(record, 0, sizeof *record);
    snprintf(record->source, sizeof record->source, "%.15s", source);
    record->line = line;
    record->severity = severity;
    snprintf(record->message, sizeof record->message, "%.42s", message);
}

void VShiftLinesInFile(FILE *file)
{
    rewind(file);
    std::vector<std::string> lines;
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, file)) > 0) lines.emplace_back(line, length);
    free(line);
    if (lines.empty()) {
        morvVlog("MORVASH: VShiftLinesInFile: problem with first line in file ! \n");
        return;
    }
    // The newest lines stay: with the record written next the file holds MAX_NBR_RESETS lines.
    const size_t keep = std::min(lines.size() - 1, static_cast<size_t>(MAX_NBR_RESETS - 1));
    rewind(file);
    for (size_t i = lines.size() - keep; i < lines.size(); ++i) {
        if (fwrite(lines[i].data(), 1, lines[i].size(), file) != lines[i].size()) {
            morvVlog("MORVASH: VShiftLinesInFile: problem with shift ! \n");
            break;
        }
    }
    // Flushed first so the rewritten lines are in the file before it is cut at ftell's position,
    // which drops the old tail.
    fflush(file);
    if (ftruncate(fileno(file), ftell(file)) != 0) morvVlog("MORVASH: VShiftLinesInFile: problem with shift ! \n");
}

// Returns the reset log ready for one more line, or nullptr after logging why. A missing file is
// created, with DEBUG_DIR made first when stat fails on it.
FILE *BOpenFile()
{
    if (FILE *existing = fopen(RESET_LOG, "r")) {
        const int lines = countLines(existing);
        fclose(existing);
        if (lines < MAX_NBR_RESETS) {
            FILE *f = fopen(RESET_LOG, "a");
            if (!f) morvVlog("MORVASH: BOpenFile: Problem with 'kind of reset' file (open with append KO) \n");
            return f;
        }
        if (lines > MAX_NBR_RESETS) morvVlog("MORVASH: BOpenFile: current number of lines > MAX_NBR_RESETS !!! \n");
        // Opened r+ rather than a, because append mode would write at the end whatever position
        // the shift left.
        FILE *f = fopen(RESET_LOG, "r+");
        if (!f) {
            morvVlog("MORVASH: BOpenFile: Problem with 'kind of reset' file (open with r+w KO) \n");
            return nullptr;
        }
        VShiftLinesInFile(f);
        return f;
    }
    struct stat st;
    if (stat(DEBUG_DIR, &st) != 0 && mkdir(DEBUG_DIR, DEBUG_DIR_MODE) != 0) {
        morvVlog("BOpenFile: Directory %s does not exist and can not be created.\nError: %s\n", DEBUG_DIR,
                 strerror(errno));
        return nullptr;
    }
    FILE *f = fopen(RESET_LOG, "w");
    if (!f) morvVlog("MORVASH: BOpenFile: problem with 'kind of reset' file (open with write KO) \n");
    return f;
}

void VStoreResetInfo(const ResetRecord *record)
{
    FILE *f = BOpenFile();
    if (!f) {
        morvVlog("MORVASH: VStoreResetInfo: No reset informations have been stored !!! \n");
        return;
    }
    const time_t now = time(nullptr);
    char date[32];
    // ctime_r's 26 bytes fit the buffer, and %-24.24s keeps the date without its newline.
    ctime_r(&now, date);
    fprintf(f, "%-24.24s %.15s %ld %d %.42s\n", date, record->source, static_cast<long>(record->line),
            record->severity, record->message);
    fclose(f);
}

void morvVcopyLogToDebug()
{
    printf("\n\t******************************************************************\n");
    printf("\t* (for more details, see MORVASH log file /mnt/soft/debug/morvash.log ) *\n");
    printf("\t******************************************************************\n\n");
    struct stat st;
    // Appends while the copy is missing or below DEBUG_LOG_COPY_LIMIT bytes; a larger copy gets
    // append false.
    const bool append = stat(DEBUG_LOG_COPY, &st) != 0 || st.st_size < DEBUG_LOG_COPY_LIMIT;
    filesScopy(MAIN_LOG, DEBUG_LOG_COPY, append);
}

void morvVresetFatalHandler()
{
    fatalSeen = false;
}

int morvVsignalErrorAndExit(const char *source, int line, int severity, const char *message)
{
    if (fatalSeen.exchange(true)) return 0;
    // Its record and copies are taken even while a stop runs.
    const MorvStopWork work;

    printf("\n\t*****************************************************\n");
    printf("\t*               An error occured !!!                *\n");
    printf("\t* (for more details, see file %20s) *\n", MAIN_LOG);
    printf("\t*****************************************************\n\n");
    printf("\t  END OF LOG :\n");
    // Flushed before forking tail so the banner reaches the console ahead of tail's lines.
    fflush(stdout);
    printTailOfLog();
    printf("\t*****************************************************\n\n");

    ResetRecord record;
    morvVmakeResetRecord(&record, source, line, severity, message);
    VStoreResetInfo(&record);

    if (g_swapInProgress) morvVsetBackswap();
    morvVcopyLogToDebug();

    if (filesBreadable(CURRENT_CORE)) filesScopy(CURRENT_CORE, DEBUG_CORE, false);
    filesIrunShell("cp -f /current/core.* /mnt/soft/debug/");
    filesIrunShell("chmod go+rw /mnt/soft/debug/core.*");
    if (filesBreadable(WORK_FILE)) filesScopy(WORK_FILE, DEBUG_WORK_FILE, false);
    fflush(stdout);

    if (!g_rebootOnFatal) return 0;

    if (processBonSupervisionThread()) {
        printf("morvVsignalErrorAndExitcalled by the supervision thread itself : shutting down SYNCHRONOUSLY\n");
        g_shuttingDown = true;
        morvVshutdown();
    }
    if (!processBsupervisionRunning()) {
        // Nobody else would carry the shut-down out.
        g_shuttingDown = true;
        morvVshutdown();
    }
    processVrequestShutdown();
    // Ends the calling thread with -1 as its exit value, so only the early returns give back 0.
    pthread_exit(reinterpret_cast<void *>(-1));
}
