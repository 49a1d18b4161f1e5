// Tavi.exe itself on the wire: the program, started as the technician starts it, answers a simulated board
// on UDP 6010 through its view's socket. Runs inside wine-netns.sh, which gives it a network namespace, a
// Wine prefix copy and a wineserver of its own and names the Wine loader in $WINE.
//
//   tavi_wire_test TAVI_EXE PROBE_EXE [gtest options]
#include "BoardMessage.h"
#include "BoardSim.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char *g_taviExe = nullptr;
const char *g_probeExe = nullptr;
const char *g_standins = nullptr;
constexpr const char *kPcAddress = "192.168.77.1";
constexpr const char *kConfigKey = "HKCU\\Software\\QelTools\\Tavi400_R30.1\\Tavi\\Config";

int RegAdd(const std::string &key, const std::vector<std::string> &arguments)
{
    std::string command = std::string("\"") + std::getenv("WINE") + "\" reg add \"" + key + "\" /f";
    for (const std::string &a : arguments) command += " " + a;
    return std::system((command + " >/dev/null 2>&1").c_str());
}

int Reg(const std::vector<std::string> &arguments) { return RegAdd(kConfigKey, arguments); }

// A Linux path as the program names it.
std::string WindowsPath(const std::string &path)
{
    std::string windows;
    if (FILE *pipe = popen(("\"" + std::string(std::getenv("WINE")) + "\" winepath -w '" + path + "' 2>/dev/null").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) windows += buffer;
        pclose(pipe);
    }
    windows.erase(windows.find_last_not_of("\r\n") + 1);
    return windows;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether a server listens on the PC's TCP port (the NFS server on 2049).
bool Listening(unsigned short port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    close(fd);
    return connected;
}

// Tavi.exe under Wine for one test, ended with its wineserver's other processes at the end of the run.
class Tavi {
public:
    // With a document, the program opens it at start as the technician's double click does.
    explicit Tavi(const std::string &document = "")
    {
        pid_ = fork();
        if (pid_ == 0) {
            const char *wine = std::getenv("WINE");
            if (document.empty())
                execl(wine, wine, g_taviExe, static_cast<char *>(nullptr));
            else
                execl(wine, wine, g_taviExe, document.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Tavi()
    {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        // The next case's program must not find this one's window (it would step aside for it) nor its port:
        // the namespace's wineserver ends with every process and window of this case.
        if (const char *server = std::getenv("WINESERVER"))
            std::system((std::string("\"") + server + "\" -k >/dev/null 2>&1").c_str());
    }
    bool Running() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

boardsim::Message Msg(const char *name, std::uint32_t ta, std::uint32_t sess, const std::string &text = "")
{
    boardsim::Message m;
    m.name = name;
    m.ta = ta;
    m.sess = sess;
    m.text = text;
    return m;
}

// What the window probe prints for one command, line ends and all.
std::string Probe(const std::string &arguments)
{
    const std::string command = std::string("\"") + std::getenv("WINE") + "\" \"" + g_probeExe + "\" " + arguments + " 2>/dev/null";
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        pclose(pipe);
    }
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    return out;
}

// The board's next answer of the given name and ta, skipping the others.
std::optional<boardsim::Answer> AnswerTo(boardsim::Board &board, const char *name, std::uint32_t ta)
{
    for (std::optional<boardsim::Answer> a; (a = board.Receive(60s));)
        if (a->message.name == name && a->message.ta == ta) return a;
    return std::nullopt;
}

// Repeats a CONNECT until the program, once its splash has gone, answers it. Each try has a ta of its own:
// every try from the one answered first on waits in the socket, so the answer to the last one ends them,
// and no late answer to a try is taken for an answer to what the case sends next.
std::optional<boardsim::Answer> Connect(boardsim::Board &board, std::uint32_t sess, const std::string &text)
{
    constexpr std::uint32_t kFirstTry = 0x7fff0000;
    std::optional<boardsim::Answer> answer;
    std::uint32_t ta = kFirstTry;
    for (; ta < kFirstTry + 60 && !answer; ++ta) {
        board.Send(Msg("CONNECT", ta, sess, text));
        answer = board.Receive(1s);
    }
    if (answer && answer->message.ta != ta - 1 && !AnswerTo(board, "CONNECT", ta - 1)) return std::nullopt;
    board.ReceiveUntilQuiet(300ms);
    return answer;
}

std::string Describe(const std::vector<boardsim::Answer> &answers)
{
    std::string all;
    for (const boardsim::Answer &a : answers) all += boardsim::Describe(a) + "\n";
    return all;
}

// A delivery of version 800 in a folder of its own, read by the Main page: from 300 on, board errors are
// shown and stop the servers.
class Delivery {
public:
    Delivery()
    {
        char pattern[] = "/tmp/tavi-wire.XXXXXX";
        root_ = mkdtemp(pattern);
        const std::string items = root_ + "/DownloadingItems";
        for (const char *folder : {"", "/boot", "/inskrn", "/insram"}) mkdir((items + folder).c_str(), 0755);
        std::ofstream(items + "/boot/config.rc") << "PMR_R800.001 | Wire test\r\nkernel100_031_smp\r\ndasig_fr.tgz\r\n";
        std::ofstream(items + "/boot/hw_req.xml") << "<hardware><board type=\"TOLMA\"/></hardware>\n";
        std::ofstream(items + "/inskrn/vmlinuz") << "kernel image\n";
        std::ofstream(items + "/inskrn/pemrocom") << "vmlinuz;13;BIN;1046016;1046016\n";
        std::ofstream(items + "/insram/ramdisk.gz") << "ram disk\n";
    }
    ~Delivery() { std::system(("rm -rf '" + root_ + "'").c_str()); }
    // The folder as the program names it.
    std::string WindowsPath() const { return ::WindowsPath(root_); }
    const std::string &Root() const { return root_; }

private:
    std::string root_;
};

// The count of fuzzed datagrams per page and the seed, from the environment: a few in the suite, many in
// a soak (TAVI_FUZZ_COUNT=10000); a failing seed runs again from its number.
unsigned FuzzSetting(const char *name, unsigned fallback)
{
    const char *value = std::getenv(name);
    return value && *value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
}

std::vector<std::uint8_t> FromHex(const std::string &hex)
{
    std::vector<std::uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A MSG_ERR of 511 bytes, both version words 0x80000000, session 70, 455 bytes of random text without an end.
const std::string kCrashDatagram =
    "4d53475f45525200000000000000000000000000000000000000000000000000"
    "5a836f8b4600000003cf13d6030000000000008000000080e5563228edc6d333"
    "ec637f2139bec295cf5989f019fef4569fe996f93db2faba0309157c855845f2"
    "2e4247acb4ebc6fc43080bde5f7572052631f4ae8df8a642a0435fe19f940a61"
    "efa91b0b3723ec9208f4ecc71377215de95f5663741792eab11d0dda7916b936"
    "795e3c3fe9727da87d9fa6fdb78736e35cfcae66333f55814c21f5ed0a1dddbd"
    "0f22f865746428a0c13dba7c6e67c61df8c3485057b3a594c703d4ea9e820bb8"
    "efb413964748e9537cb1ac2fde93bccc9f847f57219729668f10fd1c17f28885"
    "d3d2b807046d8bcbe2110eb357c528050feca7a5f634237c64280a3935747c44"
    "c66ceb27a261901445870848aba3ab6d91ff86f80a37fbb208cec2ffb1badf12"
    "33dcdec71a928f3c44f99b937f4ab420b88f7433df7ac638c8ab15b7989440c8"
    "6b2715adde1864ccfcf235245c8ab7271d167ebfb353730d3e465d70ff9aa3c0"
    "0dd389e948c0a92b9402a50378fdfd1c4f19ce4fcdd691fbf87e3524f6af6ddc"
    "8b6fb0cf6c78b23443f4fa7250057652efee5dae4366a95cd138c35c3cf0d84d"
    "bf3feb62ef255f1db5f076377304f817f85fce332c46368e70e82606d305f059"
    "c8f8409a1d412c8333d5d9646c9d133a699252fd112e879e86edce36181960";

}  // namespace

TEST(TaviWire, TheProgramAnswersABoardFromConnectToDisconnect)
{
    ASSERT_EQ(0, Reg({"/v IpAddress /t REG_SZ /d", kPcAddress}));
    ASSERT_EQ(0, Reg({"/v ManageTaviAccount /t REG_DWORD /d 0"}));
    Tavi tavi;
    boardsim::Board board;
    std::optional<boardsim::Answer> connected = Connect(board, 42, "PMR 8.0 R30");
    ASSERT_TRUE(connected) << "no answer from Tavi.exe on port 6010";
    EXPECT_EQ("CONNECT", connected->message.name);
    EXPECT_EQ(1u, connected->message.stat);
    EXPECT_EQ(std::string("export CPFLASH_SERVER_IP=") + kPcAddress +
                  "\nexport CPFLASH_CLIENT_SESSION=42\nexport CPFLASH_CLIENT_SCRIPT=cpflash.client\n",
              connected->message.text);

    board.Send(Msg("ALIVE", 2, 42, "1 starting"));
    std::optional<boardsim::Answer> alive = board.Receive(60s);
    ASSERT_TRUE(alive);
    EXPECT_EQ("ALIVE", alive->message.name);
    EXPECT_EQ(1u, alive->message.stat);

    // The page's disconnect handling stops the servers first; then the session ends with its own word.
    board.Send(Msg("DISCONNECT", 3, 42, "bye"));
    std::vector<boardsim::Answer> answers;
    if (std::optional<boardsim::Answer> first = board.Receive(60s)) answers.push_back(*first);
    for (const boardsim::Answer &a : board.ReceiveUntilQuiet(700ms)) answers.push_back(a);
    ASSERT_EQ(1u, answers.size()) << Describe(answers);
    EXPECT_EQ("DISCONNECT", answers[0].message.name);
    EXPECT_EQ(1u, answers[0].message.stat);
    EXPECT_EQ(3u, answers[0].message.ta);

    // The session is gone: a later step of the same board gets no answer.
    board.Send(Msg("TIME_OK", 4, 42));
    EXPECT_TRUE(board.ReceiveUntilQuiet(700ms).empty());

    // A configured address that is more than one word never reaches the board's export lines: that
    // CONNECT goes unanswered, so the first answer the board hears is the one to its next CONNECT, made
    // once the address is plain again.
    ASSERT_EQ(0, Reg({"/v IpAddress /t REG_SZ /d", "'1.2.3.4;reboot;$(id)'"}));
    board.Send(Msg("CONNECT", 5, 43, "PMR 8.0 R30"));
    EXPECT_FALSE(board.Receive(3s)) << "answered with a lying address";
    ASSERT_EQ(0, Reg({"/v IpAddress /t REG_SZ /d", kPcAddress}));
    board.Send(Msg("CONNECT", 6, 44, "PMR 8.0 R30"));
    const std::optional<boardsim::Answer> again = board.Receive(60s);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::string("export CPFLASH_SERVER_IP=") + kPcAddress +
                  "\nexport CPFLASH_CLIENT_SESSION=44\nexport CPFLASH_CLIENT_SCRIPT=cpflash.client\n",
              again->message.text);
}

TEST(TaviWire, RefusedBoardsOpenOneBoxAtATimeAndTheProgramGoesOnAnswering)
{
    ASSERT_EQ(0, Reg({"/v IpAddress /t REG_SZ /d", kPcAddress}));
    ASSERT_EQ(0, Reg({"/v ManageTaviAccount /t REG_DWORD /d 0"}));
    Tavi tavi;
    boardsim::Board board;
    ASSERT_TRUE(Connect(board, 1, "unknown board")) << "no answer from Tavi.exe on port 6010";
    // Each refusal is answered before its message box would open: the next one goes when it is handled.
    for (std::uint32_t ta = 2; ta < 500; ++ta) {
        board.Send(Msg("CONNECT", ta, ta, "unknown board"));
        ASSERT_TRUE(AnswerTo(board, "DISCONNECT", ta)) << "refusal " << ta << "; running " << tavi.Running();
    }
    EXPECT_EQ("1\n", Probe("boxes"));
    Probe("answer 1");
    ASSERT_TRUE(tavi.Running());
    board.Send(Msg("CONNECT", 1000, 7, "PMR 8.0 R30"));
    std::optional<boardsim::Answer> accepted = AnswerTo(board, "CONNECT", 1000);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(1u, accepted->message.stat);
}

TEST(TaviWire, AFloodOfLinesOnTheInstallPageKeepsItsLogShortAndTheProgramAnswering)
{
    ASSERT_EQ(0, Reg({"/v IpAddress /t REG_SZ /d", kPcAddress}));
    ASSERT_EQ(0, Reg({"/v ManageTaviAccount /t REG_DWORD /d 0"}));
    Tavi tavi;
    boardsim::Board board;
    ASSERT_TRUE(Connect(board, 42, "PMR 8.0 R30"));
    ASSERT_EQ("", Probe("activate 5"));
    // Datagrams from a port other than the board's are refused, each with a log line naming its version.
    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in loader{};
    loader.sin_family = AF_INET;
    loader.sin_port = htons(boardsim::kLoaderPort);
    loader.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr int kLines = 10000, kBatch = 100;
    for (int line = 0; line < kLines; line += kBatch) {
        for (int i = line; i < line + kBatch; ++i) {
            boardsim::Message m = Msg("ALIVE", 1, 42);
            m.vminor = static_cast<std::uint32_t>(i);
            const std::vector<std::uint8_t> bytes = boardsim::Encode(m);
            sendto(peer, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&loader), sizeof loader);
        }
        // The board's own step is answered once every line before it is in the log.
        const std::uint32_t ta = 2 + static_cast<std::uint32_t>(line / kBatch);
        board.Send(Msg("ALIVE", ta, 42));
        ASSERT_TRUE(AnswerTo(board, "ALIVE", ta)) << "no answer after " << line + kBatch << " lines";
    }
    close(peer);
    // The box takes the lines once the program has nothing else to do.
    const std::string last = "v2." + std::to_string(kLines - 1) + " p";
    std::string log;
    for (const auto start = std::chrono::steady_clock::now();
         log.find(last) == std::string::npos && std::chrono::steady_clock::now() - start < 60s;)
        log = Probe("text 1038");
    EXPECT_LT(log.size(), 32u * 1024) << "the log box keeps only its newest lines";
    EXPECT_EQ(std::string::npos, log.find("v2.1 p")) << "the oldest lines are gone";
    // The newest lines are there, in their order.
    size_t at = 0;
    for (int i = kLines - 50; i < kLines && at != std::string::npos; ++i)
        at = log.find("v2." + std::to_string(i) + " p", at);
    EXPECT_NE(std::string::npos, at) << log.substr(log.size() - std::min<size_t>(log.size(), 2000));
    EXPECT_TRUE(tavi.Running());
}

// A ".tav" document: the delivery folder with its country, and the installation type with its storage folder.
std::string TavBytes(const std::string &delivery, int type, const std::string &storage)
{
    std::string bytes;
    const auto text = [&](const std::string &t) { bytes += static_cast<char>(t.size()) + t; };
    const auto number = [&](std::int32_t n) { bytes.append(reinterpret_cast<const char *>(&n), 4); };
    text(delivery);
    for (int option = 0; option < 6; ++option) number(0);
    number(1);
    text("fr");
    number(0);
    number(type);
    text(storage);
    return bytes;
}

// The servers' stop after a DISCONNECT or a board error, and the saved data served again after a copy (a
// second or more each), come after the answer, once for a burst, and only for the board whose road it
// is: another board is answered while one board floods the loader with each kind of burst. Prints the
// other board's worst answer time for each kind (a benchmark with TAVI_BURST_COUNT=N).
TEST(TaviWire, ABurstOfDisconnectsOrErrorsFromOneBoardLeavesTheOthersAnswered)
{
    const unsigned burst = FuzzSetting("TAVI_BURST_COUNT", 100);
    ASSERT_EQ(0, Reg({"/v IpAddress /t REG_SZ /d", kPcAddress}));
    ASSERT_EQ(0, Reg({"/v ManageTaviAccount /t REG_DWORD /d 0"}));
    Delivery delivery;
    // A mono-CPU migration's choices: a COPY_DONE would serve its storage folder.
    mkdir((delivery.Root() + "/storage").c_str(), 0755);
    std::ofstream(delivery.Root() + "/mono.tav", std::ios::binary)
        << TavBytes(delivery.WindowsPath() + "\\", 1, delivery.WindowsPath() + "\\storage");
    Tavi tavi(WindowsPath(delivery.Root() + "/mono.tav"));
    boardsim::Board flooding, other("127.0.0.2");
    ASSERT_TRUE(Connect(flooding, 1, "PMR 8.0 R30"));
    ASSERT_TRUE(Connect(other, 2, "PMR 8.0 R30"));
    std::uint32_t ta = 10;
    // The other board's step: how long until it is answered (an hour when it never is).
    const auto otherWaits = [&other](std::uint32_t step) {
        const auto sent = std::chrono::steady_clock::now();
        other.Send(Msg("ALIVE", step, 2));
        const bool answered = AnswerTo(other, "ALIVE", step).has_value();
        return std::chrono::duration<double>(answered ? std::chrono::steady_clock::now() - sent : std::chrono::hours(1))
            .count();
    };
    struct Kind {
        const char *name;
        int page;                            // the Install page, or Data saving
        std::vector<const char *> opening;   // the flooding board's conversation before the burst
        std::vector<const char *> messages;  // one round of the burst; the last is waited for
    };
    const Kind kinds[] = {
        {"CONNECT+DISCONNECT pairs", 5, {}, {"CONNECT", "DISCONNECT"}},
        {"board errors", 5, {"CONNECT"}, {"FORMAT_ERR"}},
        {"COPY_DONEs", 2, {"CONNECT", "COPY_WAIT"}, {"COPY_DONE"}},
        {"COPY_DONE+FORMAT_ERR pairs", 2, {"CONNECT", "COPY_WAIT"}, {"COPY_DONE", "FORMAT_ERR"}},
    };
    std::uint32_t sess = 100;
    for (const Kind &kind : kinds) {
        ASSERT_EQ("", Probe("activate " + std::to_string(kind.page)));
        ++sess;
        for (const char *name : kind.opening) flooding.Send(Msg(name, ++ta, sess, name == std::string("CONNECT") ? "PMR 8.0 R30" : "0/10"));
        // The flooding board keeps a window of its datagrams unanswered, as fast as the program answers
        // (more at once would only fill the socket's buffer). The other board steps in just after the first
        // datagram, when the burst's one piece of slow work is due, and once the window is full.
        constexpr size_t kWindow = 40;
        std::deque<std::uint32_t> unanswered;
        const char *answer = kind.messages.back();
        double waited = 0;
        std::thread otherBoard;
        for (unsigned i = 0; i < burst; ++i) {
            if (i == 1 || i == kWindow + 5) {
                if (otherBoard.joinable()) otherBoard.join();
                otherBoard = std::thread([&, step = ++ta] { waited = std::max(waited, otherWaits(step)); });
            }
            if (kind.opening.empty()) ++sess;
            for (const char *name : kind.messages)
                flooding.Send(Msg(name, ++ta, sess, name == std::string("CONNECT") ? "PMR 8.0 R30" : "12 Disk full"));
            unanswered.push_back(ta);
            for (; unanswered.size() > kWindow || (i + 1 == burst && !unanswered.empty()); unanswered.pop_front())
                ASSERT_TRUE(AnswerTo(flooding, answer, unanswered.front())) << answer << " " << unanswered.front();
        }
        if (otherBoard.joinable()) otherBoard.join();
        std::printf("%u %s: the other board waited at most %.2f s\n", burst, kind.name, waited);
        // Each piece of slow work inside the handler made it wait a second per datagram before its own.
        EXPECT_LT(waited, 20.0) << kind.name;
        // The burst's work is done: the program is idle and answering again.
        EXPECT_LT(otherWaits(++ta), 20.0);
    }
    EXPECT_TRUE(tavi.Running());
}

// Two boards on one LAN: board A installs through the real road (the delivery served by Seldrix.exe, the
// TFTP and BOOTP servers' stand-ins up) while board B connects, errs and disconnects at each of A's steps.
// B changes nothing of A's road: the servers run, the Install page waits for A, A's steps are answered and
// its step allowances still run out; A's own DISCONNECT then ends the road.
TEST(TaviWire, AnotherBoardConnectingErringAndLeavingAtEachStepLeavesTheRoadOfTheBoardOnIt)
{
    ASSERT_NE(nullptr, g_standins) << "usage: ... TAVI_EXE PROBE_EXE STANDIN_ROOT";
    Delivery delivery;
    const std::string machine = "HKLM\\SOFTWARE\\QelTools\\Tavi400_R30.1\\30.1";
    const auto standin = [&](const char *exe, const char *record) {
        return "'\"" + WindowsPath(std::string(g_standins) + "/" + exe) + "\" /record \"" +
               WindowsPath(delivery.Root() + "/" + record) + "\"'";
    };
    // This prefix is a copy of the shared one: what other tests' cases left in the servers' keys goes first.
    for (const std::string &key : {machine, std::string("HKLM\\SOFTWARE\\WS\\BOOTP Desktop"),
                                   std::string("HKCU\\Software\\QelTools\\Tavi400_R30.1\\Tavi")})
        std::system(("\"" + std::string(std::getenv("WINE")) + "\" reg delete \"" + key + "\" /f /reg:32 >/dev/null 2>&1").c_str());
    ASSERT_EQ(0, RegAdd(machine, {"/reg:32 /v TftpPath /t REG_SZ /d", standin("tftpdesk.exe", "tftp.record")}));
    ASSERT_EQ(0, RegAdd(machine, {"/reg:32 /v BootpPath /t REG_SZ /d", standin("bootpdesk.exe", "bootp.record")}));
    ASSERT_EQ(0, Reg({"/v IpAddress /t REG_SZ /d 127.0.0.1"}));
    ASSERT_EQ(0, Reg({"/v ManageTaviAccount /t REG_DWORD /d 0"}));
    ASSERT_EQ(0, RegAdd("HKCU\\Software\\QelTools\\Tavi400_R30.1\\Tavi\\Timeouts", {"/v WStartServices /t REG_DWORD /d 200"}));
    ASSERT_EQ(0, RegAdd("HKCU\\Software\\QelTools\\Tavi400_R30.1\\Tavi\\Timeouts", {"/v TOAliveX /t REG_DWORD /d 2"}));
    Tavi tavi;
    ASSERT_EQ("", Probe("wait"));
    Probe("set 1029 '" + delivery.WindowsPath() + "'");
    Probe("activate 0");
    Probe("select 1050 fr");
    Probe("press next");
    ASSERT_EQ("", Probe("waitpage 139"));
    Probe("click 1039");
    Probe("press next");
    Probe("answer 6");
    ASSERT_EQ("", Probe("waitpage 144"));
    const auto serversRun = [&] {
        return ReadFile(delivery.Root() + "/tftp.record").find("window") != std::string::npos &&
               ReadFile(delivery.Root() + "/bootp.record").find("window") != std::string::npos &&
               ReadFile(delivery.Root() + "/tftp.record").find("quit") == std::string::npos &&
               ReadFile(delivery.Root() + "/bootp.record").find("quit") == std::string::npos && Listening(2049);
    };
    // The Install page shows before the servers' windows and the NFS port are up: wait for them.
    for (const auto start = std::chrono::steady_clock::now(); !serversRun() && std::chrono::steady_clock::now() - start < 60s;)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(serversRun()) << "the road's servers";

    boardsim::Board a("127.0.0.1"), b("127.0.0.2");
    ASSERT_TRUE(Connect(a, 1, "PMR 8.0 R30"));
    struct Step {
        const char *name;
        std::uint32_t stat;
        const char *text;
    };
    const Step steps[] = {{"MOUNT_SERVER_OK", 1, ""}, {"TIME_OK", 1, ""},         {"FLASH_DRV_OK", 1, ""},
                          {"FORMAT_OK", 1, ""},       {"EMOUNT_FLASH_OK", 1, ""}, {"MOUNT_FLASH_OK", 1, ""},
                          {"EXPORT_FLASH_OK", 1, ""}, {"COPY_WAIT", 1, "0/100"},  {"COPY_WAIT", 3, "50/100"},
                          {"COPY_DONE", 1, "100/100"}, {"UNEXPORT_FLASH_OK", 1, ""}, {"EUMOUNT_FLASH_OK", 1, ""},
                          {"UMOUNT_FLASH_OK", 1, ""}, {"BOOT_FLASH_OK", 1, ""},   {"SW_SIGN_OK", 1, ""},
                          {"UMOUNT_SERVER_OK", 1, ""}, {"ALIVE", 1, ""}};
    std::uint32_t ta = 10, bSess = 100;
    std::chrono::steady_clock::time_point lastStep;
    for (const Step &step : steps) {
        boardsim::Message m = Msg(step.name, ++ta, 1, step.text);
        m.stat = step.stat;
        a.Send(m);
        ASSERT_TRUE(AnswerTo(a, step.name, ta)) << "A's " << step.name << " unanswered";
        const auto answered = std::chrono::steady_clock::now();
        // What B did at A's step before this one has had its turn before A's answer: the road is A's.
        EXPECT_TRUE(serversRun()) << "at A's " << step.name;
        EXPECT_EQ("144\n", Probe("page")) << "at A's " << step.name;
        EXPECT_EQ("0\n", Probe("enabled 12324")) << "Next, at A's " << step.name;
        EXPECT_EQ("0\n", Probe("shown 1054")) << "the end text, at A's " << step.name;
        if (std::string(step.name) == "ALIVE") {
            lastStep = answered;
            break;
        }
        // B at this step of A's: a connection, an error (its box closed by the technician), its leaving.
        ++bSess;
        b.Send(Msg("CONNECT", ++ta, bSess, "PMR 8.0 R30"));
        ASSERT_TRUE(AnswerTo(b, "CONNECT", ta));
        b.Send(Msg("FORMAT_ERR", ++ta, bSess, "12 Disk full"));
        ASSERT_TRUE(AnswerTo(b, "FORMAT_ERR", ta));
        EXPECT_NE(std::string::npos, Probe("answer 1").find("Disk full"));
        b.Send(Msg("DISCONNECT", ++ta, bSess));
        ASSERT_TRUE(AnswerTo(b, "DISCONNECT", ta));
        b.Send(Msg("CONNECT", ++ta, ++bSess, "PMR 8.0 R30"));
        b.Send(Msg("DISCONNECT", ++ta, bSess));
        ASSERT_TRUE(AnswerTo(b, "DISCONNECT", ta));
    }
    // A's last step (ALIVE) is allowed two ticks; B comes and goes meanwhile; A's allowance still runs out.
    b.Send(Msg("CONNECT", ++ta, ++bSess, "PMR 8.0 R30"));
    b.Send(Msg("DISCONNECT", ++ta, bSess));
    ASSERT_TRUE(AnswerTo(b, "DISCONNECT", ta));
    std::optional<boardsim::Answer> late;
    for (std::optional<boardsim::Answer> answer; !late && (answer = a.Receive(60s));)
        if (answer->message.stat == 2) late = answer;
    ASSERT_TRUE(late) << "A's step never timed out";
    std::printf("B's conversations beside A's %zu steps: %u; A's last step timed out %.1f s after its answer\n",
                std::size(steps), bSess - 100, std::chrono::duration<double>(std::chrono::steady_clock::now() - lastStep).count());
    EXPECT_EQ("ALIVE", late->message.name);
    const std::optional<boardsim::Answer> dropped = a.Receive(60s);
    ASSERT_TRUE(dropped);
    EXPECT_EQ("DISCONNECT", dropped->message.name);
    EXPECT_EQ(2u, dropped->message.stat);
    EXPECT_TRUE(serversRun()) << "a time-out ends no server";

    // The last board's DISCONNECT ends the road: the servers stop, the page shows the end and offers Next.
    a.Send(Msg("CONNECT", ++ta, 2, "PMR 8.0 R30"));
    ASSERT_TRUE(AnswerTo(a, "CONNECT", ta));
    a.Send(Msg("DISCONNECT", ++ta, 2));
    ASSERT_TRUE(AnswerTo(a, "DISCONNECT", ta));
    const auto stopped = [&] {
        return !Listening(2049) && ReadFile(delivery.Root() + "/tftp.record").find("quit") != std::string::npos &&
               ReadFile(delivery.Root() + "/bootp.record").find("quit") != std::string::npos;
    };
    for (const auto start = std::chrono::steady_clock::now(); !stopped() && std::chrono::steady_clock::now() - start < 60s;)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(stopped()) << "the servers still run: NFS " << Listening(2049) << "; TFTP "
                           << ReadFile(delivery.Root() + "/tftp.record") << "; BOOTP " << ReadFile(delivery.Root() + "/bootp.record");
    EXPECT_EQ("1\n", Probe("enabled 12324"));
    EXPECT_EQ("1\n", Probe("shown 1054"));
    EXPECT_TRUE(tavi.Running());
    // The next case's program counts the default allowances.
    RegAdd("HKCU\\Software\\QelTools\\Tavi400_R30.1\\Tavi\\Timeouts", {"/v TOAliveX /t REG_DWORD /d 100"});
}

// Whatever bytes a board sends reach each progress page as text the page can show: the program lives and
// answers through the crash datagram and random datagrams of every message name, text and version word.
TEST(TaviWire, NoBoardDatagramEndsTheProgramOnAnyProgressPage)
{
    const unsigned count = FuzzSetting("TAVI_FUZZ_COUNT", 150), seed = FuzzSetting("TAVI_FUZZ_SEED", 1);
    ASSERT_EQ(0, Reg({"/v IpAddress /t REG_SZ /d", kPcAddress}));
    ASSERT_EQ(0, Reg({"/v ManageTaviAccount /t REG_DWORD /d 0"}));
    Delivery delivery;
    Tavi tavi;
    boardsim::Board board;
    ASSERT_TRUE(Connect(board, 70, "PMR 8.0 R30"));
    Probe("set 1029 '" + delivery.WindowsPath() + "'");
    Probe("activate 0");
    std::uint32_t ta = 100;
    // The program still answers the board: a fresh conversation, one step of it.
    const auto answers = [&] {
        board.Send(Msg("CONNECT", ++ta, 70, "PMR 8.0 R30"));
        board.Send(Msg("ALIVE", ++ta, 70));
        return tavi.Running() && AnswerTo(board, "ALIVE", ta);
    };
    constexpr unsigned kBatch = 50;
    for (const int page : {2, 3, 4, 5}) {
        std::mt19937 random(seed * 8 + static_cast<unsigned>(page));
        ASSERT_EQ("", Probe("activate " + std::to_string(page)));
        board.Send(Msg("CONNECT", ++ta, 70, "PMR 8.0 R30"));
        board.SendBytes(FromHex(kCrashDatagram));
        ASSERT_TRUE(answers()) << "page " << page << ": the program ended on the crash datagram";
        for (unsigned i = 0; i < count; ++i) {
            // Each datagram goes to a conversation, whatever the one before it did to the last one.
            board.Send(Msg("CONNECT", ++ta, 70, "PMR 8.0 R30"));
            boardsim::Message m = Msg(BoardMessageNames[random() % kBoardMessageCount], ++ta, 70);
            m.stat = random() % 5;
            // Half the version words pass the acceptance rule (as signed numbers at most 2.0).
            m.vmajor = random() % 2 ? static_cast<std::uint32_t>(random()) | 0x80000000u : random() % 3;
            m.vminor = random() % 2 ? static_cast<std::uint32_t>(random()) : 0;
            m.text.resize(random() % (kMaxReceivedText + 1));
            for (char &c : m.text) c = static_cast<char>(random() % 255 + 1);
            board.SendBytes(random() % 4 ? boardsim::Encode(m) : boardsim::EncodeSized(m, kReceiveSize - 1));
            if ((i + 1) % kBatch == 0 || i + 1 == count) {
                ASSERT_TRUE(answers()) << "page " << page << ", seed " << seed << ": no answer after datagram " << i;
                // A DISCONNECT moves the telephony page on by itself: the page comes back for the next ones.
                Probe("activate " + std::to_string(page));
            }
        }
    }
    EXPECT_TRUE(tavi.Running());
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 3 || std::getenv("WINE") == nullptr) {
        std::fprintf(stderr, "usage: wine-netns.sh WIN_BUILD tavi_wire_test TAVI_EXE PROBE_EXE\n");
        return 2;
    }
    g_taviExe = argv[1];
    g_probeExe = argv[2];
    g_standins = argc > 3 ? argv[3] : nullptr;
    return RUN_ALL_TESTS();
}
