/*
 * Backs the tests with an in-memory tree. Each call forwards to one THookedFiles<TMemoryFiles>,
 * whose hooks run a test's change before the server's opens and changes, and whose counters answer
 * Listings and Flushes. Entries here have no short name and files no second name.
 */
#include "MemoryFiles.h"
#include "TestTree.h"

namespace {

class TMemoryTree : public TTestTree {
public:
    TFileSystem &Files() override { return Memory; }
    std::wstring Root() override { return TMemoryFiles::RootPath; }
    void AddFolder(const std::string &relative) override { Memory.AddFolder(relative); }
    void AddFile(const std::string &relative, const std::string &data, bool readOnly) override
    {
        Memory.AddFile(relative, data, readOnly);
    }
    void Remove(const std::string &relative) override { Memory.Remove(relative); }
    std::string ShortName(const std::string &) override { return {}; }
    bool AddHardLink(const std::string &, const std::string &) override { return false; }
    // Ten million clock units make a second, so 2 seconds adds 20,000,000; the ull keeps the
    // product 64-bit.
    void LetTimePass(unsigned seconds) override { Memory.Clock += seconds * 10000000ull; }
    unsigned Listings() override { return Memory.ListCalls; }
    unsigned Flushes() override { return Memory.Flushes; }
    void BeforeOpen(unsigned skipped, std::function<void()> change) override
    {
        Memory.Skipped = skipped;
        Memory.OpenHook = std::move(change);
    }
    void BeforeChange(std::function<void()> change) override { Memory.ChangeHook = std::move(change); }

private:
    THookedFiles<TMemoryFiles> Memory;
};

}  // namespace

std::unique_ptr<TTestTree> MakeTestTree() { return std::make_unique<TMemoryTree>(); }
