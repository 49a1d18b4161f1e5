/*
 * Reads an item's sub-config file and carries out its lines. Each line is split into mode, letter
 * and rest; the mode is matched against the start mode and the letter picks an action (program
 * start, loopback mount, module insert, uncompression). Program lines are parsed into a
 * BinaryLine, given a process-table entry and started through the process module, then joined or
 * detached by type and time-out. Start conditions are per-event counters under one mutex: a waiter
 * takes a mark before causing the event and waits until a chosen counter moves, so an early report
 * is not lost. The file also builds the current-directory links and migrates config.rc to version
 * 2.
 */
#include "subconfig.h"

#include "clock.h"
#include "dlibmgt.h"
#include "files.h"
#include "log.h"
#include "loopback.h"
#include "modules.h"
#include "morvash.h"
#include "resetlog.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr const char *BOOT_LINK = "/current/boot";
constexpr const char *BOOT_TARGET = "/mnt/soft/boot/";
constexpr mode_t CURRENT_DIR_MODE = 0755;
constexpr const char *TIMEOUT_OPTION = "time_out:";
// The in-house starter adds a tenth, so the cap keeps the sum in range: INT_MAX / 2 is 1073741823,
// plus 107374182 gives 1181116005, below INT_MAX.
constexpr int MAX_TIMEOUT = INT_MAX / 2;        // room for an in-house program's extra tenth
// One character is kept for the terminator that snprintf writes into the BinaryLine buffers, so a
// longer path is refused rather than cut.
constexpr size_t MAX_PATH_LENGTH = PROG_PATH_SIZE - 1;
constexpr size_t MAX_PARAMS_LENGTH = PROG_PARAMS_SIZE - 1;
// Bits 0 to 3 of a StartEvent, each with its own counter in startCounts.
constexpr int START_EVENT_KINDS = 4;

const char *const SESSION_DOWNS = "DOWNS";
const char *const SESSION_BOOTPD = "BOOTPD";
constexpr const char *DOWNS_PATH = "/usr/bin/downs";
constexpr const char *BOOTPD_PATH = "/usr/bin/bootpd";
constexpr const char *BOOTPD_PARAMS = "-s";
constexpr int BOOT_SERVER_TIMEOUT = 30;

// Where an item may be installed, in the order the migration looks.
struct Location {
    const char *letter;
    const char *directory;
    // Pointer to the ConfigItem flag that the migration sets when the item is found in this
    // directory.
    uint8_t ConfigItem::*found;
};
// The first match wins, both in the migration and in itemLocation.
const Location locations[] = {
    {"S", SOFT_DIR, &ConfigItem::inSoft},
    {"X", FLASHEXT_DIR, &ConfigItem::inFlashext},
    {"H", HDEXT_DIR, &ConfigItem::inHdext},
};

pthread_mutex_t startMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t startCondition = PTHREAD_COND_INITIALIZER;
// Counters only grow until morvVresetStartCondition, so every waiter compares against its own mark
// and repeated events are each seen.
unsigned long startCounts[START_EVENT_KINDS];

// Called with startMutex held. Example: a mark of {0,2,0,0}, events holding bit 1 and
// startCounts[1] at 3 give true.
bool eventCame(const StartConditionMark &mark, unsigned events)
{
    for (int kind = 0; kind < START_EVENT_KINDS; ++kind) {
        if ((events & (1u << kind)) && startCounts[kind] != mark.counts[kind]) return true;
    }
    return false;
}

// The buffer is as long as the name plus its terminator; the resize trims at the first NUL the
// library wrote. A library failure gives "", which callers treat as an error.
std::string shortBasename(const char *name)
{
    std::string out(strlen(name) + 1, '\0');
    if (g_boardLibs.confSshort_basename(name, &out[0]) != 0) return "";
    out.resize(strlen(out.c_str()));
    return out;
}

const Location *itemLocation(const ConfigItem &item)
{
    for (const Location &l : locations) {
        if (item.*l.found) return &l;
    }
    return nullptr;
}

// In start mode 'A' every item is chosen; otherwise only an item with at least one nonzero start
// flag.
bool chosenByStartMode(const ConfigItem &item)
{
    if (g_startMode == 'A') return true;
    for (uint8_t flag : item.startFlags) {
        if (flag) return true;
    }
    return false;
}

}  // namespace

// With no "time_out:" option it returns true and leaves both outputs untouched. It returns false
// when no digit follows the option (a sign included), on overflow, or above MAX_TIMEOUT. Text
// after the digits is allowed: "x time_out:45s" gives 45.
bool morvBparseTimeout(const std::string &options, bool *given, int *timeout)
{
    const size_t at = options.find(TIMEOUT_OPTION);
    if (at == std::string::npos) return true;
    const char *digits = options.c_str() + at + strlen(TIMEOUT_OPTION);
    if (*digits < '0' || *digits > '9') return false;
    char *end;
    errno = 0;
    const long value = strtol(digits, &end, 10);
    // errno is cleared first so a strtol overflow (ERANGE) can be told from a valid value.
    if (errno != 0 || value > MAX_TIMEOUT) return false;
    *given = true;
    *timeout = static_cast<int>(value);
    return true;
}

namespace {

// Reads the next line of F, without its newline, into LINE (its first SUBCONFIG_LINE_SIZE characters):
// false at the end of the file. The whole line is read, so the next one starts where it should;
// TOO_LONG when it has more than SUBCONFIG_LINE_SIZE - 1 characters (a final CR not counted), NUL when it
// holds a NUL byte.
bool readLine(FILE *f, std::string *line, bool *tooLong, bool *nul)
{
    line->clear();
    *nul = false;
    size_t length = 0;
    int last = 0;
    int c = getc(f);
    if (c == EOF) return false;
    for (; c != EOF && c != '\n'; c = getc(f)) {
        if (c == '\0') *nul = true;
        // Only the first SUBCONFIG_LINE_SIZE characters are kept, but every character is counted
        // for the length test.
        if (line->size() < static_cast<size_t>(SUBCONFIG_LINE_SIZE)) *line += static_cast<char>(c);
        ++length;
        last = c;
    }
    // The CR stays in LINE (the caller strips it), but a line at the limit followed by a CR is not
    // too long.
    if (last == '\r') --length;
    *tooLong = length > static_cast<size_t>(SUBCONFIG_LINE_SIZE - 1);
    return true;
}

enum class After { Join, Detach };

// Takes an entry, fills it from the line and starts it. NAME prefixes the starter's messages.
int startBinary(const char *name, const char *rest, char type, int defaultTimeout, int (*timeoutOf)(const BinaryLine &),
                After (*afterStart)(int timeout))
{
    if (!rest) {
        morvVlog("%s: no binary specified\n", name);
        return -1;
    }
    // The entry is freed on every failure before the start; once the process has started, the
    // entry stays with it even when the join fails.
    const int index = morvIGetFreeTableEntry();
    if (index < 0) {
        morvVlog("%s failed: no more free entries in the process table\n", name);
        return -1;
    }
    BinaryLine line;
    if (parse_formated_string_for_binary(rest, &line) != 0) {
        morvVlog("%s: Error parsing formatted string\n", name);
        processVfreeEntry(index);
        return -1;
    }
    // A line without a time_out option takes the type's default.
    if (!line.hasTimeout) line.timeout = defaultTimeout;
    // timeoutOf lets a type change the value: in-house lines get an extra tenth, external lines
    // none.
    const int timeout = timeoutOf ? timeoutOf(line) : line.timeout;
    processVsetProgram(index, "", type, line.path, line.params, timeout, "", "", line.failParam);
    // A daemon's first restartTimes slot gets the start second from clockIseconds.
    if (type == TYPE_DEAMON) g_processTable[index].restartTimes[0] = static_cast<int32_t>(clockIseconds());
    pthread_t thread;
    if (processIStartProcess(index, &thread) != 0) {
        morvVlog("%s: Error starting binary %s\n", name, line.path);
        processVfreeEntry(index);
        return -1;
    }
    // The final time-out decides whether the starter waits for the launching thread.
    if (afterStart(timeout) == After::Detach) {
        pthread_detach(thread);
        return 0;
    }
    const int status = pthread_join(thread, nullptr);
    if (status != 0) {
        morvVlog("%s: Error joining thread launching %s: %s\n", name, line.path, strerror(status));
        return -1;
    }
    return 0;
}

// One-shot and daemon lines wait for the launching thread only with a time-out of 1 or more.
After joinWithTimeout(int timeout)
{
    return timeout >= 1 ? After::Join : After::Detach;
}

After detach(int)
{
    return After::Detach;
}

int inhouseTimeout(const BinaryLine &line)
{
    // Integer division: 30 gives 33, while anything below 10 gets nothing extra (9 stays 9).
    return line.timeout + line.timeout / 10;
}

int externalTimeout(const BinaryLine &)
{
    return NO_TIMEOUT;
}

// A built-in boot server, started and left to its thread.
int launchBootServer(const char *session, const char *path, const char *params)
{
    const int index = morvIGetFreeTableEntry();
    if (index < 0) {
        morvVlog("morvIlaunch_bootpd_downs failed: no more free entries in the process table\n");
        return -1;
    }
    // The session name is what stop_bootdown later looks the process up by.
    processVsetProgram(index, session, TYPE_EXTERNAL, path, params, BOOT_SERVER_TIMEOUT, "", "", FAIL_TOLERATE);
    pthread_t thread;
    if (processIStartProcess(index, &thread) != 0) {
        morvVlog("morvIlaunch_bootpd_downs: Error starting binary %s\n", path);
        processVfreeEntry(index);
        return -1;
    }
    pthread_detach(thread);
    return 0;
}

void stopBootServers()
{
    // Each call only logs a warning when its session has no process.
    stop_bootdown(SESSION_DOWNS);
    stop_bootdown(SESSION_BOOTPD);
}
}  // namespace

// An event may hold several bits; each bumps its counter, and the broadcast wakes every waiter to
// check its own mark.
void morvVsignalStartCondition(StartEvent event)
{
    pthread_mutex_lock(&startMutex);
    for (int kind = 0; kind < START_EVENT_KINDS; ++kind) {
        if (event & (1u << kind)) ++startCounts[kind];
    }
    pthread_cond_broadcast(&startCondition);
    pthread_mutex_unlock(&startMutex);
}

// The copy is taken under the mutex; take it before the action whose report is awaited.
StartConditionMark morvSmarkStartCondition()
{
    StartConditionMark mark;
    pthread_mutex_lock(&startMutex);
    memcpy(mark.counts, startCounts, sizeof mark.counts);
    pthread_mutex_unlock(&startMutex);
    return mark;
}

// The deadline is fixed once, so wake-ups without an event do not lengthen the wait. It returns 0
// when a chosen event came (even if the last wait timed out at the same moment), otherwise
// ETIMEDOUT or the lock or wait error.
int morvIwaitStartCondition(const StartConditionMark &mark, unsigned events, int seconds)
{
    const struct timespec deadline = clockOafter(seconds * 1000L);
    int status = pthread_mutex_lock(&startMutex);
    if (status != 0) return status;
    while (!eventCame(mark, events) && status == 0) status = clockIwaitCondition(&startCondition, &startMutex, deadline);
    if (eventCame(mark, events)) status = 0;
    pthread_mutex_unlock(&startMutex);
    return status;
}

// Zeroes every counter, as at load.
void morvVresetStartCondition()
{
    pthread_mutex_lock(&startMutex);
    memset(startCounts, 0, sizeof startCounts);
    pthread_mutex_unlock(&startMutex);
}

// Only named items whose first start flag is set are looked for; the others keep no location. An
// item found nowhere is logged and signals error-and-exit, then the loop goes on. The table,
// marked version 2, is written back to PATH through the configuration library.
int morvImigrateConfig(const char *path)
{
    ItemTable &table = g_itemTable;
    table.version = 2;
    for (uint32_t i = 0; i < table.count && i < MAX_CONFIG_ITEMS; ++i) {
        ConfigItem &item = table.items[i];
        if (!item.name || !item.startFlags[0]) continue;
        const Location *found = nullptr;
        for (const Location &l : locations) {
            if (filesBdirExists((std::string(l.directory) + item.name).c_str())) {
                found = &l;
                break;
            }
        }
        if (!found) {
            morvVlog("Error migrating config.rc file to version 2: %s not found\n", item.name);
            morvVsignalErrorAndExit(MORVASH_SOURCE, 410, RESET_SEVERITY, "Error in config.rc");
            continue;
        }
        // location points at the static letter string of the Location found.
        item.location = const_cast<char *>(found->letter);
        item.*found->found = 1;
    }
    if (g_boardLibs.confSconfig_file(path, &table) == -1) {
        morvVlog("Error migrating config.rc file to version 2: %s\n", g_boardLibs.conf_error);
        morvVsignalErrorAndExit(MORVASH_SOURCE, 419, RESET_SEVERITY, "Error in config.rc");
        return -1;
    }
    morvVlog("config.rc file migrated to version 2\n");
    return 0;
}

// Makes CURRENT_DIR if missing and points BOOT_LINK at BOOT_TARGET; those failures end at once.
// Then each chosen item with a location and name, whose link field holds no 'N', gets a link named
// after its short basename to its location directory plus name. A per-item failure sets -1 but the
// loop goes on.
int do_links()
{
    if (!filesBdirExists(CURRENT_DIR) && mkdir(CURRENT_DIR, CURRENT_DIR_MODE) != 0) {
        morvVlog("Directory %s does not exist and can not be created.\nError: %s\n", CURRENT_DIR, strerror(errno));
        return -1;
    }
    if (!filesBdirExists(BOOT_TARGET)) {
        morvVlog("do_links: target directory %s does not exists !\n", BOOT_TARGET);
        return -1;
    }
    if (filesSreplaceLink(BOOT_TARGET, BOOT_LINK) != 0) {
        morvVlog("do_links: link creation of %s to %s failed with error: %s\n", BOOT_LINK, BOOT_TARGET,
                 strerror(errno));
        return -1;
    }
    int result = 0;
    const ItemTable &table = g_itemTable;
    for (uint32_t i = 0; i < table.count && i < MAX_CONFIG_ITEMS; ++i) {
        const ConfigItem &item = table.items[i];
        if (!chosenByStartMode(item) || !item.location || !item.name || strchr(item.link, 'N')) continue;
        const std::string base = shortBasename(item.name);
        if (base.empty()) {
            morvVlog("do_links: error extracting short basename of %s. (do_links doesn't find any _a or _b in this path)\n",
                     item.name);
            result = -1;
            continue;
        }
        const Location *location = itemLocation(item);
        if (!location) {
            morvVlog("do_links: warning unkown software location [%s]\n", item.location);
            result = -1;
            continue;
        }
        const std::string target = std::string(location->directory) + item.name;
        if (!filesBdirExists(target.c_str())) {
            morvVlog("do_links: target directory %s does not exists !\n", target.c_str());
            // A missing target directory is a failure only for an item whose first start flag is
            // set.
            if (item.startFlags[0]) result = -1;
            continue;
        }
        const std::string link = CURRENT_DIR + base;
        if (filesSreplaceLink(target.c_str(), link.c_str()) != 0) {
            morvVlog("do_links: link creation of %s to %s failed with error: %s\n", link.c_str(), target.c_str(),
                     strerror(errno));
            result = -1;
        }
    }
    return result;
}

// The path is CURRENT_DIR, the item's short basename, "/" and SUBCONFIG_NAME; with a suffix, the
// "_suffix" file is used only when it exists. g_currentItem names the item before its lines run.
int parse_subconfig(int index)
{
    const ConfigItem &item = g_itemTable.items[index];
    if (!item.location || !item.name) {
        morvVlog("parse_subconfig: Warning item %s not started (no location and path available)\n",
                 item.second ? item.second : "");
        // An optional item the migration found nowhere stays without a location: a warning, not a reset
        // at every start.
        return item.startFlags[0] ? -1 : SUBCONFIG_NOT_FOUND;
    }
    std::string path = CURRENT_DIR + shortBasename(item.name) + "/" + SUBCONFIG_NAME;
    if (item.suffix[0] != '\0') {
        const std::string suffixed = path + "_" + item.suffix;
        if (access(suffixed.c_str(), F_OK) == 0) path = suffixed;
    }
    g_currentItem = index;
    return morvIparseSubconfig(path.c_str());
}

// An unknown letter is only logged and returns 0, so the parse goes on. 'C' and 'L' both mount a
// loopback, differing only in the flag passed.
int morvIstartSubconfigLine(char letter, const char *rest, const char *path)
{
    switch (letter) {
    case 'A': return start_brenvik_binary(rest);
    case 'C': return loopbackSmount_loopback(rest, true);
    case 'L': return loopbackSmount_loopback(rest, false);
    case 'D': return start_deamon_binary(rest);
    case 'E': return start_external_binary(rest);
    case 'M': return modulesSinsertCompressedModule(rest);
    case 'O': return modulesSinsertModule(rest);
    case 'S': return start_oneshot_binary(rest);
    case 'T': return start_phone_binary(rest);
    case 'Z': return filesSuncompress(rest);
    default:
        morvVlog("morvIparseSubconfig: Unknown identifier %c (file %s)\n", letter, path);
        return 0;
    }
}

// Returns SUBCONFIG_NOT_FOUND when the file cannot be opened, -1 on shut-down or when an action
// fails (the rest of the file is not carried out), 0 at the end or at a "bin-allowed" or
// "shutdown" line.
int morvIparseSubconfig(const char *path, int (*act)(char letter, const char *rest, const char *path))
{
    morvVlog("\n");
    morvVlog("Parsing sub-config file %s ...\n", path);
    FILE *f = fopen(path, "r");
    if (!f) {
        morvVlog("Error opening sub-config file %s : %s (errno=%d)\n", path, strerror(errno), errno);
        return SUBCONFIG_NOT_FOUND;
    }
    std::string text;
    bool tooLong, nul;
    while (readLine(f, &text, &tooLong, &nul)) {
        // Once the board shuts down, no further line is carried out.
        if (g_shuttingDown) {
            morvVlog("morvIparseSubconfig: shutting down, the rest of %s is not carried out\n", path);
            fclose(f);
            return -1;
        }
        // A line longer than 149 characters is refused whole: its pieces are not lines of their own.
        if (tooLong) {
            morvVlog("morvIparseSubconfig error: line longer than %d characters in %s (ignored): %s...\n",
                     SUBCONFIG_LINE_SIZE - 1, path, text.substr(0, SUBCONFIG_LINE_SIZE - 1).c_str());
            continue;
        }
        // What follows a NUL byte would be read as nothing: the line is refused, not cut.
        if (nul) {
            morvVlog("morvIparseSubconfig error: line with a NUL character in %s (ignored): %s\n", path, text.c_str());
            continue;
        }
        char line[SUBCONFIG_LINE_SIZE];
        // At the limit with a final CR the text has SUBCONFIG_LINE_SIZE characters; the copy drops
        // the CR by truncation, and strcspn strips it otherwise.
        snprintf(line, sizeof line, "%s", text.c_str());
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0' || line[0] == '#') continue;
        // Any line starting with these words ends the file, whatever follows them.
        if (strncmp(line, "bin-allowed", 11) == 0 || strncmp(line, "shutdown", 8) == 0) break;

        // Example: "M+A| E |/usr/bin/x -v|R|time_out:5" gives mode "M+A", letter 'E' and rest
        // "/usr/bin/x -v|R|time_out:5". Only the letter field's first non-blank character is used.
        char *letterField = strchr(line, '|');
        if (letterField) *letterField++ = '\0';
        const char *mode = line;
        if (!strchr(mode, 'M') && !strchr(mode, 'A')) {
            morvVlog("morvIparseSubconfig error: invalid line %s|%s. First field must be 'M', 'A', or 'M+A'.\n", mode,
                     letterField ? letterField : "");
            continue;
        }
        const char startMode = g_startMode;
        // A start mode of 0 runs every valid line; otherwise lines whose mode lacks it are skipped
        // without a message.
        if (startMode != 0 && !strchr(mode, startMode)) continue;
        if (!letterField) {
            morvVlog("morvIparseSubconfig error: second delimiter | not found in line %s\n", mode);
            continue;
        }
        char *rest = strchr(letterField, '|');
        // REST is null when there is no third '|'; the program starters refuse it.
        if (rest) *rest++ = '\0';
        const char *letter = letterField + strspn(letterField, " \t");
        if (*letter == '\0') {
            morvVlog("morvIparseSubconfig: Error scanning first (non-space) character of line...\n");
            continue;
        }
        if (act(*letter, rest, path) != 0) {
            fclose(f);
            return -1;
        }
    }
    fclose(f);
    return 0;
}

// Field 0 holds the path and then the parameters, field 1 the failure letter, field 2 the options.
// Example: "/usr/bin/x -v -q|R|time_out:5" gives path "/usr/bin/x", params "-v -q", failParam 'R'
// and time-out 5.
int parse_formated_string_for_binary(const char *rest, BinaryLine *line)
{
    *line = BinaryLine{};
    std::string program, failure, options;
    if (!filesBfield(rest, 1, &failure)) {
        morvVlog("parse_formated_string_for_binary: Wrong string format (Missing | in \"%s\")\n", rest);
        return -1;
    }
    filesBfield(rest, 0, &program);
    program = filesStrim(program);
    const size_t pathEnd = program.find_first_of(FILES_BLANKS);
    const std::string path = program.substr(0, pathEnd);
    if (path.empty()) {
        morvVlog("parse_formated_string_for_binary: Wrong string format (no program in \"%s\")\n", rest);
        return -1;
    }
    if (path.size() > MAX_PATH_LENGTH) {
        morvVlog("parse_formated_string_for_binary failed: path name string too long !!\n");
        return -1;
    }
    const std::string params = pathEnd == std::string::npos ? "" : filesStrim(program.substr(pathEnd));
    if (params.size() > MAX_PARAMS_LENGTH) {
        morvVlog("parse_formated_string_for_binary failed: parameters string too long !!\n");
        return -1;
    }
    failure = filesStrim(failure);
    // An empty failure field becomes ' ', which is not in the list, so the line is refused.
    const char failParam = failure.empty() ? ' ' : failure[0];
    if (!strchr("CFNRT", failParam)) {
        morvVlog("parse_formated_string_for_binary: invalid failure parameter %c\n", failParam);
        return -1;
    }
    // The options field is optional, but a present field with a bad time-out refuses the line.
    if (filesBfield(rest, 2, &options) && !morvBparseTimeout(options, &line->hasTimeout, &line->timeout)) {
        morvVlog("parse_formated_string_for_binary: invalid time-out in \"%s\"\n", options.c_str());
        return -1;
    }
    snprintf(line->path, sizeof line->path, "%s", path.c_str());
    snprintf(line->params, sizeof line->params, "%s", params.c_str());
    line->failParam = failParam;
    return 0;
}

int start_oneshot_binary(const char *rest)
{
    return startBinary("start_oneshot_binary", rest, TYPE_ONESHOT, ONESHOT_DEFAULT_TIMEOUT, nullptr, joinWithTimeout);
}

int start_deamon_binary(const char *rest)
{
    return startBinary("start_deamon_binary", rest, TYPE_DEAMON, DEAMON_DEFAULT_TIMEOUT, nullptr, joinWithTimeout);
}

int start_external_binary(const char *rest)
{
    return startBinary("start_external_binary", rest, TYPE_EXTERNAL, NO_TIMEOUT, externalTimeout, detach);
}

int start_brenvik_binary(const char *rest)
{
    return startBinary("start_brenvik_binary", rest, TYPE_INHOUSE, INHOUSE_DEFAULT_TIMEOUT, inhouseTimeout, detach);
}

int morvIlaunch_bootpd_downs()
{
    // When the first server cannot be started, the second is not tried.
    if (launchBootServer(SESSION_DOWNS, DOWNS_PATH, "") != 0) return -1;
    return launchBootServer(SESSION_BOOTPD, BOOTPD_PATH, BOOTPD_PARAMS);
}

// When LP_CM init has not failed and the configuration library lists PHONE_ITEM, the boot files
// are set up and the boot servers started. The program is then started as an in-house line and the
// wait runs until it reports, LP_CM reports init KO, a stop begins or the time-out expires. On
// failure, boot servers it started are stopped.
int start_phone_binary(const char *rest)
{
    int wait = PHONE_DEFAULT_WAIT;
    bool bootServers = false;
    // The library package's own lines run before the configuration library is open.
    if (!g_lpcmInitKo && g_boardLibs.confSfind_item && g_boardLibs.confSfind_item(PHONE_ITEM, &g_itemTable, 0) >= 0) {
        if (morvISetupAppliBoot(APPLI_BOOT_LIST, APPLI_BOOT_KERNEL, APPLI_BOOT_RAMDISK) != 0) {
            const int error = errno;
            morvVlog("morvISetupAppliBoot: unable to create %s (error %d, %s)\n", APPLI_BOOT_LIST, error,
                     strerror(error));
            morvVsignalErrorAndExit(MORVASH_SOURCE, 1948, RESET_SEVERITY, "Error setting tftpboot files");
            return -1;
        }
        bootServers = morvIlaunch_bootpd_downs() == 0;
    }
    std::string options;
    bool given = false;
    // The result is ignored: a malformed option leaves the default, since morvBparseTimeout writes
    // only on success.
    if (rest && filesBfield(rest, 2, &options)) morvBparseTimeout(options, &given, &wait);

    // Counted from before the start: LP_CM may report before the wait begins.
    const StartConditionMark mark = morvSmarkStartCondition();
    if (start_brenvik_binary(rest) != 0) {
        if (bootServers) stopBootServers();
        return -1;
    }
    int result = 0;
    // An LP_CM init KO report also ends the wait with status 0, so the start counts as done here.
    const int status = morvIwaitStartCondition(
        mark, START_EVENT_PHONE_STARTED | START_EVENT_LPCM_INIT_KO | START_EVENT_SHUTDOWN, wait);
    if (g_shuttingDown) {
        // A stop (LP_CM's halt among them) ends the item's start here; it is no failure of its own.
        result = -1;
    } else if (status == ETIMEDOUT) {
        morvVlog("start_phone_binary: Time-out (%ds) expired...\n", wait);
        morvVsignalErrorAndExit(MORVASH_SOURCE, 2013, RESET_SEVERITY, "lp_cm synchro time-out");
        result = -1;
    } else if (status == EINVAL) {
        morvVlog("start_phone_binary: Mutex has not been properly initialized.\n");
        result = -1;
    } else if (status == EDEADLK) {
        morvVlog("start_phone_binary: The mutex is already locked.\n");
        result = -1;
    } else if (status != 0) {
        morvVlog("start_phone_binary: An error occured on pthread_cond_timedwait. (was interrupted by  a signal ?)\n");
        morvVsignalErrorAndExit(MORVASH_SOURCE, 2018, RESET_SEVERITY, "Error on lp_cm synchro timer");
        result = -1;
    }
    if (result != 0 && bootServers) stopBootServers();
    return result;
}

// -11 is the value of SCK_NO_SUCH_SESSION; a session that is found is stopped and 0 returned.
int stop_bootdown(const char *session)
{
    const int index = processIGetProcessIndexBySessionID(session);
    if (index < 0) {
        morvVlog("stop_bootdown] WARNING: process [SessionID=%s] does not exist (or not supervised)\n", session);
        return -11;
    }
    morvVlog("stop_bootdown] stopping process [SessionID=%s]\n", session);
    processIStopProcess(index);
    return 0;
}
