// Port reservation with real sockets on the board's three interfaces, made as bridges in the test's own
// network namespace. Ports are held by other sockets to make them busy; nothing is ever sent.
#include "netkeep_fixture.h"

#include "pmrnetconf.h"

#include <arpa/inet.h>
#include <memory>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace netkeep_test;

namespace {

// Each bridge gets a /24 on one of these, so a socket's local address shows which interface the
// library chose.
const char wanAddress[] = "192.0.2.1";
const char datalanAddress[] = "198.51.100.1";
const char voicelanAddress[] = "203.0.113.1";

// On a getsockname failure the case fails and a zeroed address comes back.
sockaddr_in localOf(int fd)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length));
    return local;
}

std::string addressOf(const Socket &socket) { return IPAddress(localOf(socket.descriptor()).sin_addr).toString(); }

int portOf(const Socket &socket) { return ntohs(localOf(socket.descriptor()).sin_port); }

// On failure type stays 0, which matches neither SOCK_STREAM nor SOCK_DGRAM.
int typeOf(const Socket &socket)
{
    int type = 0;
    socklen_t length = sizeof type;
    getsockopt(socket.descriptor(), SOL_SOCKET, SO_TYPE, &type, &length);
    return type;
}

// Sockets of another user of the board's ports.
class HeldPorts {
public:
    ~HeldPorts()
    {
        for (const auto &held : fds_)
            close(held.second);
    }
    // Bind alone, without listen or connect, makes the port busy for a later bind of the same
    // type; a failed bind records the failure and returns from hold only, so the case goes on.
    void hold(int type, const char *address, int port)
    {
        const int fd = socket(AF_INET, type, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        inet_pton(AF_INET, address, &where.sin_addr);
        ASSERT_EQ(0, bind(fd, reinterpret_cast<const sockaddr *>(&where), sizeof where)) << port;
        fds_.emplace_back(port, fd);
    }
    // Closes only the first socket held on PORT; a port not held is ignored.
    void release(int port)
    {
        for (auto held = fds_.begin(); held != fds_.end(); ++held) {
            if (held->first == port) {
                close(held->second);
                // erase invalidates the iterator, hence the return straight after it.
                fds_.erase(held);
                return;
            }
        }
    }

private:
    std::vector<std::pair<int, int>> fds_;
};

class Ports : public NamespaceTest {
protected:
    void SetUp() override
    {
        NamespaceTest::SetUp();
        if (HasFatalFailure())
            return;
        shell(std::string("set -e;") + bridge("wan", wanAddress) + bridge("datalan", datalanAddress) +
              bridge("voicelan", voicelanAddress));
    }
    static std::string bridge(const char *name, const char *address)
    {
        // An earlier case of the same program may have left the bridge behind.
        return std::string(" ip link del ") + name + " 2>/dev/null || true; ip link add " + name + " type bridge; ip addr add " + address + "/24 dev " + name +
               "; ip link set " + name + " up;";
    }

    // The member is constructed before SetUp, so every case gets a fresh H323 reservation table
    // and search position.
    Firewall h323{"H323"};
};

TEST_F(Ports, H323StreamPortsFollowOneAnotherAndDatagramPortsSkipOne)
{
    StreamSocket streams[3];
    DatagramSocket datagrams[3];
    for (int i = 0; i < 3; ++i) {
        // Interleaving the two kinds shows they keep separate sequences: streams step by one from
        // 31000, datagrams by two from 32000.
        EXPECT_EQ(31000 + i, h323.PreAllocatePort("Wan", streams[i]));
        EXPECT_EQ(32000 + 2 * i, h323.PreAllocatePort("Wan", datagrams[i]));
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(SocketBound, streams[i].status());
        EXPECT_EQ(SOCK_STREAM, typeOf(streams[i]));
        EXPECT_EQ(31000 + i, portOf(streams[i]));
        // Wan resolves to the wan bridge, so the socket is bound to that address rather than to
        // any address.
        EXPECT_EQ(wanAddress, addressOf(streams[i]));
        EXPECT_EQ(SOCK_DGRAM, typeOf(datagrams[i]));
        EXPECT_EQ(32000 + 2 * i, portOf(datagrams[i]));
    }
}

TEST_F(Ports, OtherApplicationsShareOneWideRange)
{
    Firewall other("SIP");
    StreamSocket stream;
    DatagramSocket datagram;
    // The stream and the datagram socket both get 1024, so the two socket types do not block each
    // other's ports.
    EXPECT_EQ(1024, other.PreAllocatePort("Datalan", stream));
    EXPECT_EQ(1024, other.PreAllocatePort("Datalan", datagram));
}

TEST_F(Ports, TheNetworkChoosesTheInterfaceAndItsAddress)
{
    EXPECT_EQ("wan", h323.GetInterfaceName("Wan"));
    EXPECT_EQ("datalan", h323.GetInterfaceName("Datalan"));
    EXPECT_EQ("datalan", h323.GetInterfaceName("Voicelan"));
    // Gateway and the lower-case "wan" give "UNKNOW" instead of an exception, since net ids are
    // matched exactly.
    EXPECT_EQ("UNKNOW", h323.GetInterfaceName("Gateway"));
    EXPECT_EQ("UNKNOW", h323.GetInterfaceName("wan"));
    DatagramSocket shared, dedicated, data;
    h323.PreAllocatePort("Voicelan", shared);
    EXPECT_EQ(datalanAddress, addressOf(shared));

    // The VLAN configuration is read again on every call.
    pmrnetconf_standin::setDevices("eth0", "eth0.5");
    EXPECT_EQ("voicelan", h323.GetInterfaceName("Voicelan"));
    h323.PreAllocatePort("Voicelan", dedicated);
    EXPECT_EQ(voicelanAddress, addressOf(dedicated));
    h323.PreAllocatePort("Datalan", data);
    EXPECT_EQ(datalanAddress, addressOf(data));
}

TEST_F(Ports, AnUnreadableVlanConfigurationOrAMissingInterfaceStopsTheReservation)
{
    const int descriptors = openDescriptors();
    StreamSocket socket;
    // A null voice device makes the VLAN read fail, and both calls throw the same
    // invalid_argument.
    pmrnetconf_standin::setDevices("eth0", nullptr);
    EXPECT_EQ("check_dedicated_voicelan - cannot read Voice Vlan config",
              thrown<std::invalid_argument>([&] { h323.GetInterfaceName("Wan"); }));
    EXPECT_EQ("check_dedicated_voicelan - cannot read Voice Vlan config",
              thrown<std::invalid_argument>([&] { h323.PreAllocatePort("Wan", socket); }));

    pmrnetconf_standin::setDevices("eth0", "eth0");
    shell("ip link del wan");
    // Without the wan bridge the reservation throws, and the unchanged descriptor count and -1
    // show that its new socket was closed.
    EXPECT_THROW(h323.PreAllocatePort("Wan", socket), std::runtime_error);
    EXPECT_EQ(descriptors, openDescriptors());
    EXPECT_EQ(-1, socket.descriptor());
    // The next reservation still gets 31000, so the failed attempt used up no port.
    EXPECT_EQ(31000, h323.PreAllocatePort("Datalan", socket));
}

TEST_F(Ports, OnlyTheBoardsNetworksHavePorts)
{
    const int descriptors = openDescriptors();
    StreamSocket stream;
    DatagramSocket rtp, rtcp;
    const std::string invalid = "PreAllocatePort - Invalid net id";
    // The net id is refused before any socket is opened, as the unchanged descriptor count below
    // confirms.
    EXPECT_EQ(invalid, thrown<std::invalid_argument>([&] { h323.PreAllocatePort("Gateway", stream); }));
    EXPECT_EQ(invalid, thrown<std::invalid_argument>([&] { h323.PreAllocatePort("wan", rtp); }));
    EXPECT_EQ(invalid, thrown<std::invalid_argument>([&] { h323.PreAllocatePort("", rtp, rtcp); }));
    EXPECT_EQ(descriptors, openDescriptors());
}

TEST_F(Ports, BusyPortsAreSkippedTwoAtATime)
{
    HeldPorts others;
    others.hold(SOCK_STREAM, wanAddress, 31000);
    others.hold(SOCK_DGRAM, "0.0.0.0", 32000);
    StreamSocket stream;
    DatagramSocket datagram;
    // A busy port moves the search on by two: 31000 held gives 31002, not 31001.
    EXPECT_EQ(31002, h323.PreAllocatePort("Wan", stream));
    EXPECT_EQ(32002, h323.PreAllocatePort("Wan", datagram));
}

TEST_F(Ports, ASearchFromJustBelowTheHighBoundWrapsToTheLowBound)
{
    HeldPorts others;
    for (int port = 31000; port < 31498; port += 2)
        others.hold(SOCK_STREAM, wanAddress, port);
    StreamSocket first, second;
    // Every even port from 31000 to 31496 is held, so the search steps over them and lands on
    // 31498.
    EXPECT_EQ(31498, h323.PreAllocatePort("Wan", first));
    others.hold(SOCK_STREAM, wanAddress, 31499);
    others.release(31000);
    // The search resumes at 31499, now busy; the next step passes the high bound and wraps to
    // 31000, which release just freed.
    EXPECT_EQ(31000, h323.PreAllocatePort("Wan", second));
}

TEST_F(Ports, TheSearchGivesUpAfterHalfTheRangeAndNeverReservesTheHighBound)
{
    HeldPorts others;
    for (int port = 31000; port < 31498; port += 2)
        others.hold(SOCK_STREAM, wanAddress, port);
    StreamSocket below, highest, none;
    EXPECT_EQ(31498, h323.PreAllocatePort("Wan", below));
    // The search resumes just after 31498 and takes 31499.
    EXPECT_EQ(31499, h323.PreAllocatePort("Wan", highest));

    // Every even port is taken now; the odd ones are free but never tried.
    const int descriptors = openDescriptors();
    // After wrapping, the search visits only the even ports 31000 to 31498, all busy, and stops
    // after those 250 tries.
    EXPECT_EQ("PreAllocatePort for STREAM - Can't find a free port",
              thrown<std::runtime_error>([&] { h323.PreAllocatePort("Wan", none); }));
    EXPECT_EQ(descriptors, openDescriptors());
    EXPECT_EQ(-1, none.descriptor());

    for (int port = 32000; port < 32500; port += 2)
        others.hold(SOCK_DGRAM, wanAddress, port);
    // The count is taken after the datagram sockets are held, since those descriptors belong to
    // the test.
    const int withDatagramsHeld = openDescriptors();
    DatagramSocket datagram;
    EXPECT_EQ("PreAllocatePort for DGRAM - Can't find a free port",
              thrown<std::runtime_error>([&] { h323.PreAllocatePort("Wan", datagram); }));
    EXPECT_EQ(withDatagramsHeld, openDescriptors());
}

TEST_F(Ports, AnRtpPairTakesTwoNeighbouringPorts)
{
    DatagramSocket rtp, rtcp, next;
    // The pair call returns the RTP port, and RTCP takes the port above it, also on wan.
    EXPECT_EQ(32000, h323.PreAllocatePort("Wan", rtp, rtcp));
    EXPECT_EQ(32000, portOf(rtp));
    EXPECT_EQ(32001, portOf(rtcp));
    EXPECT_EQ(wanAddress, addressOf(rtcp));
    EXPECT_EQ(SocketBound, rtcp.status());
    // The next single datagram reservation skips both ports of the pair.
    EXPECT_EQ(32002, h323.PreAllocatePort("Wan", next));
}

TEST_F(Ports, ABusyRtcpPortEndsThePairSearchAtOnce)
{
    HeldPorts others;
    others.hold(SOCK_DGRAM, wanAddress, 32001);
    const int descriptors = openDescriptors();
    DatagramSocket rtp, rtcp;
    EXPECT_EQ("PreAllocatePort for SOCK_DGRAM RTCP : bind() failed",
              thrown<std::runtime_error>([&] { h323.PreAllocatePort("Wan", rtp, rtcp); }));
    EXPECT_EQ(descriptors, openDescriptors());
    EXPECT_EQ(-1, rtp.descriptor());
    EXPECT_EQ(-1, rtcp.descriptor());

    // Nothing was recorded and the cursor did not move.
    EXPECT_EQ("DeAllocatePort - requested port not found", thrown<std::runtime_error>([&] { h323.DeAllocatePort(32000); }));
    others.release(32001);
    // Once 32001 is released the same pair is reserved at 32000, so the failed search did not
    // advance.
    EXPECT_EQ(32000, h323.PreAllocatePort("Wan", rtp, rtcp));
}

TEST_F(Ports, AReservationCancelledMeanwhileEndsWholeBeforeTheCancellationActs)
{
    // A cancellation pending as the call starts. A reservation that fails closes its new sockets as the
    // error leaves; one that succeeds closes what the caller's socket objects held before.
    enum class Form { Stream, Datagram, Pair };
    struct Case {
        const char *what;
        Form form;
        bool rtcpBusy;
        std::string answer; // "": the port below (and the next one for the RTCP socket of a pair)
        int port;
    };
    // Each case reserves once before the cancellation, so the sockets already hold descriptors.
    // The second reservation then lands on the next ports: 32002/32003 for a pair, 31001 for a
    // stream and 32002 for a datagram. With 32003 held, the pair's RTCP bind fails.
    const Case cases[] = {
        {"a pair whose RTCP port is busy", Form::Pair, true, "PreAllocatePort for SOCK_DGRAM RTCP : bind() failed", 0},
        {"a pair for sockets that held descriptors", Form::Pair, false, "", 32002},
        {"a stream socket that held a descriptor", Form::Stream, false, "", 31001},
        {"a datagram socket that held a descriptor", Form::Datagram, false, "", 32002}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Running the case in a child keeps a hang or an abort during cancellation from ending the
        // test program, and the 60-second alarm bounds it.
        EXPECT_EQ("", inChild(60, [&] {
                      HeldPorts others;
                      if (c.rtcpBusy)
                          others.hold(SOCK_DGRAM, wanAddress, 32003);
                      StreamSocket stream;
                      DatagramSocket rtp, rtcp;
                      const auto reserve = [&] {
                          return c.form == Form::Stream     ? h323.PreAllocatePort("Wan", stream)
                                 : c.form == Form::Datagram ? h323.PreAllocatePort("Wan", rtp)
                                                            : h323.PreAllocatePort("Wan", rtp, rtcp);
                      };
                      reserve();
                      // The count is taken after the first reservation, so the second must leave
                      // it unchanged whether it succeeds, replacing the old descriptors, or fails,
                      // closing its new ones.
                      const int descriptors = openDescriptors();
                      std::string answer = "none";
                      const bool cancelled = endedCancelled([&] {
                          // The cancellation is pending before the call starts; the case expects
                          // the reservation to finish whole and the cancellation to act only at
                          // pthread_testcancel.
                          pthread_cancel(pthread_self());
                          try {
                              answer = std::to_string(reserve());
                              answer = "";
                          } catch (const std::exception &e) {
                              answer = e.what();
                          }
                          // A cancellation still pending here ends the thread; if it was consumed
                          // during the call, endedCancelled returns false.
                          pthread_testcancel();
                      });
                      std::string said;
                      if (!cancelled)
                          said += "the cancellation was lost; ";
                      if (answer != c.answer)
                          said += "answered \"" + answer + "\"; ";
                      if (openDescriptors() != descriptors)
                          said += "descriptors changed in number; ";
                      // Stream cases check the stream socket; both datagram forms check rtp first.
                      const Socket &first = c.form == Form::Stream ? static_cast<const Socket &>(stream) : rtp;
                      if (c.answer.empty() &&
                          (portOf(first) != c.port || (c.form == Form::Pair && portOf(rtcp) != c.port + 1)))
                          said += "the sockets do not hold the new ports; ";
                      return said;
                  }));
    }
}

TEST_F(Ports, TheTableHoldsAThousandReservations)
{
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // The soft limit is raised to 2048 only when the hard limit allows, since 1000 reserved
    // sockets plus the program's own descriptors must fit.
    if (files.rlim_cur < 2048 && files.rlim_max >= 2048) {
        files.rlim_cur = 2048;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    ASSERT_GE(files.rlim_cur, 2048u) << "the test needs room for 1000 sockets";

    Firewall other("SIP");
    std::vector<std::unique_ptr<StreamSocket>> reserved;
    for (int i = 0; i < 1000; ++i) {
        reserved.push_back(std::make_unique<StreamSocket>());
        // SIP ports step by one from 1024, so reservation i lands on port 1024 + i.
        ASSERT_EQ(1024 + i, other.PreAllocatePort("Wan", *reserved.back()));
    }
    const int descriptors = openDescriptors();
    StreamSocket stream;
    DatagramSocket rtp, rtcp;
    // With 1000 records in use, the 1001st reservation fails on the table, not for lack of a port.
    EXPECT_EQ("PreAllocatePort - No more free socket_port record",
              thrown<std::runtime_error>([&] { other.PreAllocatePort("Wan", stream); }));

    // Records 0 and 2 free are no pair.
    other.DeAllocatePort(1024);
    other.DeAllocatePort(1026);
    EXPECT_EQ("PreAllocatePort - No more free socket_port record",
              thrown<std::runtime_error>([&] { other.PreAllocatePort("Wan", rtp, rtcp); }));
    EXPECT_EQ(descriptors, openDescriptors());
    // Freeing 1025 makes records 0 and 1 free together, so the pair fits at 1024/1025; the stream
    // then continues after the last reserved port, 2023.
    other.DeAllocatePort(1025);
    EXPECT_EQ(1024, other.PreAllocatePort("Wan", rtp, rtcp));
    EXPECT_EQ(2024, other.PreAllocatePort("Wan", stream));
}

TEST_F(Ports, DeAllocateFreesTheFirstRecordOfAPortOnly)
{
    auto first = std::make_unique<StreamSocket>();
    EXPECT_EQ(31000, h323.PreAllocatePort("Wan", *first));
    // The caller closes the socket without giving the port back, and it is reserved again.
    first.reset();
    HeldPorts others;
    // With every odd port held, the search from 31001 wraps and finds 31000 free again, so the
    // table now has two records for that port.
    for (int port = 31001; port < 31500; port += 2)
        others.hold(SOCK_STREAM, wanAddress, port);
    StreamSocket again;
    EXPECT_EQ(31000, h323.PreAllocatePort("Wan", again));

    h323.DeAllocatePort(31000);
    // Each call removes one record, so two calls succeed and the third finds none.
    h323.DeAllocatePort(31000);
    EXPECT_EQ("DeAllocatePort - requested port not found", thrown<std::runtime_error>([&] { h323.DeAllocatePort(31000); }));
    // Giving back the descriptor is the socket object's business: it stays open.
    EXPECT_EQ(31000, portOf(again));
}

TEST_F(Ports, AFreeRecordIsNoPortToGiveBack)
{
    // A new Firewall has only free records, and neither -1 nor a port never reserved matches one
    // of them.
    EXPECT_EQ("DeAllocatePort - requested port not found", thrown<std::runtime_error>([&] { h323.DeAllocatePort(-1); }));
    EXPECT_EQ("DeAllocatePort - requested port not found", thrown<std::runtime_error>([&] { h323.DeAllocatePort(31000); }));
}

} // namespace
