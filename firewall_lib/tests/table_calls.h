// The table library's table read, the socket options of its commits, flock(), close() and operator new,
// wrapped for the programs that link table_calls.cpp: a test brings another writer, a signal, a
// cancellation or a fault in at exactly one of those moments, and counts what the library did there.
#pragma once

#include "netkeep_fixture.h"

#include <functional>
#include <string>
#include <vector>

namespace netkeep_test {

// Moments besides the socket options (IPT_SO_SET_REPLACE, IPT_SO_SET_ADD_COUNTERS).
constexpr int tableRead = -1; // iptc_init
constexpr int lockWait = -2;  // flock(LOCK_EX) on the lock file
constexpr int lockClose = -3; // close() of the descriptor the lock was taken on
constexpr int lockOpen = -4;  // open() of the lock file by the library, once it has returned

// Before the call at moment OPTION, after SKIP such calls, TIMES times: the other writer's COMMAND runs
// under sh, then ALONGSIDE.
struct Intrusion {
    int option = 0;
    int skip = 0;
    int times = 0;
    std::string command;
    std::function<void()> alongside;
};
extern Intrusion intrusion;

// Failures injected at the calls numbered AT .. AT+COUNT-1 of one kind: table reads and commit steps
// (a read fails with ENOMEM, a replace or a counters write with EINVAL, neither reaching the kernel), or
// allocations by operator new (std::bad_alloc). AT -1: none. THEN_MEMORY: once a table read or commit
// step has failed, so does every allocation, as when the machine has run out of memory.
struct Faults {
    bool memory = false;
    int at = -1;
    int count = 0;
    int seen = 0;
    int injected = 0;
    bool thenMemory = false;
};
extern Faults faults;

extern int replaces;
extern int replacesUnlocked;
extern int lockTakings;
extern int lockInterruptions; // waits for the lock that a signal interrupted

// Whether someone holds the lock file named by $XTABLES_LOCKFILE (a second open file of it conflicts).
bool tableLockHeld();

// Whether process PID has the lock file open.
bool holdsLockFile(int pid);

// Whether process PID has the lock file open on an open file that carries the lock, as one a holder
// shares with it does.
bool sharesTheLock(int pid);

extern const char source[];
extern const char destination[];

// The board's chains, with a lock file of the case's own: a holder elsewhere on the machine would look
// like ours.
class LockedChainsTest : public ChainsTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The other writer's command: it locks a file of its own, so it does not wait for us.
    std::string otherWriter(const std::string &arguments) const;
    static void emptyTheChains();
    // Two chains on the shared voice device: from the WAN FromWanForAPI (nat) and FromWanToDatalanForAPI,
    // to the WAN ToWanForAPI (nat) and FromDatalanToWanForAPI.
    static Firewall::RuleIterator addCall(Firewall &firewall, const std::string &mode, bool fromWan = true);
    // One chain: FromWanToGatewayForAPI.
    static Firewall::RuleIterator addToGateway(Firewall &firewall, int port);
    // A rule of a chain that no case changes, to see through iterators which rules the list holds.
    static Firewall::RuleIterator addMarker(Firewall &firewall);

    std::string lockPath;
};

// The chain of each entry in the nine chains, but the markers' chain, sorted.
std::vector<std::string> chainsWithEntries();

} // namespace netkeep_test
