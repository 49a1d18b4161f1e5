// A program of one thread, as many board applications are: it adds and deletes one two-chain rule CALLS
// times in all while SIGALRM comes every 400 us and its handler forks, wherever the call is. It prints
// a dot every 100 calls, then "calls N failures N forks N listed N", and exits 0; it never makes a thread, so the C library's fork()
// takes none of its own locks and only the library's fork handlers are tried.
//   one_thread_calls CALLS DSTPORT NATDSTPORT
#include "Firewall.h"
#include "forking_handler.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: one_thread_calls CALLS DSTPORT NATDSTPORT\n");
        return 2;
    }
    const long calls = std::atol(argv[1]);
    const int dstPort = std::atoi(argv[2]);
    const int natDstPort = std::atoi(argv[3]);

    // Bounded by its parent: a hang here must not outlive the test that started it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1)
        return 1;

    struct sigaction action {};
    action.sa_handler = netkeep_test::forkFromHandler<false>;
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
    signal(SIGCHLD, SIG_IGN);
    const itimerval every400us{{0, 400}, {0, 400}};
    setitimer(ITIMER_REAL, &every400us, nullptr);

    Firewall firewall{"H323"};
    Firewall::RuleIterator rule;
    bool listed = false;
    long failures = 0;
    for (long call = 0; call < calls; ++call) {
        if (call % 100 == 0) {
            std::fputc('.', stdout);
            std::fflush(stdout);
        }
        try {
            if (listed) {
                firewall.DeleteAPIRule(rule, "Synchronous");
                listed = false;
            } else {
                rule = firewall.AddAPIRule("Wan", "192.0.2.10", "Voicelan", "198.51.100.20", "udp", Rule::noPort,
                                           dstPort, 31002, natDstPort, "Synchronous");
                listed = true;
            }
        } catch (const std::exception &e) {
            ++failures;
            std::fprintf(stderr, "%s\n", e.what());
        }
    }
    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    std::printf("\ncalls %ld failures %ld forks %ld listed %d\n", calls, failures, netkeep_test::forksFromHandler.load(), listed);
    return 0;
}
