// Port reservation and interface names. A reservation binds a new socket to a free port of the
// configured range on the board's address in the call's network, and hands the socket to the caller's
// socket object; the port table only remembers the port until the caller gives it back.
#include "CallStep.h"
#include "Firewall.h"
#include "NetNames.h"
#include "pmrnetconf.h"

#include <cstring>
#include <optional>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

using namespace netkeep;

namespace {

// The name buffers are zero-filled and one byte longer than the length passed to
// pmrnetconf_getdevice, so a name that fills the passed length still ends in a zero byte, as long
// as the call writes no more than that length.
constexpr int deviceBufferSize = 24;
constexpr int deviceNameLength = 23;
const char voiceVlan[] = "VOICE";
const char voicelanInterface[] = "voicelan";
const char datalanInterface[] = "datalan";
const char wanInterface[] = "wan";
const char unknownInterface[] = "UNKNOW";
// Gap between the ports that searchPort tries. It is also the step by which the datagram cursor
// moves past a bound port, so the next datagram search starts beyond the RTCP port bound at port +
// 1.
constexpr int searchStep = 2;

// A descriptor that is closed unless it was handed on.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Copying is deleted and no move is declared, so the return in openSocket and the
    // initialisations from it rely on C++17 guaranteed copy elision.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    // Hands the number on and leaves -1, which the destructor skips, so the socket outlives this
    // object; call it only once the caller's object takes the socket.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

Descriptor openSocket(int type, int protocol, const char *failure)
{
    const int fd = socket(AF_INET, type, protocol);
    if (fd < 0)
        throw std::runtime_error(failure);
    return Descriptor(fd);
}

// ADDRESS is taken by value, so setting the port here leaves the caller's address, whose port
// stays zero, ready for the next try.
bool bindTo(int fd, sockaddr_in address, int port)
{
    address.sin_port = htons(port);
    return bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

// The port that bound, trying every second port from CURSOR and wrapping at HIGH: (HIGH - LOW) / 2 + 1
// binds at most.
std::optional<int> searchPort(int fd, const sockaddr_in &address, int low, int high, int cursor)
{
    // With LOW 10000, HIGH 10010 and CURSOR 10006, the tries begin 10006, 10008, then 10000,
    // because a port at or above HIGH becomes LOW; a failed bind leaves the socket unbound for the
    // next try.
    int port = cursor;
    for (int tried = 0; tried <= high - low; tried += searchStep) {
        if (port >= high)
            port = low;
        if (bindTo(fd, address, port))
            return port;
        port += searchStep;
    }
    return std::nullopt;
}

} // namespace

// A nonzero result means the data VLAN's device and the voice VLAN's device differ within their
// first 24 bytes, that is, the voice VLAN has a device of its own; a failed read throws instead of
// returning.
int check_dedicated_voicelan()
{
    const OneStep step;
    char dataDevice[deviceBufferSize] = {};
    char voiceDevice[deviceBufferSize] = {};
    if (!pmrnetconf_getdevice(nullptr, dataDevice, deviceNameLength))
        throw std::invalid_argument("check_dedicated_voicelan - cannot read Data Vlan config");
    if (!pmrnetconf_getdevice(voiceVlan, voiceDevice, deviceNameLength))
        throw std::invalid_argument("check_dedicated_voicelan - cannot read Voice Vlan config");
    return std::strncmp(dataDevice, voiceDevice, deviceBufferSize);
}

std::string Firewall::GetInterfaceName(std::string net)
{
    const OneStep step;
    // Read for every net, wan and unknown ones included, so a configuration that cannot be read
    // makes this throw whatever NET is.
    const bool dedicated = check_dedicated_voicelan() != 0;
    if (net == voicelanNet)
        return dedicated ? voicelanInterface : datalanInterface;
    if (net == datalanNet)
        return datalanInterface;
    if (net == wanNet)
        return wanInterface;
    return unknownInterface;
}

sockaddr_in Firewall::localAddress(const std::string &net)
{
    // Checked first so that no unknown net reaches getAddress with the fallback name; the port
    // stays zero here and is set by each bind.
    if (net != voicelanNet && net != datalanNet && net != wanNet)
        throw std::invalid_argument("PreAllocatePort - Invalid net id");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = getAddress(GetInterfaceName(net));
    return address;
}

int Firewall::findFreeRecords(int needed) const
{
    // Finds the first run of NEEDED consecutive free records: with record 0 used, 1 free, 2 used
    // and 3 and 4 free, NEEDED 2 gives 3.
    for (int first = 0; first + needed <= portTableSize; ++first) {
        bool free = true;
        for (int i = first; i < first + needed && free; ++i)
            free = portTable[i].port == socket_port::unusedPort;
        if (free)
            return first;
    }
    throw std::runtime_error("PreAllocatePort - No more free socket_port record");
}

int Firewall::PreAllocatePort(std::string net, StreamSocket &socket)
{
    const OneStep step;
    // Any throw before release(), such as no free port or no free record, closes the socket
    // through the Descriptor, so a bound port is freed again and nothing is recorded.
    const sockaddr_in address = localAddress(net);
    Descriptor fd = openSocket(SOCK_STREAM, IPPROTO_TCP, "PreAllocatePort for SOCK_STREAM : socket() failed");
    const std::optional<int> found = searchPort(fd.get(), address, streamLow, streamHigh, streamCursor);
    if (!found)
        throw std::runtime_error("PreAllocatePort for STREAM - Can't find a free port");
    const int port = *found;
    const int record = findFreeRecords(1);

    portTable[record] = {fd.get(), port};
    // The next stream search starts one above the port just bound, for example at 20001 after
    // 20000, and then steps by two.
    streamCursor = port + 1;
    socket.updateParam(fd.release(), SocketBound);
    return port;
}

int Firewall::PreAllocatePort(std::string net, DatagramSocket &socket)
{
    const OneStep step;
    const sockaddr_in address = localAddress(net);
    Descriptor fd = openSocket(SOCK_DGRAM, IPPROTO_UDP, "PreAllocatePort for SOCK_DGRAM : socket() failed");
    const std::optional<int> found = searchPort(fd.get(), address, dgramLow, dgramHigh, dgramCursor);
    if (!found)
        throw std::runtime_error("PreAllocatePort for DGRAM - Can't find a free port");
    const int port = *found;
    const int record = findFreeRecords(1);

    portTable[record] = {fd.get(), port};
    dgramCursor = port + searchStep;
    socket.updateParam(fd.release(), SocketBound);
    return port;
}

int Firewall::PreAllocatePort(std::string net, DatagramSocket &rtp, DatagramSocket &rtcp)
{
    const OneStep step;
    const sockaddr_in address = localAddress(net);
    Descriptor rtpFd = openSocket(SOCK_DGRAM, IPPROTO_UDP, "PreAllocatePort for SOCK_DGRAM RTP : socket() failed");
    Descriptor rtcpFd =
        openSocket(SOCK_DGRAM, IPPROTO_UDP, "PreAllocatePort for SOCK_DGRAM RTCP : socket() failed");
    const std::optional<int> found = searchPort(rtpFd.get(), address, dgramLow, dgramHigh, dgramCursor);
    if (!found)
        throw std::runtime_error("PreAllocatePort for DGRAM - Can't find a free port");
    const int port = *found;
    // Only the RTP port is searched. If port + 1 is taken, the call throws instead of searching
    // on, and both sockets are closed.
    if (!bindTo(rtcpFd.get(), address, port + 1))
        throw std::runtime_error("PreAllocatePort for SOCK_DGRAM RTCP : bind() failed");
    const int record = findFreeRecords(2);

    portTable[record] = {rtpFd.get(), port};
    // The pair takes two adjacent records, and DeAllocatePort clears one record per call, so the
    // pair is given back with two calls, one for port and one for port + 1.
    portTable[record + 1] = {rtcpFd.get(), port + 1};
    dgramCursor = port + searchStep;
    rtp.updateParam(rtpFd.release(), SocketBound);
    rtcp.updateParam(rtcpFd.release(), SocketBound);
    return port;
}

void Firewall::DeAllocatePort(int port)
{
    const OneStep step;
    // A free record's -1 is no port: giving back -1 finds nothing.
    for (socket_port &record : portTable) {
        if (port != socket_port::unusedPort && record.port == port) {
            record.port = socket_port::unusedPort;
            return;
        }
    }
    throw std::runtime_error("DeAllocatePort - requested port not found");
}

void Firewall::GetReservedPorts(RuleIterator rule, int *natSrcPort, int *natDstPort)
{
    const OneStep step;
    // RULE is dereferenced before the pointers are checked, so it must point at a rule; on either
    // throw the outputs keep their old values.
    if (rule->id == Rule::idUnused)
        throw std::invalid_argument("GetReservedPorts - Invalid rule record id (not used)");
    if (!natSrcPort || !natDstPort)
        throw std::invalid_argument("GetReservedPorts - Null output pointer");
    *natSrcPort = rule->natSrcPort;
    *natDstPort = rule->natDstPort;
}
