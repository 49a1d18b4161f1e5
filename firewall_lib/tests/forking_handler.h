// A signal handler that forks, as a board application's may: the child ends at once, the parent reaps it.
#pragma once

#include <atomic>
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

namespace netkeep_test {

inline std::atomic<long> forksFromHandler{0};

inline void forkFromHandler(int)
{
    const int saved = errno;
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    if (child > 0) {
        ++forksFromHandler;
        waitpid(child, nullptr, 0);
    }
    errno = saved;
}

} // namespace netkeep_test
