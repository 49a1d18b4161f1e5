/*
 * Provides the supervisor's file and process helpers: copying, gzip inflation, symlink
 * replacement, parsing of '|'-separated fields, and running shell commands that shutdown can stop.
 * filesSuncompress splits a line into a file and a directory and passes them to
 * filesOuncompressInDir, which checks both, streams the data through inflateFile and deletes any
 * partial output. filesIrunShell forks through filesIforkWithDefaultSignals and puts the child in
 * its own process group. It then polls the child, reading the shared g_shuttingDown flag and
 * morvBstopWork() to decide whether to end it. The field helpers build on each other: filesBfield
 * cuts a field, filesStrim trims it, and filesSfieldWord keeps its first word.
 */
#include "files.h"

#include "clock.h"
#include "log.h"
#include "morvash.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {
constexpr int COPY_BLOCK_SIZE = 512;
constexpr mode_t COPY_MODE = 0644;
constexpr const char *GZ_SUFFIX = ".gz";
constexpr size_t GZ_SUFFIX_LENGTH = 3;
// The check adds strlen(directory) to the base name with its ".gz" still on, and does not count a
// slash that may be added. For example, a 140-character directory and "mod.o.gz" (8 characters)
// give 148, which passes.
constexpr size_t MAX_UNCOMPRESSED_PATH = 151;   // directory and base name together
constexpr int UNCOMPRESS_BLOCK_SIZE = 16384;
// 15 is zlib's largest window; adding 16 makes inflate accept only a gzip header, refusing zlib or
// raw streams.
constexpr int GZIP_WINDOW_BITS = 15 + 16;       // the largest window, gzip framing only
constexpr long COMMAND_STOP_GRACE_MS = 3000;
constexpr long COMMAND_POLL_MS = 20;

// Closes the descriptor it owns when it leaves scope, so every early return in filesScopy releases
// what was opened; a negative fd from a failed open is not closed.
struct Fd {
    int fd;
    ~Fd() { if (fd >= 0) close(fd); }
};

// Loops because write may take fewer bytes than asked. EINTR is retried; a zero or negative result
// gives false.
bool writeAll(int fd, const char *data, ssize_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}
// Inflates the gzip members of IN into OUT in blocks. Only a stream that ends where its trailer says is
// whole: the reading functions of zlib let some cut streams pass as a short file.
bool inflateFile(FILE *in, FILE *out, const char *file, const char *output)
{
    // Zero-initialised so zalloc, zfree and opaque are null, which makes zlib use its default
    // allocator.
    z_stream stream{};
    if (inflateInit2(&stream, GZIP_WINDOW_BITS) != Z_OK) {
        morvVlog("filesOuncompressInDir: gzread failed (error: %s) in %s\n", "out of memory", file);
        return false;
    }
    std::vector<unsigned char> input(UNCOMPRESS_BLOCK_SIZE), block(UNCOMPRESS_BLOCK_SIZE);
    int status = Z_OK;
    bool fine = true;
    while (fine) {
        stream.avail_in = static_cast<uInt>(fread(input.data(), 1, input.size(), in));
        stream.next_in = input.data();
        // On a read error the bytes already read are still inflated, and the outer loop ends after
        // this pass because fine is false.
        if (ferror(in)) {
            morvVlog("filesOuncompressInDir: gzread failed (error: %s) in %s\n", strerror(errno), file);
            fine = false;
        }
        // Nothing was read: end of file, or an error with no data.
        if (stream.avail_in == 0) break;
        // Repeats while the output block came back full, since more output may be pending, or
        // while a member ended with bytes of the next member still in the buffer.
        do {
            // Another member may follow the end of one.
            if (status == Z_STREAM_END) inflateReset(&stream);
            stream.next_out = block.data();
            stream.avail_out = static_cast<uInt>(block.size());
            status = inflate(&stream, Z_NO_FLUSH);
            // Z_BUF_ERROR only means no progress is possible with these buffers, for example when
            // input runs out mid-member; the outer loop then reads more.
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                morvVlog("filesOuncompressInDir: gzread failed (error: %s) in %s\n",
                         stream.msg ? stream.msg : zError(status), file);
                fine = false;
                break;
            }
            const size_t produced = block.size() - stream.avail_out;
            if (fwrite(block.data(), 1, produced, out) != produced) {
                morvVlog("filesOuncompressInDir: fwrite failed in file %s\n", output);
                fine = false;
                break;
            }
        } while (stream.avail_out == 0 || (status == Z_STREAM_END && stream.avail_in > 0));
    }
    // A file cut mid-member leaves status at Z_OK or Z_BUF_ERROR, and an empty file leaves it at
    // its initial Z_OK; both are rejected here.
    if (fine && status != Z_STREAM_END) {
        morvVlog("filesOuncompressInDir: gzread failed (error: %s) in %s\n", "unexpected end of file", file);
        fine = false;
    }
    // Reached on every path after a successful init, so the zlib state is always released.
    inflateEnd(&stream);
    return fine;
}
}  // namespace

bool filesBreadable(const char *path)
{
    return access(path, R_OK) == 0;
}

int filesScopy(const char *source, const char *destination, bool append)
{
    // Gives an access failure its own message before open is tried.
    if (access(source, R_OK) != 0) {
        morvVlog("filesScopy: %s - %s\n", source, strerror(errno));
        return -1;
    }
    Fd in{open(source, O_RDONLY)};
    if (in.fd < 0) {
        morvVlog("filesScopy - open: %s - %s\n", source, strerror(errno));
        return -1;
    }
    // Append keeps the existing content, otherwise the file is truncated; COPY_MODE applies only
    // when the file is created, and the umask still reduces it.
    Fd out{open(destination, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), COPY_MODE)};
    if (out.fd < 0) {
        morvVlog("filesScopy - open: %s - %s\n", destination, strerror(errno));
        return -1;
    }
    char block[COPY_BLOCK_SIZE];
    for (;;) {
        const ssize_t n = read(in.fd, block, sizeof block);
        // End of file is success; the Fd destructors close both descriptors.
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            morvVlog("filesScopy - read: %s - %s\n", source, strerror(errno));
            return -1;
        }
        if (!writeAll(out.fd, block, n)) {
            morvVlog("filesScopy - write: %s - %s\n", destination, strerror(errno));
            return -1;
        }
    }
}

pid_t filesIforkWithDefaultSignals()
{
    sigset_t all, mask;
    sigfillset(&all);
    // Every signal is blocked across fork so one arriving before the child resets its dispositions
    // stays pending instead of running an inherited handler; the old mask is saved in mask.
    pthread_sigmask(SIG_SETMASK, &all, &mask);
    const pid_t pid = fork();
    if (pid != 0) {
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        return pid;
    }
    // signal fails for SIGKILL and SIGSTOP, and the result is not checked.
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    // Unblocking last delivers any pending signal with its default action, such as SIGTERM ending
    // the child.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    return 0;
}

int filesIrunShell(const char *command, long boundMs)
{
    // Once the board shuts down only the stop's own commands start; the others (checks, downloads) end.
    const bool stopWork = morvBstopWork();
    if (g_shuttingDown && !stopWork) {
        morvVlog("filesIrunShell: shutting down, \"%s\" not run\n", command);
        return -1;
    }
    // What the program has printed comes before what the command prints on the same console.
    fflush(stdout);
    // Taken before the fork so the child can tell whether the parent is still the one that started
    // it.
    const pid_t parent = getpid();
    const pid_t pid = filesIforkWithDefaultSignals();
    if (pid < 0) return -1;
    if (pid == 0) {
        // A group of its own, so that a stop reaches what the command itself started (a pipeline); it
        // still ends with the supervisor, as it would in the supervisor's group.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect is caught here, because the child has then
        // been reparented.
        if (getppid() != parent) _exit(127);
        execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
        // Reached only when exec fails; 127 is the shell's own code for a command it could not
        // run.
        _exit(127);
    }
    // The parent also sets the group, so a kill(-pid) sent before the child's own setpgid still
    // finds the group.
    setpgid(pid, pid);
    int status;
    // Stop work with no bound waits in a blocking call; everything else polls with WNOHANG so the
    // shutdown flag and the bound are checked between polls.
    const bool watched = !stopWork || boundMs >= 0;
    const struct timespec bound = clockOafter(boundMs >= 0 ? boundMs : 0);
    struct timespec grace{};
    bool terminated = false, killed = false;
    for (;;) {
        const pid_t r = waitpid(pid, &status, watched ? WNOHANG : 0);
        if (r == pid) break;
        // Errors other than EINTR return -1 without signalling the child.
        if (r < 0 && errno != EINTR) return -1;
        // r is 0 while the child still runs.
        if (r != 0) continue;
        // A command that outlasts the start of a stop, or its bound, is stopped as the programs are:
        // SIGTERM, then SIGKILL after the grace, to its whole group.
        const bool ending = (!stopWork && g_shuttingDown) || (boundMs >= 0 && clockBpassed(bound));
        if (ending && !terminated) {
            terminated = true;
            kill(-pid, SIGTERM);
            grace = clockOafter(COMMAND_STOP_GRACE_MS);
        } else if (terminated && !killed && clockBpassed(grace)) {
            killed = true;
            kill(-pid, SIGKILL);
        }
        clockVsleep(COMMAND_POLL_MS);
    }
    if (terminated) kill(-pid, SIGKILL);  // what the shell left behind in its group
    // A child ended by a signal, such as the SIGTERM above, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int filesBdirExists(const char *path)
{
    struct stat st;
    // A missing path is the usual "no" and is not logged.
    if (stat(path, &st) != 0) {
        if (errno != ENOENT) morvVlog("filesBdirExists: error %d in stat: %s\n", errno, strerror(errno));
        return 0;
    }
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

std::string filesStrim(const std::string &text)
{
    const size_t start = text.find_first_not_of(FILES_BLANKS);
    if (start == std::string::npos) return "";
    // For example "  ab c\n": start is 2 and the last non-blank is 5, so the length is 4 and the
    // result is "ab c".
    return text.substr(start, text.find_last_not_of(FILES_BLANKS) - start + 1);
}

bool filesBfield(const char *text, int index, std::string *field)
{
    const char *start = text;
    // Skips INDEX separators. For "a|b|c" with index 1, start lands on "b|c", end stops at the
    // next '|', and the field is "b"; index 3 returns false.
    for (int i = 0; i < index; ++i) {
        start = strchr(start, '|');
        if (!start) return false;
        ++start;
    }
    const char *end = strchr(start, '|');
    field->assign(start, end ? static_cast<size_t>(end - start) : strlen(start));
    return true;
}

std::string filesSfieldWord(const char *line, int index)
{
    std::string text;
    if (!filesBfield(line, index, &text)) return "";
    text = filesStrim(text);
    // With no blank left, npos keeps the whole trimmed field; an empty field gives "".
    return text.substr(0, text.find_first_of(FILES_BLANKS));
}

int filesSreplaceLink(const char *target, const char *link)
{
    // Fast path when nothing has the name yet.
    if (symlink(target, link) == 0) return 0;
    if (errno != EEXIST) return -1;
    // The old entry is replaced in one step, so the name never points nowhere.
    const std::string fresh = std::string(link) + ".new-link";
    // Clears a temporary left behind by an earlier call.
    unlink(fresh.c_str());
    if (symlink(target, fresh.c_str()) != 0) return -1;
    struct stat st;
    // lstat sees the entry itself, so a symlink to a directory is replaced, while a real directory
    // is kept and reported as EISDIR.
    if (lstat(link, &st) == 0 && S_ISDIR(st.st_mode)) {
        unlink(fresh.c_str());
        errno = EISDIR;
        return -1;
    }
    if (rename(fresh.c_str(), link) != 0) {
        // Saved because unlink may overwrite errno.
        const int error = errno;
        unlink(fresh.c_str());
        errno = error;
        return -1;
    }
    return 0;
}

int filesSuncompress(const char *rest)
{
    if (!rest) {
        morvVlog("filesSuncompress: no file specified\n");
        return -1;
    }
    // "/tmp/a.o.gz | /lib/mod" gives the file "/tmp/a.o.gz" and the directory "/lib/mod".
    const std::string file = filesSfieldWord(rest, 0);
    if (file.empty()) {
        morvVlog("filesSuncompress: Error scanning gz-file name\n");
        return -1;
    }
    const std::string directory = filesSfieldWord(rest, 1);
    if (directory.empty()) {
        morvVlog("filesSuncompress: Error scanning destination directory name\n");
        return -1;
    }
    return filesOuncompressInDir(file.c_str(), directory.c_str()).empty() ? -1 : 0;
}

std::string filesOuncompressInDir(const char *file, const char *directory)
{
    const size_t length = strlen(file);
    if (length <= GZ_SUFFIX_LENGTH || strcmp(file + length - GZ_SUFFIX_LENGTH, GZ_SUFFIX) != 0) {
        morvVlog("filesOuncompressInDir: src file %s doesn't end with .gz\n", file);
        return "";
    }
    if (!filesBdirExists(directory)) {
        morvVlog("filesOuncompressInDir: destination %s doesn't exist !\n", directory);
        return "";
    }
    const char *slash = strrchr(file, '/');
    const std::string base(slash ? slash + 1 : file);
    if (strlen(directory) + base.size() > MAX_UNCOMPRESSED_PATH) {
        morvVlog("filesOuncompressInDir: output file name too long !!\n");
        return "";
    }
    std::string output = directory;
    // "/tmp" and "a.o.gz" become "/tmp/a.o"; a trailing slash already present is not doubled.
    if (output.empty() || output.back() != '/') output += '/';
    output += base.substr(0, base.size() - GZ_SUFFIX_LENGTH);

    FILE *in = fopen(file, "rb");
    if (!in) {
        morvVlog("filesOuncompressInDir: can't gzopen %s\n", file);
        return "";
    }
    // "wb" truncates any existing file of that name.
    FILE *out = fopen(output.c_str(), "wb");
    if (!out) {
        morvVlog("filesOuncompressInDir: error %d (%s) opening file %s\n", errno, strerror(errno), output.c_str());
        fclose(in);
        return "";
    }
    bool complete = inflateFile(in, out, file, output.c_str());
    fclose(in);
    // A close that fails may have lost the last block (the file system filled up): such an output is not a
    // module or a file anyone should use.
    if (fclose(out) != 0) {
        if (complete) morvVlog("filesOuncompressInDir: fclose failed (file %s)\n", output.c_str());
        complete = false;
    }
    if (!complete) {
        // A partial or unclosed output is removed, so an empty result never leaves a file behind.
        unlink(output.c_str());
        return "";
    }
    return output;
}
