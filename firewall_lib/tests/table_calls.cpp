/*
 * Interposes iptc_init, setsockopt, flock, open, close and operator new in the test program, each
 * forwarding to the next definition that dlsym finds after doing its test work. Before forwarding,
 * a wrapper may run the armed Intrusion at its moment or fail the call as Faults says, and it
 * updates the shared counters that cases read afterwards. LockedChainsTest::SetUp points
 * XTABLES_LOCKFILE at a fresh temporary file and clears intrusion and faults, so every case starts
 * unarmed; TearDown disarms again and removes that file and the other writer's. The remaining
 * helpers inspect the lock through /proc and read the tables through iptables-legacy-save.
 */
#include "table_calls.h"

#include "TableLock.h"
#include "netkeep_fixture.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <libiptc/libiptc.h>
#include <linux/netfilter_ipv4/ip_tables.h>
#include <new>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netkeep_test {

Intrusion intrusion;
Faults faults;
int replaces = 0;
int replacesUnlocked = 0;
int lockTakings = 0;
int lockInterruptions = 0;

namespace {

int lockDescriptor = -1; // the descriptor the library last took the lock on

template <typename Function> Function libraryFunction(const char *name)
{
    // RTLD_NEXT skips this object, so the real definition is found rather than the wrapper defined
    // below.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int realFlock(int fd, int operation)
{
    // Goes to the real flock, so probing the lock neither records a lock descriptor, runs an
    // intrusion nor moves the counters.
    static const auto call = libraryFunction<int (*)(int, int)>("flock");
    return call(fd, operation);
}

bool intruded(int option)
{
    if (option != intrusion.option || intrusion.times <= 0)
        return false;
    // skip is used up before times: with skip 2 and times 1, only the third matching call
    // intrudes.
    if (intrusion.skip > 0) {
        --intrusion.skip;
        return false;
    }
    --intrusion.times;
    if (!intrusion.command.empty())
        shell(intrusion.command);
    // A copy: what runs alongside may arm the next intrusion.
    if (const std::function<void()> alongside = intrusion.alongside)
        alongside();
    return true;
}

bool faultHere(bool memory)
{
    // With thenMemory, once any read or commit step has been failed, every later allocation fails
    // too, whatever the at..at+count window says.
    if (faults.at >= 0 && memory && faults.thenMemory && faults.injected > 0)
        return true;
    if (faults.at < 0 || faults.memory != memory)
        return false;
    // Reads and commit steps are numbered apart from allocations, since seen only advances for the
    // kind matching faults.memory. Example: at 1 and count 2 fail the second and third calls of
    // that kind.
    const int call = faults.seen++;
    if (call < faults.at || call >= faults.at + faults.count)
        return false;
    ++faults.injected;
    return true;
}

} // namespace

bool tableLockHeld()
{
    const int fd = open(netkeep::tableLockPath(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A second open file of the lock conflicts with any holder, this process included, so a failed
    // non-blocking take means someone holds it; a successful take is dropped by the close.
    const bool held = realFlock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
}

namespace {
// The descriptors of process PID open on the lock file.
std::vector<int> lockFileDescriptors(int pid)
{
    std::vector<int> found;
    char resolved[PATH_MAX];
    if (!realpath(netkeep::tableLockPath(), resolved))
        return found;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    // Only descriptors below 1024 are looked at; readlink adds no terminator, hence the explicit
    // length.
    for (int fd = 0; fd < 1024; ++fd) {
        char target[PATH_MAX];
        const ssize_t length = readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, length) == resolved)
            found.push_back(fd);
    }
    return found;
}
} // namespace

bool holdsLockFile(int pid) { return !lockFileDescriptors(pid).empty(); }

bool sharesTheLock(int pid)
{
    // A process started under flock(1) may have inherited a locked file of its own: only ours count.
    for (const int fd : lockFileDescriptors(pid)) {
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
        // Each lock on the open file shows in its fdinfo as a line starting with "lock:".
        for (std::string line; std::getline(info, line);)
            if (line.rfind("lock:", 0) == 0)
                return true;
    }
    return false;
}

const char source[] = "192.0.2.10";
const char destination[] = "198.51.100.20";

void LockedChainsTest::SetUp()
{
    ChainsTest::SetUp();
    char path[] = "/tmp/netkeep-commit-XXXXXX";
    const int fd = mkstemp(path);
    // On failure the assertion returns from SetUp, leaving lockPath empty and the environment
    // unchanged.
    ASSERT_LE(0, fd);
    close(fd);
    lockPath = path;
    // Overwrites any inherited value, so the library locks this case's own file and not one shared
    // with the rest of the machine.
    setenv("XTABLES_LOCKFILE", path, 1);
    intrusion = {};
    faults = {};
}

void LockedChainsTest::TearDown()
{
    intrusion = {};
    faults = {};
    unsetenv("XTABLES_LOCKFILE");
    unlink(lockPath.c_str());
    unlink((lockPath + ".other").c_str());
}

std::string LockedChainsTest::otherWriter(const std::string &arguments) const
{
    return "export XTABLES_LOCKFILE=" + lockPath + ".other; iptables-legacy -w " + arguments;
}

void LockedChainsTest::emptyTheChains()
{
    std::string script;
    for (const char *chain : natChains)
        script += std::string("iptables-legacy -w -t nat -F ") + chain + ";";
    for (const char *chain : filterChains)
        script += std::string("iptables-legacy -w -F ") + chain + ";";
    shell(script);
}

Firewall::RuleIterator LockedChainsTest::addCall(Firewall &firewall, const std::string &mode, bool fromWan)
{
    return firewall.AddAPIRule(fromWan ? "Wan" : "Voicelan", source, fromWan ? "Voicelan" : "Wan", destination,
                               "udp", Rule::noPort, 5060, 31002, 31000, mode);
}

Firewall::RuleIterator LockedChainsTest::addToGateway(Firewall &firewall, int port)
{
    return firewall.AddAPIRule("Wan", source, "Gateway", "", "udp", Rule::noPort, Rule::noPort, Rule::noPort,
                               port, "NoUpdate");
}

Firewall::RuleIterator LockedChainsTest::addMarker(Firewall &firewall)
{
    return firewall.AddAPIRule("Voicelan", source, "Gateway", "", "udp", Rule::noPort, Rule::noPort,
                               Rule::noPort, 31999, "NoUpdate");
}

std::vector<std::string> chainsWithEntries()
{
    // One read of both tables, as the fault cases read them after every call.
    std::istringstream lines(shell("iptables-legacy-save -t nat; iptables-legacy-save -t filter"));
    std::vector<std::string> chains;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("-A ", 0) != 0)
            continue;
        const std::string chain = line.substr(3, line.find(' ', 3) - 3);
        // FromDatalanToGatewayForAPI is left out although it is a filter chain, so the marker
        // rules never appear.
        if (std::find(std::begin(natChains), std::end(natChains), chain) != std::end(natChains) ||
            (chain != "FromDatalanToGatewayForAPI" &&
             std::find(std::begin(filterChains), std::end(filterChains), chain) != std::end(filterChains)))
            chains.push_back(chain);
    }
    std::sort(chains.begin(), chains.end());
    return chains;
}

} // namespace netkeep_test

using namespace netkeep_test;

// The table library linked here reads a table again by itself when it changed between the reading of its
// size and of its entries; the board's gives up with EAGAIN, as this one does when the other writer comes in.
extern "C" xtc_handle *iptc_init(const char *table)
{
    static const auto call = libraryFunction<xtc_handle *(*)(const char *)>("iptc_init");
    // The intrusion is checked before the fault, so a read failed by the other writer does not use
    // up a fault number.
    if (intruded(tableRead)) {
        errno = EAGAIN;
        return nullptr;
    }
    if (faultHere(false)) {
        errno = ENOMEM;
        return nullptr;
    }
    return call(table);
}

extern "C" int setsockopt(int fd, int level, int option, const void *value, socklen_t length)
{
    static const auto call = libraryFunction<int (*)(int, int, int, const void *, socklen_t)>("setsockopt");
    if (level == IPPROTO_IP && option == IPT_SO_SET_REPLACE) {
        ++replaces;
        // Sampled at the moment of the replace: a nonzero count means a commit reached the kernel
        // without the lock held.
        replacesUnlocked += !tableLockHeld();
    }
    // Every IP-level option is a possible moment; the result is ignored because the call goes
    // ahead either way.
    if (level == IPPROTO_IP)
        intruded(option);
    // Only replaces and counters writes can fail here, and they share numbering with iptc_init: at
    // 1 fails the first commit step after one successful read.
    if (level == IPPROTO_IP && (option == IPT_SO_SET_REPLACE || option == IPT_SO_SET_ADD_COUNTERS) &&
        faultHere(false)) {
        errno = EINVAL;
        return -1;
    }
    return call(fd, level, option, value, length);
}

extern "C" int flock(int fd, int operation)
{
    // Only a blocking exclusive request counts as a lock wait; a request with LOCK_NB never
    // matches.
    if (operation == LOCK_EX) {
        lockDescriptor = fd;
        intruded(lockWait);
    }
    const int result = realFlock(fd, operation);
    lockTakings += result == 0 && operation == LOCK_EX;
    // errno is only read when the call failed, since && stops on a zero result.
    lockInterruptions += result != 0 && errno == EINTR;
    return result;
}

extern "C" int open(const char *path, int flags, ...)
{
    static const auto call = libraryFunction<int (*)(const char *, int, ...)>("open");
    // The mode argument is only passed with O_CREAT, so va_arg is only used then; otherwise 0 is
    // forwarded.
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    const int fd = call(path, flags, mode);
    // Only the library creates the file when it opens it.
    if (fd >= 0 && (flags & O_CREAT) && std::strcmp(path, netkeep::tableLockPath()) == 0)
        intruded(lockOpen);
    return fd;
}

extern "C" int close(int fd)
{
    static const auto call = libraryFunction<int (*)(int)>("close");
    // Cleared before the intrusion so each lock descriptor triggers lockClose once; the intrusion
    // runs while the lock is still held, before the real close.
    if (fd >= 0 && fd == lockDescriptor) {
        lockDescriptor = -1;
        intruded(lockClose);
    }
    return call(fd);
}

void *operator new(std::size_t size)
{
    if (faultHere(true))
        throw std::bad_alloc();
    // A zero-size request still needs a distinct non-null block, which malloc(0) need not give.
    if (void *block = std::malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}

// Blocks come from malloc, so both deletes free them.
void operator delete(void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }
