// Rules and update modes: a rule's packet-filter entries are written or removed at once; the mode
// decides only when the rule is opened or closed and, for a delete, when it leaves the list.
#include "Firewall.h"

#include "CallStep.h"
#include "NetNames.h"
#include "TableLock.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

using namespace netkeep;

namespace {
const char h323AppName[] = "H323";
constexpr int h323StreamLow = 31000, h323StreamHigh = 31500;
constexpr int h323DgramLow = 32000, h323DgramHigh = 32500;
constexpr int defaultLow = 1024, defaultHigh = 28000;
constexpr int portTableRecords = 1000;
constexpr int emptyQueue = -1;
constexpr int noDescriptor = -1;
// An undo that failed changed nothing (unless its outcome is unknown), so it is made again.
constexpr int undoAttempts = 3;

int inverse(int command) { return command == Firewall::commandAdd ? Firewall::commandDelete : Firewall::commandAdd; }
} // namespace

Firewall::Firewall(std::string name)
    : streamLow(name == h323AppName ? h323StreamLow : defaultLow),
      streamHigh(name == h323AppName ? h323StreamHigh : defaultHigh),
      dgramLow(name == h323AppName ? h323DgramLow : defaultLow),
      dgramHigh(name == h323AppName ? h323DgramHigh : defaultHigh),
      streamCursor(streamLow),
      dgramCursor(dgramLow),
      portTableSize(portTableRecords),
      appName(std::move(name)),
      portTable(portTableSize, socket_port{noDescriptor, socket_port::unusedPort}),
      openCount(emptyQueue),
      closeCount(emptyQueue)
{
    openQueue.fill(rules.end());
    closeQueue.fill(rules.end());
}

const Firewall::ChainPair *Firewall::chainsOf(int type)
{
    static const ChainPair wanToVoicelan{&Firewall::FromWanForAPI, &Firewall::FromWanToVoicelanForAPI};
    static const ChainPair voicelanToWan{&Firewall::ToWanForAPI, &Firewall::FromVoicelanToWanForAPI};
    static const ChainPair wanToGateway{&Firewall::FromWanToGatewayForAPI, nullptr};
    static const ChainPair voicelanToGateway{&Firewall::FromVoicelanToGatewayForAPI, nullptr};
    static const ChainPair wanToDatalan{&Firewall::FromWanForAPI, &Firewall::FromWanToDatalanForAPI};
    static const ChainPair datalanToWan{&Firewall::ToWanForAPI, &Firewall::FromDatalanToWanForAPI};
    static const ChainPair datalanToGateway{&Firewall::FromDatalanToGatewayForAPI, nullptr};
    switch (type) {
    case Rule::typeWanToVoicelan: return &wanToVoicelan;
    case Rule::typeVoicelanToWan: return &voicelanToWan;
    case Rule::typeWanToGateway: return &wanToGateway;
    case Rule::typeVoicelanToGateway: return &voicelanToGateway;
    case Rule::typeWanToDatalan: return &wanToDatalan;
    case Rule::typeDatalanToWan: return &datalanToWan;
    case Rule::typeDatalanToGateway: return &datalanToGateway;
    default: return nullptr;
    }
}

void Firewall::writeEntries(const ChainPair &chains, const Rule &rule, int command, bool &settled,
                            bool absentIsDeleted) const
{
    // Other writers see both entries of a rule or neither, and none can slip in before an undo.
    const TableLock lock;
    const AbsentEntryIsDeleted absentIsGone(absentIsDeleted && command == commandDelete);
    settled = false;
    try {
        (this->*chains.first)(rule, command);
    } catch (const UnknownOutcome &) {
        throw;
    } catch (const std::exception &) {
        settled = true;
        throw;
    }
    if (!chains.second)
        return;
    try {
        (this->*chains.second)(rule, command);
    } catch (const std::exception &error) {
        // Take back the first chain's change, so that no entry outlives its rule and no rule is left
        // listed without its entries. The second chain's error is the one the caller must see.
        bool undone = false;
        for (int attempt = 0; attempt < undoAttempts && !undone; ++attempt) {
            try {
                (this->*chains.first)(rule, inverse(command));
                undone = true;
            } catch (const UnknownOutcome &) {
                break; // once more could make the undo twice
            } catch (const std::exception &) {
            }
        }
        settled = undone && !dynamic_cast<const UnknownOutcome *>(&error);
        throw;
    }
}

Firewall::RuleIterator Firewall::AddAPIRule(std::string srcNet, IPAddress srcAddr, std::string dstNet,
                                             IPAddress dstAddr, std::string proto, int srcPort, int dstPort,
                                             int natSrcPort, int natDstPort, std::string updateMode)
{
    const OneStep step;
    const bool dedicated = check_dedicated_voicelan() != 0;

    const bool fromWan = srcNet == wanNet;
    const bool fromVoicelan = srcNet == voicelanNet;
    if (fromVoicelan && !dedicated)
        srcNet = datalanNet;
    const bool toWan = dstNet == wanNet;
    const bool toVoicelan = dstNet == voicelanNet;
    const bool toGateway = dstNet == gatewayNet;
    if (toVoicelan && !dedicated)
        dstNet = datalanNet;

    Rule rule;
    if (fromWan && toVoicelan)
        rule.type = dedicated ? Rule::typeWanToVoicelan : Rule::typeWanToDatalan;
    else if (fromWan && toGateway)
        rule.type = Rule::typeWanToGateway;
    else if (fromVoicelan && toWan)
        rule.type = dedicated ? Rule::typeVoicelanToWan : Rule::typeDatalanToWan;
    else if (fromVoicelan && toGateway)
        rule.type = dedicated ? Rule::typeVoicelanToGateway : Rule::typeDatalanToGateway;
    else if (fromWan)
        throw std::invalid_argument("AddAPIRule - Src net id Wan, but wrong dest net id");
    else if (fromVoicelan)
        throw std::invalid_argument("AddAPIRule - Src net id Voicelan, but wrong dest net id");
    else
        throw std::invalid_argument("AddAPIRule - Wrong src net id");

    rule.srcNet = srcNet;
    rule.srcAddr = srcAddr;
    rule.dstNet = dstNet;
    rule.dstAddr = dstAddr;
    rule.proto = proto;
    rule.srcPort = srcPort;
    rule.dstPort = dstPort;
    rule.natSrcPort = natSrcPort;
    rule.natDstPort = natDstPort;

    // A full queue is refused before any entry is written: otherwise the entries and the listed rule
    // would stay behind with no iterator for the caller to remove them by.
    const bool asynchronous = updateMode == asynchronousMode;
    if (asynchronous && openCount + 1 >= queueSize)
        throw std::runtime_error("AddAPIRule - Firewall asynchronous update impossible");

    // The rule's list node is made before its entries are written: past that, nothing may fail.
    std::list<Rule> listed{rule};
    settleUncertainAdds("AddAPIRule");
    bool settled = true;
    try {
        writeEntries(*chainsOf(rule.type), rule, commandAdd, settled);
    } catch (const std::exception &) {
        if (!settled)
            uncertainAdds.splice(uncertainAdds.end(), listed);
        throw;
    }

    rules.splice(rules.begin(), listed);
    const RuleIterator added = rules.begin();
    added->id = Rule::idUsed;
    added->state = Rule::stateAdded;

    if (updateMode == noUpdateMode)
        return added;
    if (asynchronous)
        openQueue[++openCount] = added;
    else
        OpenRule(added);
    return added;
}

void Firewall::DeleteAPIRule(RuleIterator rule, std::string updateMode)
{
    const OneStep step;
    if (rule->id == Rule::idUnused)
        throw std::invalid_argument("DeleteAPIRule - Invalid rule record id (not used)");
    const ChainPair *chains = chainsOf(rule->type);
    if (!chains)
        throw std::runtime_error("DeleteAPIRule - Wrong rule type");
    // As for an add: a full queue must not leave the rule listed with its entries already gone.
    const bool asynchronous = updateMode == asynchronousMode;
    if (asynchronous && closeCount + 1 >= queueSize)
        throw std::runtime_error("DeleteAPIRule - Firewall asynchronous update impossible");

    settleUncertainAdds("DeleteAPIRule");
    // A rule whose entries are gone is not kept: when a delete may have removed some of them, the rule
    // stays listed, and the next delete takes an entry it does not find as removed already. The room to
    // mark it is made before anything is removed, so that marking it cannot fail.
    uncertainDeletes.reserve(uncertainDeletes.size() + 1);
    bool settled = true;
    try {
        writeEntries(*chains, *rule, commandDelete, settled, isUncertain(rule));
    } catch (const std::exception &) {
        if (!settled && !isUncertain(rule))
            uncertainDeletes.push_back(&*rule);
        throw;
    }

    if (asynchronous) {
        closeQueue[++closeCount] = rule;
        return;
    }
    if (rule->state == Rule::stateOpen && updateMode != noUpdateMode)
        CloseRule(rule);
    dropFromQueues(rule);
    rules.erase(rule);
}

void Firewall::settleUncertainAdds(const char *caller)
{
    // Before anything else is written: an entry like one of theirs, added now, would be taken for theirs.
    while (!uncertainAdds.empty()) {
        const Rule &rule = uncertainAdds.front();
        bool settled = true;
        try {
            writeEntries(*chainsOf(rule.type), rule, commandDelete, settled, true);
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &error) {
            throw std::runtime_error(std::string(caller) + " - an earlier add whose outcome is unknown could not "
                                                           "be taken back: " + error.what());
        }
        uncertainAdds.pop_front();
    }
}

bool Firewall::isUncertain(RuleIterator rule) const
{
    return std::find(uncertainDeletes.begin(), uncertainDeletes.end(), &*rule) != uncertainDeletes.end();
}

void Firewall::dropFromQueues(RuleIterator rule)
{
    // Its node may be given to the next rule added.
    uncertainDeletes.erase(std::remove(uncertainDeletes.begin(), uncertainDeletes.end(), &*rule),
                           uncertainDeletes.end());
    // Queued entries of an erased rule become tombstones that a replay skips; the queues keep their counts.
    for (RuleIterator &queued : openQueue)
        if (queued == rule)
            queued = rules.end();
    for (RuleIterator &queued : closeQueue)
        if (queued == rule)
            queued = rules.end();
}

template <typename Replay> void Firewall::replay(RuleQueue &queue, int &count, int limit, Replay apply)
{
    // A negative limit replays nothing, as the lowest index would lie above the newest entry.
    if (count < 0 || limit < 0)
        return;
    const int lowest = limit != 0 && limit <= count ? count - limit + 1 : 0;
    for (; count >= lowest; --count) {
        const RuleIterator rule = queue[count];
        queue[count] = rules.end();
        if (rule != rules.end())
            apply(rule);
    }
}

void Firewall::SynchronizeFW(int count)
{
    const OneStep step;
    replay(openQueue, openCount, count, [this](RuleIterator rule) { OpenRule(rule); });
    // A replayed close ends an asynchronous delete: the rule leaves the list only now, so the caller's
    // iterator stays valid until this call.
    replay(closeQueue, closeCount, count, [this](RuleIterator rule) {
        CloseRule(rule);
        dropFromQueues(rule);
        rules.erase(rule);
    });
}

void Firewall::OpenRule(RuleIterator rule)
{
    const OneStep step;
    rule->state = Rule::stateOpen;
}

void Firewall::CloseRule(RuleIterator) { const OneStep step; }
