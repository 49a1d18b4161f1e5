// Boards beside one another in the running application: what one board's message does to the road the
// servers serve, and when the slow work it causes (a stop, a restart of the NFS server) runs. The boards
// talk to the view's own socket from ports of their own, each datagram handed to the socket as it would
// receive it.
#include "DocumentFixture.h"
#include "WindowProbe.h"

#include <winsock2.h>

#include <atomic>
#include <thread>

using namespace apptest;
using namespace fixture;
using namespace documenttest;

namespace {

// A board's end of the dialogue: the loader's answers arrive on a port of its own, read without waiting.
class LocalBoard {
public:
    explicit LocalBoard(const char *address) : m_address(address)
    {
        m_socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = inet_addr(address);
        bind(m_socket, reinterpret_cast<sockaddr *>(&local), sizeof local);
        int size = sizeof local;
        getsockname(m_socket, reinterpret_cast<sockaddr *>(&local), &size);
        m_port = ntohs(local.sin_port);
        u_long nonBlocking = 1;
        ioctlsocket(m_socket, FIONBIO, &nonBlocking);
    }
    ~LocalBoard() { closesocket(m_socket); }

    void Send(CServerSocket &loader, int id, std::uint32_t sess, std::uint32_t stat = kStatusAck,
              const std::string &text = "")
    {
        BoardMessage message{MakeLoaderHeader(id, ++m_ta, sess, stat), id == kMsgConnect ? "PMR 8.0 R30" : text};
        loader.Dispatch(m_address, m_port, message);
    }
    // The answers that arrived so far: "NAME stat" each.
    std::vector<std::string> Answers()
    {
        char buffer[kReceiveSize];
        BoardMessage answer;
        for (int n; (n = recv(m_socket, buffer, sizeof buffer, 0)) > 0;)
            if (DecodeBoardMessage(buffer, static_cast<std::size_t>(n), answer))
                m_answers.push_back(std::string(answer.header.cmd) + " " + std::to_string(answer.header.stat));
        return m_answers;
    }

private:
    std::string m_address;
    SOCKET m_socket;
    unsigned m_port = 0;
    std::uint32_t m_ta = 0;
    std::vector<std::string> m_answers;
};

// The slow work a board's message causes, as it starts: how often, whether inside the socket's handling
// of a datagram, and whether the board that caused it had its answer by then.
struct {
    LocalBoard *board = nullptr;
    bool dispatching = false;
    int runs = 0, insideHandler = 0, beforeAnswer = 0;
    size_t answersWanted = 0;
} g_slow;

void SlowWorkStarts()
{
    ++g_slow.runs;
    if (g_slow.dispatching) ++g_slow.insideHandler;
    if (g_slow.board && g_slow.board->Answers().size() < g_slow.answersWanted) ++g_slow.beforeAnswer;
}
void WINAPI StopGap(DWORD) { SlowWorkStarts(); }
BOOL WINAPI Terminate(HANDLE process, UINT code)
{
    SlowWorkStarts();
    return TerminateProcess(process, code);
}

struct Burst {
    const char *name;
    // The messages of one board, in order; each gets one answer.
    std::vector<std::pair<int, std::uint32_t>> messages;
    // The storage folder is served back after the copy: the road is an install with restore.
    bool restore;
    // The slow steps of the burst's one piece of work: a stop ends the NFS server and pauses between the
    // other two; a restart ends the NFS server.
    int slowSteps;
};

void PrintTo(const Burst &burst, std::ostream *out) { *out << burst.name; }

const Burst kBursts[] = {
    {"Disconnects", {{kMsgConnect, 1}, {kMsgDisconnect, 1}}, false, 2},
    {"BoardErrors", {{kMsgConnect, 1}, {kMsgFormatErr, 1}}, false, 2},
    {"FailedCopies", {{kMsgConnect, 1}, {kMsgCopyWait, kStatusEnd}}, false, 2},
    {"CopiesDone", {{kMsgConnect, 1}, {kMsgCopyWait, kStatusAck}, {kMsgCopyDone, 1}}, true, 1},
    {"CopiesDoneAndErrors",
     {{kMsgConnect, 1}, {kMsgCopyWait, kStatusAck}, {kMsgCopyDone, 1}, {kMsgFormatErr, 1}}, true, 3},
};

class BoardSessionTest : public DocumentTest, public ::testing::WithParamInterface<Burst> {
protected:
    void SetUp() override
    {
        DocumentTest::SetUp();
        CTaviDoc::s_stopGap = StopGap;
        CExtNfs::s_terminateProcess = Terminate;
        g_slow = {};
        g_deliveryVersion = 800;
    }
    void TearDown() override
    {
        CTaviDoc::s_stopGap = Sleep;
        CExtNfs::s_terminateProcess = TerminateProcess;
        DocumentTest::TearDown();
    }

    // The Install page of a road whose servers run: TFTP, BOOTP and the NFS server serving `served`.
    void InstallRoad(bool restore)
    {
        Document().SecondPage().Load({restore ? kTypeInstallRestore : kTypeInstallation, m_storage.Path()});
        ASSERT_TRUE(Document().Delivery().StartNfsServer(m_delivery.Path()));
        ASSERT_EQ(kServicesStarted, Document().StartServices(&Document().Delivery()));
        View().Sheet()->SetActivePage(5);
        Pump();
        ASSERT_EQ(UINT(IDD_INSTALL), View().Sheet()->GetActivePage()->TemplateId());
    }
    // Runs the view's next turns: what a message left for later is done now.
    void Turns()
    {
        for (int i = 0; i < 5; ++i) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
            Pump();
        }
    }
    bool TftpRuns() { return FindWindowA(nullptr, kTftpTitle) != nullptr; }
    bool NextEnabled() { return inspector::IsControlEnabled(View().Sheet()->GetSafeHwnd(), 12324); }
    bool EndShown() { return inspector::IsControlVisible(View().Sheet()->GetActivePage()->GetSafeHwnd(), IDC_INSTALL_END); }

    TempFolder m_storage{"tavi_sessions_storage"};
    // Board errors open boxes; the technician closes each.
    std::atomic<bool> m_done{false};
    std::thread m_technician{[this] {
        while (!m_done)
            if (HWND box = inspector::WaitForMessageBox(GetCurrentProcessId(), 50)) {
                inspector::PressButton(box, IDOK);
                inspector::WaitForWindowGone(box, 20000);
            }
    }};
    ~BoardSessionTest() override
    {
        m_done = true;
        m_technician.join();
    }
};

}  // namespace

// One board's burst: each datagram is answered before any slow work starts, none runs inside the socket's
// handling of a datagram, and the whole burst makes it once.
TEST_P(BoardSessionTest, TheBoardIsAnsweredFirstAndABurstDoesTheSlowWorkOnce)
{
    const Burst &burst = GetParam();
    InstallRoad(burst.restore);
    LocalBoard board("127.0.0.1");
    g_slow.board = &board;
    constexpr int kBurst = 20;
    CServerSocket &socket = View().BoardSocket();
    for (int round = 0; round < kBurst; ++round)
        for (const auto &[id, stat] : burst.messages) {
            g_slow.dispatching = true;
            board.Send(socket, id, 7, stat, id == kMsgCopyWait ? "0/10" : id == kMsgFormatErr ? "12 Disk full" : "");
            g_slow.dispatching = false;
            ++g_slow.answersWanted;
        }
    for (const DWORD start = GetTickCount(); g_slow.runs < burst.slowSteps && GetTickCount() - start < 20000;) Turns();
    Turns();
    EXPECT_EQ(burst.slowSteps, g_slow.runs) << burst.name;
    EXPECT_EQ(0, g_slow.insideHandler) << burst.name;
    EXPECT_EQ(0, g_slow.beforeAnswer) << burst.name;
    EXPECT_GE(board.Answers().size(), g_slow.answersWanted) << burst.name;
}

// The same bursts from a board beside another that is still on the road: nothing of the road's changes,
// the other board's steps are still counted, and its own DISCONNECT then ends the road.
TEST_P(BoardSessionTest, AnotherBoardsBurstLeavesTheRoadOfABoardStillOnIt)
{
    const Burst &burst = GetParam();
    InstallRoad(burst.restore);
    CServerSocket &socket = View().BoardSocket();
    LocalBoard onRoad("127.0.0.1"), other("127.0.0.2");
    onRoad.Send(socket, kMsgConnect, 1);
    onRoad.Send(socket, kMsgTimeOk, 1);
    const std::string served = ReadTextFile(GetAppFilePath("Seldrix.exe.record"));
    for (int round = 0; round < 5; ++round)
        for (const auto &[id, stat] : burst.messages) {
            other.Send(socket, id, 9, stat, id == kMsgCopyWait ? "0/10" : id == kMsgFormatErr ? "12 Disk full" : "");
            Turns();
        }
    EXPECT_EQ(0, g_slow.runs) << burst.name << ": a server was stopped or restarted under the board";
    EXPECT_TRUE(TftpRuns()) << burst.name;
    EXPECT_EQ(served, ReadTextFile(GetAppFilePath("Seldrix.exe.record"))) << burst.name;
    EXPECT_TRUE(View().ViewTimerRunning()) << burst.name;
    EXPECT_FALSE(NextEnabled()) << burst.name;
    EXPECT_FALSE(EndShown()) << burst.name;
    EXPECT_EQ(UINT(IDD_INSTALL), View().Sheet()->GetActivePage()->TemplateId());
    EXPECT_FALSE(Document().Delivery().Cancelled()) << burst.name;

    // The road ends with the last board on it, whichever that is.
    onRoad.Send(socket, kMsgDisconnect, 1);
    other.Send(socket, kMsgDisconnect, 9);
    WaitUntil([&] {
        Turns();
        return g_slow.runs >= 2;
    });
    Turns();
    EXPECT_EQ(2, g_slow.runs) << burst.name;
    EXPECT_TRUE(NextEnabled()) << burst.name;
    EXPECT_TRUE(EndShown()) << burst.name;
    EXPECT_FALSE(View().ViewTimerRunning()) << burst.name;
}

INSTANTIATE_TEST_SUITE_P(Bursts, BoardSessionTest, ::testing::ValuesIn(kBursts),
                         [](const ::testing::TestParamInfo<Burst> &info) { return info.param.name; });

// A board cannot change the wizard's state for the technician: on the Main and installation-type pages a
// board's CONNECT and DISCONNECT leave the wizard's buttons as the page set them.
TEST_F(DocumentTest, ABoardLeavesTheButtonsOfTheMainAndInstallationTypePages)
{
    CServerSocket &socket = View().BoardSocket();
    LocalBoard board("127.0.0.1");
    for (const int index : {0, 1}) {
        View().Sheet()->SetActivePage(index);
        Pump();
        const HWND sheet = View().Sheet()->GetSafeHwnd();
        const bool next = inspector::IsControlEnabled(sheet, 12324), back = inspector::IsControlEnabled(sheet, 12323);
        board.Send(socket, kMsgConnect, 3 + index);
        board.Send(socket, kMsgDisconnect, 3 + index);
        Pump();
        EXPECT_EQ(next, inspector::IsControlEnabled(sheet, 12324)) << "page " << index;
        EXPECT_EQ(back, inspector::IsControlEnabled(sheet, 12323)) << "page " << index;
    }
}
