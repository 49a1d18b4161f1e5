// Commits that meet a writer which ignores the table lock, at the two moments that matter: between our
// read and our replace, and between the replace and the counters written after it; and the lock itself,
// taken once for the whole of a rule and left behind by a child forked during a call. The wrapped calls
// of table_calls.cpp bring that writer in at exactly those moments and see the lock's takings.
#include "netkeep_fixture.h"

#include "TableLock.h"
#include "table_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <libiptc/libiptc.h>
#include <linux/netfilter_ipv4/ip_tables.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace netkeep_test;

namespace {

const char gatewayChain[] = "FromWanToGatewayForAPI";

using Commits = LockedChainsTest;

TEST_F(Commits, AWriterThatIgnoresTheLockLosesNothingAndLeavesNoEntryWithoutItsRule)
{
    enum class Call { AddToGateway, AddFromWan, AddToWan, DeleteFromGateway };
    const char filterAppend[] = "-A FromVoicelanToWanForAPI -j ACCEPT";
    const char natAppend[] = "-t nat -A ToWanForAPI -j ACCEPT";
    struct Case {
        const char *what;
        Call call;
        int option, skip, times;
        std::string writes;
        const char *appendedTo;        // where each of the other writer's entries goes, or null
        int error;                     // what the call reports; 0: it succeeds
        std::vector<std::string> left; // besides what the other writer appended
        bool besideACopy = false;      // the other writer has an entry like ours in the chain before the call
    };
    // The other writer's entry like the one the library writes for the rule of addToGateway(31000).
    const std::string copy = std::string(gatewayChain) + " -s " + source + "/32 -p udp -m udp --dport 31000 -j Accept";
    const Case cases[] = {
        {"a change between our read and our replace", Call::AddToGateway, IPT_SO_SET_REPLACE, 0, 1, filterAppend,
         "FromVoicelanToWanForAPI", 0, {gatewayChain}},
        {"a change while the table is read", Call::AddToGateway, tableRead, 0, 1, filterAppend,
         "FromVoicelanToWanForAPI", 0, {gatewayChain}},
        {"a change before every replace", Call::AddToGateway, IPT_SO_SET_REPLACE, 0, 1000, filterAppend,
         "FromVoicelanToWanForAPI", EAGAIN, {}},
        {"a change between our replace and its counters", Call::AddToGateway, IPT_SO_SET_ADD_COUNTERS, 0, 1,
         filterAppend, "FromVoicelanToWanForAPI", 0, {gatewayChain}},
        {"the same at the first chain of two, to a translated destination", Call::AddFromWan,
         IPT_SO_SET_ADD_COUNTERS, 0, 1, natAppend, "ToWanForAPI", 0, {"FromWanForAPI", "FromWanToDatalanForAPI"}},
        {"the same at the first chain of two, from a translated source", Call::AddToWan, IPT_SO_SET_ADD_COUNTERS, 0,
         1, "-t nat -A FromWanForAPI -j ACCEPT", "FromWanForAPI", 0, {"FromDatalanToWanForAPI", "ToWanForAPI"}},
        {"the same at the second chain of two", Call::AddFromWan, IPT_SO_SET_ADD_COUNTERS, 1, 1, filterAppend,
         "FromVoicelanToWanForAPI", 0, {"FromWanForAPI", "FromWanToDatalanForAPI"}},
        {"the same in a delete", Call::DeleteFromGateway, IPT_SO_SET_ADD_COUNTERS, 0, 1, filterAppend,
         "FromVoicelanToWanForAPI", 0, {}},
        {"a change that puts other entries in place of our new one", Call::AddToGateway, IPT_SO_SET_ADD_COUNTERS, 0,
         1,
         "-F FromWanToGatewayForAPI && iptables-legacy -w -A FromWanToGatewayForAPI -s 203.0.113.1 -j ACCEPT && "
         "iptables-legacy -w -A FromWanToGatewayForAPI -s 203.0.113.2 -j ACCEPT",
         nullptr, EINVAL, {gatewayChain, gatewayChain}},
        // A refused replace left nothing of ours, whatever like entry the table holds when it is read again.
        {"an entry like ours added between our read and our replace", Call::AddToGateway, IPT_SO_SET_REPLACE, 0, 1,
         "-A " + copy, gatewayChain, 0, {gatewayChain}},
        {"an entry like ours deleted between our read and our replace", Call::DeleteFromGateway, IPT_SO_SET_REPLACE,
         0, 1, "-D " + copy, nullptr, 0, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        emptyTheChains();
        Firewall firewall{"H323"};
        const Firewall::RuleIterator older = addMarker(firewall);
        Firewall::RuleIterator subject = c.call == Call::DeleteFromGateway ? addToGateway(firewall, 31000) : older;
        if (c.besideACopy)
            shell(otherWriter("-A " + copy));

        intrusion = {c.option, c.skip, c.times, otherWriter(c.writes), {}};
        std::string failure;
        try {
            if (c.call == Call::AddToGateway)
                subject = addToGateway(firewall, 31000);
            else if (c.call != Call::DeleteFromGateway)
                subject = addCall(firewall, "Synchronous", c.call == Call::AddFromWan);
            else
                firewall.DeleteAPIRule(subject, "Synchronous");
        } catch (const std::runtime_error &e) {
            failure = e.what();
        }
        const int writes = c.times - intrusion.times;
        EXPECT_LT(0, writes) << "the other writer never came in";
        intrusion = {};

        const std::string chain = c.call == Call::AddToGateway ? gatewayChain : "FromWanToDatalanForAPI";
        EXPECT_EQ(c.error ? chain + " - " + std::strerror(c.error) : "", failure);
        // A rule is listed exactly when its entries are in the table.
        const bool listed = (c.call == Call::DeleteFromGateway) == (c.error != 0);
        const Firewall::RuleIterator newer = addMarker(firewall);
        EXPECT_EQ(listed ? subject : older, std::next(newer));

        std::vector<std::string> expected = c.left;
        if (c.appendedTo)
            expected.insert(expected.end(), writes, c.appendedTo);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, chainsWithEntries());
    }
}

TEST_F(Commits, OneLockIsHeldForBothChainsOfARuleAndForTheUndoOfTheFirst)
{
    struct Case {
        const char *what;
        bool add;
        const char *before, *after; // iptables-legacy arguments, or null
        bool fails;
    };
    const Case cases[] = {
        {"an add", true, nullptr, nullptr, false},
        {"a delete", false, nullptr, nullptr, false},
        {"an add whose second chain is missing", true, "-X FromWanToDatalanForAPI", "-N FromWanToDatalanForAPI", true},
        {"a delete whose second entry is gone", false, "-F FromWanToDatalanForAPI", nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        emptyTheChains();
        Firewall firewall{"H323"};
        const Firewall::RuleIterator rule = c.add ? Firewall::RuleIterator() : addCall(firewall, "NoUpdate");
        if (c.before)
            shell(std::string("iptables-legacy -w ") + c.before);

        lockTakings = replaces = replacesUnlocked = 0;
        bool failed = false;
        try {
            if (c.add)
                addCall(firewall, "NoUpdate");
            else
                firewall.DeleteAPIRule(rule, "NoUpdate");
        } catch (const std::runtime_error &) {
            failed = true;
        }
        EXPECT_EQ(c.fails, failed);
        EXPECT_EQ(2, replaces) << "both chains, or the first chain and its undo";
        EXPECT_EQ(0, replacesUnlocked);
        EXPECT_EQ(1, lockTakings) << "another writer could come in between the chains";
        if (c.after)
            shell(std::string("iptables-legacy -w ") + c.after);
    }
}

TEST_F(Commits, AChildForkedWhileACallHoldsTheLockKeepsNeitherTheLockNorTheCallsTurn)
{
    // Another thread forks while the call is at its replace; the child lives on without exec, and makes a
    // change of its own when told.
    int toChild[2];
    ASSERT_EQ(0, pipe(toChild));
    pid_t child = -1;
    intrusion.option = IPT_SO_SET_REPLACE;
    intrusion.times = 1;
    intrusion.alongside = [&child, &toChild] {
        std::thread([&child, &toChild] {
            child = fork();
            if (child != 0)
                return;
            close(toChild[1]);
            char go = 0;
            const bool told = read(toChild[0], &go, 1) == 1;
            alarm(30); // ends a child that waits for a lock or a turn nobody will give up
            // From a new thread, which may well be given the parent's caller's descriptor: the child's
            // change must take the lock all the same.
            int status = told ? 0 : 1;
            std::thread([&status] {
                replaces = replacesUnlocked = 0;
                try {
                    Firewall firewall{"H323"};
                    addToGateway(firewall, 31002);
                } catch (const std::exception &) {
                    status = 2;
                }
                if (replaces != 1 || replacesUnlocked != 0)
                    status = 3;
            }).join();
            _exit(status);
        }).join();
    };
    // The call runs on a thread of its own, whose descriptor the child's new thread may be given.
    Firewall firewall{"H323"};
    std::thread([&firewall] { addToGateway(firewall, 31000); }).join();
    intrusion = {};
    close(toChild[0]);
    ASSERT_LT(0, child);

    EXPECT_FALSE(tableLockHeld()) << "the child keeps the lock";
    shell("iptables-legacy -w 30 -A FromVoicelanToWanForAPI -j ACCEPT");
    EXPECT_EQ(1, write(toChild[1], "g", 1));
    close(toChild[1]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child's own change failed (2) or was made without the lock (3), status " << status;
    EXPECT_EQ(2u, entriesOf("filter", gatewayChain).size());
    EXPECT_EQ(1u, entriesOf("filter", "FromVoicelanToWanForAPI").size());
}

} // namespace
