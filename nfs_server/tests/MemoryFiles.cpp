/*
 * Keeps a tree of shared nodes under Root and reaches it by server paths that start with RootPath.
 * Resolve, ResolveParent and Entry walk those paths by case-folded map keys. Each handle is a
 * TMemoryFile that shares its node and raises the node's Opened count while it lives; RemoveEntry
 * and Rename refuse to act while that count is nonzero. Handles write their failures into the
 * tree's single Error through a reference, so LastError reports the latest failure from either
 * side. The setup helpers move Clock one second forward per change, while server operations stamp
 * the current Clock without moving it.
 */
#include "MemoryFiles.h"

#include <algorithm>

namespace {

constexpr uint32_t CodePageUtf8 = 65001;
constexpr uint32_t ErrInvalidParameter = 87;
// 2026-01-01 as a Windows file time.
constexpr uint64_t StartTime = 134117856000000000ull;

// An open handle: it keeps its node alive and open (no deletion or move) until it closes.
class TMemoryFile : public TOpenFile {
public:
    // Error refers to the owning tree's error slot, so a failing handle call sets what LastError
    // returns. The node is shared, so it outlives its removal from the tree.
    TMemoryFile(TMemoryFiles &files, std::shared_ptr<TMemoryFiles::TNode> node, bool unbuffered, bool writable,
                uint32_t &error, uint32_t token)
        : Files(files), Node(std::move(node)), Unbuffered(unbuffered), Writable(writable), Error(error), FToken(token)
    {
        // Paired with the decrement in the destructor. While Opened is above zero, RemoveEntry
        // fails with a sharing violation on this node, and Rename fails on it or on any folder
        // above it.
        ++Node->Opened;
    }
    ~TMemoryFile() override { --Node->Opened; }
    bool GetInfo(TFileInfo &info) override
    {
        info = Node->Info;
        info.Size = Node->Folder ? 0 : Node->Data.size();
        return true;
    }
    bool Seek(uint64_t offset) override
    {
        // Unbuffered handles accept only multiples of SectorSize: Seek(1024) succeeds, while
        // Seek(1000) fails with ErrInvalidParameter and leaves Position unchanged.
        if (Unbuffered && offset % TMemoryFiles::SectorSize) return Fail(ErrInvalidParameter);
        Position = offset;
        return true;
    }
    bool Read(void *buffer, uint32_t n, uint32_t &got) override
    {
        // The length asked for must be a sector multiple, but the bytes returned may be fewer:
        // reading a 700-byte file at 512 with n = 1024 gives got = 188.
        if (Unbuffered && n % TMemoryFiles::SectorSize) return Fail(ErrInvalidParameter);
        got = 0;
        // At or past the end nothing is copied, got stays 0 and the call still succeeds, as an
        // end-of-file read does.
        if (Position < Node->Data.size()) {
            got = static_cast<uint32_t>(std::min<uint64_t>(n, Node->Data.size() - Position));
            Node->Data.copy(static_cast<char *>(buffer), got, static_cast<std::size_t>(Position));
        }
        Position += got;
        return true;
    }
    bool Write(const void *buffer, uint32_t n, uint32_t &written) override
    {
        if (!Writable) return Fail(WinErrAccessDenied);
        // A far offset is a disk too small to hold it, never a wrapped end.
        if (Position > Files.MaxFileSize || n > Files.MaxFileSize - Position) return Fail(WinErrDiskFull);
        // Writing past the end first extends the data with zero bytes, then overwrites n bytes at
        // Position. For a 10-byte file, Position 20 and n 5, the size becomes 25, bytes 10 to 19
        // are zero, and Grown rises by 15.
        if (!Resize(std::max<uint64_t>(Node->Data.size(), Position + n))) return false;
        Node->Data.replace(static_cast<std::size_t>(Position), n, static_cast<const char *>(buffer), n);
        Position += n;
        written = n;
        Node->Info.LastWriteTime = Files.Clock;
        return true;
    }
    // Truncates or extends to the current Position. Extension counts toward Grown; shrinking never
    // gives growth back.
    bool SetEnd() override { return Writable ? Resize(Position) : Fail(WinErrAccessDenied); }
    // Flushing only counts the call in Files.Flushes, which tests can read.
    bool Flush() override { return Writable ? (++Files.Flushes, true) : Fail(WinErrAccessDenied); }
    bool GetTimes(uint64_t &creation, uint64_t &access, uint64_t &write) override
    {
        creation = Node->Info.CreationTime;
        access = Node->Info.LastAccessTime;
        write = Node->Info.LastWriteTime;
        return true;
    }
    bool SetTimes(uint64_t creation, uint64_t access, uint64_t write) override
    {
        if (!Writable) return Fail(WinErrAccessDenied);
        Node->Info.CreationTime = creation;
        Node->Info.LastAccessTime = access;
        Node->Info.LastWriteTime = write;
        return true;
    }
    uint32_t Token() const override { return FToken; }

private:
    // Sets the shared error and returns false, so callers can write return Fail(code) in one step.
    bool Fail(uint32_t error)
    {
        Error = error;
        return false;
    }
    // Only the added bytes count as growth. With Grown at 255 MiB of a 256 MiB MaxGrowth,
    // extending by 2 MiB fails with disk full and leaves the data and Grown untouched. Grown never
    // falls, so it totals growth over the tree's life.
    bool Resize(uint64_t size)
    {
        uint64_t growth = size > Node->Data.size() ? size - Node->Data.size() : 0;
        if (size > Files.MaxFileSize || Files.Grown + growth > Files.MaxGrowth) return Fail(WinErrDiskFull);
        Files.Grown += growth;
        Node->Data.resize(static_cast<std::size_t>(size));
        Node->Info.LastWriteTime = Files.Clock;
        return true;
    }
    // A reference to the tree that gave out the handle, so that tree must outlive every handle it
    // gave out.
    TMemoryFiles &Files;
    std::shared_ptr<TMemoryFiles::TNode> Node;
    bool Unbuffered, Writable;
    uint32_t &Error;
    uint32_t FToken;
    // Each handle has its own Position, starting at 0; two handles on one node share the data but
    // not the position.
    uint64_t Position = 0;
};

// The node is folder or lies below it.
bool Holds(const TMemoryFiles::TNode &folder, const TMemoryFiles::TNode *node)
{
    // Compares addresses, so only the very same node counts, never an equal name.
    if (&folder == node) return true;
    for (const auto &child : folder.Children)
        if (Holds(*child.second, node)) return true;
    return false;
}

// A node or anything below it is open.
bool InUse(const TMemoryFiles::TNode &node)
{
    // Rename checks the whole subtree because moving a folder moves every open file inside it.
    // RemoveEntry checks only the node itself, since a folder it removes must already be empty.
    if (node.Opened > 0) return true;
    for (const auto &child : node.Children)
        if (InUse(*child.second)) return true;
    return false;
}

bool DecodeUtf8(const std::string &text, std::wstring &wide)
{
    // On failure, wide keeps the characters decoded before the bad byte.
    wide.clear();
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the count of continuation bytes: 0xxxxxxx none, 110xxxxx one,
        // 1110xxxx two, 11110xxx three. Any other lead, including a stray continuation byte,
        // fails.
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        // Fails when fewer than extra bytes follow the lead: for the two bytes E2 82 at i = 0,
        // size - i = 2 is not above extra = 2.
        if (extra < 0 || text.size() - i <= static_cast<std::size_t>(extra)) return false;
        // 0x3F >> extra keeps the lead's payload bits: 0x1F for two-byte forms, 0x0F for three,
        // 0x07 for four.
        uint32_t code = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // For C3 A9, code starts at 0xC3 & 0x1F = 3, then becomes 3 << 6 | 0x29 = 0xE9.
            code = code << 6 | (next & 0x3F);
        }
        if (code > 0xFFFF) return false;  // one UTF-16 unit per character is enough for these tests
        wide.push_back(static_cast<wchar_t>(code));
        i += extra + 1;
    }
    return true;
}

std::string EncodeUtf8(const std::wstring &wide)
{
    std::string text;
    for (wchar_t w : wide) {
        uint32_t c = static_cast<uint32_t>(w);
        if (c < 0x80) {
            text.push_back(char(c));
        } else if (c < 0x800) {
            text.push_back(char(0xC0 | c >> 6));
            text.push_back(char(0x80 | (c & 0x3F)));
        } else {
            // Every value from 0x800 up takes three bytes: 0x20AC becomes E2 82 AC.
            text.push_back(char(0xE0 | c >> 12));
            text.push_back(char(0x80 | (c >> 6 & 0x3F)));
            text.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return text;
}

}  // namespace

const std::wstring TMemoryFiles::RootPath = L"M:\\served";

TMemoryFiles::TMemoryFiles() : Clock(StartTime)
{
    Root.Info.Attributes = FileAttrDirectory;
    // The root takes index 1 and each later node takes ++NextIndex, so the first node added below
    // the root gets 2.
    Root.Info.Index = NextIndex;
    Root.Info.CreationTime = Root.Info.LastAccessTime = Root.Info.LastWriteTime = StartTime;
}

TMemoryFiles::TNode *TMemoryFiles::ResolveRelative(const std::string &relative, bool parentOnly, std::wstring &last)
{
    std::wstring wide;
    DecodeUtf8(relative, wide);
    TNode *node = &Root;
    std::size_t at = 0;
    // Takes one '/'-separated part per round. With parentOnly, the last part is not looked up but
    // returned in last, so "a/b" gives node a and last = "b". Without it, the same path gives node
    // b, or nullptr when any part is missing.
    for (;;) {
        std::size_t end = wide.find(L'/', at);
        std::wstring part = wide.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
        if (end == std::wstring::npos && parentOnly) {
            last = part;
            return node;
        }
        auto child = node->Children.find(FoldCase(part));
        if (child == node->Children.end()) return nullptr;
        node = child->second.get();
        if (end == std::wstring::npos) return node;
        at = end + 1;
    }
}

void TMemoryFiles::AddFolder(const std::string &relative)
{
    std::wstring name;
    // Precondition: the parent folder already exists, so tests add folders before their contents.
    TNode *parent = ResolveRelative(relative, true, name);
    auto node = std::make_shared<TNode>();
    node->Name = name;
    node->Info.Attributes = FileAttrDirectory;
    node->Info.Index = ++NextIndex;
    // Each setup addition moves Clock forward one second (10,000,000 units of 100 ns) before
    // stamping. Nodes added in turn therefore get strictly rising times, and the parent's write
    // time matches its newest child.
    node->Info.CreationTime = node->Info.LastAccessTime = node->Info.LastWriteTime = Clock += 10000000;
    parent->Info.LastWriteTime = Clock;
    // Assigning by folded key replaces any entry whose name differs only in case.
    parent->Children[FoldCase(name)] = std::move(node);
}

void TMemoryFiles::AddFile(const std::string &relative, const std::string &data, bool readOnly)
{
    std::wstring name;
    TNode *parent = ResolveRelative(relative, true, name);
    auto node = std::make_shared<TNode>();
    // TNode defaults Folder to true, so file nodes must clear it.
    node->Folder = false;
    node->Name = name;
    node->Data = data;
    node->Info.Attributes = readOnly ? FileAttrReadOnly : 0;
    node->Info.Index = ++NextIndex;
    node->Info.CreationTime = node->Info.LastAccessTime = node->Info.LastWriteTime = Clock += 10000000;
    parent->Info.LastWriteTime = Clock;
    parent->Children[FoldCase(name)] = std::move(node);
}

void TMemoryFiles::Remove(const std::string &relative)
{
    std::wstring name;
    TNode *parent = ResolveRelative(relative, true, name);
    // Ignores Opened, so a test can pull an entry out from under an open handle, whose shared node
    // stays valid. Clock moves only when something was erased.
    if (parent && parent->Children.erase(FoldCase(name))) parent->Info.LastWriteTime = Clock += 10000000;
}

TMemoryFiles::TNode *TMemoryFiles::Resolve(const std::wstring &path)
{
    // Error is preset to path-not-found and becomes file-not-found only when the missing part is
    // the last one. Below RootPath, "\a\b" with no a gives path-not-found; with a but no b it
    // gives file-not-found.
    Error = WinErrPathNotFound;
    // The RootPath prefix must match exactly, including case, unlike the names below it.
    if (path.compare(0, RootPath.size(), RootPath) != 0) return nullptr;
    TNode *node = &Root;
    std::size_t at = RootPath.size();
    while (at < path.size()) {
        // Each step needs a backslash at 'at' and a folder to descend from, so text glued to
        // RootPath without a separator fails, as does a path through a file.
        if (path[at] != L'\\' || !node->Folder) return nullptr;
        std::size_t end = std::min(path.find(L'\\', at + 1), path.size());
        auto child = node->Children.find(FoldCase(path.substr(at + 1, end - at - 1)));
        if (child == node->Children.end()) {
            if (end == path.size()) Error = WinErrFileNotFound;
            return nullptr;
        }
        node = child->second.get();
        at = end;
    }
    Error = 0;
    return node;
}

bool TMemoryFiles::IsFolder(const std::wstring &path)
{
    TNode *node = Resolve(path);
    return node && node->Folder;
}

bool TMemoryFiles::IsFile(const std::wstring &path)
{
    TNode *node = Resolve(path);
    return node && !node->Folder;
}

bool TMemoryFiles::Locate(const std::wstring &path, TPlace &place, bool deep)
{
    // The tree has no links: every path leads where it says.
    TNode *node = Resolve(path);
    if (!node) return false;
    place.Index = node->Info.Index;
    // OnVolume drops a drive prefix: "M:\served\a" gives "\served\a". Full is filled only when
    // deep is set.
    place.OnVolume = path.size() >= 2 && path[1] == L':' ? path.substr(2) : path;
    if (deep) place.Full = path;
    return true;
}

std::unique_ptr<TOpenFile> TMemoryFiles::Open(const std::wstring &path, bool unbuffered, bool writable)
{
    TNode *parent = nullptr;
    std::shared_ptr<TNode> node =
        path == RootPath ? std::shared_ptr<TNode>(&Root, [](TNode *) {}) : Entry(path, parent);
    if (!node) return nullptr;
    // Folders open only without unbuffered or writing flags. Read-only files refuse writing
    // handles but can still be read.
    if (((unbuffered || writable) && node->Folder) || (writable && (node->Info.Attributes & FileAttrReadOnly))) {
        Error = WinErrAccessDenied;
        return nullptr;
    }
    // Tokens step by 4 from 0x100, so the first handle gets 0x104 and the next 0x108.
    return std::make_unique<TMemoryFile>(*this, node, unbuffered, writable, Error, NextToken += 4);
}

std::unique_ptr<TOpenFile> TMemoryFiles::OpenForAttributes(const std::wstring &path, bool)
{
    // The folder flag is ignored: attribute-only handles open on folders and files alike.
    return Open(path, false, false);
}

std::unique_ptr<TOpenFile> TMemoryFiles::OpenForUnbufferedRead(const std::wstring &path)
{
    return Open(path, true, false);
}

std::unique_ptr<TOpenFile> TMemoryFiles::OpenForWriting(const std::wstring &path) { return Open(path, false, true); }

TMemoryFiles::TNode *TMemoryFiles::ResolveParent(const std::wstring &path, std::wstring &name)
{
    std::size_t cut = path.find_last_of(L'\\');
    // A path no longer than RootPath has no parent inside the tree: it yields the root with an
    // empty name, or fails. AddEntry and Rename treat that empty name as failure.
    if (cut == std::wstring::npos || path.size() <= RootPath.size()) {
        TNode *root = Resolve(path);
        name.clear();
        return root == &Root ? &Root : nullptr;
    }
    TNode *parent = Resolve(path.substr(0, cut));
    if (!parent || !parent->Folder) {
        // Resolve may have set file-not-found for a missing last part. That part is a folder of
        // the full path, so the code is raised to path-not-found.
        Error = WinErrPathNotFound;
        return nullptr;
    }
    name = path.substr(cut + 1);
    return parent;
}

bool TMemoryFiles::StoredName(const std::wstring &path, std::wstring &stored)
{
    TNode *parent;
    std::shared_ptr<TNode> node = Entry(path, parent);
    // Gives back the name in the case it was stored with: a lookup of "README" on a node added as
    // "ReadMe" returns "ReadMe".
    if (node) stored = node->Name;
    return node != nullptr;
}

std::shared_ptr<TMemoryFiles::TNode> TMemoryFiles::Entry(const std::wstring &path, TNode *&parent)
{
    std::wstring name;
    parent = ResolveParent(path, name);
    if (!parent) return nullptr;
    auto found = parent->Children.find(FoldCase(name));
    // Returns the map's shared pointer, so callers keep the node alive while they erase it.
    if (found != parent->Children.end()) return found->second;
    Error = WinErrFileNotFound;
    return nullptr;
}

bool TMemoryFiles::AddEntry(const std::wstring &path, bool folder, bool readOnly)
{
    std::wstring name;
    TNode *parent = ResolveParent(path, name);
    if (!parent || name.empty()) return false;
    if (parent->Children.count(FoldCase(name))) {
        // A taken name fails with already-exists for new folders and file-exists for new files,
        // whatever kind the existing entry is.
        Error = folder ? WinErrAlreadyExists : WinErrFileExists;
        return false;
    }
    auto node = std::make_shared<TNode>();
    node->Folder = folder;
    node->Name = name;
    node->Info.Attributes = folder ? FileAttrDirectory : readOnly ? FileAttrReadOnly : 0;
    node->Info.Index = ++NextIndex;
    // Unlike the setup helpers, server-made entries take the current Clock without moving it.
    node->Info.CreationTime = node->Info.LastAccessTime = node->Info.LastWriteTime = Clock;
    parent->Info.LastWriteTime = Clock;
    parent->Children[FoldCase(name)] = node;
    return true;
}

bool TMemoryFiles::RemoveEntry(const std::wstring &path, bool folder)
{
    TNode *parent = nullptr;
    std::shared_ptr<TNode> node = Entry(path, parent);
    if (!node) return false;
    // The first failing check wins. For a folder: not-a-folder, then not-empty. For a file: a
    // folder or a read-only file gives access denied. Only after these does an open handle give a
    // sharing violation.
    if (folder)
        Error = !node->Folder ? WinErrDirectory : !node->Children.empty() ? WinErrDirNotEmpty : 0;
    else
        Error = node->Folder || (node->Info.Attributes & FileAttrReadOnly) ? WinErrAccessDenied : 0;
    if (!Error && node->Opened) Error = WinErrSharingViolation;
    if (Error) return false;
    parent->Children.erase(FoldCase(node->Name));
    parent->Info.LastWriteTime = Clock;
    return true;
}

bool TMemoryFiles::MakeNewFile(const std::wstring &path, bool readOnly) { return AddEntry(path, false, readOnly); }

bool TMemoryFiles::MakeFolder(const std::wstring &path) { return AddEntry(path, true, false); }

bool TMemoryFiles::RemoveFile(const std::wstring &path) { return RemoveEntry(path, false); }

bool TMemoryFiles::RemoveFolder(const std::wstring &path) { return RemoveEntry(path, true); }

bool TMemoryFiles::Rename(const std::wstring &from, const std::wstring &to)
{
    TNode *fromParent = nullptr;
    std::shared_ptr<TNode> node = Entry(from, fromParent);
    if (!node) return false;
    std::wstring toName;
    TNode *toParent = ResolveParent(to, toName);
    if (!toParent || toName.empty()) return false;
    auto existing = toParent->Children.find(FoldCase(toName));
    // A target that is the node itself is allowed, so renaming "a" to "A" only changes the stored
    // case.
    if (existing != toParent->Children.end() && existing->second != node) {
        Error = WinErrAlreadyExists;
        return false;
    }
    // Holds also matches when the target's parent is the folder itself, so moving "a" to "a\b"
    // fails as well as moving it deeper.
    if (node->Folder && Holds(*node, toParent)) {
        Error = WinErrAccessDenied;  // into itself
        return false;
    }
    if (InUse(*node)) {
        Error = WinErrSharingViolation;
        return false;
    }
    // The erase must come before the insert. For a case-only rename both use the same key, and the
    // other order would drop the node. The local shared_ptr keeps the node alive in between.
    fromParent->Children.erase(FoldCase(node->Name));
    node->Name = toName;
    toParent->Children[FoldCase(toName)] = node;
    fromParent->Info.LastWriteTime = toParent->Info.LastWriteTime = Clock;
    return true;
}

bool TMemoryFiles::List(const std::wstring &folder, std::vector<TFindRecord> &entries)
{
    // Counts every call, including ones that fail, so tests can see how often the server lists.
    ++ListCalls;
    TNode *node = Resolve(folder);
    if (!node || !node->Folder) {
        Error = WinErrPathNotFound;
        return false;
    }
    entries.clear();
    // ".." carries the parent's times, as a real listing does (the root's own in the root).
    std::wstring unused;
    // In the root, ".." repeats the root's own info; for deeper folders the parent comes from
    // ResolveParent.
    TNode *parent = folder.size() > RootPath.size() ? ResolveParent(folder, unused) : node;
    for (TNode *dot : {node, parent ? parent : node}) {
        TFindRecord record;
        record.Info = dot->Info;
        // The first pass names "." and the second "..". For the root, both passes see dot == node,
        // and entries.empty() tells them apart.
        record.Name = dot == node && entries.empty() ? L"." : L"..";
        entries.push_back(record);
    }
    // Children come out in the order of their folded keys, so stored "b" lists before "C".
    for (const auto &child : node->Children) {
        TFindRecord record;
        record.Info = child.second->Info;
        // Folders report size 0 here, since their Data stays empty.
        record.Info.Size = child.second->Data.size();
        record.Name = child.second->Name;
        entries.push_back(record);
    }
    return true;
}

bool TMemoryFiles::BytesPerSector(const std::wstring &folder, uint32_t &bytes)
{
    if (!IsFolder(folder)) return false;
    // Every folder reports the fixed SectorSize of 512.
    bytes = SectorSize;
    return true;
}

bool TMemoryFiles::DiskFree(const std::wstring &folder, uint64_t &total, uint64_t &free, uint64_t &available)
{
    if (!IsFolder(folder)) return false;
    // Fixed figures that are not tied to Grown, MaxGrowth or the data in the tree.
    total = 10000000000ull;
    free = 6000000000ull;
    available = 5000000000ull;
    return true;
}

bool TMemoryFiles::ToWide(uint32_t codePage, const std::string &text, std::wstring &wide)
{
    if (codePage == CodePageUtf8) return DecodeUtf8(text, wide);
    // Any other code page maps each byte to the character of equal value: byte 0xE9 becomes 0xE9.
    // The cast below clears the sign a signed char would carry.
    wide.assign(text.begin(), text.end());
    for (wchar_t &w : wide) w = static_cast<wchar_t>(static_cast<unsigned char>(w));
    return true;
}

bool TMemoryFiles::ToNarrow(uint32_t codePage, const std::wstring &wide, std::string &text)
{
    if (codePage == CodePageUtf8) {
        text = EncodeUtf8(wide);
        return true;
    }
    text.clear();
    for (wchar_t w : wide) {
        // Fails at the first character above 0xFF, leaving text holding the bytes before it.
        if (static_cast<uint32_t>(w) > 0xFF) return false;
        text.push_back(static_cast<char>(w));
    }
    return true;
}

// Always UTF-8 here; no code page is consulted.
std::string TMemoryFiles::AnsiText(const std::wstring &wide) { return EncodeUtf8(wide); }

std::wstring TMemoryFiles::FoldCase(const std::wstring &name)
{
    std::wstring folded = name;
    for (wchar_t &c : folded)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return folded;
}
