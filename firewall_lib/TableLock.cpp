#include "TableLock.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace netkeep {

namespace {
constexpr char defaultLockPath[] = "/run/xtables.lock";
constexpr pthread_t nobody = 0;

// flock() does not exclude two threads that share one open file, so the threads of this program take
// turns here first and only the outermost holder takes the file lock. The holder is named so that a
// nested taking does not wait for itself, and so that a child forked by the holder's own signal
// handler knows whose turn it inherits.
std::mutex threads;
std::atomic<pthread_t> owner{nobody};
int depth = 0; // the holder's own

// A flock() lock belongs to the open file, and every child forked without exec shares that file. The
// child closes its copy first thing (never LOCK_UN, which would unlock the parent's call too), and the
// release unlocks the file before closing it, so that no copy a child keeps, whether it ran our fork
// handlers or not, holds the lock past the call.
//
// The fork handlers may run in a signal handler that interrupted any line here, so they take no lock
// and wait for nothing: they read the descriptor named below, and count the forks begun and ended, so
// that an opening can tell that a child may hold a copy it was not told about.
std::atomic<int> heldDescriptor{-1};
std::atomic<unsigned> forksBegun{0};
std::atomic<unsigned> forksEnded{0};

void beforeFork() { forksBegun.fetch_add(1); }

void afterForkInParent() { forksEnded.fetch_add(1); }

void afterForkInChild()
{
    forksEnded.fetch_add(1);
    const int fd = heldDescriptor.exchange(-1);
    if (fd >= 0)
        syscall(SYS_close, fd); // close() would be a cancellation point
    // The other threads do not exist in the child. When it was the holder itself that forked (from a
    // signal handler), its call goes on in the child if the handler returns, without the file lock.
    new (&threads) std::mutex;
    if (pthread_equal(owner.load(), pthread_self())) {
        threads.lock();
    } else {
        owner.store(nobody);
        depth = 0;
    }
}

// Registered as the library is loaded: a registration during a call could be interrupted by a signal
// handler that forks, and the C library's fork waits for a registration to end.
const int forkHandlers = pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);

[[noreturn]] void lockFailure(const char *what)
{
    throw std::runtime_error(std::string("TableLock - cannot ") + what + " " + tableLockPath() + ": " +
                             std::strerror(errno));
}

void releaseLockFile()
{
    const int fd = heldDescriptor.load();
    if (fd < 0)
        return;
    flock(fd, LOCK_UN);
    heldDescriptor.store(-1);
    close(fd);
}

void lockFile()
{
    if (forkHandlers != 0) {
        errno = forkHandlers;
        lockFailure("guard against fork for");
    }
    // A fork copies the descriptors somewhere between its beginning and its end. One that began after
    // none was under way, or one that was under way, may have copied the new descriptor before it was
    // named: that child keeps a copy it does not know to close, so the lock is taken on another open
    // file, which the child does not share. Another thread's fork ends soon; this thread's own, from a
    // signal handler, ends before this code goes on.
    int fd = -1;
    for (;;) {
        const unsigned ended = forksEnded.load();
        const unsigned begun = forksBegun.load();
        if (ended != begun) {
            sched_yield();
            continue;
        }
        fd = open(tableLockPath(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0)
            lockFailure("open");
        heldDescriptor.store(fd);
        if (forksBegun.load() == begun)
            break;
        heldDescriptor.store(-1);
        close(fd);
    }
    // Waits as long as the holder needs, as "iptables -w" does.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            releaseLockFile();
            errno = error;
            lockFailure("lock");
        }
    }
}
} // namespace

const char *tableLockPath()
{
    const char *path = std::getenv("XTABLES_LOCKFILE");
    return path && *path ? path : defaultLockPath;
}

TableLock::TableLock()
{
    if (pthread_equal(owner.load(), pthread_self())) {
        ++depth;
        return;
    }
    threads.lock();
    owner.store(pthread_self());
    try {
        lockFile();
    } catch (...) {
        owner.store(nobody);
        threads.unlock();
        throw;
    }
    depth = 1;
}

TableLock::~TableLock()
{
    if (--depth > 0)
        return;
    releaseLockFile();
    owner.store(nobody);
    threads.unlock();
}

} // namespace netkeep
