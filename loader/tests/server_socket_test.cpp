// The dialogue's state machine over a recording socket: sessions, acceptance, answers on the wire,
// step allowances and what the owner is told.
#include "DialogueFakes.h"
#include "ServerSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The address the server's address lookup reports as the PC's own; it comes back to the board as
// CPFLASH_SERVER_IP in the CONNECT answer.
constexpr const char *kPcAddress = "192.168.5.1";

// Drives one CServerSocket through a fake socket. Datagrams sent to boards are recorded in sent,
// and each owner notification is recorded as a string in owner.calls.
class Dialogue : public ::testing::Test {
protected:
    MemorySettings settings;
    RecordingOwner owner;
    // Filled by the fake socket on every send, in send order; Clear empties it between phases.
    std::vector<SentDatagram> sent;
    // Datagrams waiting to be read; each OnReceive call takes them from here.
    std::deque<FakeSocket::Incoming> incoming;
    // Points into the fake socket that server owns, so it is only valid while server lives; Start
    // sets it again after every rebuild.
    FakeSocket *socket = nullptr;
    std::unique_ptr<CServerSocket> server;

    // Builds a fresh fake socket and server and opens it with owner. The raw pointer is taken
    // before the unique_ptr is moved away, and the ASSERTs only end Start, not the calling test.
    void Start()
    {
        auto fake = std::make_unique<FakeSocket>(sent, incoming);
        socket = fake.get();
        // The lookup fills the address and returns an error code. Zero means success; a nonzero
        // code is reported as a system error instead of answering.
        server = std::make_unique<CServerSocket>(settings, std::move(fake), [](std::string &address) {
            address = kPcAddress;
            return 0;
        });
        ASSERT_TRUE(server->Open(&owner));
        ASSERT_EQ(kLoaderPort, socket->boundPort);
    }

    // vmajor 2 and vminor 0 are the defaults because other versions are refused. The header is
    // zero-initialised, so the bytes of cmd after the name stay zero on the wire.
    void Deliver(const std::string &address, unsigned port, const char *name, std::uint32_t ta, std::uint32_t sess,
                 std::uint32_t stat, const std::string &text, std::uint32_t vmajor = 2, std::uint32_t vminor = 0)
    {
        BoardMessageHeader header = {};
        std::strncpy(header.cmd, name, kCmdSize);
        header.ta = ta;
        header.sess = sess;
        header.stat = stat;
        header.vmajor = vmajor;
        header.vminor = vminor;
        DeliverBytes(address, port, EncodeBoardMessage(header, text));
    }

    // The fourth field is the read error code, zero here. OnReceive runs synchronously, so the
    // server has fully handled the datagram, answers and owner calls included, when this returns.
    void DeliverBytes(const std::string &address, unsigned port, const std::vector<char> &bytes)
    {
        incoming.push_back({bytes, address, port, 0});
        server->OnReceive(0);
    }

    // Sends from a board at address, port 6011, numbering its datagrams itself.
    struct Board {
        // Every board's messages go through the fixture, so they share its sent and owner records.
        Dialogue *test;
        std::string address;
        std::uint32_t sess;
        // Pre-incremented before each send, so a board's CONNECT carries ta 101, its next message
        // 102, and so on.
        std::uint32_t ta = 100;
        void Send(const char *name, std::uint32_t stat = 1, const std::string &text = "")
        {
            test->Deliver(address, kBoardPort, name, ++ta, sess, stat, text);
        }
    };

    // "PMR 4.0 R30" is a release text the server accepts, so the board gets a session.
    Board Connect(const std::string &address = "10.0.0.5", std::uint32_t sess = 77)
    {
        Board board{this, address, sess};
        board.Send("CONNECT", 1, "PMR 4.0 R30");
        return board;
    }

    // Leaves incoming, the sessions and settings untouched; only the records are reset.
    void Clear()
    {
        sent.clear();
        owner.calls.clear();
    }

    // Each sent datagram becomes "NAME/stat", in send order, e.g. "CONNECT/1".
    std::vector<std::string> SentNames() const
    {
        std::vector<std::string> names;
        for (const SentDatagram &d : sent) names.push_back(d.Name() + "/" + std::to_string(d.Status()));
        return names;
    }

    void Tick(int times)
    {
        // Each call is one timer tick, which counts down every session's allowance.
        for (int i = 0; i < times; ++i) server->OnTick();
    }
};

using Names = std::vector<std::string>;

TEST_F(Dialogue, AcceptedConnectIsAnsweredWithTheExportLines)
{
    Start();
    // ta 0x11223344 and sess 0x55 are chosen so their little-endian bytes are easy to spot in the
    // expected answer.
    Deliver("10.0.0.5", 6011, "CONNECT", 0x11223344, 0x55, 1, "PMR 4.0 R30");
    ASSERT_EQ(1u, sent.size());
    const SentDatagram &answer = sent[0];
    EXPECT_EQ("10.0.0.5", answer.address);
    EXPECT_EQ(6011u, answer.port);
    // The session is printed in decimal: 0x55 is 85.
    const std::string text = "export CPFLASH_SERVER_IP=192.168.5.1\nexport CPFLASH_CLIENT_SESSION=85\n"
                             "export CPFLASH_CLIENT_SCRIPT=cpflash.client\n";
    // 32 bytes of name padded with zeros, then six 32-bit little-endian fields: ta, sess, four
    // zero bytes, stat 1, vmajor 2 and vminor 0.
    std::vector<char> expected(56, '\0');
    std::memcpy(expected.data(), "CONNECT", 7);
    const unsigned char fields[24] = {0x44, 0x33, 0x22, 0x11, 0x55, 0, 0, 0, 0, 0, 0, 0,
                                      1,    0,    0,    0,    2,    0, 0, 0, 0, 0, 0, 0};
    std::memcpy(expected.data() + 32, fields, sizeof fields);
    expected.insert(expected.end(), text.begin(), text.end());
    // The answer text ends with a NUL byte, which is counted in the datagram.
    expected.push_back('\0');
    EXPECT_EQ(expected, answer.bytes);

    EXPECT_EQ((Names{"log 10.0.0.5|80||0", "added", "event 1 1 PMR 4.0 R30"}), owner.calls);
    ASSERT_EQ(1u, server->Sessions().size());
    // A new session starts with the TOCmd allowance.
    EXPECT_EQ(server->Allowances().TOCmd, server->Sessions()[0]->ticks);
}

TEST_F(Dialogue, AConnectWithoutThePcsAddressOrWithOneThatIsNoPlainWordIsLoggedAndNotAnswered)
{
    struct Case {
        std::string address;
        int error;
        std::string logged;
    };
    // A nonzero lookup error is logged with its code. An address with shell characters or a space
    // is logged as error 13 with the whole assignment, and the session is dropped unanswered.
    const Case cases[] = {
        {"0.0.0.0", 11001, "syserr 11001 10.0.0.5"},
        {"1.2.3.4;reboot;$(halt)", 0, "syserr 13 10.0.0.5 CPFLASH_SERVER_IP=1.2.3.4;reboot;$(halt)"},
        {"1.2.3.4 5.6.7.8", 0, "syserr 13 10.0.0.5 CPFLASH_SERVER_IP=1.2.3.4 5.6.7.8"},
    };
    // Copied into a vector so the generated words can be appended.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Plain words that are no dotted IPv4 address.
    for (const std::string &word : {std::string("-e"), std::string("00.0.0.0"), std::string("1.2.3"),
                                    std::string("1.2.3.256"), std::string("1.2.3.4."), std::string("host.local"),
                                    std::string(3000, '7'), "1.2.3." + std::string(3000, '4')})
        all.push_back({word, 0, "syserr 13 10.0.0.5 CPFLASH_SERVER_IP=" + word});
    // Each case gets a new server with its own lookup result; owner and settings carry over, which
    // is why Clear runs first.
    for (const Case &c : all) {
        Clear();
        auto fake = std::make_unique<FakeSocket>(sent, incoming);
        // c is captured by reference; the lambda is only called while the current case is alive.
        server = std::make_unique<CServerSocket>(settings, std::move(fake), [&c](std::string &address) {
            address = c.address;
            return c.error;
        });
        ASSERT_TRUE(server->Open(&owner));
        Deliver("10.0.0.5", 6011, "CONNECT", 3, 9, 1, "PMR 4.0 R30");
        EXPECT_TRUE(sent.empty()) << c.address;
        EXPECT_EQ((Names{c.logged, "removed"}), owner.calls) << c.address;
        EXPECT_TRUE(server->Sessions().empty()) << c.address;
    }
}

TEST_F(Dialogue, ConnectWithoutAKnownReleaseIsRefusedAndEnded)
{
    Start();
    // An empty text, the lower-case "pmr 4.0" and "XYZ" all lack a known release. Each gets
    // CONNECT and DISCONNECT with stat 2, both echoing its text and its ta 3.
    for (const char *text : {"", "pmr 4.0", "XYZ"}) {
        Clear();
        Deliver("10.0.0.5", 6011, "CONNECT", 3, 9, 1, text);
        EXPECT_EQ((Names{"CONNECT/2", "DISCONNECT/2"}), SentNames()) << text;
        ASSERT_EQ(2u, sent.size());
        EXPECT_EQ(text, sent[0].Decoded().text);
        EXPECT_EQ(text, sent[1].Decoded().text);
        EXPECT_EQ(3u, sent[1].Decoded().header.ta);
        EXPECT_EQ((Names{"log 10.0.0.5|77||0", "log 10.0.0.5|76||0", "removed", "box text#86"}), owner.calls);
        EXPECT_TRUE(server->Sessions().empty());
    }
    for (const char *text : {"RCE 2.1", "xxONExx"}) {
        Clear();
        Deliver("10.0.0.6", 6011, "CONNECT", 3, 9, 1, text);
        EXPECT_EQ((Names{"CONNECT/1"}), SentNames()) << text;
    }
}

TEST_F(Dialogue, StepsAreAcknowledgedWithTheirAllowance)
{
    // Each allowance gets its own value, so the ticks after a step show which allowance that step
    // set.
    settings.ints = {{"Timeouts/TOCmd", 11},      {"Timeouts/TOConfTarget", 12}, {"Timeouts/TOFormat", 13},
                     {"Timeouts/TOAliveX", 14},   {"Timeouts/TOCopy", 15},       {"Timeouts/TOConfBoot", 16},
                     {"Timeouts/TOSignVerify", 17}};
    Start();
    Board board = Connect();
    struct Step {
        const char *name;
        std::int32_t ticks;
        Names calls;
    };
    const std::string peer = "log 10.0.0.5|";
    // The steps run in this order on one session. For example, TIME_OK sets TOConfTarget (12), the
    // FORMAT steps and FLASH_DRV_OK set TOFormat (13), and unlisted steps fall back to TOCmd (11).
    const std::vector<Step> steps = {
        {"MOUNT_SERVER_OK", 11, {"log _WAIT_|0||0"}},
        {"TIME_OK", 12, {"log _WAIT_|0||0"}},
        {"FLASH_DRV_OK", 13, {"log _WAIT_|0||0", peer + "83||0", "status #3101"}},
        {"FORMAT_OK", 13, {"status #57345", "log _WAIT_|0||0"}},
        {"FORMAT_HD_OK", 13, {"status #57345", "log _WAIT_|0||0"}},
        {"EMOUNT_FLASH_OK", 11, {"log _WAIT_|0||0"}},
        {"MOUNT_FLASH_OK", 11, {"log _WAIT_|0||0"}},
        {"EXPORT_FLASH_OK", 11, {"log _WAIT_|0||0"}},
        {"UNEXPORT_FLASH_OK", 16, {peer + "84||0"}},
        {"EUMOUNT_FLASH_OK", 11, {"log _WAIT_|0||0"}},
        {"UMOUNT_FLASH_OK", 11, {"log _WAIT_|0||0"}},
        {"BOOT_FLASH_OK", 11, {peer + "88||0"}},
        {"UMOUNT_SERVER_OK", 11, {"log _WAIT_|0||0"}},
        {"ERASE_OK", 11, {"log _WAIT_|0||0"}},
        {"SW_SIGN_OK", 17, {peer + "90||0"}},
        {"FORMAT_XMEM_OK", 11, {"log _WAIT_|0||0", "event 10 1 step text"}},
        {"IA_ETHER_ADRESS", 11, {"log _WAIT_|0||0", "event 43 1 step text"}},
        {"SAVE_TELE_START", 11, {"save 33 1 step text"}},
        {"RESTORE_IA_END", 11, {"restore 40 1 step text"}},
        {"ALIVE", 14, {"status text#3100", "log text#3100|0||0", "log _WAIT_|0||0"}},
        {"COPY_DONE", 11, {"log _WAIT_|0||0"}},
    };
    for (const Step &step : steps) {
        Clear();
        // ALIVE's text is read as a number: "0" shows status text#3100, the base plus the number.
        board.Send(step.name, 1, step.name == std::string("ALIVE") ? "0" : "step text");
        ASSERT_EQ(1u, sent.size()) << step.name;
        EXPECT_EQ(std::string(step.name) + "/1", SentNames()[0]);
        // The acknowledgement carries the board's own ta and sess and echoes its text.
        EXPECT_EQ(board.ta, sent[0].Decoded().header.ta);
        EXPECT_EQ(77u, sent[0].Decoded().header.sess);
        EXPECT_EQ(step.name == std::string("ALIVE") ? "0" : "step text", sent[0].Decoded().text);
        EXPECT_EQ(step.ticks, server->Sessions()[0]->ticks) << step.name;
        EXPECT_EQ(step.calls, owner.calls) << step.name;
    }
}

TEST_F(Dialogue, BoardErrorsAreLoggedShownAndAcknowledged)
{
    Start();
    Board board = Connect();
    // The ids of board error messages, looked up by index in BoardMessageNames.
    for (int id : {3, 5, 7, 11, 13, 15, 17, 20, 22, 24, 26, 29, 31, 41, 42}) {
        Clear();
        board.Send(BoardMessageNames[id], 1, "12 disk full");
        const std::string name = BoardMessageNames[id];
        // Each error is logged with code 87 and its name in brackets and passed to the owner with
        // id, stat and text. It is still acknowledged with stat 1.
        EXPECT_EQ((Names{"log 10.0.0.5|87|\r\n[" + name + "]|0", "error " + std::to_string(id) + " 1 12 disk full"}),
                  owner.calls);
        EXPECT_EQ((Names{name + "/1"}), SentNames());
    }
}

TEST_F(Dialogue, CopyWaitFollowsTheCopy)
{
    Start();
    Board board = Connect();
    Clear();
    // The first COPY_WAIT with stat 1 announces the copy (status #2010, log 82) and gives
    // TOConfBoot. Progress with stat 3 only gives TOCopy.
    board.Send("COPY_WAIT", 1, "0/40");
    EXPECT_EQ((Names{"status #2010", "log 10.0.0.5|82||0", "log _WAIT_|0||0", "copy 18 1 0/40"}), owner.calls);
    EXPECT_EQ(server->Allowances().TOConfBoot, server->Sessions()[0]->ticks);
    Clear();
    board.Send("COPY_WAIT", 3, "5/40");
    EXPECT_EQ((Names{"log _WAIT_|0||0", "copy 18 3 5/40"}), owner.calls);
    EXPECT_EQ(server->Allowances().TOCopy, server->Sessions()[0]->ticks);
    EXPECT_EQ((Names{"COPY_WAIT/1"}), SentNames());
    Clear();
    // Stat 2 is reported as an error as well as as progress; every COPY_WAIT is acknowledged with
    // stat 1.
    board.Send("COPY_WAIT", 2, "40/40");
    EXPECT_EQ((Names{"error 18 2 40/40", "copy 18 2 40/40"}), owner.calls);
    EXPECT_EQ((Names{"COPY_WAIT/1"}), SentNames());
    // Progress that begins after another step announces the copy.
    board.Send("MOUNT_FLASH_OK");
    Clear();
    board.Send("COPY_WAIT", 3, "1/2");
    EXPECT_EQ((Names{"status #2010", "log 10.0.0.5|82||0", "log _WAIT_|0||0", "copy 18 3 1/2"}), owner.calls);
    // A copy that fails at once is no copy beginning.
    board.Send("MOUNT_FLASH_OK");
    Clear();
    board.Send("COPY_WAIT", 2, "0/2");
    EXPECT_EQ((Names{"error 18 2 0/2", "copy 18 2 0/2"}), owner.calls);
}

TEST_F(Dialogue, AliveShowsItsStatusTextOncePerStatus)
{
    Start();
    Board board = Connect();
    Clear();
    // "4 copying" shows status #3104 once, and the repeat shows nothing. A new stat with the same
    // text shows it again. Empty, non-numeric and overflowing texts show nothing, yet all six are
    // answered.
    board.Send("ALIVE", 1, "4 copying");
    board.Send("ALIVE", 1, "4 copying");
    board.Send("ALIVE", 5, "4 copying");
    board.Send("ALIVE", 5, "");
    board.Send("ALIVE", 6, "not a number");
    board.Send("ALIVE", 7, "99999999999999999999");
    EXPECT_EQ((Names{"status text#3104", "log text#3104|0||0", "log _WAIT_|0||0", "log _WAIT_|0||0",
                     "status text#3104", "log text#3104|0||0", "log _WAIT_|0||0", "log _WAIT_|0||0",
                     "log _WAIT_|0||0", "log _WAIT_|0||0"}),
              owner.calls);
    EXPECT_EQ(6u, sent.size());
}

// The saved data is served back only on a migration's road, to the one board on it, once it copied the
// delivery, and once: a repeated or foreign COPY_DONE restarts no server another board uses.
TEST_F(Dialogue, CopyDoneServesTheStorageFolderOnlyToTheOneBoardThatCopied)
{
    Start();
    // Counts the owner's "nfs" calls, one per time the storage folder is served.
    const auto served = [&] { return std::count(owner.calls.begin(), owner.calls.end(), "nfs"); };
    Board board = Connect();
    board.Send("COPY_WAIT", 1, "0/10");
    board.Send("COPY_DONE");
    EXPECT_EQ(0, served()) << "a plain installation";
    // Installation type 2 is the migration road that the check below requires.
    owner.installationType = 2;
    Board rogue = Connect("10.0.0.6", 78);
    rogue.Send("COPY_DONE");
    EXPECT_EQ(0, served()) << "a board that copied nothing";
    board.Send("MOUNT_FLASH_OK");
    board.Send("COPY_DONE");
    EXPECT_EQ(0, served()) << "another board is on the road";
    // Only once the rogue session ends is the board the only one on the road; its first COPY_DONE
    // then serves, and its second does not.
    rogue.Send("DISCONNECT");
    board.Send("MOUNT_FLASH_OK");
    board.Send("COPY_DONE");
    board.Send("MOUNT_FLASH_OK");
    board.Send("COPY_DONE");
    EXPECT_EQ(1, served()) << "the one board on the road, once";
}

TEST_F(Dialogue, DisconnectEndsTheSession)
{
    Start();
    Board board = Connect();
    Clear();
    // The DISCONNECT echoes the board's text; the owner gets event 27, log 81 and then "removed".
    board.Send("DISCONNECT", 1, "bye");
    EXPECT_EQ((Names{"event 27 1 bye", "log 10.0.0.5|81||0", "removed"}), owner.calls);
    EXPECT_EQ((Names{"DISCONNECT/1"}), SentNames());
    EXPECT_EQ("bye", sent[0].Decoded().text);
    EXPECT_TRUE(server->Sessions().empty());
    // Whatever the board sends now has no session.
    Clear();
    // With the session gone, the datagram is neither answered nor logged.
    board.Send("TIME_OK");
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(owner.calls.empty());
}

TEST_F(Dialogue, RepeatedDatagramsAreDroppedAndLogged)
{
    Start();
    Board board = Connect();
    board.Send("TIME_OK");
    Clear();
    // Same name, same ta: a retransmission.
    Deliver(board.address, 6011, "TIME_OK", board.ta, board.sess, 1, "");
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ((Names{"log 10.0.0.5|89||0"}), owner.calls);
    // Same name, new ta: accepted, whatever the sess.
    Deliver(board.address, 6011, "TIME_OK", board.ta + 1, 999, 1, "");
    EXPECT_EQ((Names{"TIME_OK/1"}), SentNames());
    // New name with a foreign sess: dropped.
    Clear();
    // sess is only compared when the name changes: sess 999 is accepted for a repeated name but
    // dropped for a new one.
    Deliver(board.address, 6011, "FORMAT_OK", board.ta + 2, 999, 1, "");
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ((Names{"log 10.0.0.5|89||0"}), owner.calls);
}

TEST_F(Dialogue, RetransmittedConnectStartsANewSession)
{
    Start();
    Board board = Connect();
    board.Send("TIME_OK");
    Deliver(board.address, 6011, "CONNECT", 1, 77, 1, "PMR");
    Clear();
    // A CONNECT identical to the previous one is not dropped as a repeat. It removes the old
    // session and starts a new one.
    Deliver(board.address, 6011, "CONNECT", 1, 77, 1, "PMR");
    EXPECT_EQ((Names{"removed", "log 10.0.0.5|80||0", "added", "event 1 1 PMR"}), owner.calls);
    EXPECT_EQ((Names{"CONNECT/1"}), SentNames());
    ASSERT_EQ(1u, server->Sessions().size());
}

TEST_F(Dialogue, OtherSourcesGetNoAnswer)
{
    Start();
    // A step from a board without a session gets no answer and no log.
    Deliver("10.0.0.5", 6011, "TIME_OK", 1, 1, 1, "");
    Deliver("10.0.0.5", 6010, "CONNECT", 1, 1, 1, "PMR", 2, 0);
    Deliver("10.0.0.5", 6011, "CONNECT", 1, 1, 1, "PMR", 2, 1);
    Deliver("10.0.0.5", 6011, "CONNECT", 1, 1, 1, "PMR", 3, 0);
    EXPECT_TRUE(sent.empty());
    // A refused source is logged with code 79, showing what arrived ("v2.0 p6010.") beside what is
    // wanted ("[v2.0 p6011!]").
    EXPECT_EQ((Names{"log 10.0.0.5|79|v2.0 p6010.\r\n[v2.0 p6011!]|0", "log 10.0.0.5|79|v2.1 p6011.\r\n[v2.0 p6011!]|0",
                     "log 10.0.0.5|79|v3.0 p6011.\r\n[v2.0 p6011!]|0"}),
              owner.calls);
    // Version 1.4294967295 from port 6011 is accepted.
    Deliver("10.0.0.5", 6011, "CONNECT", 1, 1, 1, "PMR", 1, 4294967295u);
    EXPECT_EQ((Names{"CONNECT/1"}), SentNames());
}

TEST_F(Dialogue, FailedReadsAndSendsAreSystemErrors)
{
    Start();
    // A read that fails with code 10040 is reported with an empty peer.
    incoming.push_back({{}, "", 0, 10040});
    server->OnReceive(0);
    EXPECT_EQ((Names{"syserr 10040 "}), owner.calls);
    Board board = Connect();
    Clear();
    // Stays set for the rest of the test, so every later send fails. The session survives the
    // failure and its wait log still follows.
    socket->sendError = 10065;
    board.Send("TIME_OK");
    EXPECT_EQ((Names{"syserr 10065 10.0.0.5:6011", "log _WAIT_|0||0"}), owner.calls);
    EXPECT_EQ(1u, server->Sessions().size());
}

TEST_F(Dialogue, SessionsAreFoundByTheWholeAddress)
{
    Start();
    Board first = Connect("10.0.0.11", 1);
    Board second = Connect("10.0.0.1", 2);
    ASSERT_EQ(2u, server->Sessions().size());
    Clear();
    second.Send("TIME_OK");
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("10.0.0.1", sent[0].address);
    EXPECT_EQ(2u, sent[0].Decoded().header.sess);
    // Sessions are kept in connect order: only the second one moves to TOConfTarget.
    EXPECT_EQ(server->Allowances().TOConfTarget, server->Sessions()[1]->ticks);
    EXPECT_EQ(server->Allowances().TOCmd, server->Sessions()[0]->ticks);
}

TEST_F(Dialogue, AtMostTwentyOneSessions)
{
    Start();
    for (int i = 1; i <= 21; ++i) Connect("10.1.0." + std::to_string(i), i);
    ASSERT_EQ(21u, server->Sessions().size());
    Clear();
    // The 22nd CONNECT is dropped without an answer or any owner call.
    Connect("10.1.0.22", 22);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(owner.calls.empty());
    // A fresh Board starts again at ta 100, so this DISCONNECT carries ta 101 like board 3's
    // CONNECT. The name differs, so it is not a repeat.
    Board{this, "10.1.0.3", 3}.Send("DISCONNECT");
    Connect("10.1.0.22", 22);
    EXPECT_EQ(21u, server->Sessions().size());
    // The freed place goes to the newcomer, which is appended last.
    EXPECT_EQ("10.1.0.22", server->Sessions().back()->peer);
}

TEST_F(Dialogue, SilentBoardsAreDroppedWhenTheirAllowanceRunsOut)
{
    Start();
    Board board = Connect();
    // TIME_OK gives the default TOConfTarget of 120 ticks, so the 119th tick does nothing and the
    // 120th ends the session.
    board.Send("TIME_OK", 1, "t");
    Clear();
    Tick(119);
    EXPECT_TRUE(sent.empty());
    Tick(1);
    // On timeout the last step is answered with stat 2 and its text, then DISCONNECT/2. The owner
    // gets logs 78 and 76 and "removed".
    EXPECT_EQ((Names{"TIME_OK/2", "DISCONNECT/2"}), SentNames());
    EXPECT_EQ("t", sent[1].Decoded().text);
    EXPECT_EQ((Names{"log 10.0.0.5|78||0", "log 10.0.0.5|76||0", "removed"}), owner.calls);
    EXPECT_TRUE(server->Sessions().empty());

    board = Connect();
    // ALIVE gives the default TOAliveX of 100 ticks.
    board.Send("ALIVE", 1, "1");
    Clear();
    Tick(99);
    EXPECT_TRUE(sent.empty());
    Tick(1);
    EXPECT_EQ((Names{"ALIVE/2", "DISCONNECT/2"}), SentNames());
}

TEST_F(Dialogue, TimeoutsCanBeSwitchedOff)
{
    // With UseTimeouts 0, even a one-tick TOCmd never ends the session.
    settings.ints["Config/UseTimeouts"] = 0;
    settings.ints["Timeouts/TOCmd"] = 1;
    Start();
    Connect();
    Tick(5);
    EXPECT_EQ(1u, server->Sessions().size());
}

TEST_F(Dialogue, AnUnknownNameLeavesTheLastNameForTheTimeoutAnswer)
{
    settings.ints["Timeouts/TOCmd"] = 2;
    Start();
    Board board = Connect();
    Clear();
    // "SERVER" is not a step a board gets answered for.
    board.Send("SERVER");
    EXPECT_TRUE(sent.empty());
    board.Send("FORMAT_HD_OK");
    Clear();
    board.Send("NO_SUCH_STEP");
    EXPECT_TRUE(sent.empty());
    Tick(2);
    // The unknown name is not answered and does not replace FORMAT_HD_OK as the name the timeout
    // answer uses.
    EXPECT_EQ((Names{"FORMAT_HD_OK/2", "DISCONNECT/2"}), SentNames());
}

TEST_F(Dialogue, SeedsTheTimeoutsProfileSection)
{
    // A stored 65535 for TOCopy is replaced by its default 200 and written back; TOFormat 7 is
    // kept and not written.
    settings.ints["Timeouts/TOCopy"] = 65535;
    settings.ints["Timeouts/TOFormat"] = 7;
    Start();
    // Every missing or replaced key is written with its default, in this order, including
    // WStartServices.
    EXPECT_EQ((std::vector<std::string>{"Timeouts/TOCmd=1000", "Timeouts/TOConfTarget=120", "Timeouts/TOAliveX=100",
                                        "Timeouts/TOCopy=200", "Timeouts/WStartServices=30000",
                                        "Timeouts/TOConfBoot=200", "Timeouts/TOSignVerify=10000"}),
              settings.writes);
    const CServerSocket::StepAllowances &a = server->Allowances();
    EXPECT_EQ(1000, a.TOCmd);
    EXPECT_EQ(120, a.TOConfTarget);
    EXPECT_EQ(7, a.TOFormat);
    EXPECT_EQ(100, a.TOAliveX);
    EXPECT_EQ(200, a.TOCopy);
    EXPECT_EQ(200, a.TOConfBoot);
    EXPECT_EQ(10000, a.TOSignVerify);
    EXPECT_TRUE(server->UseTimeouts());
}

TEST_F(Dialogue, ASessionEndedInsideAHandlerGetsNoFurtherAnswer)
{
    Start();
    Board board = Connect();
    // A modal box during the error report lets the board's DISCONNECT through.
    owner.reentry["error"] = [&] { board.Send("DISCONNECT", 1, "gone"); };
    Clear();
    board.Send("FORMAT_ERR", 1, "3 bad");
    EXPECT_EQ((Names{"DISCONNECT/1"}), SentNames());
    EXPECT_TRUE(server->Sessions().empty());

    // A timer tick inside the save progress drops the session before its answer.
    settings.ints["Timeouts/TOCmd"] = 1;
    // A fresh server is built so that it reads TOCmd=1; the old one has no sessions left to
    // disconnect.
    server.reset();
    Start();
    board = Connect();
    // The tick inside the save report uses up the one-tick allowance, so the timeout answers go
    // out and the acknowledgement of SAVE_IA_START does not.
    owner.reentry["save"] = [&] { server->OnTick(); };
    Clear();
    board.Send("SAVE_IA_START");
    EXPECT_EQ((Names{"SAVE_IA_START/2", "DISCONNECT/2"}), SentNames());
}

TEST_F(Dialogue, ClosingEndsEverySession)
{
    Start();
    Connect("10.0.0.5", 1);
    Connect("10.0.0.6", 2);
    Clear();
    // Destroying the server sends DISCONNECT with stat 1 to each session in connect order.
    server.reset();
    EXPECT_EQ((Names{"DISCONNECT/1", "DISCONNECT/1"}), SentNames());
    EXPECT_EQ("10.0.0.6", sent[1].address);
}

}  // namespace
