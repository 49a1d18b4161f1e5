/*
 * Decodes one whole RPC call from Request, checks it and encodes the reply into Reply for the
 * portmapper, MOUNT and NFS programs, which are told apart by the local port the call arrived on.
 * ServeCall reads the RPC header through the Read coders. It answers a repeated tree-changing NFS
 * call from the per-client DoneCalls cache; otherwise it checks the host or the mount and hands
 * control to Dispatch, whose table picks the procedure method. Procedures write their results with
 * the Write coders, and WriteOpaqueWindow can end a reply with data sent from where it lies. The
 * Mounts list that MNT and UMNT keep decides which peers may make NFS calls.
 */
#include "fRpcPrograms.h"

#include <algorithm>
#include <cstring>

namespace {

// RPC header fields as they appear in calls and replies: message type, reply status, reject
// reasons and the one auth flavour the server writes.
constexpr uint32_t RpcVersion = 2;
constexpr uint32_t MsgCall = 0;
constexpr uint32_t MsgReply = 1;
constexpr uint32_t MsgAccepted = 0;
constexpr uint32_t MsgDenied = 1;
constexpr uint32_t RpcMismatch = 0;
constexpr uint32_t AuthError = 1;
constexpr uint32_t AuthTooWeak = 5;
constexpr uint32_t AuthNull = 0;

// Accept statuses that follow the accepted-reply header when a call reaches the program table but
// cannot run.
constexpr uint32_t ProgUnavail = 1;
constexpr uint32_t ProgMismatch = 2;
constexpr uint32_t ProcUnavail = 3;
constexpr uint32_t GarbageArgs = 4;

// Longest filename3 or dirpath ReadText accepts; it also caps a name's converted wide length.
constexpr uint32_t MaxTextLength = 1023;

// The NFS procedures whose second run would not give the first one's answer: CREATE, MKDIR, REMOVE,
// RMDIR, RENAME.
constexpr uint32_t ChangingProcedures[] = {8, 9, 12, 13, 14};
// Bounds of the retransmission cache: at most 64 remembered calls per client, the oldest dropped
// first, and at most 1024 clients.
constexpr std::size_t DoneCallsPerClient = 64;
constexpr std::size_t MaxDoneClients = 1024;

// mountstat3 values that MNT, UMNT and UMNTALL send.
constexpr uint32_t MNT3_OK = 0;
constexpr uint32_t MNT3ERR_NOENT = 2;
constexpr uint32_t MNT3ERR_ACCES = 13;
constexpr uint32_t MNT3ERR_NOTDIR = 20;
constexpr uint32_t MNT3ERR_NAMETOOLONG = 63;
constexpr uint32_t MNT3ERR_SERVERFAULT = 10006;

struct TMapping {
    uint32_t Program, Version, Protocol, Port;
};
// Each program is listed once per transport with the same port, so GETPORT's answer does not
// depend on the protocol asked for.
constexpr TMapping Mappings[] = {
    {PmapProgram, PmapVersion, IpProtoTcp, PmapPort},    {PmapProgram, PmapVersion, IpProtoUdp, PmapPort},
    {MountProgram, MountVersion, IpProtoTcp, MountPort}, {MountProgram, MountVersion, IpProtoUdp, MountPort},
    {NfsProgram, NfsVersion, IpProtoTcp, NfsPort},       {NfsProgram, NfsVersion, IpProtoUdp, NfsPort},
};

// Dotted IPv4 text to an address in network order, as inet_addr reads the usual form.
bool ParseDotted(const std::string &text, uint32_t &address)
{
    uint32_t parts[4];
    int count = 0;
    std::size_t at = 0;
    while (count < 4) {
        std::size_t end = text.find('.', at);
        // With no further dot, the rest of the text is the last part.
        std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        // stoul cannot overflow here, since the part has one to three digits.
        parts[count] = static_cast<uint32_t>(std::stoul(part));
        if (parts[count++] > 255) return false;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    // Fewer than four parts, as in "1.2.3", are refused.
    if (count != 4) return false;
    // The bytes go into memory in text order, so the result is in network order whatever the
    // host's byte order is.
    const uint8_t bytes[4] = {uint8_t(parts[0]), uint8_t(parts[1]), uint8_t(parts[2]), uint8_t(parts[3])};
    std::memcpy(&address, bytes, 4);
    return true;
}

}  // namespace

long TMounts::IndexOf(uint32_t folder, uint32_t client) const
{
    // A linear search of the owning list; the same folder mounted by two clients has two entries.
    return TOwningList<TMount>::IndexOf([&](const TMount &m) { return m.Client == client && m.Folder == folder; });
}

TRpcPrograms::TRpcPrograms(TFileSystem &files, const std::wstring &root, uint32_t codePage,
                           TIdentityStore *identities)
    : Files(files), CodePage(codePage), ObjectHandles(files, root, identities), ReadDirHandles(ObjectHandles)
{
    Io.Uncached = true;
    // Each buffer starts at capacity 1 and grows on demand; WriteBytes grows Reply up to
    // BufferLimit.
    ResizeBuffer(Request, RequestCapacity, 1);
    ResizeBuffer(Reply, ReplyCapacity, 1);
    ResizeBuffer(Io, IoCapacity, 1);
}

TRpcPrograms::~TRpcPrograms()
{
    FreeBuffer(Request);
    FreeBuffer(Reply);
    FreeBuffer(Io);
}

// The base lookup takes dotted addresses only, so a host name gives NoAddress.
uint32_t TRpcPrograms::ResolveHost(const std::string &host)
{
    uint32_t address;
    return ParseDotted(host, address) ? address : NoAddress;
}

bool TRpcPrograms::SocketBufferSizes(uint32_t &receive, uint32_t &send)
{
    receive = send = BufferLimit;
    return true;
}

// A word that does not resolve is still stored, as NoAddress, so the list is no longer empty and
// only listed hosts pass.
void TRpcPrograms::AddAllowedHost(const std::string &host)
{
    if (!host.empty()) AllowedAddrs.push_back(ResolveHost(host));
}

// An empty list lets in every address except NoAddress.
bool TRpcPrograms::IsAllowedHost(uint32_t client) const
{
    if (client == NoAddress) return false;
    return AllowedAddrs.empty() || std::find(AllowedAddrs.begin(), AllowedAddrs.end(), client) != AllowedAddrs.end();
}

// A client counts as mounted while any entry, of any folder, names it; NFS calls are allowed on
// this alone.
bool TRpcPrograms::IsMountedClient(uint32_t client) const
{
    if (client == NoAddress) return false;
    for (std::size_t i = 0; i < Mounts.Count(); ++i)
        if (Mounts[i]->Client == client) return true;
    return false;
}

// ---- coders

bool TRpcPrograms::ReadBytes(void *to, uint32_t n)
{
    // Compared against what is left, so that no client length can wrap the sum.
    if (Request.Head > Request.Tail || n > Request.Tail - Request.Head) return false;
    std::memcpy(to, Request.Data + Request.Head, n);
    // Head moves by the padded length, clamped to Tail, so a last item without its padding still
    // reads: n = 5 with 8 bytes left moves Head by 8, with 6 bytes left by 6.
    Request.Head = static_cast<uint32_t>(std::min<uint64_t>(Request.Head + XdrPadded(n), Request.Tail));
    return true;
}

bool TRpcPrograms::SkipBytes(uint32_t n)
{
    // The same bounds and clamping as ReadBytes without the copy; ServeCall uses it to pass over
    // the credential and verifier bodies.
    if (Request.Head > Request.Tail || n > Request.Tail - Request.Head) return false;
    Request.Head = static_cast<uint32_t>(std::min<uint64_t>(Request.Head + XdrPadded(n), Request.Tail));
    return true;
}

bool TRpcPrograms::ReadUInt32(uint32_t &value)
{
    uint8_t bytes[4];
    if (!ReadBytes(bytes, 4)) return false;
    value = GetUInt32(bytes);
    return true;
}

bool TRpcPrograms::ReadBool(bool &value)
{
    uint32_t word;
    if (!ReadUInt32(word)) return false;
    value = word != 0;
    return true;
}

bool TRpcPrograms::ReadHyper(uint64_t &value)
{
    uint32_t high, low;
    if (!ReadUInt32(high) || !ReadUInt32(low)) return false;
    // XDR hyper: the high word comes first.
    value = uint64_t(high) << 32 | low;
    return true;
}

bool TRpcPrograms::ReadHandle(uint32_t &handle)
{
    uint32_t length;
    // A handle on the wire is a 4-byte opaque holding the object's identity; any other length
    // fails as if the request had run out.
    return ReadUInt32(length) && length == 4 && ReadUInt32(handle);
}

bool TRpcPrograms::ReadText(std::string &text)
{
    uint32_t length;
    // Length 0 or over 1023 fails; a zero byte inside ends the name, so "ab\0c" with length 4
    // gives "ab".
    if (!ReadUInt32(length) || length < 1 || length > MaxTextLength) return false;
    char bytes[MaxTextLength];
    if (!ReadBytes(bytes, length)) return false;
    text.assign(bytes, strnlen(bytes, length));
    return true;
}

bool TRpcPrograms::WriteBytes(const void *from, uint32_t n)
{
    if (ReplyWindow.Data) return false;  // the window ends the reply
    // Computed in 64 bits so that a large n cannot wrap Tail plus n.
    uint64_t end = uint64_t(Reply.Tail) + n;
    if (Reply.Capacity < end) {
        // Growth asks for at most BufferLimit; if that still falls short of end, the check below
        // refuses the write.
        uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(end, BufferLimit));
        if (!ResizeBuffer(Reply, want, ReplyGranularity)) return false;
    }
    if (end > Reply.Capacity) return false;
    std::memcpy(Reply.Data + Reply.Tail, from, n);
    Reply.Tail += n;
    while (Reply.Tail % 4) Reply.Data[Reply.Tail++] = 0;
    return true;
}

bool TRpcPrograms::WriteUInt32(uint32_t value)
{
    uint8_t bytes[4];
    PutUInt32(bytes, value);
    return WriteBytes(bytes, 4);
}

bool TRpcPrograms::WriteBool(bool value) { return WriteUInt32(value ? 1 : 0); }

bool TRpcPrograms::WriteHyper(uint64_t value)
{
    uint8_t bytes[8];
    PutUInt64(bytes, value);
    return WriteBytes(bytes, 8);
}

bool TRpcPrograms::WriteOpaque(const void *from, uint32_t n) { return WriteUInt32(n) && WriteBytes(from, n); }

bool TRpcPrograms::WriteOpaqueWindow(const uint8_t *from, uint32_t n)
{
    // For n = 10 the padding is 2. Only the length word goes into Reply; the data and its padding
    // are counted against BufferLimit and kept in ReplyWindow, which then blocks every later
    // WriteBytes.
    const uint32_t padding = static_cast<uint32_t>(XdrPadded(n) - n);
    if (!WriteUInt32(n) || uint64_t(Reply.Tail - Reply.Head) + n + padding > BufferLimit) return false;
    ReplyWindow = {from, n, padding};
    return true;
}

bool TRpcPrograms::WriteHandle(const TObjectHandle &object)
{
    // Always a 4-byte handle holding the identity, the one form ReadHandle accepts.
    return WriteUInt32(4) && WriteUInt32(object.Identity());
}

bool TRpcPrograms::WritePostOpAttr(const TFattr3 *attributes)
{
    if (!attributes) return WriteBool(false);
    // post_op_attr is FALSE alone, or TRUE followed by the fixed-size fattr3.
    return WriteBool(true) && WriteBytes(*attributes, Fattr3Size);
}

// Written after the accepted-reply header when a procedure's arguments do not decode.
bool TRpcPrograms::WriteGarbageArgs() { return WriteUInt32(GarbageArgs); }

std::wstring TRpcPrograms::AnsiToWideName(const std::string &name, bool &ok)
{
    std::wstring wide;
    // Fails when the code page conversion fails or the result is over 1023 wide units.
    ok = Files.ToWide(CodePage, name, wide) && wide.size() <= MaxTextLength;
    return wide;
}

std::string TRpcPrograms::WideToAnsiName(const std::wstring &name, bool &ok)
{
    std::string text;
    // Up to 1024 narrow bytes pass, one more than ReadText accepts.
    ok = Files.ToNarrow(CodePage, name, text) && text.size() <= MaxTextLength + 1;
    return text;
}

// ---- the call

TRpcPrograms::TCallResult TRpcPrograms::ServeCall(uint16_t localPort, bool tcp, uint32_t peer)
{
    // Kept for the procedures this call dispatches to.
    Peer = peer;
    Tcp = tcp;
    // The previous reply has gone by now, so READ's file held for its window is let go.
    ReplyDone();
    Request.Head = 0;
    Reply.Head = 0;
    // On TCP the first RecordMarkSize bytes are held back for the record mark, which is filled in
    // once the length is known.
    Reply.Tail = tcp ? RecordMarkSize : 0;
    ReplyWindow = TReplyWindow();

    uint32_t xid;
    // Without even an xid there is nothing to answer, so the caller is told to close the
    // connection.
    if (!ReadUInt32(xid)) return TCallResult::CloseConnection;
    uint32_t type, rpcVersion, program, version, procedure, flavour, length;
    // Reads the call header and passes over the credential and verifier bodies; the flavours are
    // read but play no part.
    bool read = ReadUInt32(type) && ReadUInt32(rpcVersion) && ReadUInt32(program) && ReadUInt32(version) &&
                ReadUInt32(procedure) && ReadUInt32(flavour) && ReadUInt32(length) && SkipBytes(length) &&
                ReadUInt32(flavour) && ReadUInt32(length) && SkipBytes(length);
    if (!read) return TCallResult::NoReply;
    // Calls on any other port go unanswered.
    if (localPort != PmapPort && localPort != MountPort && localPort != NfsPort) return TCallResult::NoReply;

    const uint32_t replyStart = Reply.Tail;
    const bool changing = localPort == NfsPort && program == NfsProgram && version == NfsVersion &&
                          std::find(std::begin(ChangingProcedures), std::end(ChangingProcedures), procedure) !=
                              std::end(ChangingProcedures);
    // The cache is searched only for a valid call on version 2.
    const TDoneCall *done = changing && type == MsgCall && rpcVersion == RpcVersion ? FindDone(peer) : nullptr;
    if (done) {
        // The stored reply starts at the xid, so it lands after the TCP mark slot, and its length
        // becomes the mark.
        if (!WriteBytes(done->Reply.data(), static_cast<uint32_t>(done->Reply.size()))) return TCallResult::NoReply;
        if (tcp) PutUInt32(Reply.Data + Reply.Head, (Reply.Tail - replyStart) | RecordLastFragment);
        return TCallResult::Reply;
    }

    bool written = WriteUInt32(xid) && WriteUInt32(MsgReply);
    // A non-call message or an RPC version other than 2 is denied with RPC_MISMATCH, giving 2 as
    // both the low and the high version.
    if (rpcVersion != RpcVersion || type != MsgCall) {
        written = written && WriteUInt32(MsgDenied) && WriteUInt32(RpcMismatch) && WriteUInt32(RpcVersion) &&
                  WriteUInt32(RpcVersion);
    } else {
        // NFS calls need a mount by the peer; portmapper and MOUNT calls need an allowed host.
        bool allowed = localPort == NfsPort ? IsMountedClient(peer) : IsAllowedHost(peer);
        if (!allowed)
            written = written && WriteUInt32(MsgDenied) && WriteUInt32(AuthError) && WriteUInt32(AuthTooWeak);
        else
            written = written && WriteUInt32(MsgAccepted) && WriteUInt32(AuthNull) && WriteUInt32(0) &&
                      Dispatch(localPort, program, version, procedure);
        // Only a reply that was written whole for an allowed peer is remembered, so denials are
        // never cached.
        if (written && allowed && changing) RememberDone(peer, replyStart);
        // Runs after every call that passed the version check, whether allowed or denied.
        ReadDirHandles.Retire(ObjectHandles.EndCall());
    }
    // A write that failed, such as a reply over BufferLimit, drops the call without an answer.
    if (!written) return TCallResult::NoReply;
    // The mark counts the bytes after it plus the window: Tail 120 from Head 0, a 4-byte mark and
    // a 1000-byte window with padding 0 give 1116.
    const uint32_t payload = Reply.Tail - Reply.Head - RecordMarkSize + ReplyWindow.Length + ReplyWindow.Padding;
    if (tcp) PutUInt32(Reply.Data + Reply.Head, payload | RecordLastFragment);
    return TCallResult::Reply;
}

const TRpcPrograms::TDoneCall *TRpcPrograms::FindDone(uint32_t client) const
{
    // A match needs the whole call byte for byte, xid included, and the client's remembered calls
    // are searched oldest first.
    auto calls = DoneCalls.find(client);
    if (calls == DoneCalls.end()) return nullptr;
    for (const TDoneCall &done : calls->second)
        if (done.Call.size() == Request.Tail && std::equal(done.Call.begin(), done.Call.end(), Request.Data))
            return &done;
    return nullptr;
}

void TRpcPrograms::RememberDone(uint32_t client, uint32_t replyStart)
{
    // A client that is gone makes room for the newest: the table of clients stays bounded too.
    if (DoneCalls.size() >= MaxDoneClients && !DoneCalls.count(client)) DoneCalls.erase(DoneCalls.begin());
    // The client's queue is created on first use.
    std::deque<TDoneCall> &calls = DoneCalls[client];
    // At 64 calls the oldest goes.
    if (calls.size() >= DoneCallsPerClient) calls.pop_front();
    // The call is stored without a record mark and the reply from replyStart, so the TCP mark is
    // left out of both.
    calls.push_back({std::vector<uint8_t>(Request.Data, Request.Data + Request.Tail),
                     std::vector<uint8_t>(Reply.Data + replyStart, Reply.Data + Reply.Tail)});
}

// The program is found by local port first. Then a wrong program number gives PROG_UNAVAIL, a
// wrong version gives PROG_MISMATCH with the supported version as both low and high, and an
// unlisted procedure gives PROC_UNAVAIL.
bool TRpcPrograms::Dispatch(uint16_t localPort, uint32_t program, uint32_t version, uint32_t procedure)
{
    using TProcedure = bool (TRpcPrograms::*)();
    struct TProgram {
        uint16_t Port;
        uint32_t Program, Version;
        std::vector<std::pair<uint32_t, TProcedure>> Procedures;
    };
    // Built once, on first use; numbers missing from it, such as NFS 5, 10, 11 and 15, get
    // PROC_UNAVAIL.
    static const TProgram programs[] = {
        {PmapPort, PmapProgram, PmapVersion,
         {{0, &TRpcPrograms::PmapNull}, {3, &TRpcPrograms::PmapGetPort}, {4, &TRpcPrograms::PmapDump},
          {6, &TRpcPrograms::PmapGetTime}}},
        {MountPort, MountProgram, MountVersion,
         {{0, &TRpcPrograms::MountNull}, {1, &TRpcPrograms::MountMnt}, {3, &TRpcPrograms::MountUmnt},
          {4, &TRpcPrograms::MountUmntAll}}},
        {NfsPort, NfsProgram, NfsVersion,
         {{0, &TRpcPrograms::NfsNull}, {1, &TRpcPrograms::NfsGetattr}, {2, &TRpcPrograms::NfsSetattr},
          {3, &TRpcPrograms::NfsLookup}, {4, &TRpcPrograms::NfsAccess}, {6, &TRpcPrograms::NfsRead},
          {7, &TRpcPrograms::NfsWrite}, {8, &TRpcPrograms::NfsCreate}, {9, &TRpcPrograms::NfsMkdir},
          {12, &TRpcPrograms::NfsRemove}, {13, &TRpcPrograms::NfsRmdir}, {14, &TRpcPrograms::NfsRename},
          {16, &TRpcPrograms::NfsReaddir}, {17, &TRpcPrograms::NfsReaddirplus}, {18, &TRpcPrograms::NfsFsstat},
          {19, &TRpcPrograms::NfsFsinfo}, {20, &TRpcPrograms::NfsPathconf}, {21, &TRpcPrograms::NfsCommit}}},
    };
    for (const TProgram &p : programs) {
        if (p.Port != localPort) continue;
        if (program != p.Program) return WriteUInt32(ProgUnavail);
        if (version != p.Version) return WriteUInt32(ProgMismatch) && WriteUInt32(p.Version) && WriteUInt32(p.Version);
        for (const auto &entry : p.Procedures)
            if (entry.first == procedure) return (this->*entry.second)();
        return WriteUInt32(ProcUnavail);
    }
    // No port that ServeCall lets through reaches here; false drops the reply.
    return false;
}

// ---- portmapper

bool TRpcPrograms::PmapNull() { return WriteUInt32(AcceptSuccess); }

bool TRpcPrograms::PmapGetPort()
{
    uint32_t program, version, protocol, port;
    if (!(ReadUInt32(program) && ReadUInt32(version) && ReadUInt32(protocol) && ReadUInt32(port)))
        return WriteGarbageArgs();
    // Protocol and port are read but not matched: the answer is the port of the last entry with
    // this program and version, or 0 when there is none.
    uint32_t found = 0;
    for (const TMapping &m : Mappings)
        if (m.Program == program && m.Version == version) found = m.Port;
    return WriteUInt32(AcceptSuccess) && WriteUInt32(found);
}

bool TRpcPrograms::PmapDump()
{
    // The pmaplist is a chain, with TRUE before each entry and FALSE at the end.
    bool written = WriteUInt32(AcceptSuccess);
    for (const TMapping &m : Mappings)
        written = written && WriteBool(true) && WriteUInt32(m.Program) && WriteUInt32(m.Version) &&
                  WriteUInt32(m.Protocol) && WriteUInt32(m.Port);
    return written && WriteBool(false);
}

bool TRpcPrograms::PmapGetTime()
{
    uint32_t seconds, nanoseconds;
    FileTimeToNfsTime(Files.SystemTime(), Files.TimeZoneBias(), seconds, nanoseconds);
    // Only the seconds are sent, computed from the system time with the zone bias.
    return WriteUInt32(AcceptSuccess) && WriteUInt32(seconds);
}

// ---- MOUNT

bool TRpcPrograms::MountNull() { return WriteUInt32(AcceptSuccess); }

// Only paths from "/" down, never above the root.
uint32_t TRpcPrograms::ResolveMountPath(const std::string &path, TDirHandle *&directory)
{
    // The length is checked on the narrow text, before conversion.
    if (path.size() > MaxPathChars) return MNT3ERR_NAMETOOLONG;
    // A relative path, the empty one included, is refused.
    if (path.empty() || path[0] != '/') return MNT3ERR_ACCES;
    bool converted;
    std::wstring wide = AnsiToWideName(path, converted);
    if (!converted) return MNT3ERR_NOENT;
    directory = ObjectHandles.Root();
    std::size_t at = 1;
    // Walks the parts from the root, passing over empty parts and "." parts: "/a//b/." visits a,
    // then b.
    while (at <= wide.size()) {
        std::size_t end = std::min(wide.find(L'/', at), wide.size());
        std::wstring part = wide.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == L".") continue;
        // ".." is refused rather than resolved, and so is a part holding a backslash or colon,
        // which Windows reads as a separator or a drive or stream marker.
        if (part == L".." || part.find_first_of(L"\\:") != std::wstring::npos) return MNT3ERR_ACCES;
        TObjectHandle *object = ObjectHandles.FindOrCreate(directory, part);
        // A null result means either that the table is full (server fault) or that the name does
        // not exist.
        if (!object) return ObjectHandles.OutOfHandles() ? MNT3ERR_SERVERFAULT : MNT3ERR_NOENT;
        if (!object->IsDirectory()) return MNT3ERR_NOTDIR;
        directory = static_cast<TDirHandle *>(object);
    }
    return MNT3_OK;
}

bool TRpcPrograms::MountMnt()
{
    std::string path;
    if (!ReadText(path)) return WriteGarbageArgs();
    TDirHandle *directory = nullptr;
    // A host outside the allowed list gets ACCES with no path lookup.
    uint32_t status = IsAllowedHost(Peer) ? ResolveMountPath(path, directory) : MNT3ERR_ACCES;
    bool written = WriteUInt32(AcceptSuccess) && WriteUInt32(status);
    if (status != MNT3_OK) return written;
    // mountres3_ok: the handle, then a list of one auth flavour, AUTH_NULL.
    written = written && WriteHandle(*directory) && WriteUInt32(1) && WriteUInt32(AuthNull);

    // Entries are keyed on the folder's identity, so "/a" and "/a/" share one entry and its Count
    // rises.
    long index = Mounts.IndexOf(directory->Identity(), Peer);
    TMount *mount;
    if (index < 0) {
        auto added = std::make_unique<TMount>();
        added->Folder = directory->Identity();
        added->Client = Peer;
        mount = Mounts.Add(std::move(added));
    } else {
        mount = Mounts[static_cast<std::size_t>(index)];
    }
    ++mount->Count;
    return written;
}

bool TRpcPrograms::MountUmnt()
{
    std::string path;
    if (!ReadText(path)) return WriteGarbageArgs();
    // Any client holding any mount gets OK, even for a path it never mounted; only then is the
    // entry looked up.
    bool mounted = IsMountedClient(Peer);
    bool written = WriteUInt32(AcceptSuccess) && WriteUInt32(mounted ? MNT3_OK : MNT3ERR_ACCES);
    if (!mounted) return written;
    TDirHandle *directory = nullptr;
    long index = ResolveMountPath(path, directory) == MNT3_OK ? Mounts.IndexOf(directory->Identity(), Peer) : -1;
    if (index >= 0) {
        TMount *mount = Mounts[static_cast<std::size_t>(index)];
        // A Count of 1 deletes the entry and a higher Count drops by one; once a client's last
        // entry goes, its NFS calls are denied.
        if (mount->Count < 2)
            Mounts.Delete(static_cast<std::size_t>(index));
        else
            --mount->Count;
    }
    return written;
}

bool TRpcPrograms::MountUmntAll()
{
    bool mounted = IsMountedClient(Peer);
    bool written = WriteUInt32(AcceptSuccess) && WriteUInt32(mounted ? MNT3_OK : MNT3ERR_ACCES);
    if (!mounted) return written;
    // Walks backwards so that deleting entry i shifts none of the entries still to be visited.
    for (std::size_t i = Mounts.Count(); i-- > 0;)
        if (Mounts[i]->Client == Peer) Mounts.Delete(i);
    return written;
}
