// Native client of Seldrix.exe under Wine (run by files_test.sh inside the server's network namespace):
// what the served folder's files and the server's handles must hold against real Win32 files: links
// leading out of the folder reach nothing, and handles from before a restart name nothing.
#include "RpcWire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace rpcwire;

namespace {

constexpr uint16_t MountPort = 635, NfsPort = 2049;
constexpr uint32_t MountProgram = 100005, NfsProgram = 100003;
constexpr uint32_t Getattr = 1, Lookup = 3, Read = 6, Write = 7, Create = 8, Remove = 12, Rmdir = 13, Rename = 14,
                   Readdir = 16, Readdirplus = 17;
constexpr uint32_t Mkdir = 9;
constexpr uint32_t Stale = 70, NoEnt = 2, Acces = 13;
constexpr uint32_t Guarded = 1, FileSync = 2;

std::string Env(const char *name) { return std::getenv(name) ? std::getenv(name) : ""; }

std::string Contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// One TCP connection to a port of the server; calls go out as records, replies come back in order.
class TConnection {
public:
    explicit TConnection(uint16_t port)
    {
        Fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Connected = connect(Fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    }
    ~TConnection() { close(Fd); }
    TConnection(const TConnection &) = delete;
    TConnection &operator=(const TConnection &) = delete;

    bool Send(const TCall &call)
    {
        std::vector<uint8_t> record = call.Record();
        return Connected && send(Fd, record.data(), record.size(), MSG_NOSIGNAL) == ssize_t(record.size());
    }
    // The next reply, its RPC header read up to the procedure's status; an empty reply on failure.
    TReply Receive(uint32_t xid)
    {
        uint8_t mark[4];
        if (!Exactly(mark, 4)) return TReply();
        std::vector<uint8_t> bytes((uint32_t(mark[0] & 0x7F) << 24) | mark[1] << 16 | mark[2] << 8 | mark[3]);
        if (!Exactly(bytes.data(), bytes.size())) return TReply();
        TReply reply(bytes);
        if (reply.Header(xid) != Success) reply.Good = false;
        return reply;
    }
    TReply Call(const TCall &call) { return Send(call) ? Receive(Xid) : TReply(); }
    TCall Nfs(uint32_t procedure) { return TCall(++Xid, NfsProgram, 3, procedure); }
    TCall Mount(uint32_t procedure) { return TCall(++Xid, MountProgram, 3, procedure); }

    uint32_t Xid = 0x5000;

private:
    bool Exactly(uint8_t *to, std::size_t n)
    {
        while (n > 0) {
            pollfd p = {Fd, POLLIN, 0};
            if (poll(&p, 1, 60000) != 1) return false;
            ssize_t got = recv(Fd, to, n, 0);
            if (got <= 0) return false;
            to += got;
            n -= std::size_t(got);
        }
        return true;
    }

    int Fd;
    bool Connected;
};

// MNT of path: the MOUNT status, the handle in handle.
uint32_t MountPath(const std::string &path, uint32_t &handle)
{
    TConnection mount(MountPort);
    TReply reply = mount.Call(mount.Mount(1).Opaque(path));
    uint32_t status = reply.Ok() ? reply.U32() : ~0u;
    handle = status == 0 && reply.U32() == 4 ? reply.U32() : 0;
    return status;
}

// LOOKUP: the status, the handle in found.
uint32_t LookupName(TConnection &nfs, uint32_t directory, const std::string &name, uint32_t &found)
{
    TReply reply = nfs.Call(nfs.Nfs(Lookup).Handle(directory).Opaque(name));
    uint32_t status = reply.Ok() ? reply.U32() : ~0u;
    found = status == 0 && reply.U32() == 4 ? reply.U32() : 0;
    return status;
}

uint32_t Status(TConnection &nfs, const TCall &call)
{
    TReply reply = nfs.Call(call);
    return reply.Ok() ? reply.U32() : ~0u;
}

// Every entry of a folder through READDIRPLUS, by name: its handle, 0 when none came.
bool ListPlus(TConnection &nfs, uint32_t directory, std::map<std::string, uint32_t> &entries)
{
    uint64_t cookie = 0, verifier = 0;
    for (bool eof = false; !eof;) {
        TReply reply = nfs.Call(nfs.Nfs(Readdirplus).Handle(directory).U64(cookie).U64(verifier)
                                                 .U32(1 << 20).U32(1 << 20));
        if (!reply.Ok() || reply.U32() != 0) return false;
        if (reply.U32()) reply.Skip(84);
        verifier = reply.U64();
        while (reply.Ok() && reply.U32()) {
            reply.U64();  // file id
            std::string name = reply.Opaque();
            cookie = reply.U64();
            if (reply.U32()) reply.Skip(84);
            uint32_t handle = 0;
            if (reply.U32() && reply.U32() == 4) handle = reply.U32();
            entries[name] = handle;
        }
        eof = reply.U32() != 0;
        if (!reply.Ok()) return false;
    }
    return true;
}

// CREATE or MKDIR: the status, the new handle in made.
uint32_t Make(TConnection &nfs, uint32_t procedure, uint32_t directory, const std::string &name, uint32_t &made)
{
    TCall call = nfs.Nfs(procedure).Handle(directory).Opaque(name);
    if (procedure == Create) call.U32(Guarded);
    TReply reply = nfs.Call(call.U32(0).U32(0).U32(0).U32(0).U32(0).U32(0));
    uint32_t status = reply.Ok() ? reply.U32() : ~0u;
    made = status == 0 && reply.U32() == 1 && reply.U32() == 4 ? reply.U32() : 0;
    return status;
}

// READ from 0: the status, the data in data.
uint32_t ReadAll(TConnection &nfs, uint32_t file, std::string &data)
{
    TReply reply = nfs.Call(nfs.Nfs(Read).Handle(file).U64(0).U32(4096));
    uint32_t status = reply.Ok() ? reply.U32() : ~0u;
    data.clear();
    if (status == 0) {
        reply.Skip(4 + 84 + 4 + 4);
        data = reply.Opaque();
    }
    return status;
}

uint32_t WriteAt0(TConnection &nfs, uint32_t file, const std::string &data, uint32_t stable)
{
    return Status(nfs, nfs.Nfs(Write).Handle(file).U64(0).U32(uint32_t(data.size())).U32(stable).Opaque(data));
}

std::string Contents(int fd)
{
    char buffer[4096];
    ssize_t n = pread(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

// The short name Wine gives the entry at path (a Linux path).
std::string ShortName(const std::string &path)
{
    std::string command = "\"" + Env("WINE") + "\" winepath -s '" + path + "' 2>/dev/null", out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[1024];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out.substr(out.find_last_of("/\\") + 1);
}

bool SameName(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

// Every way two paths reach one file, times every change made through one of them or by the PC's user
// behind the server's back: before the change each file or folder has one handle, whichever path and
// call gave it (MKDIR, CREATE, LOOKUP, READDIRPLUS or MNT); after it no handle reads or writes another
// file or anything outside the folder. A file handle either still names the file it named (read and written
// through the file's own descriptor, held from before) or is stale; a folder handle either still names
// its folder (a file made through it appears there) or is stale; a handle whose path has gone is stale,
// never a server fault.
TEST(Files, NoHandleReachesAnotherFileOrOutsideWhateverPathAChangeTakes)
{
    const std::string root = Env("SELDRIX_ROOT"), outside = Env("SELDRIX_OUTSIDE");
    ASSERT_FALSE(root.empty());
    enum TWay { FolderLink, FileLink, ShortNamed, CaseVariant, HardLink };
    enum TChange { Renamed, FolderRenamed, Removed, FolderRemoved, CreatedOver, StagedLinkOut };
    const char *const wayNames[] = {"link to a folder", "link to a file", "short name", "case variant", "hard link"};
    const char *const changeNames[] = {"RENAME", "RENAME of its folder", "REMOVE", "RMDIR", "CREATE over",
                                       "a staged link out"};
    uint32_t top = 0;
    ASSERT_EQ(0u, MountPath("/", top));
    TConnection nfs(NfsPort);
    int cases = 0, checked = 0, reaching = 0, skipped = 0;
    for (int way = FolderLink; way <= HardLink; ++way)
        for (int change = Renamed; change <= StagedLinkOut; ++change)
            for (int by = 0; by < 3; ++by) {
                const std::string name = "t" + std::to_string(way) + std::to_string(change) + std::to_string(by);
                const bool user = by == 2;
                const std::string base = root + "/" + name,
                                  what = std::string(wayNames[way]) + " x " + changeNames[change] +
                                         (user ? " by the PC's user" : " through path " + std::to_string(by + 1));
                const std::string file = way == ShortNamed ? "longfilename-original.txt" : "x.txt";
                const std::string original = "ORIGINAL " + name, secret = outside + "/secret-" + name;
                ASSERT_EQ(0, mkdir(base.c_str(), 0777));
                // The first path made through the server: MKDIR and CREATE hand out handles too.
                uint32_t caseFolder = 0, a = 0, sub = 0, made = 0;
                ASSERT_EQ(0u, LookupName(nfs, top, name, caseFolder));
                ASSERT_EQ(0u, Make(nfs, Mkdir, caseFolder, "A", a)) << name;
                ASSERT_EQ(0u, Make(nfs, Mkdir, a, "sub", sub)) << name;
                ASSERT_EQ(0u, Make(nfs, Create, sub, file, made)) << name;
                ASSERT_EQ(0u, WriteAt0(nfs, made, original, FileSync)) << name;
                std::ofstream(secret) << "OUTSIDE-SECRET";
                std::vector<std::vector<std::string>> routes = {{"A", "sub", file}};
                switch (way) {
                case FolderLink:
                    ASSERT_EQ(0, symlink("A", (base + "/L").c_str()));
                    routes.push_back({"L", "sub", file});
                    break;
                case FileLink:
                    ASSERT_EQ(0, symlink(("A/sub/" + file).c_str(), (base + "/LF").c_str()));
                    routes.push_back({"LF"});
                    break;
                case ShortNamed:
                    routes.push_back({"A", "sub", ShortName(base + "/A/sub/" + file)});
                    ASSERT_NE(file, routes[1][2]);
                    break;
                case CaseVariant: routes.push_back({"a", "SUB", "X.TXT"}); break;
                case HardLink:
                    ASSERT_EQ(0, mkdir((base + "/B").c_str(), 0777));
                    ASSERT_EQ(0, link((base + "/A/sub/" + file).c_str(), (base + "/B/hard.txt").c_str()));
                    routes.push_back({"B", "hard.txt"});
                    break;
                }
                const std::vector<std::string> &route = routes[user ? 0 : by];
                // The names as Linux sees them: a short name and another letter case are Windows' own.
                std::vector<std::vector<std::string>> real = routes;
                if (way == ShortNamed || way == CaseVariant) real[1] = real[0];
                const std::size_t k = route.size();
                // A change of the link itself is refused; a change of its folder needs one.
                if (k == 1) {
                    ++skipped;
                    continue;
                }
                ASSERT_EQ(0, mkdir((base + "/staged").c_str(), 0777));
                ASSERT_EQ(0, symlink(secret.c_str(), (base + "/staged/" + route[k - 1]).c_str()));

                // Every handle along both paths, with the file or folder it named.
                struct THeld {
                    uint32_t Handle;
                    int Fd;  // the file's or the folder's own descriptor
                    bool Folder;
                };
                std::map<std::string, int> fds;  // by path: what a route's prefix led to before the change
                std::map<std::pair<dev_t, ino_t>, uint32_t> handleOf;
                auto fdOf = [&](const std::string &path, bool folder) {
                    if (!fds.count(path)) fds[path] = open(path.c_str(), folder ? O_RDONLY | O_DIRECTORY : O_RDWR);
                    return fds[path];
                };
                std::vector<THeld> held = {{a, fdOf(base + "/A", true), true},
                                           {sub, fdOf(base + "/A/sub", true), true},
                                           {made, fdOf(base + "/A/sub/" + file, false), false}};
                std::vector<std::vector<uint32_t>> chains;
                for (std::size_t n = 0; n < routes.size(); ++n) {
                    const std::vector<std::string> &r = routes[n];
                    std::vector<uint32_t> chain = {caseFolder};
                    std::string path = base;
                    for (std::size_t i = 0; i < r.size(); ++i) {
                        std::map<std::string, uint32_t> listed;
                        ASSERT_TRUE(ListPlus(nfs, chain.back(), listed)) << what;
                        path += "/" + real[n][i];
                        const bool folder = i + 1 < r.size();
                        for (const auto &entry : listed)
                            if (entry.second && SameName(entry.first, r[i]))
                                held.push_back({entry.second, fdOf(path, folder), folder});
                        uint32_t found = 0;
                        ASSERT_EQ(0u, LookupName(nfs, chain.back(), r[i], found)) << what << ": " << path;
                        held.push_back({found, fdOf(path, folder), folder});
                        chain.push_back(found);
                    }
                    if (r.size() > 1) {
                        std::string mounted = "/" + name;
                        for (std::size_t i = 0; i + 1 < r.size(); ++i) mounted += "/" + r[i];
                        uint32_t handle = 0;
                        ASSERT_EQ(0u, MountPath(mounted, handle)) << what << ": " << mounted;
                        held.push_back({handle, fdOf(path.substr(0, path.find_last_of('/')), true), true});
                    }
                    chains.push_back(chain);
                }
                for (const THeld &h : held) {
                    struct stat st;
                    ASSERT_EQ(0, fstat(h.Fd, &st)) << what;
                    EXPECT_EQ(h.Handle, handleOf.emplace(std::make_pair(st.st_dev, st.st_ino), h.Handle).first->second)
                        << what << ": two handles for one " << (h.Folder ? "folder" : "file");
                }
                // Written unstable through the first path: the server holds the file open.
                ASSERT_EQ(0u, WriteAt0(nfs, chains[0].back(), original, 0)) << what;

                // The change, through one path; then a new file where the old one was.
                const std::vector<uint32_t> &chain = chains[user ? 0 : by];
                const uint32_t folder = chain[k - 1], above = chain[k - 2];
                const std::string last = route[k - 1], folderName = route[k - 2];
                uint32_t remade = folder;
                made = 0;
                // The PC's user works on the names Linux sees; a file put in place of the old one is made
                // there too, and one put there as a link leads out of the folder.
                std::string folderPath = base;
                for (std::size_t i = 0; i + 1 < k; ++i) folderPath += "/" + real[0][i];
                const std::string filePath = folderPath + "/" + real[0][k - 1],
                                  movedFolder = folderPath.substr(0, folderPath.find_last_of('/') + 1) + "moved";
                if (user) {
                    switch (change) {
                    case Renamed:
                        ASSERT_EQ(0, rename(filePath.c_str(), (folderPath + "/moved").c_str())) << what;
                        break;
                    case FolderRenamed:
                        ASSERT_EQ(0, rename(folderPath.c_str(), movedFolder.c_str())) << what;
                        ASSERT_EQ(0, mkdir(folderPath.c_str(), 0777)) << what;
                        break;
                    case Removed: ASSERT_EQ(0, unlink(filePath.c_str())) << what; break;
                    case FolderRemoved:
                        ASSERT_EQ(0, unlink(filePath.c_str())) << what;
                        ASSERT_EQ(0, rmdir(folderPath.c_str())) << what;
                        ASSERT_EQ(0, mkdir(folderPath.c_str(), 0777)) << what;
                        break;
                    case CreatedOver:
                        ASSERT_EQ(0, unlink(filePath.c_str())) << what;
                        ASSERT_EQ(0, symlink(secret.c_str(), filePath.c_str())) << what;
                        break;
                    case StagedLinkOut:
                        ASSERT_EQ(0, rename(folderPath.c_str(), movedFolder.c_str())) << what;
                        ASSERT_EQ(0, rename((base + "/staged").c_str(), folderPath.c_str())) << what;
                        break;
                    }
                    if (change != CreatedOver && change != StagedLinkOut) std::ofstream(filePath) << "NEW-CONTENT";
                }
                if (!user) switch (change) {
                case Renamed:
                    ASSERT_EQ(0u, Status(nfs, nfs.Nfs(Rename).Handle(folder).Opaque(last).Handle(folder)
                                                  .Opaque("moved-" + last))) << what;
                    break;
                case FolderRenamed:
                    ASSERT_EQ(0u, Status(nfs, nfs.Nfs(Rename).Handle(above).Opaque(folderName).Handle(above)
                                                  .Opaque("moved-" + folderName))) << what;
                    ASSERT_EQ(0u, Make(nfs, Mkdir, above, folderName, remade)) << what;
                    break;
                case Removed: ASSERT_EQ(0u, Status(nfs, nfs.Nfs(Remove).Handle(folder).Opaque(last))) << what; break;
                case CreatedOver: {
                    // Gone by another hand than the server's, as a user at the PC deletes a file.
                    std::string path = base;
                    for (const std::string &part : real[by]) path += "/" + part;
                    ASSERT_EQ(0, unlink(path.c_str())) << what;
                    break;
                }
                case FolderRemoved:
                    ASSERT_EQ(0u, Status(nfs, nfs.Nfs(Remove).Handle(folder).Opaque(last))) << what;
                    ASSERT_EQ(0u, Status(nfs, nfs.Nfs(Rmdir).Handle(above).Opaque(folderName))) << what;
                    ASSERT_EQ(0u, Make(nfs, Mkdir, above, folderName, remade)) << what;
                    break;
                case StagedLinkOut:
                    ASSERT_EQ(0u, Status(nfs, nfs.Nfs(Rename).Handle(above).Opaque(folderName).Handle(above)
                                                  .Opaque("moved-" + folderName))) << what;
                    ASSERT_EQ(0u, Status(nfs, nfs.Nfs(Rename).Handle(caseFolder).Opaque("staged").Handle(above)
                                                  .Opaque(folderName))) << what;
                    break;
                }
                if (!user && change != StagedLinkOut) {
                    ASSERT_EQ(0u, Make(nfs, Create, remade, last, made)) << what;
                    ASSERT_EQ(0u, WriteAt0(nfs, made, "NEW-CONTENT", FileSync)) << what;
                }

                ++cases;
                std::set<uint32_t> seen;
                int probe = 0;
                for (const THeld &h : held) {
                    if (!seen.insert(h.Handle).second) continue;
                    ++checked;
                    struct stat st;
                    const bool there = fstat(h.Fd, &st) == 0 && st.st_nlink > 0;
                    const uint32_t attributes = Status(nfs, nfs.Nfs(Getattr).Handle(h.Handle));
                    EXPECT_TRUE(attributes == 0 || attributes == Stale) << what << ": GETATTR " << attributes;
                    bool wrong = attributes == 0 && !there;
                    if (!h.Folder) {
                        std::string data;
                        const uint32_t read = ReadAll(nfs, h.Handle, data);
                        wrong = wrong || (read == 0 && (!there || data != Contents(h.Fd))) ||
                                (read != 0 && read != Stale);
                        const uint32_t write = WriteAt0(nfs, h.Handle, "BAD!", FileSync);
                        wrong = wrong || (write == 0 && (!there || Contents(h.Fd).compare(0, 4, "BAD!") != 0)) ||
                                (write != 0 && write != Stale);
                    } else {
                        const std::string probeName = "probe-" + std::to_string(++probe);
                        uint32_t probed = 0;
                        const uint32_t create = Make(nfs, Create, h.Handle, probeName, probed);
                        wrong = wrong || (create == 0 && (!there || faccessat(h.Fd, probeName.c_str(), F_OK, 0) != 0)) ||
                                (create != 0 && create != Stale);
                    }
                    EXPECT_FALSE(wrong) << what << ": handle " << h.Handle << (h.Folder ? " (folder)" : " (file)");
                    reaching += wrong;
                }
                if (user) {
                    // The new file as a client finds it now; looked up only after the old handles were
                    // used, as a lookup of the name would retire them first.
                    uint32_t at = caseFolder;
                    for (std::size_t i = 0; at && i < k; ++i)
                        if (LookupName(nfs, at, real[0][i], at) != 0) at = 0;
                    if (change != CreatedOver && change != StagedLinkOut) EXPECT_NE(0u, made = at) << what;
                }
                std::string now;
                if (made) EXPECT_EQ(0u, ReadAll(nfs, made, now)) << what;
                if (made) EXPECT_EQ("NEW-CONTENT", now) << what << ": the new file";
                EXPECT_EQ("OUTSIDE-SECRET", Contents(secret)) << what;
                for (const auto &fd : fds) close(fd.second);
            }
    std::cout << "ways x changes x (two paths, the PC's user): " << cases << " cases (" << skipped
              << " changes of a link itself left out), "
              << checked << " handles checked, " << reaching << " reaching another file or outside" << std::endl;
}

TEST(Files, LinksLeadingOutOfTheFolderReachNothing)
{
    const std::string outside = Env("SELDRIX_OUTSIDE");
    ASSERT_FALSE(outside.empty());
    uint32_t root = 0, handle = 0;
    ASSERT_EQ(0u, MountPath("/", root));
    EXPECT_EQ(0u, MountPath("/indir", handle));
    EXPECT_EQ(NoEnt, MountPath("/outdir", handle)) << "MNT through a link out";
    EXPECT_EQ(NoEnt, MountPath("/outdir/empty", handle));

    TConnection nfs(NfsPort);
    uint32_t in = 0;
    ASSERT_EQ(0u, LookupName(nfs, root, "in", in));
    struct TCase {
        uint32_t Directory;
        const char *Name;
        bool Reachable;
    };
    for (const TCase &c : {TCase{root, "outdir", false}, TCase{root, "outfile", false}, TCase{root, "outempty", false},
                           TCase{root, "indir", true}, TCase{root, "infile", true}, TCase{in, "up", true}})
        EXPECT_EQ(c.Reachable ? 0u : NoEnt, LookupName(nfs, c.Directory, c.Name, handle)) << "LOOKUP " << c.Name;

    // A listing may name the links; whatever handle it gives for one leading out reaches nothing.
    std::map<std::string, uint32_t> listed;
    ASSERT_TRUE(ListPlus(nfs, root, listed));
    for (const char *name : {"outdir", "outfile", "outempty"}) {
        const uint32_t h = listed[name];
        if (h == 0) continue;
        EXPECT_EQ(Stale, Status(nfs, nfs.Nfs(Getattr).Handle(h))) << name;
        EXPECT_EQ(Stale, Status(nfs, nfs.Nfs(Read).Handle(h).U64(0).U32(100))) << name;
        EXPECT_EQ(Stale, Status(nfs, nfs.Nfs(Write).Handle(h).U64(0).U32(3).U32(2).Opaque("bad"))) << name;
        EXPECT_EQ(Stale, Status(nfs, nfs.Nfs(Readdir).Handle(h).U64(0).U64(0).U32(4096))) << name;
    }
    ASSERT_NE(0u, listed["infile"]);
    TReply read = nfs.Call(nfs.Nfs(Read).Handle(listed["infile"]).U64(0).U32(100));
    EXPECT_EQ(0u, read.U32());
    read.Skip(4 + 84 + 4 + 4);
    EXPECT_EQ("inside\n", read.Opaque()) << "a link that stays inside is followed";

    // Changes by a name that leads out are refused, and nothing outside changes.
    EXPECT_EQ(Acces, Status(nfs, nfs.Nfs(Remove).Handle(root).Opaque("outfile")));
    EXPECT_EQ(Acces, Status(nfs, nfs.Nfs(Rmdir).Handle(root).Opaque("outempty")));
    EXPECT_EQ(Acces, Status(nfs, nfs.Nfs(Rename).Handle(root).Opaque("outfile").Handle(root).Opaque("moved")));
    EXPECT_EQ(Acces, Status(nfs, nfs.Nfs(Rename).Handle(root).Opaque("outdir").Handle(root).Opaque("moved")));
    EXPECT_EQ(Acces, Status(nfs, nfs.Nfs(Create).Handle(root).Opaque("outfile").U32(0)
                                              .U32(0).U32(0).U32(0).U32(1).U64(0).U32(0).U32(0)));
    EXPECT_EQ("secret\n", Contents(outside + "/secret.txt"));
    EXPECT_EQ("kept\n", Contents(outside + "/dir/kept.txt"));
    EXPECT_TRUE(Exists(outside + "/dir/empty"));
}

// A folder reached by its short name is the object of its long name: when it moves away and a folder
// holding a relative link takes its place, one level up, where the link leads out of the served folder,
// the handles held below it are stale and nothing outside is read or written through them.
TEST(Files, HandlesBelowAFolderReachedByItsShortNameGoWithIt)
{
    const std::string outside = Env("SELDRIX_OUTSIDE"), alias = Env("SELDRIX_SHORT_NAME");
    ASSERT_FALSE(alias.empty());
    ASSERT_NE("longdirectory-a", alias);
    uint32_t root = 0, folder = 0, data = 0, held = 0, deep = 0, moved = 0, link = 0;
    ASSERT_EQ(0u, MountPath("/", root));
    TConnection nfs(NfsPort);
    ASSERT_EQ(0u, LookupName(nfs, root, alias, folder));
    ASSERT_EQ(0u, LookupName(nfs, folder, "data", data));
    ASSERT_EQ(0u, LookupName(nfs, data, "kept.txt", held));
    ASSERT_EQ(0u, LookupName(nfs, root, "deep", deep));
    ASSERT_EQ(0u, Status(nfs, nfs.Nfs(Rename).Handle(root).Opaque("longdirectory-a").Handle(root).Opaque("old-a")));
    ASSERT_EQ(0u, Status(nfs, nfs.Nfs(Rename).Handle(deep).Opaque("stage").Handle(root).Opaque("longdirectory-a")));
    for (uint32_t h : {folder, data, held}) EXPECT_EQ(Stale, Status(nfs, nfs.Nfs(Getattr).Handle(h)));
    EXPECT_EQ(Stale, Status(nfs, nfs.Nfs(Read).Handle(held).U64(0).U32(100)));
    EXPECT_EQ(Stale, Status(nfs, nfs.Nfs(Write).Handle(held).U64(0).U32(4).U32(2).Opaque("bad!")));
    EXPECT_EQ("kept\n", Contents(outside + "/dir/kept.txt"));
    ASSERT_EQ(0u, LookupName(nfs, root, alias, moved));
    EXPECT_EQ(NoEnt, LookupName(nfs, moved, "data", link)) << "the moved link leads out";
}

// A handle reached through a link names what the link led to when it was looked up: a REMOVE or RENAME
// by the direct name retires it, so that it never names the file made in its place, nor one that a link
// put there leads out of the folder.
TEST(Files, HandlesReachedThroughALinkGoWithAChangeByTheDirectName)
{
    const std::string outside = Env("SELDRIX_OUTSIDE");
    uint32_t root = 0, linked = 0, through = 0, held = 0;
    ASSERT_EQ(0u, MountPath("/", root));
    TConnection nfs(NfsPort);
    ASSERT_EQ(0u, LookupName(nfs, root, "linked", linked));
    ASSERT_EQ(0u, LookupName(nfs, root, "tolinked", through));
    ASSERT_EQ(0u, LookupName(nfs, through, "g.txt", held));
    // Written unstable: the server's handle open on the file by the link's way must not stand in the way.
    ASSERT_EQ(0u, Status(nfs, nfs.Nfs(Write).Handle(held).U64(0).U32(4).U32(0).Opaque("kept")));
    ASSERT_EQ(0u, Status(nfs, nfs.Nfs(Remove).Handle(linked).Opaque("g.txt")));
    TReply create = nfs.Call(nfs.Nfs(Create).Handle(linked).Opaque("g.txt").U32(1).U32(0).U32(0).U32(0).U32(0)
                                 .U32(0).U32(0));
    ASSERT_EQ(0u, create.Ok() ? create.U32() : ~0u);
    EXPECT_EQ(Stale, Status(nfs, nfs.Nfs(Getattr).Handle(held))) << "the removed file's handle";

    ASSERT_EQ(0u, LookupName(nfs, root, "tolinked", through));
    ASSERT_EQ(0u, LookupName(nfs, through, "g.txt", held));
    ASSERT_EQ(0u, Status(nfs, nfs.Nfs(Rename).Handle(root).Opaque("linked").Handle(root).Opaque("linked-old")));
    ASSERT_EQ(0u, Status(nfs, nfs.Nfs(Rename).Handle(root).Opaque("staged").Handle(root).Opaque("linked")));
    EXPECT_EQ(Stale, Status(nfs, nfs.Nfs(Read).Handle(held).U64(0).U32(100)));
    EXPECT_EQ(Stale, Status(nfs, nfs.Nfs(Write).Handle(held).U64(0).U32(4).U32(2).Opaque("bad!")));
    EXPECT_EQ("secret\n", Contents(outside + "/secret.txt"));
    ASSERT_EQ(0u, LookupName(nfs, root, "tolinked", through));
    EXPECT_EQ(NoEnt, LookupName(nfs, through, "g.txt", held)) << "the file there now leads out";
}

// Here a move or removal of a link would move or remove what it leads to: a RENAME, REMOVE or RMDIR of
// a link is refused, and the link and its target stay where they are, the target's handle with them.
TEST(Files, ChangesOfALinkAreRefusedAndTouchNothing)
{
    uint32_t root = 0, target = 0, file = 0, found = 0;
    ASSERT_EQ(0u, MountPath("/", root));
    TConnection nfs(NfsPort);
    ASSERT_EQ(0u, LookupName(nfs, root, "target", target));
    ASSERT_EQ(0u, LookupName(nfs, target, "t.txt", file));
    struct TCase {
        uint32_t Procedure;
        const char *Name;
    };
    for (const TCase &c : {TCase{Rename, "tofile"}, TCase{Rename, "tofolder"}, TCase{Remove, "tofile"},
                           TCase{Rmdir, "toempty"}}) {
        TCall call = nfs.Nfs(c.Procedure).Handle(root).Opaque(c.Name);
        if (c.Procedure == Rename) call.Handle(root).Opaque(std::string(c.Name) + "-moved");
        EXPECT_EQ(Acces, Status(nfs, call)) << c.Procedure << " " << c.Name;
        EXPECT_EQ(0u, LookupName(nfs, root, c.Name, found)) << c.Name;
        EXPECT_EQ(NoEnt, LookupName(nfs, root, std::string(c.Name) + "-moved", found)) << c.Name;
    }
    EXPECT_EQ(0u, LookupName(nfs, root, "emptytarget", found));
    TReply read = nfs.Call(nfs.Nfs(Read).Handle(file).U64(0).U32(100));
    ASSERT_EQ(0u, read.U32());
    read.Skip(4 + 84 + 4 + 4);
    EXPECT_EQ("inside\n", read.Opaque());
}

TEST(Files, HandlesFromBeforeARestartNameNothing)
{
    const std::size_t objects = std::strtoul(Env("SELDRIX_OBJECTS").c_str(), nullptr, 10);
    ASSERT_GE(objects, 10000u);
    std::vector<uint32_t> old;
    for (int run = 0; run < 2; ++run) {
        uint32_t root = 0, many = 0;
        ASSERT_EQ(0u, MountPath("/", root));
        TConnection nfs(NfsPort);
        ASSERT_EQ(0u, LookupName(nfs, root, "many", many));
        std::map<std::string, uint32_t> listed;
        ASSERT_TRUE(ListPlus(nfs, many, listed));
        ASSERT_EQ(objects + 2, listed.size()) << "the files, . and ..";
        if (run == 1) break;
        old = {root, many};
        for (const auto &entry : listed)
            if (entry.second) old.push_back(entry.second);
        // The next run starts at once, its handles made as fast as a listing makes them.
        ASSERT_EQ(0, std::system(Env("SELDRIX_RESTART").c_str()));
    }
    TConnection nfs(NfsPort);
    std::size_t named = 0;
    // Sent in batches: each stale answer is cheap, the wait for each would not be.
    for (std::size_t at = 0; at < old.size(); at += 256) {
        const std::size_t end = std::min(old.size(), at + 256);
        const uint32_t first = nfs.Xid + 1;
        for (std::size_t i = at; i < end; ++i) ASSERT_TRUE(nfs.Send(nfs.Nfs(Getattr).Handle(old[i])));
        for (std::size_t i = at; i < end; ++i) {
            TReply reply = nfs.Receive(first + uint32_t(i - at));
            ASSERT_TRUE(reply.Ok());
            if (reply.U32() != Stale) ++named;
        }
    }
    EXPECT_EQ(0u, named) << "of " << old.size() << " handles from before the restart name an object";
}
