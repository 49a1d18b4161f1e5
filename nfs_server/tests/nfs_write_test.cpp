// NFS procedures that change the tree, through the RPC layer: what they do on disk, their statuses,
// their bodies, and the handles and snapshots they retire.
#include "ServerFixture.h"

#include <algorithm>

using namespace rpcwire;

namespace {

// Creation modes of CREATE's createhow3 and the stable_how value of FILE_SYNC, as NFSv3 numbers
// them.
constexpr uint32_t Unchecked = 0, Guarded = 1, Exclusive = 2;
constexpr uint32_t FileSync = 2;

// sattr3 with nothing set, or with the mode, the size or both times (set to the client's time).
TCall &NoAttributes(TCall &call) { return call.U32(0).U32(0).U32(0).U32(0).U32(0).U32(0); }

// The fields of a WRITE reply; Count, Committed and Verifier stay zero when the status is an
// error.
struct TWrite {
    uint32_t Status = 0, Count = 0, Committed = 0;
    uint64_t Verifier = 0;
};

}  // namespace

// Every test talks over TCP to a server whose tree holds docs/old.txt and locked.txt, the latter
// added with the extra flag set. Root holds the root folder's handle.
class NfsWriteTest : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        Tcp = true;
        Tree->AddFolder("docs");
        Tree->AddFile("docs/old.txt", "old");
        Tree->AddFile("locked.txt", "ro", true);
        Root = RootHandle();
    }

    // CREATE; returns the status, the new handle in made.
    uint32_t Create(uint32_t directory, const std::string &name, uint32_t how, uint32_t &made, int32_t mode = -1)
    {
        // EXCLUSIVE carries an 8-byte verifier instead of sattr3. With a mode, sattr3 is set_mode
        // TRUE and the mode, then FALSE for uid, gid and size, and DONT_CHANGE for both times.
        TCall call = Nfs(NfsProcCreate).Handle(directory).Opaque(name).U32(how);
        if (how == Exclusive) call.U64(0x1122334455667788ull);
        else if (mode >= 0) call.U32(1).U32(uint32_t(mode)).U32(0).U32(0).U32(0).U32(0).U32(0);
        else NoAttributes(call);
        return Made(Accepted(NfsPort, call), made);
    }
    uint32_t Mkdir(uint32_t directory, const std::string &name, uint32_t &made)
    {
        TCall call = Nfs(NfsProcMkdir).Handle(directory).Opaque(name);
        return Made(Accepted(NfsPort, NoAttributes(call)), made);
    }
    // The body of CREATE and MKDIR: handle, attributes, the folder's wcc_data.
    uint32_t Made(TReply reply, uint32_t &made)
    {
        uint32_t status = reply.U32();
        made = 0;
        // On success the body is post_op_fh3 TRUE, then a handle of length 4 whose single word is
        // the object's identity. Next come post_op_attr TRUE and a fattr3 whose fileid matches it,
        // then the folder's wcc_data. made stays 0 on failure.
        if (status == 0) {
            EXPECT_EQ(1u, reply.U32());
            EXPECT_EQ(4u, reply.U32());
            made = reply.U32();
            EXPECT_EQ(1u, reply.U32());
            EXPECT_EQ(made, ReadFattr3(reply).FileId);
            ExpectWcc(reply);
        } else {
            ExpectFailedWcc(reply, 1);
        }
        // Nothing may follow the body; leftover bytes would mean a field too many.
        EXPECT_EQ(0u, reply.Left());
        return status;
    }
    // pre_op_attr TRUE and its 24-byte wcc_attr (size, mtime and ctime, 8 bytes each), skipped
    // unread, then post_op_attr TRUE and a full fattr3.
    void ExpectWcc(TReply &reply)
    {
        EXPECT_EQ(1u, reply.U32()) << "pre-operation attributes";
        reply.Skip(24);
        EXPECT_EQ(1u, reply.U32()) << "post-operation attributes";
        ReadFattr3(reply);
    }
    // Each failed wcc_data is two FALSE words, one for before the change and one for after it.
    void ExpectFailedWcc(TReply &reply, int count)
    {
        for (int i = 0; i < 2 * count; ++i) EXPECT_EQ(0u, reply.U32()) << "FALSE";
    }
    // Reads the status and wccCount wcc_data blocks; RENAME passes 2, one for the source folder
    // and one for the target.
    uint32_t Status(TReply reply, int wccCount = 1)
    {
        uint32_t status = reply.U32();
        for (int i = 0; i < wccCount; ++i) {
            if (status == 0)
                ExpectWcc(reply);
            else
                ExpectFailedWcc(reply, 1);
        }
        EXPECT_EQ(0u, reply.Left());
        return status;
    }
    uint32_t Remove(uint32_t directory, const std::string &name, bool folder = false)
    {
        return Status(Accepted(NfsPort, Nfs(folder ? NfsProcRmdir : NfsProcRemove).Handle(directory).Opaque(name)));
    }
    uint32_t Rename(uint32_t from, const std::string &fromName, uint32_t to, const std::string &toName)
    {
        TCall call = Nfs(NfsProcRename).Handle(from).Opaque(fromName).Handle(to).Opaque(toName);
        return Status(Accepted(NfsPort, call), 2);
    }
    TWrite Write(uint32_t file, uint64_t offset, const std::string &data, uint32_t stable)
    {
        // WRITE3args: offset, count, stable_how, then the data as opaque, whose own length equals
        // count here.
        TCall call = Nfs(NfsProcWrite).Handle(file).U64(offset).U32(uint32_t(data.size())).U32(stable).Opaque(data);
        TReply reply = Accepted(NfsPort, call);
        TWrite w;
        w.Status = reply.U32();
        if (w.Status != 0) {
            ExpectFailedWcc(reply, 1);
        } else {
            ExpectWcc(reply);
            w.Count = reply.U32();
            w.Committed = reply.U32();
            w.Verifier = reply.U64();
        }
        EXPECT_EQ(0u, reply.Left());
        return w;
    }
    uint64_t Commit(uint32_t file)
    {
        // COMMIT of the whole file (offset 0, count 0). Returns the verifier, which the tests
        // compare with the one an unstable WRITE gave.
        TReply reply = Accepted(NfsPort, Nfs(NfsProcCommit).Handle(file).U64(0).U32(0));
        EXPECT_EQ(0u, reply.U32());
        ExpectWcc(reply);
        return reply.U64();
    }
    TAttr Attributes(uint32_t object)
    {
        TReply reply = Accepted(NfsPort, Nfs(NfsProcGetattr).Handle(object));
        EXPECT_EQ(0u, reply.U32());
        return ReadFattr3(reply);
    }
    std::string Content(uint32_t file)
    {
        // Reads up to MaxTransfer bytes at a time from the end of what has been gathered, until
        // eof or a failing READ. A failure therefore yields only the bytes read before it.
        std::string all, data;
        bool eof = false;
        while (!eof && Read(file, all.size(), MaxTransfer, data, eof) == 0) all += data;
        return all;
    }
    uint32_t Missing(uint32_t directory, const std::string &name)
    {
        // Only LOOKUP's status matters here; the handle found is dropped.
        uint32_t found;
        return Lookup(directory, name, found);
    }

    uint32_t Root = 0;
};

TEST_F(NfsWriteTest, FilesOfSeveralSizesAreWrittenAndReadBackByteIdentical)
{
    // The sizes take one small write, one write of a page, two writes of which the second is 12345
    // bytes, and exactly three full transfers.
    for (std::size_t size : {std::size_t(1), std::size_t(4096), std::size_t(MaxTransfer + 12345), 3 * std::size_t(MaxTransfer)}) {
        const std::string name = "size-" + std::to_string(size), content = Pattern(size);
        uint32_t file;
        ASSERT_EQ(0u, Create(Root, name, Guarded, file));
        for (std::size_t at = 0; at < size; at += MaxTransfer) {
            TWrite w = Write(file, at, content.substr(at, MaxTransfer), 0);
            ASSERT_EQ(0u, w.Status);
            // Each WRITE reports what it took: MaxTransfer, or on the last chunk the rest of the
            // file.
            EXPECT_EQ(std::min<std::size_t>(MaxTransfer, size - at), w.Count);
        }
        Commit(file);
        EXPECT_EQ(size, Attributes(file).Size);
        EXPECT_TRUE(Content(file) == content) << size;
    }
}

TEST_F(NfsWriteTest, UnstableWritesKeepTheirHandleUntilCommitAndStableOnesCloseIt)
{
    uint32_t file;
    ASSERT_EQ(0u, Create(Root, "f.bin", Unchecked, file));
    // An unstable WRITE answers committed 0 and a nonzero verifier. That verifier stays the same
    // across further unstable writes and the COMMIT that ends them, after which COMMIT returns 0.
    // A FILE_SYNC write answers FILE_SYNC with verifier 0.
    TWrite w = Write(file, 0, Pattern(4096), 0);
    ASSERT_EQ(0u, w.Status);
    EXPECT_EQ(4096u, w.Count);
    EXPECT_EQ(0u, w.Committed);
    EXPECT_NE(0u, w.Verifier) << "the cached handle";
    EXPECT_EQ(w.Verifier, Write(file, 4096, "more", 0).Verifier) << "the same handle";
    EXPECT_EQ(w.Verifier, Commit(file));
    EXPECT_EQ(0u, Commit(file)) << "nothing cached any more";

    w = Write(file, 0, "sync", FileSync);
    EXPECT_EQ(FileSync, w.Committed);
    EXPECT_EQ(0u, w.Verifier);
    EXPECT_EQ(0u, Commit(file));
    // "sync" overwrites the first four bytes of the 4096-byte pattern, and "more" sits at offset
    // 4096, so the file is 4100 bytes.
    EXPECT_EQ("sync" + Pattern(4096).substr(4) + "more", Content(file));
}

// What is answered as stable has been put on the disk; an unstable write waits for its COMMIT.
TEST_F(NfsWriteTest, StableWritesAndCommitsPutTheFileOnTheDisk)
{
    uint32_t file;
    ASSERT_EQ(0u, Create(Root, "f.bin", Unchecked, file));
    struct TStep {
        const char *What;
        uint32_t Stable;  // a WRITE with this stable_how, or a COMMIT when above FileSync
        unsigned Flushes;
    };
    constexpr uint32_t CommitStep = FileSync + 1;
    // Flushes is cumulative. UNSTABLE adds none, and DATA_SYNC and FILE_SYNC add one each (2).
    // UNSTABLE again adds none, and each COMMIT adds one, even with nothing cached (3, then 4).
    // Each WRITE is answered with the stable_how it asked for.
    const TStep steps[] = {
        {"UNSTABLE", 0, 0},         {"DATA_SYNC", 1, 1},        {"FILE_SYNC", FileSync, 2},
        {"UNSTABLE again", 0, 2},   {"COMMIT", CommitStep, 3},  {"COMMIT with nothing cached", CommitStep, 4},
    };
    for (const TStep &step : steps) {
        if (step.Stable == CommitStep) {
            Commit(file);
        } else {
            TWrite w = Write(file, 0, "data", step.Stable);
            EXPECT_EQ(0u, w.Status) << step.What;
            EXPECT_EQ(step.Stable, w.Committed) << step.What;
        }
        EXPECT_EQ(step.Flushes, Tree->Flushes()) << step.What;
    }
}

TEST_F(NfsWriteTest, AWritePastTheEndFillsTheGapWithZeros)
{
    uint32_t file;
    ASSERT_EQ(0u, Create(Root, "sparse", Guarded, file));
    // The unstable write makes the file 10010 bytes. The FILE_SYNC one lands past 2 * IoCapacity,
    // leaving a gap of more than 2 * IoCapacity bytes that must read back as zeros.
    ASSERT_EQ(0u, Write(file, 10000, "0123456789", 0).Status);
    ASSERT_EQ(0u, Write(file, 2 * IoCapacity + 100, "end", FileSync).Status);
    // The size is the second offset plus the 3 bytes of "end".
    EXPECT_EQ(2 * IoCapacity + 103, Attributes(file).Size);
    std::string expected(2 * IoCapacity + 103, '\0');
    expected.replace(10000, 10, "0123456789");
    expected.replace(2 * IoCapacity + 100, 3, "end");
    EXPECT_TRUE(Content(file) == expected);
}

// A write far past the end is answered at once: the gap is the system's zeros, not written byte by byte.
TEST_F(NfsWriteTest, AWriteFarPastTheEndDoesNotWriteItsGap)
{
    uint32_t file;
    ASSERT_EQ(0u, Create(Root, "far", Guarded, file));
    // 1 << 40 is 1099511627776. On success the size is far + 1, and four bytes read from far - 3
    // are three zero bytes and the x.
    const uint64_t far = 1ull << 40;
    TWrite w = Write(file, far, "x", FileSync);
    if (w.Status == 0) {
        EXPECT_EQ(far + 1, Attributes(file).Size);
        std::string data;
        bool eof;
        ASSERT_EQ(0u, Read(file, far - 3, 4, data, eof));
        EXPECT_EQ(std::string("\0\0\0x", 4), data);
    } else {
        // The only failure allowed is NFS3ERR_SERVERFAULT.
        EXPECT_EQ(NFS3ERR_SERVERFAULT, w.Status) << "a disk too small for the offset";
    }
    // Removed either way, so the file does not stay behind in the tree.
    EXPECT_EQ(0u, Remove(Root, "far"));
}

TEST_F(NfsWriteTest, WriteRefusesWhatItCannotTake)
{
    const uint32_t capacity = Server().Io.Capacity, locked = Handle(Root, "locked.txt");
    // Claims a count and opaque length of 0x100000 bytes but carries one word of data. The call
    // must be GARBAGE_ARGS and the server's I/O buffer must keep its capacity.
    TCall lying = Nfs(NfsProcWrite).Handle(locked).U64(0).U32(0x100000).U32(0).U32(0x100000);
    lying.U32(0);
    EXPECT_EQ(GarbageArgs, Serve(NfsPort, lying.Bytes).Header(Xid));
    EXPECT_EQ(capacity, Server().Io.Capacity) << "no buffer grows for data that is not there";

    // A folder handle gives ISDIR, a handle the table does not hold gives STALE, and handle 0
    // gives BADHANDLE.
    EXPECT_EQ(NFS3ERR_ISDIR, Write(Handle(Root, "docs"), 0, "x", 0).Status);
    EXPECT_EQ(NFS3ERR_STALE, Write(0xDEAD, 0, "x", 0).Status);
    EXPECT_EQ(NFS3ERR_BADHANDLE, Write(0, 0, "x", 0).Status);
}

TEST_F(NfsWriteTest, CreateAndMkdirMakeNewNamesOnly)
{
    uint32_t docs = Handle(Root, "docs"), made;
    // An existing name fails with EXIST in every mode and any letter case, and the file keeps its
    // content.
    EXPECT_EQ(NFS3ERR_EXIST, Create(docs, "OLD.TXT", Unchecked, made)) << "in every mode";
    EXPECT_EQ(NFS3ERR_EXIST, Create(docs, "old.txt", Exclusive, made));
    EXPECT_EQ(NFS3ERR_EXIST, Create(Root, "docs", Guarded, made));
    EXPECT_EQ("old", Content(Handle(docs, "old.txt")));

    // A mode given at creation is kept; EXCLUSIVE, which carries no attributes, gives 0666.
    ASSERT_EQ(0u, Create(docs, "ro.txt", Guarded, made, 0444));
    EXPECT_EQ(0444u, Attributes(made).Mode);
    EXPECT_EQ(made, Handle(docs, "ro.txt"));
    ASSERT_EQ(0u, Create(docs, "rw.txt", Exclusive, made));
    EXPECT_EQ(0666u, Attributes(made).Mode);

    ASSERT_EQ(0u, Mkdir(docs, "sub", made));
    EXPECT_EQ(NF3DIR, Attributes(made).Type);
    // made is passed by value as the folder and then overwritten with the new file's handle.
    ASSERT_EQ(0u, Create(made, "inner", Guarded, made));
    EXPECT_EQ(NFS3ERR_EXIST, Mkdir(docs, "SUB", made));
    // MKDIR over an existing file's name is expected to give SERVERFAULT, not EXIST. A file handle
    // given as the folder gives NOTDIR for both MKDIR and CREATE.
    EXPECT_EQ(NFS3ERR_SERVERFAULT, Mkdir(docs, "old.txt", made)) << "a file of that name";
    EXPECT_EQ(NFS3ERR_NOTDIR, Mkdir(Handle(docs, "old.txt"), "x", made));
    EXPECT_EQ(NFS3ERR_NOTDIR, Create(Handle(docs, "old.txt"), "x", Guarded, made));

    // The full path is the root, one separator and the name. A name of 261 - rootLength - 1
    // characters makes a 261-character path, which is refused; one character shorter gives 260,
    // which is made.
    std::size_t rootLength = Tree->Root().size();
    EXPECT_EQ(NFS3ERR_NAMETOOLONG, Create(Root, std::string(261 - rootLength - 1, 'n'), Guarded, made));
    EXPECT_EQ(0u, Create(Root, std::string(260 - rootLength - 1, 'n'), Guarded, made)) << "260 characters proceed";
}

// The name rules of reading hold for every change, and the folder itself or its parent is refused.
TEST_F(NfsWriteTest, NamesThatWouldLeaveTheFolderOrReachADeviceChangeNothing)
{
    uint32_t docs = Handle(Root, "docs"), made;
    // The names cover the folder itself and its parent, paths through either separator, a drive
    // and a colon, device names in any case or with an extension, and names ending in a dot or
    // space. Each is refused with ACCES as a new name, a removed name, and either side of a
    // RENAME.
    for (const char *name : {".", "..", "../x", "..\\x", "a/b", "C:", "x:y", "NUL", "com1.txt", "Lpt3", "x.", "x ",
                             "docs. "}) {
        EXPECT_EQ(NFS3ERR_ACCES, Create(docs, name, Guarded, made)) << '"' << name << '"';
        EXPECT_EQ(NFS3ERR_ACCES, Mkdir(docs, name, made)) << '"' << name << '"';
        EXPECT_EQ(NFS3ERR_ACCES, Remove(Root, name)) << '"' << name << '"';
        EXPECT_EQ(NFS3ERR_ACCES, Remove(Root, name, true)) << '"' << name << '"';
        EXPECT_EQ(NFS3ERR_ACCES, Rename(docs, "old.txt", Root, name)) << '"' << name << '"';
        EXPECT_EQ(NFS3ERR_ACCES, Rename(Root, name, docs, "new")) << '"' << name << '"';
    }
    // Nothing named x was made in either folder, and the source of the refused renames is
    // untouched.
    EXPECT_EQ(NFS3ERR_NOENT, Missing(Root, "x"));
    EXPECT_EQ(NFS3ERR_NOENT, Missing(docs, "x"));
    EXPECT_EQ("old", Content(Handle(docs, "old.txt")));
    EXPECT_EQ(NF3DIR, Attributes(docs).Type);
}

TEST_F(NfsWriteTest, SetattrChangesSizeAndTimesButNoOwnerOrMode)
{
    uint32_t file = Handle(Handle(Root, "docs"), "old.txt");
    const TAttr before = Attributes(file);
    // sattr3 with set_mode TRUE and 0600, every other field unset, and guard FALSE. It gets
    // NOTSUPP, like the next call, which sets uid 1000.
    TCall mode = Nfs(NfsProcSetattr).Handle(file).U32(1).U32(0600).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0);
    EXPECT_EQ(NFS3ERR_NOTSUPP, Status(Accepted(NfsPort, mode)));
    TCall owner = Nfs(NfsProcSetattr).Handle(file).U32(0).U32(1).U32(1000).U32(0).U32(0).U32(0).U32(0).U32(0);
    EXPECT_EQ(NFS3ERR_NOTSUPP, Status(Accepted(NfsPort, owner)));
    EXPECT_EQ(before.Mode, Attributes(file).Mode);

    // set_size TRUE with size 10 grows "old" to ten bytes padded with zeros; the next call cuts it
    // to 2 bytes.
    TCall grow = Nfs(NfsProcSetattr).Handle(file).U32(0).U32(0).U32(0).U32(1).U64(10).U32(0).U32(0).U32(0);
    EXPECT_EQ(0u, Status(Accepted(NfsPort, grow)));
    EXPECT_EQ(std::string("old") + std::string(7, '\0'), Content(file));
    TCall shrink = Nfs(NfsProcSetattr).Handle(file).U32(0).U32(0).U32(0).U32(1).U64(2).U32(0).U32(0).U32(0);
    EXPECT_EQ(0u, Status(Accepted(NfsPort, shrink)));
    EXPECT_EQ("ol", Content(file));

    // A client time of the year 2000 and a guard with its time: the server's time is set, and every
    // argument after the times is read.
    Tree->LetTimePass(2);
    // Mode, uid, gid and size are unset. Then come atime and mtime SET_TO_CLIENT_TIME with the
    // year-2000 seconds, then guard TRUE with its time.
    TCall times = Nfs(NfsProcSetattr).Handle(file).U32(0).U32(0).U32(0).U32(0);
    times.U32(2).U32(946684800).U32(0).U32(2).U32(946684800).U32(0).U32(1).U32(946684800).U32(0);
    EXPECT_EQ(0u, Status(Accepted(NfsPort, times)));
    const TAttr after = Attributes(file);
    // Mtime holds seconds in its high word; they must be more than twenty years past the client's
    // time.
    EXPECT_GT(after.Mtime >> 32, 946684800u + 20 * 365 * 86400u) << "now, not 2000";
    EXPECT_GT(after.Mtime, before.Mtime);

    // Cut off after the atime seconds; the nanoseconds and everything after are missing, so the
    // call is GARBAGE_ARGS.
    TCall cut = Nfs(NfsProcSetattr).Handle(file).U32(0).U32(0).U32(0).U32(0).U32(2).U32(946684800);
    EXPECT_EQ(GarbageArgs, Serve(NfsPort, cut.Bytes).Header(Xid));
}

TEST_F(NfsWriteTest, RemoveAndRmdirDeleteWhatTheyNameAndRetireItsHandles)
{
    uint32_t docs = Handle(Root, "docs"), file, sub, inner;
    ASSERT_EQ(0u, Create(Root, "written", Guarded, file));
    ASSERT_EQ(0u, Write(file, 0, "unstable", 0).Status);
    // REMOVE in another letter case succeeds although an unstable WRITE left a cached handle on
    // the file. Afterwards the file's handle is stale and a second REMOVE finds nothing.
    EXPECT_EQ(0u, Remove(Root, "WRITTEN")) << "the server's own cached handle is closed first";
    EXPECT_EQ(NFS3ERR_STALE, Accepted(NfsPort, Nfs(NfsProcGetattr).Handle(file)).U32());
    EXPECT_EQ(NFS3ERR_NOENT, Missing(Root, "written"));
    EXPECT_EQ(NFS3ERR_NOENT, Remove(Root, "written"));

    ASSERT_EQ(0u, Mkdir(docs, "sub", sub));
    ASSERT_EQ(0u, Create(sub, "inner", Guarded, inner));
    ASSERT_EQ(0u, Write(inner, 0, "x", 0).Status);
    // RMDIR refuses a folder that still holds a file, and REMOVE refuses a folder with ACCES.
    EXPECT_EQ(NFS3ERR_NOTEMPTY, Remove(docs, "sub", true));
    EXPECT_EQ(NFS3ERR_ACCES, Remove(docs, "sub")) << "REMOVE of a folder";
    EXPECT_EQ(0u, Remove(sub, "inner"));
    uint64_t verifier = 0;
    // READDIR with cookie 0, an empty verifier and 4096 bytes. Skipping post_op_attr TRUE and the
    // fattr3 reaches the cookie verifier, kept to be sent again once the folder is gone.
    TReply listing = Accepted(NfsPort, Nfs(NfsProcReaddir).Handle(sub).U64(0).U64(0).U32(4096));
    ASSERT_EQ(0u, listing.U32());
    listing.Skip(4 + Fattr3Size);
    verifier = listing.U64();
    EXPECT_EQ(0u, Remove(docs, "sub", true));
    EXPECT_EQ(NFS3ERR_STALE, Accepted(NfsPort, Nfs(NfsProcGetattr).Handle(sub)).U32());
    // READDIR through the removed folder's handle is STALE even with its verifier.
    EXPECT_EQ(NFS3ERR_STALE,
              Accepted(NfsPort, Nfs(NfsProcReaddir).Handle(sub).U64(1).U64(verifier).U32(4096)).U32());

    ASSERT_EQ(0u, Mkdir(docs, "sub", sub));
    // The new folder of the same name does not accept the old verifier: BAD_COOKIE.
    EXPECT_EQ(NFS3ERR_BAD_COOKIE,
              Accepted(NfsPort, Nfs(NfsProcReaddir).Handle(sub).U64(1).U64(verifier).U32(4096)).U32())
        << "the old folder's snapshot went with it";
    // locked.txt cannot be removed: ACCES.
    EXPECT_EQ(NFS3ERR_ACCES, Remove(Root, "locked.txt"));
}

TEST_F(NfsWriteTest, RenameMovesFilesAndFoldersAndStalesTheirOldHandles)
{
    uint32_t docs = Handle(Root, "docs"), old = Handle(docs, "old.txt"), made, sub, inner;
    ASSERT_EQ(0u, Create(Root, "other.txt", Guarded, made));
    // Onto an existing file RENAME gives NOTDIR, and onto a folder SERVERFAULT. A missing source
    // gives NOENT, a file as the source folder NOTDIR, handle 0 BADHANDLE, and an unknown target
    // folder STALE.
    EXPECT_EQ(NFS3ERR_NOTDIR, Rename(docs, "old.txt", Root, "OTHER.TXT")) << "onto a file";
    EXPECT_EQ(NFS3ERR_SERVERFAULT, Rename(docs, "old.txt", Root, "docs")) << "onto a folder";
    EXPECT_EQ(NFS3ERR_NOENT, Rename(docs, "missing", Root, "x"));
    EXPECT_EQ(NFS3ERR_NOTDIR, Rename(old, "x", Root, "y"));
    EXPECT_EQ(NFS3ERR_BADHANDLE, Rename(0, "old.txt", Root, "y"));
    EXPECT_EQ(NFS3ERR_STALE, Rename(docs, "old.txt", 0xDEAD, "y"));

    // The unstable write at offset 3 leaves a cached handle. After the rename its data is found
    // under the new name as "old+unstable", and the old handle is stale.
    ASSERT_EQ(0u, Write(old, 3, "+unstable", 0).Status);
    EXPECT_EQ(0u, Rename(docs, "old.txt", Root, "moved.txt")) << "the server's own cached handle is closed first";
    EXPECT_EQ(NFS3ERR_STALE, Accepted(NfsPort, Nfs(NfsProcGetattr).Handle(old)).U32());
    EXPECT_EQ(NFS3ERR_NOENT, Missing(docs, "old.txt"));
    uint32_t moved = Handle(Root, "moved.txt");
    EXPECT_NE(old, moved) << "a new handle";
    EXPECT_EQ("old+unstable", Content(moved));

    ASSERT_EQ(0u, Mkdir(docs, "sub", sub));
    ASSERT_EQ(0u, Create(sub, "inner", Guarded, inner));
    ASSERT_EQ(0u, Write(inner, 0, "kept", 0).Status);
    // Renaming a folder stales its handle and every handle below it; the content is reached again
    // through new handles.
    EXPECT_EQ(0u, Rename(docs, "sub", Root, "renamed"));
    EXPECT_EQ(NFS3ERR_STALE, Accepted(NfsPort, Nfs(NfsProcGetattr).Handle(sub)).U32());
    EXPECT_EQ(NFS3ERR_STALE, Accepted(NfsPort, Nfs(NfsProcGetattr).Handle(inner)).U32()) << "and everything below";
    EXPECT_EQ("kept", Content(Handle(Handle(Root, "renamed"), "inner")));
}

// A short name reaches the object of its long name: one handle, which a change by either name retires,
// so that it never answers for what takes the long name next (a file, or a folder's file).
TEST_F(NfsWriteTest, AShortNameReachesTheObjectOfItsLongName)
{
    Tree->AddFile("longfilename-one.txt", "one");
    Tree->AddFile("longfilename-two.txt", "two");
    Tree->AddFolder("longdirectory-a");
    Tree->AddFile("longdirectory-a/f.txt", "a");
    Tree->AddFolder("longdirectory-b");
    Tree->AddFile("longdirectory-b/f.txt", "b");
    // Skipped where the file system gives no short names.
    if (Tree->ShortName("longfilename-one.txt").empty()) GTEST_SKIP() << "names have no short form here";
    struct TCase {
        const char *Long, *Other, *Inner, *Kept;
    };
    for (const TCase &c : {TCase{"longfilename-one.txt", "longfilename-two.txt", nullptr, "two"},
                           TCase{"longdirectory-a", "longdirectory-b", "f.txt", "b"}}) {
        // Short and long names resolve to one handle. The long name is then moved away and the
        // other object renamed onto it. The held handle (the file, or the file inside the folder)
        // must be STALE for GETATTR and WRITE, and the long name now yields the other object's
        // content.
        const uint32_t reached = Handle(Root, Tree->ShortName(c.Long));
        EXPECT_EQ(Handle(Root, c.Long), reached) << c.Long;
        const uint32_t held = c.Inner ? Handle(reached, c.Inner) : reached;
        ASSERT_EQ(0u, Rename(Root, c.Long, Root, std::string("moved-") + c.Long));
        ASSERT_EQ(0u, Rename(Root, c.Other, Root, c.Long));
        EXPECT_EQ(NFS3ERR_STALE, Accepted(NfsPort, Nfs(NfsProcGetattr).Handle(held)).U32()) << c.Long;
        EXPECT_EQ(NFS3ERR_STALE, Write(held, 0, "alias", FileSync).Status) << c.Long;
        const uint32_t now = Handle(Root, c.Long);
        EXPECT_EQ(c.Kept, Content(c.Inner ? Handle(now, c.Inner) : now)) << c.Long;
    }
    // A change by the short name retires the handle of the long one.
    const uint32_t renamed = Handle(Root, "longfilename-one.txt"), removed = Handle(Root, "moved-longfilename-one.txt");
    EXPECT_EQ(0u, Rename(Root, Tree->ShortName("longfilename-one.txt"), Root, "renamed.txt"));
    EXPECT_EQ(0u, Remove(Root, Tree->ShortName("moved-longfilename-one.txt")));
    for (uint32_t gone : {renamed, removed})
        EXPECT_EQ(NFS3ERR_STALE, Accepted(NfsPort, Nfs(NfsProcGetattr).Handle(gone)).U32());
    EXPECT_EQ("two", Content(Handle(Root, "renamed.txt")));
}

// REMOVE and RENAME close the cached write handle of the file they change whatever name the client gives
// it (its short name, another of its hard links), not only the name the table knows: a handle left open
// would make the change fail as a sharing violation. The file's handles are stale afterwards.
TEST_F(NfsWriteTest, AChangeByAnotherNameOfAFileClosesItsCachedHandleFirst)
{
    struct TCase {
        uint32_t Procedure;
        bool HardLink;
    };
    int n = 0;
    for (const TCase &c : {TCase{NfsProcRemove, false}, TCase{NfsProcRename, false}, TCase{NfsProcRemove, true},
                           TCase{NfsProcRename, true}}) {
        const std::string name = "cached-longname-" + std::to_string(++n) + ".txt";
        Tree->AddFile(name, "kept");
        std::string other = "other-" + std::to_string(n) + ".txt";
        // For HardLink cases the other name is a new hard link, skipped if it cannot be made.
        // Otherwise other is overwritten with the short name, and the case is skipped when that is
        // empty.
        if (c.HardLink ? !Tree->AddHardLink(other, name) : (other = Tree->ShortName(name)).empty()) continue;
        const uint32_t held = Handle(Root, name);
        // The unstable write leaves a cached handle on the file when the change by the other name
        // arrives.
        ASSERT_EQ(0u, Write(held, 0, "unstable", 0).Status);
        const uint32_t status = c.Procedure == NfsProcRemove ? Remove(Root, other)
                                                              : Rename(Root, other, Root, "renamed-" + other);
        EXPECT_EQ(0u, status) << c.Procedure << " by " << other;
        EXPECT_EQ(NFS3ERR_STALE, Accepted(NfsPort, Nfs(NfsProcGetattr).Handle(held)).U32()) << other;
    }
}

// A user at the PC moves a file away and puts another in its place between the server's check of a
// handle and its open of the file (SETATTR opens it twice): the handle is stale, and the other file is
// neither read, written nor cut, nor are its attributes given for the handle's.
TEST_F(NfsWriteTest, AFileReplacedBetweenAHandlesCheckAndItsUseIsNotTouched)
{
    // Skipped counts the opens let through before the hook runs. SETATTR opens the file twice, so
    // it runs once with the swap before its first open and once before its second.
    struct TCase {
        const char *Name;
        uint32_t Procedure;
        unsigned Skipped;  // opens before the change
    };
    int n = 0;
    for (const TCase &c : {TCase{"GETATTR", NfsProcGetattr, 0}, TCase{"READ", NfsProcRead, 0},
                           TCase{"WRITE", NfsProcWrite, 0}, TCase{"SETATTR", NfsProcSetattr, 0},
                           TCase{"SETATTR", NfsProcSetattr, 1}}) {
        const std::string name = "replaced-" + std::to_string(++n) + ".txt";
        Tree->AddFile(name, "old data");
        const uint32_t held = Handle(Root, name);
        bool changed = false;
        // The hook moves the checked file aside and puts a new file under its name, so the next
        // open finds another file.
        Tree->BeforeOpen(c.Skipped, [&] {
            const std::wstring path = Tree->Root() + L"\\" + std::wstring(name.begin(), name.end());
            changed = Tree->Files().Rename(path, path + L".moved");
            Tree->AddFile(name, "new data");
        });
        TCall call = Nfs(c.Procedure).Handle(held);
        // READ asks for 100 bytes, WRITE sends four bytes FILE_SYNC, and SETATTR sets the size to
        // 0; each would show or change the new file if it were used.
        if (c.Procedure == NfsProcRead) call.U64(0).U32(100);
        if (c.Procedure == NfsProcWrite) call.U64(0).U32(4).U32(FileSync).Opaque("BAD!");
        if (c.Procedure == NfsProcSetattr) call.U32(0).U32(0).U32(0).U32(1).U64(0).U32(0).U32(0).U32(0);
        EXPECT_EQ(NFS3ERR_STALE, Accepted(NfsPort, call).U32()) << c.Name << " " << c.Skipped;
        ASSERT_TRUE(changed) << c.Name << " " << c.Skipped;
        // The replacement still holds "new data", neither written nor cut.
        EXPECT_EQ("new data", Content(Handle(Root, name))) << c.Name << " " << c.Skipped;
    }
}

// A user at the PC swaps the folder a change names for another between the server's check of the folder
// and the change: the change is made in the folder checked or not at all, and the other folder keeps
// what it held.
TEST_F(NfsWriteTest, AFolderSwappedBeforeAChangeInItLeavesTheOtherFolderAsItWas)
{
    // Converts the ASCII names used here to wide strings char by char.
    const auto wide = [](const std::string &text) { return std::wstring(text.begin(), text.end()); };
    int n = 0;
    for (const uint32_t procedure : {NfsProcCreate, NfsProcMkdir, NfsProcRemove, NfsProcRmdir, NfsProcRename}) {
        const std::string mine = "mine-" + std::to_string(++n), other = "other-" + std::to_string(n);
        for (const std::string &folder : {mine, other}) {
            Tree->AddFolder(folder);
            // Both folders start alike: x.txt holding its folder's name, and a subfolder d.
            Tree->AddFile(folder + "/x.txt", folder);
            Tree->AddFolder(folder + "/d");
        }
        const uint32_t held = Handle(Root, mine);
        const std::wstring root = Tree->Root() + L"\\";
        bool ran = false, swapped = false;
        // Just before the change, mine is moved to mine.old and other is put in its place. swapped
        // records whether both moves succeeded.
        Tree->BeforeChange([&] {
            ran = true;
            swapped = Tree->Files().Rename(root + wide(mine), root + wide(mine + ".old")) &&
                      Tree->Files().Rename(root + wide(other), root + wide(mine));
        });
        uint32_t made;
        switch (procedure) {
        case NfsProcCreate: Create(held, "new", Guarded, made); break;
        case NfsProcMkdir: Mkdir(held, "new", made); break;
        case NfsProcRemove: Remove(held, "x.txt"); break;
        case NfsProcRmdir: Remove(held, "d", true); break;
        default: Rename(held, "x.txt", held, "new"); break;
        }
        ASSERT_TRUE(ran) << procedure;
        // This is the folder holding other's original content: under mine's name once swapped,
        // else still under other's. It must still hold x.txt and d and nothing named new, whatever
        // procedure ran and whatever it returned.
        const std::wstring at = root + wide(swapped ? mine : other) + L"\\";
        TFileSystem &files = Tree->Files();
        EXPECT_TRUE(files.IsFile(at + L"x.txt") && files.IsFolder(at + L"d")) << procedure;
        EXPECT_FALSE(files.IsFile(at + L"new") || files.IsFolder(at + L"new")) << procedure;
    }
}

// A name renamed onto itself stays as it is, handle and all; a change of letter case alone is made.
TEST_F(NfsWriteTest, RenameOntoItselfChangesNothingAndACaseChangeIsMade)
{
    Tree->AddFile("same.txt", "same");
    Tree->AddFile("case.txt", "case");
    Tree->AddFolder("Folder");
    struct TCase {
        const char *From, *To;
        uint32_t Status;
        const wchar_t *Listed;  // the name on disk afterwards
        bool HandleKept;
    };
    // Renaming a name onto itself, in any case, keeps the name on disk and the handle. A change of
    // case alone is made on disk and stales the old handle. A missing name gives NOENT and nothing
    // more is checked.
    for (const TCase &c : {TCase{"same.txt", "same.txt", 0, L"same.txt", true},
                           TCase{"SAME.TXT", "SAME.TXT", 0, L"same.txt", true},
                           TCase{"case.txt", "CASE.txt", 0, L"CASE.txt", false},
                           TCase{"Folder", "FOLDER", 0, L"FOLDER", false},
                           TCase{"missing", "missing", NFS3ERR_NOENT, nullptr, false}}) {
        uint32_t before = 0;
        // before stays 0 when the lookup fails, as for the missing name.
        Lookup(Root, c.From, before);
        EXPECT_EQ(c.Status, Rename(Root, c.From, Root, c.To)) << c.From << " to " << c.To;
        if (!c.Listed) continue;
        std::vector<TFindRecord> entries;
        ASSERT_TRUE(Tree->Files().List(Tree->Root(), entries));
        const auto listed = [&c](const TFindRecord &e) { return e.Name == c.Listed; };
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), listed)) << c.From << " to " << c.To;
        EXPECT_EQ(c.HandleKept ? NFS3_OK : NFS3ERR_STALE, Accepted(NfsPort, Nfs(NfsProcGetattr).Handle(before)).U32())
            << c.From << " to " << c.To;
        // The target name must be found afterwards.
        EXPECT_EQ(NFS3_OK, Missing(Root, c.To)) << c.To;
    }
    EXPECT_EQ("same", Content(Handle(Root, "same.txt")));
    // Lookup ignores case, so case.txt reaches the renamed CASE.txt.
    EXPECT_EQ("case", Content(Handle(Root, "case.txt")));
}

// A change sent again (the same call from the same client) gets the reply of the time it was done; the
// same change in a new call, or from another client, is done anew and fails.
TEST_F(NfsWriteTest, RetransmittedChangesGetTheReplyOfTheFirstTime)
{
    Tree->AddFile("gone.txt", "x");
    Tree->AddFolder("empty");
    Tree->AddFile("from.txt", "y");
    TCall create = Nfs(NfsProcCreate).Handle(Root).Opaque("new.txt").U32(Guarded);
    TCall mkdir = Nfs(NfsProcMkdir).Handle(Root).Opaque("newdir");
    const std::pair<const char *, TCall> cases[] = {
        {"CREATE", NoAttributes(create)},
        {"MKDIR", NoAttributes(mkdir)},
        {"REMOVE", Nfs(NfsProcRemove).Handle(Root).Opaque("gone.txt")},
        {"RMDIR", Nfs(NfsProcRmdir).Handle(Root).Opaque("empty")},
        {"RENAME", Nfs(NfsProcRename).Handle(Root).Opaque("from.txt").Handle(Root).Opaque("to.txt")},
    };
    // The other client fetches the root handle before any of its calls; afterwards the status
    // lambda sets Peer for each call.
    const uint32_t mine = Peer, other = Address(127, 0, 0, 9);
    Peer = other;
    RootHandle();
    // The status of the call, served from this client.
    auto status = [this](const std::vector<uint8_t> &call, uint32_t client) {
        Peer = client;
        TReply reply = Serve(NfsPort, call);
        // The xid is the call's first four bytes, big-endian; the reply header must echo it with
        // success.
        EXPECT_EQ(Success, reply.Header(uint32_t(call[0]) << 24 | call[1] << 16 | call[2] << 8 | call[3]));
        return reply.U32();
    };
    for (const auto &c : cases) {
        ASSERT_EQ(NFS3_OK, status(c.second.Bytes, mine)) << c.first;
        // Served again from the same client; these bytes are what every later resend of the call
        // must get back.
        const std::vector<uint8_t> first = Serve(NfsPort, c.second.Bytes).Bytes;
        EXPECT_EQ(NFS3_OK, status(c.second.Bytes, mine)) << c.first << " sent again";
        // The same call over the other transport gets the same bytes: a change of transport alone
        // does not make a call new.
        EXPECT_EQ(first, Serve(NfsPort, c.second.Bytes, !Tcp).Bytes) << c.first << " again over the other transport";
        TCall anew = c.second;
        // Flipping bit 0x40 of the xid's first byte gives another xid with the same arguments. The
        // change is tried again and fails, since the first call already made it.
        anew.Bytes[0] ^= 0x40;  // another xid
        EXPECT_NE(NFS3_OK, status(anew.Bytes, mine)) << c.first << " in a new call";
        // The same xid from the other client is also done anew and fails.
        EXPECT_NE(NFS3_OK, status(c.second.Bytes, other)) << c.first << " from another client";
    }
}

TEST_F(NfsWriteTest, FolderAttributesOfChangesNeedNoNewListing)
{
    uint32_t docs = Handle(Root, "docs"), made;
    const TAttr before = Attributes(docs);
    // Listings counts folder listings. Twenty creates, ten renames and ten removes must not list
    // docs once, yet its mtime moves on because time has passed.
    const unsigned listed = Tree->Listings();
    Tree->LetTimePass(1);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(0u, Create(docs, "f" + std::to_string(i), Guarded, made));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(0u, Rename(docs, "f" + std::to_string(i), docs, "g" + std::to_string(i)));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(0u, Remove(docs, "g" + std::to_string(i)));
    EXPECT_EQ(listed, Tree->Listings());
    EXPECT_GT(Attributes(docs).Mtime, before.Mtime);
}

// Every changing procedure's failure body is its "On error": wcc_data FALSE, FALSE (RENAME twice).
TEST_F(NfsWriteTest, FailuresCarryEmptyWccData)
{
    const uint32_t stale = 0xDEAD;
    // SETATTR's trailing word is guard FALSE. CREATE's word after the name is the UNCHECKED mode,
    // followed by its empty sattr3.
    struct {
        const char *Name;
        TCall Call;
        std::size_t Falses;
    } cases[] = {
        {"SETATTR", NoAttributes(Nfs(NfsProcSetattr).Handle(stale)).U32(0), 2},
        {"WRITE", Nfs(NfsProcWrite).Handle(stale).U64(0).U32(1).U32(0).Opaque("x"), 2},
        {"CREATE", NoAttributes(Nfs(NfsProcCreate).Handle(stale).Opaque("x").U32(0)), 2},
        {"MKDIR", NoAttributes(Nfs(NfsProcMkdir).Handle(stale).Opaque("x")), 2},
        {"REMOVE", Nfs(NfsProcRemove).Handle(stale).Opaque("x"), 2},
        {"RMDIR", Nfs(NfsProcRmdir).Handle(stale).Opaque("x"), 2},
        {"RENAME", Nfs(NfsProcRename).Handle(stale).Opaque("x").Handle(Root).Opaque("y"), 4},
        {"COMMIT", Nfs(NfsProcCommit).Handle(stale).U64(0).U32(0), 2},
    };
    // For a handle the table does not hold, each procedure answers STALE followed only by the
    // FALSE words, with nothing left over.
    for (auto &c : cases) {
        TReply reply = Accepted(NfsPort, c.Call);
        EXPECT_EQ(NFS3ERR_STALE, reply.U32()) << c.Name;
        for (std::size_t i = 0; i < c.Falses; ++i) EXPECT_EQ(0u, reply.U32()) << c.Name;
        EXPECT_EQ(0u, reply.Left()) << c.Name;
        EXPECT_TRUE(reply.Ok()) << c.Name;
    }
}
