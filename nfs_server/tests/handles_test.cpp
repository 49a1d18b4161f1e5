// The file-handle table, attributes, time conversion and directory snapshots.
#include "TestTree.h"
#include "fObjectHandles.h"
#include "fXdr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Each test starts from the same small tree and a handle table built over it once the tree exists.
// The tree holds folder a, folder b inside it, and leaf.txt inside b, plus one.txt and two.txt at
// the root.
class HandlesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Tree = MakeTestTree();
        Tree->AddFolder("a");
        Tree->AddFolder("a/b");
        Tree->AddFile("a/b/leaf.txt", "leaf");
        Tree->AddFile("one.txt", "1");
        Tree->AddFile("two.txt", "22");
        Handles = std::make_unique<TObjectHandles>(Tree->Files(), Tree->Root());
    }

    // Looks up a child of parent and returns it as a folder handle. EXPECT_TRUE rather than ASSERT
    // lets the test go on, so a missing or non-folder child is reported by name and the cast
    // result is still returned.
    TDirHandle *Dir(TDirHandle *parent, const wchar_t *name)
    {
        TObjectHandle *object = Handles->FindOrCreate(parent, name);
        EXPECT_TRUE(object && object->IsDirectory()) << name;
        return static_cast<TDirHandle *>(object);
    }

    std::unique_ptr<TTestTree> Tree;
    std::unique_ptr<TObjectHandles> Handles;
};

}  // namespace

// Building the table over a folder that does not exist must throw. The message must begin with the
// fixed text and end its quoted path with the missing folder's name.
TEST(ObjectHandlesRoot, AMissingRootRaisesTheFolderError)
{
    auto tree = MakeTestTree();
    try {
        TObjectHandles handles(tree->Files(), tree->Root() + L"\\missing");
        FAIL() << "no exception";
    } catch (const std::runtime_error &error) {
        std::string text = error.what();
        EXPECT_EQ(0u, text.find("Can't open folder \"")) << text;
        EXPECT_NE(std::string::npos, text.find("missing\"")) << text;
    }
}

// Lookups in another letter case return the same handle, whose name keeps the spelling of the
// first lookup. a is first asked for as "a", while leaf.txt is first asked for as "LEAF.TXT" and
// keeps that. Empty names and names holding either separator reach nothing, even when the path
// exists.
TEST_F(HandlesTest, ObjectsAreFoundAgainIgnoringCaseAndKeepTheirFirstSpelling)
{
    TDirHandle *a = Dir(Handles->Root(), L"a");
    EXPECT_EQ(a, Handles->FindOrCreate(Handles->Root(), L"A"));
    EXPECT_EQ(L"a", a->GetName());
    EXPECT_EQ(Tree->Root() + L"\\a", a->GetPath());
    TObjectHandle *leaf = Handles->FindOrCreate(Dir(a, L"b"), L"LEAF.TXT");
    ASSERT_NE(nullptr, leaf);
    EXPECT_FALSE(leaf->IsDirectory());
    EXPECT_EQ(L"LEAF.TXT", leaf->GetName());
    EXPECT_EQ(leaf, Handles->FindOrCreate(Dir(a, L"b"), L"leaf.txt"));
    EXPECT_EQ(nullptr, Handles->FindOrCreate(a, L"nothing"));
    EXPECT_EQ(nullptr, Handles->FindOrCreate(a, L""));
    EXPECT_EQ(nullptr, Handles->FindOrCreate(a, L"b\\leaf.txt"));
    EXPECT_EQ(nullptr, Handles->FindOrCreate(a, L"b/leaf.txt"));
}

TEST_F(HandlesTest, IdentitiesAreNeverZeroAndNeverReused)
{
    std::set<uint32_t> given = {Handles->Root()->Identity()};
    TDirHandle *a = Dir(Handles->Root(), L"a");
    TDirHandle *b = Dir(a, L"b");
    TObjectHandle *leaf = Handles->FindOrCreate(b, L"leaf.txt");
    TObjectHandle *two = Handles->FindOrCreate(Handles->Root(), L"two.txt");
    const uint32_t bId = b->Identity(), leafId = leaf->Identity(), twoId = two->Identity();
    given.insert({a->Identity(), bId, leafId, twoId});
    // Objects come and go in the middle of the table: no identity may come back, nor follow a position.
    for (int round = 0; round < 20; ++round) {
        // Each round creates one.txt again after deleting it. The set insertion fails if any
        // identity, including the root's and the other objects', is handed out twice.
        TObjectHandle *one = Handles->FindOrCreate(Handles->Root(), L"one.txt");
        ASSERT_NE(nullptr, one);
        EXPECT_NE(0u, one->Identity());
        EXPECT_TRUE(given.insert(one->Identity()).second) << "identity " << one->Identity() << " given twice";
        EXPECT_EQ(one, Handles->Find(one->Identity()));
        const uint32_t oneId = one->Identity();
        Handles->Delete(one);
        EXPECT_EQ(nullptr, Handles->Find(oneId));
        EXPECT_EQ(two, Handles->Find(twoId)) << "the others keep their identity";
        EXPECT_EQ(twoId, two->Identity());
        EXPECT_EQ(leaf, Handles->Find(leafId));
    }

    // Deleting a also drops b and leaf.txt from the table, and returns two entries, one for each
    // folder in the removed subtree.
    std::vector<uint32_t> folders = Handles->Delete(a);
    EXPECT_EQ(nullptr, Handles->Find(bId)) << "everything below a deleted folder goes with it";
    EXPECT_EQ(nullptr, Handles->Find(leafId));
    EXPECT_EQ(2u, folders.size()) << "a and b: their snapshots go too";
    // Deleting the root is accepted but has no effect: it stays findable under its identity.
    Handles->Delete(Handles->Root());
    EXPECT_EQ(Handles->Root(), Handles->Find(Handles->Root()->Identity())) << "the root stays";
}

// A second table over the same tree, built after time has passed, must not resolve the first
// table's identities, even after the same names are created in it again.
TEST_F(HandlesTest, AHandleFromBeforeARestartIsStale)
{
    TObjectHandle *one = Handles->FindOrCreate(Handles->Root(), L"one.txt");
    const uint32_t oneId = one->Identity(), rootId = Handles->Root()->Identity();
    Tree->LetTimePass(1);
    TObjectHandles restarted(Tree->Files(), Tree->Root());
    for (const wchar_t *name : {L"a", L"one.txt", L"two.txt"}) restarted.FindOrCreate(restarted.Root(), name);
    EXPECT_EQ(nullptr, restarted.Find(oneId));
    EXPECT_EQ(nullptr, restarted.Find(rootId));
}

// Runs that hand out far more handles than their start times lie apart (here none): none comes back in a
// later run.
TEST_F(HandlesTest, HandlesOfAFullRunNeverNameAnObjectOfTheNext)
{
    // An in-memory store: Load reports nothing until the first Save, then hands back the saved
    // value. The comma expression assigns next before yielding true.
    struct TStore : TIdentityStore {
        bool Load(uint32_t &next) override { return Saved && (next = Next, true); }
        void Save(uint32_t next) override { Saved = true, Next = next; }
        void SaveFailed(const std::string &) override {}
        bool Saved = false;
        uint32_t Next = 0;
    } store;
    // Thirty thousand objects per run over three runs that share the store, so each run starts
    // from what the one before it saved.
    constexpr int Objects = 30000;
    TFileInfo listed;
    std::set<uint32_t> before;
    for (int run = 0; run < 3; ++run) {
        TObjectHandles handles(Tree->Files(), Tree->Root(), &store);
        std::set<uint32_t> given = {handles.Root()->Identity()};
        for (int i = 0; i < Objects; ++i) {
            // None of these names is in the tree. Each gets a TFileInfo with its own Index, so
            // each counts as a distinct file needing a fresh identity.
            listed.Index = 1000000 + i;  // a file of its own
            given.insert(handles.FindOrCreate(handles.Root(), L"f-" + std::to_wstring(i), &listed)->Identity());
        }
        // One more than Objects because the root's identity is in the set too; a smaller size
        // would mean an identity repeated within the run.
        ASSERT_EQ(Objects + 1u, given.size());
        std::vector<uint32_t> both;
        // Both sets are sorted, as std::set_intersection needs. Any common element is an identity
        // given again in a later run.
        std::set_intersection(before.begin(), before.end(), given.begin(), given.end(), std::back_inserter(both));
        EXPECT_TRUE(both.empty()) << both.size() << " handles of run " << run << " were given in an earlier run";
        EXPECT_EQ(0u, given.count(0));
        before.insert(given.begin(), given.end());
    }
}

// The record of how far handles went is written before any handle past it is given: a store that cannot
// write it stops the start with its error, and during a run no handle past the last record is given (the
// failure said once) until the record can be written again.
TEST_F(HandlesTest, NoHandleIsGivenPastARecordThatCouldNotBeWritten)
{
    // Save throws while Refuse is set, and every reported failure is kept in Said so the test can
    // count how often a failure is said.
    struct TStore : TIdentityStore {
        bool Load(uint32_t &next) override { return Saved && (next = Recorded, true); }
        void Save(uint32_t next) override
        {
            if (Refuse) throw std::runtime_error("Failed to set data for 'Handles'");
            Saved = true, Recorded = next;
        }
        void SaveFailed(const std::string &failure) override { Said.push_back(failure); }
        bool Refuse = true, Saved = false;
        uint32_t Recorded = 0;
        std::vector<std::string> Said;
    } store;
    // With no record to load and Save refusing, the constructor must let the store's exception
    // through unchanged.
    try {
        TObjectHandles handles(Tree->Files(), Tree->Root(), &store);
        FAIL() << "started without a record";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ("Failed to set data for 'Handles'", error.what());
    }
    store.Refuse = false;
    TObjectHandles handles(Tree->Files(), Tree->Root(), &store);
    // The bound saved while the table started; identities may run up to it but not reach it.
    const uint32_t recorded = store.Recorded;
    TFileInfo listed;
    std::vector<uint32_t> given;
    // From here every Save fails, so the table cannot move its bound on.
    store.Refuse = true;
    // Stops at the first refused creation; the 70000 limit only keeps the loop finite if none is
    // refused.
    for (uint32_t i = 0; given.size() < 70000 && i < 70000; ++i) {
        listed.Index = 1000000 + i;
        TObjectHandle *made = handles.FindOrCreate(handles.Root(), L"f-" + std::to_wstring(i), &listed);
        if (!made) break;
        given.push_back(made->Identity());
    }
    ASSERT_FALSE(given.empty());
    // The last identity handed out is one below the recorded bound: a recorded 5000, for example,
    // lets identities reach 4999 and no further.
    EXPECT_EQ(recorded - 1, given.back()) << "handles end where the record ends";
    // Further requests keep failing, yet only one failure reaches SaveFailed.
    for (int again = 0; again < 3; ++again)
        EXPECT_EQ(nullptr, handles.FindOrCreate(handles.Root(), L"more", &listed));
    EXPECT_TRUE(handles.OutOfHandles());
    EXPECT_EQ(1u, store.Said.size()) << "the failure is said once";
    EXPECT_EQ(recorded, store.Recorded) << "nothing past it was recorded";

    // Once Save works again, the next creation first writes a new bound, then hands out exactly
    // the old bound, which lies below the new one.
    store.Refuse = false;
    TObjectHandle *made = handles.FindOrCreate(handles.Root(), L"more", &listed);
    ASSERT_NE(nullptr, made) << "handles go on once the record is written";
    EXPECT_EQ(recorded, made->Identity());
    EXPECT_LT(made->Identity(), store.Recorded);
    EXPECT_FALSE(handles.OutOfHandles());
}

// The attributes are big-endian XDR. Word 0 is the type (1, a regular file), then mode 0666.
// Offsets 24 and 32 are the low words of the 64-bit size and used fields, both 2 for the content
// "22". Offset 56 is the low word of fileid, which equals the handle's identity.
TEST_F(HandlesTest, AttributesFollowTheFile)
{
    TObjectHandle *two = Handles->FindOrCreate(Handles->Root(), L"two.txt");
    TFattr3 attributes;
    ASSERT_TRUE(Handles->GetAttr(*two, attributes));
    EXPECT_EQ(1u, GetUInt32(attributes));
    EXPECT_EQ(0666u, GetUInt32(attributes + 4));
    EXPECT_EQ(2u, GetUInt32(attributes + 24)) << "size";
    EXPECT_EQ(2u, GetUInt32(attributes + 32)) << "used";
    EXPECT_EQ(two->Identity(), GetUInt32(attributes + 56));

    // Once the file is removed behind the table's back, GetAttr reports failure.
    Tree->Remove("two.txt");
    EXPECT_FALSE(Handles->GetAttr(*two, attributes)) << "gone outside the server";
}

// The folder's mtime and atime are both the newest LastWriteTime among its listed entries,
// converted with the tree's bias. Offset 60 holds atime seconds, 68 mtime seconds and 72 mtime
// nanoseconds.
TEST_F(HandlesTest, AFoldersTimesAreThoseOfItsNewestEntry)
{
    TDirHandle *a = Dir(Handles->Root(), L"a");
    TFattr3 before, after;
    ASSERT_TRUE(Handles->GetAttr(*a, before));
    std::vector<TFindRecord> entries;
    ASSERT_TRUE(Tree->Files().List(a->GetPath(), entries));
    uint64_t newest = 0;
    for (const TFindRecord &e : entries) newest = std::max(newest, e.Info.LastWriteTime);
    uint32_t seconds, nanoseconds;
    FileTimeToNfsTime(newest, Tree->Files().TimeZoneBias(), seconds, nanoseconds);
    EXPECT_EQ(seconds, GetUInt32(before + 68)) << "mtime";
    EXPECT_EQ(seconds, GetUInt32(before + 60)) << "atime";
    EXPECT_EQ(nanoseconds, GetUInt32(before + 72));
    ASSERT_TRUE(Handles->GetAttr(*a, after));
    // A second GetAttr must give the same Fattr3Size bytes.
    EXPECT_EQ(0, std::memcmp(before, after, Fattr3Size));
}

// Ticks are 100 nanoseconds: 15 * 10000000 ticks past the base give 15 seconds, and the further
// 1234567 ticks give 123456700 nanoseconds. The bias in minutes is subtracted: 3600 seconds minus
// -60 * 60 gives 7200.
TEST(FileTime, CountsFrom1970AndAppliesTheBias)
{
    uint32_t seconds, nanoseconds;
    FileTimeToNfsTime(0x019DB1DED53E8000ull + 15 * 10000000ull + 1234567, 0, seconds, nanoseconds);
    EXPECT_EQ(15u, seconds);
    EXPECT_EQ(123456700u, nanoseconds);
    FileTimeToNfsTime(0x019DB1DED53E8000ull + 3600 * 10000000ull, -60, seconds, nanoseconds);
    EXPECT_EQ(7200u, seconds) << "a bias of -60 minutes is one hour east of UTC";
}

// Retaking a's snapshot after a file is added keeps its nonzero verifier but lists four entries
// instead of three (".", ".." and b). The root gets another verifier, and Find matches only a's
// own. A value differing only above bit 31 does not match, so all 64 bits are compared.
TEST_F(HandlesTest, EachDirectoryHasOneSnapshotWithItsOwnVerifier)
{
    TReadDirHandles snapshots(*Handles);
    TDirHandle *a = Dir(Handles->Root(), L"a");
    TReadDirSnapshot *first = snapshots.TakeSnapshot(*a);
    ASSERT_NE(nullptr, first);
    const uint32_t verifier = first->Verifier;
    EXPECT_NE(0u, verifier);
    EXPECT_EQ(3u, first->Files.size()) << ". .. b";
    Tree->AddFile("a/new.txt", "n");
    TReadDirSnapshot *second = snapshots.TakeSnapshot(*a);
    EXPECT_EQ(verifier, second->Verifier);
    EXPECT_EQ(4u, second->Files.size());
    TReadDirSnapshot *root = snapshots.TakeSnapshot(*Handles->Root());
    EXPECT_NE(verifier, root->Verifier);
    EXPECT_EQ(second, snapshots.Find(*a, verifier));
    EXPECT_EQ(nullptr, snapshots.Find(*a, root->Verifier));
    EXPECT_EQ(nullptr, snapshots.Find(*a, uint64_t(verifier) | 1ull << 32));
}
