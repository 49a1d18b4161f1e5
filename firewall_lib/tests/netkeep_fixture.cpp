/*
 * Helpers behind the test fixtures. shell runs a command through popen and collects its output,
 * and entriesOf and allEntries build on it to read the nine user chains back. inChild and
 * endedCancelled run a body in a forked child or on a new thread and report how it ended, while
 * someoneWaitsFor and openDescriptors read /proc. NamespaceTest::SetUp checks for root and for a
 * network namespace of the test's own before anything else. ChainsTest::SetUp runs that check
 * first, then flushes and rebuilds both tables, so every chains case starts from the same empty
 * chains.
 */
#include "netkeep_fixture.h"

#include "pmrnetconf.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace netkeep_test {

// These lists drive both the chain creation in ChainsTest::SetUp and the reading in allEntries, so
// a chain added here is created and checked alike.
const char *const natChains[2] = {"FromWanForAPI", "ToWanForAPI"};
const char *const filterChains[7] = {
    "FromWanToVoicelanForAPI",     "FromWanToDatalanForAPI",    "FromWanToGatewayForAPI",
    "FromVoicelanToWanForAPI",     "FromDatalanToWanForAPI",    "FromVoicelanToGatewayForAPI",
    "FromDatalanToGatewayForAPI"};

std::string shell(const std::string &command)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    std::string out;
    char buffer[4096];
    // fread returns 0 both at end of output and on error, so either ends the loop and what was
    // read so far is kept.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    const int status = pclose(pipe);
    // pclose gives a wait status, so a command ended by a signal also fails the check; the output
    // read before that is still returned.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed";
    return out;
}

std::vector<std::string> entriesOf(const std::string &table, const std::string &chain)
{
    std::istringstream lines(shell("iptables-legacy -w -t " + table + " -S " + chain));
    std::vector<std::string> entries;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("-A ", 0) == 0)
            entries.push_back(line);
    return entries;
}

std::vector<std::string> allEntries()
{
    std::vector<std::string> all;
    for (const char *chain : natChains)
        for (const std::string &e : entriesOf("nat", chain))
            all.push_back(e);
    for (const char *chain : filterChains)
        for (const std::string &e : entriesOf("filter", chain))
            all.push_back(e);
    return all;
}

int openDescriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    int count = 0;
    // The count includes the "." and ".." entries and the descriptor opendir holds, so it is only
    // meaningful when compared with another call, where these extras cancel out.
    while (readdir(dir))
        ++count;
    closedir(dir);
    return count;
}

std::string inChild(unsigned limit, const std::function<std::string()> &body)
{
    // Programs the child starts do not hold the report open, nor keep the parent waiting for them.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        // If the body hangs, SIGALRM ends the child after LIMIT seconds and the parent reports the
        // signal.
        alarm(limit);
        const std::string said = body();
        // An empty report writes zero bytes and counts as written, so "" reaches the parent as
        // success.
        const bool written = write(report[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
        // _exit skips the atexit handlers and static destructors the child copied from the test
        // program.
        _exit(written ? 0 : 1);
    }
    // The parent must close its write end, or read would never see end-of-file once the child has
    // exited.
    close(report[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, n);
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal usually wrote nothing, so the result is mostly just the signal's
    // name.
    if (WIFSIGNALED(status))
        said += std::string(" ended by ") + strsignal(WTERMSIG(status));
    return said;
}

namespace {
// Adapts pthread's void* entry point to the std::function that endedCancelled passes by address.
void *runFunction(void *function)
{
    (*static_cast<std::function<void()> *>(function))();
    return nullptr;
}
} // namespace

bool endedCancelled(std::function<void()> body)
{
    pthread_t thread;
    // Passing body by address is sound because pthread_join below waits for the thread before body
    // goes out of scope.
    if (pthread_create(&thread, nullptr, runFunction, &body) != 0)
        return false;
    void *result = nullptr;
    pthread_join(thread, &result);
    // A thread that acted on a cancellation yields PTHREAD_CANCELED; one that returned normally
    // yields nullptr from runFunction.
    return result == PTHREAD_CANCELED;
}

bool someoneWaitsFor(const std::string &path)
{
    struct stat lockFile;
    if (stat(path.c_str(), &lockFile) != 0)
        return false;
    // /proc/locks names the file as major:minor:inode, so ":inode " with its delimiters matches
    // the inode field only. A "-> FLOCK" line is a process blocked behind the lock, not the
    // holder.
    const std::string inode = ":" + std::to_string(lockFile.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
            return true;
    return false;
}

void NamespaceTest::SetUp()
{
    ASSERT_EQ(0u, geteuid()) << "the firewall library's tests need root";
    // netns-run.sh leaves the test a child of the runner outside, in a namespace that only the test has.
    struct stat mine, runner;
    ASSERT_EQ(0, stat("/proc/self/ns/net", &mine));
    ASSERT_EQ(0, stat(("/proc/" + std::to_string(getppid()) + "/ns/net").c_str(), &runner));
    // Equal inodes of the two net namespace links would mean the test shares its parent's
    // namespace and would change the host's tables.
    ASSERT_NE(mine.st_ino, runner.st_ino) << "run the firewall library's tests under tools/ns/netns-run.sh";
    // The same device for both arguments makes Voicelan resolve to the datalan interface in the
    // ports tests.
    pmrnetconf_standin::setDevices("eth0", "eth0");
}

void ChainsTest::SetUp()
{
    NamespaceTest::SetUp();
    // A fatal assertion in NamespaceTest::SetUp leaves only that function, so this check stops the
    // flush from reaching tables outside the test's namespace.
    if (HasFatalFailure())
        return;
    // Starts from empty tables, whatever an earlier case of the same program left behind.
    std::string script = "set -e; for t in filter nat; do iptables-legacy -w -t $t -F; iptables-legacy -w -t $t -X;"
                         " done; iptables-legacy -w -N Accept; iptables-legacy -w -A Accept -j ACCEPT;";
    for (const char *chain : natChains)
        script += std::string(" iptables-legacy -w -t nat -N ") + chain + ";";
    for (const char *chain : filterChains)
        script += std::string(" iptables-legacy -w -N ") + chain + ";";
    // set -e stops the script at the first failing command, and shell then fails the case.
    shell(script);
}

} // namespace netkeep_test
