// A signal handler that forks, as a board application's may: the child ends at once; the parent reaps it,
// or leaves it to SIGCHLD ignored when REAP is false, so that the handler returns as soon as fork() does.
#pragma once

#include <atomic>
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

namespace netkeep_test {

inline std::atomic<long> forksFromHandler{0};

template <bool reap> void forkFromHandler(int)
{
    const int saved = errno;
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    if (child > 0) {
        ++forksFromHandler;
        if (reap)
            waitpid(child, nullptr, 0);
    }
    errno = saved;
}

} // namespace netkeep_test
