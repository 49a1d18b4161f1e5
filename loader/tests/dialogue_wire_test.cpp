// The loader's board dialogue on the wire: the real socket layer runs under Wine in a small host
// (dialogue_test_host.exe) on port 6010, and boards simulated here speak to it from port 6011 over
// loopback. Runs inside wine-netns.sh, which gives it a network namespace and a wineserver of its own
// and names the Wine loader in $WINE.
//
//   dialogue_wire_test HOST_EXE [gtest options]
#include "BoardSim.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Set by main from argv[1], after gtest has removed its own options.
const char *g_hostExe = nullptr;
// Generous limits on failure only: an answer that comes takes a fraction of them even on a loaded machine.
constexpr auto kAnswerLimit = 60s;
// ReceiveUntilQuiet stops once nothing has come for this long; NoAnswer reads that silence as "no
// answer".
constexpr auto kQuiet = 700ms;
// Passed to the host as Config/IpAddress, it comes back in the CONNECT answer as
// CPFLASH_SERVER_IP.
constexpr const char *kPcAddress = "192.168.77.1";

// The loader's dialogue host under Wine, for one test.
class Loader {
public:
    // Forks the host under the Wine loader named in $WINE, then waits up to 2400 × 50 ms = 120 s
    // for "ready"; it returns even without it, so each test asserts Ready itself.
    explicit Loader(std::vector<std::string> options)
    {
        // mkdtemp rewrites the X's in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/dialogue-wire.XXXXXX";
        dir_ = mkdtemp(pattern);
        events_ = dir_ + "/events";
        // The address option goes first, so a test's own options come after it and are applied
        // later.
        options.insert(options.begin(), {"--set-text", std::string("Config/IpAddress=") + kPcAddress});
        const char *wine = std::getenv("WINE");
        pid_ = fork();
        if (pid_ == 0) {
            // The "Z:" prefix lets the Windows program reach the Unix path through Wine's drive
            // for the file system root.
            std::vector<std::string> args = {wine, g_hostExe, "Z:" + events_};
            args.insert(args.end(), options.begin(), options.end());
            std::vector<char *> argv;
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(wine, argv.data());
            // _exit, not exit, so a failed exec does not run the parent's atexit handlers or flush
            // its buffers a second time.
            _exit(127);
        }
        for (int i = 0; i < 2400 && !Ready(); ++i) std::this_thread::sleep_for(50ms);
    }

    ~Loader()
    {
        // The host checks for this file every 50 ms; after 200 × 50 ms = 10 s without an exit it
        // is killed.
        std::ofstream(events_ + ".stop").put('\n');
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 200 && !ended; ++i) {
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(50ms);
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        // The temporary folder holds the events file and its stop file.
        std::string cleanup = "rm -rf '" + dir_ + "'";
        if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
    }

    bool Ready() const { return Events().find("ready") != std::string::npos; }

    std::string Events() const
    {
        std::ifstream in(events_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // The host may write a line just after its answer left: wait for it a while.
    bool Has(const std::string &line) const
    {
        // Polls for up to 600 × 50 ms = 30 s, rereading the whole file each time.
        for (int i = 0; i < 600; ++i) {
            if (Events().find(line) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    std::string dir_, events_;
    pid_t pid_ = -1;
};

// Status 1 and empty text unless given.
boardsim::Message Msg(const char *name, std::uint32_t ta, std::uint32_t sess, const std::string &text = "",
                      std::uint32_t stat = 1)
{
    boardsim::Message m;
    m.name = name;
    m.ta = ta;
    m.sess = sess;
    m.stat = stat;
    m.text = text;
    return m;
}

// The bytes the loader must send: name padded to 32, ta, sess, reserved 0, stat, version 2.0, text, NUL.
Bytes Expected(const char *name, std::uint32_t ta, std::uint32_t sess, std::uint32_t stat, const std::string &text)
{
    // 32 NUL-padded name bytes, then six little-endian 32-bit words (ta, sess, 0, stat, 2, 0), the
    // text and a NUL; Expected("TIME_OK", 6, 0x1234, 1, "clock set") is 32 + 24 + 9 + 1 = 66
    // bytes.
    Bytes out(32, 0);
    std::memcpy(out.data(), name, std::strlen(name));
    for (std::uint32_t v : {ta, sess, 0u, stat, 2u, 0u})
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    return out;
}

// The answers to what was just sent: the expected count, each waited for as long as a loaded machine may
// take, then any more that follow.
std::vector<Bytes> Answers(boardsim::Board &board, size_t expected)
{
    std::vector<Bytes> all;
    // Stops early when a Receive times out; the quiet read that follows collects any surplus
    // answers, so an extra datagram makes the comparison fail.
    for (std::optional<boardsim::Answer> a; all.size() < expected && (a = board.Receive(kAnswerLimit));)
        all.push_back(a->bytes);
    for (const boardsim::Answer &a : board.ReceiveUntilQuiet(kQuiet)) all.push_back(a.bytes);
    return all;
}

bool NoAnswer(boardsim::Board &board)
{
    return board.ReceiveUntilQuiet(kQuiet).empty();
}

Bytes Answer(boardsim::Board &board)
{
    std::optional<boardsim::Answer> answer = board.Receive(kAnswerLimit);
    return answer ? answer->bytes : Bytes{};
}

// 4660 is session 0x1234 written in decimal, the session the first test connects with.
const std::string kConnectAnswer = std::string("export CPFLASH_SERVER_IP=") + kPcAddress +
                                   "\nexport CPFLASH_CLIENT_SESSION=4660\nexport CPFLASH_CLIENT_SCRIPT=cpflash.client\n";

// Each step is echoed back with the same ta, sess and text and status 1; the host's event lines
// are checked once all answers are in.
TEST(DialogueWire, AcceptsAConnectAndAnswersEachStep)
{
    Loader loader({});
    ASSERT_TRUE(loader.Ready());
    boardsim::Board board;
    board.Send(Msg("CONNECT", 5, 0x1234, "PMR 4.0 R30"));
    EXPECT_EQ(Expected("CONNECT", 5, 0x1234, 1, kConnectAnswer), Answer(board));
    board.Send(Msg("TIME_OK", 6, 0x1234, "clock set"));
    EXPECT_EQ(Expected("TIME_OK", 6, 0x1234, 1, "clock set"), Answer(board));
    board.Send(Msg("FORMAT_ERR", 7, 0x1234, "12 no flash"));
    EXPECT_EQ(Expected("FORMAT_ERR", 7, 0x1234, 1, "12 no flash"), Answer(board));
    board.Send(Msg("COPY_WAIT", 8, 0x1234, "3/9", 3));
    EXPECT_EQ(Expected("COPY_WAIT", 8, 0x1234, 1, "3/9"), Answer(board));
    EXPECT_TRUE(loader.Has("log 127.0.0.1|80||0"));
    EXPECT_TRUE(loader.Has("error 11 1 12 no flash"));
    EXPECT_TRUE(loader.Has("copy 18 3 3/9"));
}

// An unknown release gets its CONNECT echoed with status 2 and then a DISCONNECT; after that its
// session is not answered at all.
TEST(DialogueWire, RefusesAConnectOfAnUnknownRelease)
{
    Loader loader({});
    ASSERT_TRUE(loader.Ready());
    boardsim::Board board;
    board.Send(Msg("CONNECT", 1, 9, "XYZ 1.0"));
    EXPECT_EQ((std::vector<Bytes>{Expected("CONNECT", 1, 9, 2, "XYZ 1.0"), Expected("DISCONNECT", 1, 9, 2, "XYZ 1.0")}),
              Answers(board, 2));
    board.Send(Msg("TIME_OK", 2, 9));
    EXPECT_TRUE(NoAnswer(board));
}

// A board on port 6012, and versions 2.1 and 3.0, get no answer, only a log line naming version
// and port; a major version of 1 is answered even with minor 4294967295.
TEST(DialogueWire, AnswersOnlyTheBoardPortAndKnownVersions)
{
    Loader loader({});
    ASSERT_TRUE(loader.Ready());
    {
        boardsim::Board wrongPort("127.0.0.1", 6012);
        wrongPort.Send(Msg("CONNECT", 1, 1, "PMR"));
        EXPECT_TRUE(NoAnswer(wrongPort));
    }
    boardsim::Board board;
    for (auto version : {std::pair<std::uint32_t, std::uint32_t>{2, 1}, {3, 0}}) {
        boardsim::Message m = Msg("CONNECT", 1, 1, "PMR");
        m.vmajor = version.first;
        m.vminor = version.second;
        board.Send(m);
        EXPECT_TRUE(NoAnswer(board));
    }
    EXPECT_TRUE(loader.Has("log 127.0.0.1|79|v2.0 p6012."));
    EXPECT_TRUE(loader.Has("log 127.0.0.1|79|v2.1 p6011."));
    boardsim::Message old = Msg("CONNECT", 1, 1, "PMR");
    old.vmajor = 1;
    old.vminor = 4294967295u;
    board.Send(old);
    ASSERT_EQ(1u, Answers(board, 1).size());
}

// A second datagram with an already seen ta is dropped and logged; the next ta is answered again.
TEST(DialogueWire, DropsRepeatedDatagramsByTa)
{
    Loader loader({});
    ASSERT_TRUE(loader.Ready());
    boardsim::Board board;
    board.Send(Msg("CONNECT", 1, 3, "ONE"));
    board.Send(Msg("MOUNT_SERVER_OK", 2, 3));
    EXPECT_EQ(2u, Answers(board, 2).size());
    board.Send(Msg("MOUNT_SERVER_OK", 2, 3));
    EXPECT_TRUE(NoAnswer(board));
    EXPECT_TRUE(loader.Has("log 127.0.0.1|89||0"));
    board.Send(Msg("MOUNT_SERVER_OK", 3, 3));
    EXPECT_EQ((std::vector<Bytes>{Expected("MOUNT_SERVER_OK", 3, 3, 1, "")}), Answers(board, 1));
}

// With 100 ms ticks and TOConfTarget 3, the TIME_OK is echoed with status 1, then repeated with
// status 2 and followed by a DISCONNECT once the allowance runs out.
TEST(DialogueWire, DropsABoardThatMissesItsStepAllowance)
{
    Loader loader({"--tick-ms", "100", "--set", "Timeouts/TOConfTarget=3"});
    ASSERT_TRUE(loader.Ready());
    EXPECT_TRUE(loader.Has("allowances 1000 100 200 200 3 200 10000 timeouts 1"));
    boardsim::Board board;
    board.Send(Msg("CONNECT", 1, 4, "RCE"));
    ASSERT_FALSE(Answer(board).empty());
    board.Send(Msg("TIME_OK", 2, 4, "t"));
    EXPECT_EQ(Expected("TIME_OK", 2, 4, 1, "t"), Answer(board));
    EXPECT_EQ(Expected("TIME_OK", 2, 4, 2, "t"), Answer(board));
    EXPECT_EQ(Expected("DISCONNECT", 2, 4, 2, "t"), Answer(board));
    EXPECT_TRUE(loader.Has("log 127.0.0.1|78||0"));
}

TEST(DialogueWire, KeepsSilentBoardsWhenTimeoutsAreOff)
{
    // Even with TOCmd set to 1, 1500 ms at 50 ms per tick is 30 ticks without a drop.
    Loader loader({"--tick-ms", "50", "--set", "Timeouts/TOCmd=1", "--set", "Config/UseTimeouts=0"});
    ASSERT_TRUE(loader.Ready());
    boardsim::Board board;
    board.Send(Msg("CONNECT", 1, 4, "RCE"));
    ASSERT_FALSE(Answer(board).empty());
    // Twenty ticks and more go by without an answer.
    EXPECT_TRUE(board.ReceiveUntilQuiet(1500ms).empty());
}

// TOFormat's 7 is taken, while TOCopy's 65535 is not: the line still shows 200 in that place.
TEST(DialogueWire, SeedsTheTimeoutsAtStart)
{
    Loader loader({"--set", "Timeouts/TOCopy=65535", "--set", "Timeouts/TOFormat=7"});
    ASSERT_TRUE(loader.Ready());
    EXPECT_TRUE(loader.Has("allowances 1000 100 200 200 120 7 10000 timeouts 1")) << loader.Events();
}

// The DISCONNECT is echoed with status 1; after it the session is gone and the next step gets no
// answer.
TEST(DialogueWire, DisconnectEndsTheConversation)
{
    Loader loader({});
    ASSERT_TRUE(loader.Ready());
    boardsim::Board board;
    board.Send(Msg("CONNECT", 1, 5, "PMR"));
    ASSERT_FALSE(Answer(board).empty());
    board.Send(Msg("DISCONNECT", 2, 5, "done"));
    EXPECT_EQ((std::vector<Bytes>{Expected("DISCONNECT", 2, 5, 1, "done")}), Answers(board, 1));
    board.Send(Msg("TIME_OK", 3, 5));
    EXPECT_TRUE(NoAnswer(board));
    EXPECT_TRUE(loader.Has("event 27 1 done"));
}

TEST(DialogueWire, ServesAtMostTwentyOneBoards)
{
    Loader loader({});
    ASSERT_TRUE(loader.Ready());
    std::vector<std::unique_ptr<boardsim::Board>> boards;
    for (int i = 0; i < 22; ++i) {
        boards.push_back(std::make_unique<boardsim::Board>("127.0.0." + std::to_string(i + 2)));
        boards.back()->Send(Msg("CONNECT", 1, 100 + i, "PMR"));
    }
    for (int i = 0; i < 21; ++i) EXPECT_FALSE(Answer(*boards[i]).empty()) << i;
    EXPECT_TRUE(NoAnswer(*boards[21]));
    // A board that leaves makes room.
    boards[0]->Send(Msg("DISCONNECT", 2, 100));
    ASSERT_FALSE(Answer(*boards[0]).empty());
    boards[21]->Send(Msg("CONNECT", 2, 121, "PMR"));
    EXPECT_FALSE(Answer(*boards[21]).empty());
}

// A 600-byte datagram is refused with Winsock error 10040, message too long; a 512-byte ALIVE is
// echoed with 512 − 56 = 456 text bytes; a name with no NUL in its 32 bytes gets no answer.
TEST(DialogueWire, BoundsOversizedAndUnterminatedDatagrams)
{
    Loader loader({});
    ASSERT_TRUE(loader.Ready());
    boardsim::Board board;
    board.Send(Msg("CONNECT", 1, 6, "PMR"));
    ASSERT_FALSE(Answer(board).empty());

    board.SendBytes(boardsim::EncodeSized(Msg("TIME_OK", 2, 6), 600));
    EXPECT_TRUE(NoAnswer(board));
    EXPECT_TRUE(loader.Has("syserr 10040 "));

    board.SendBytes(boardsim::EncodeSized(Msg("ALIVE", 3, 6), 512));
    EXPECT_EQ(Expected("ALIVE", 3, 6, 1, std::string(456, 'x')), Answer(board));

    Bytes unnamed = boardsim::Encode(Msg("MOUNT_SERVER_OK", 4, 6));
    std::memset(unnamed.data(), 'M', 32);
    board.SendBytes(unnamed);
    EXPECT_TRUE(NoAnswer(board));
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The host path and $WINE come from wine-netns.sh; without them nothing can start.
    if (argc < 2 || std::getenv("WINE") == nullptr) {
        std::fprintf(stderr, "usage: wine-netns.sh WIN_BUILD dialogue_wire_test HOST_EXE\n");
        return 2;
    }
    g_hostExe = argv[1];
    return RUN_ALL_TESTS();
}
