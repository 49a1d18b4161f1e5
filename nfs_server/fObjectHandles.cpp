#include "fObjectHandles.h"

#include "fXdr.h"

#include <algorithm>
#include <stdexcept>

namespace {

constexpr uint64_t FileTimeOf1970 = 0x019DB1DED53E8000ull;
constexpr uint64_t FileTicksPerSecond = 10000000;
constexpr uint64_t FileTicksPerMinute = 60 * FileTicksPerSecond;

// Identities handed out per second of a run's start: a run starts its identities where an earlier run's
// cannot be, so that a handle kept across a restart is stale rather than naming another object.
constexpr uint64_t IdentitiesPerSecond = 4096;
// Identities a store records at a time.
constexpr uint32_t IdentityBlock = 65536;

constexpr uint32_t NF3REG = 1;
constexpr uint32_t NF3DIR = 2;
constexpr uint32_t ModeReadOnly = 0444;
constexpr uint32_t ModeWritable = 0666;

// Names that Windows does not take as an entry of the folder: it drops trailing dots and spaces, making
// the name another spelling of some other object ("docs." of "docs", of a parent on some systems for
// "..." or ".. "), and a device name ("NUL", "com1.txt") leads to the device wherever it stands.
bool IsForeignName(const std::wstring &name)
{
    if (name.back() == L'.' || name.back() == L' ') return true;
    std::wstring base = name.substr(0, name.find(L'.'));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    for (wchar_t &c : base)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    for (const wchar_t *device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
        if (base == device) return true;
    bool numbered = base.size() == 4 && base[3] >= L'1' && base[3] <= L'9';
    return numbered && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0);
}

void PutTime(uint8_t *to, uint64_t fileTime, int32_t bias)
{
    uint32_t seconds, nanoseconds;
    FileTimeToNfsTime(fileTime, bias, seconds, nanoseconds);
    PutUInt32(to, seconds);
    PutUInt32(to + 4, nanoseconds);
}

}  // namespace

bool IsEntryName(const std::wstring &name)
{
    if (name == L"." || name == L"..") return true;
    return !name.empty() && name.find_first_of(L"/\\:") == std::wstring::npos && !IsForeignName(name);
}

std::wstring JoinPath(const std::wstring &folder, const std::wstring &name)
{
    if (!folder.empty() && folder.back() == L'\\') return folder + name;
    return folder + L"\\" + name;
}

TObjectHandle::TObjectHandle(TDirHandle *parent, std::wstring name, std::wstring path, uint32_t identity,
                             TFileKey key)
    : Name(std::move(name)), Path(std::move(path)), FParent(parent), FIdentity(identity), FKey(key)
{
}

TDirHandle::TDirHandle(TDirHandle *parent, std::wstring name, std::wstring path, uint32_t identity, TFileKey key,
                       uint32_t bytesPerSector)
    : TObjectHandle(parent, std::move(name), std::move(path), identity, key), BytesPerSector(bytesPerSector),
      AlignmentMask(~uint64_t(bytesPerSector - 1) & 0xFFFFFFFFull)
{
}

void FileTimeToNfsTime(uint64_t fileTime, int32_t biasMinutes, uint32_t &seconds, uint32_t &nanoseconds)
{
    uint64_t count = fileTime - FileTimeOf1970 - uint64_t(int64_t(biasMinutes)) * FileTicksPerMinute;
    seconds = static_cast<uint32_t>(count / FileTicksPerSecond);
    nanoseconds = static_cast<uint32_t>(count % FileTicksPerSecond * 100);
}

TObjectHandles::TObjectHandles(TFileSystem &files, const std::wstring &root, TIdentityStore *store)
    : FFiles(files), Store(store),
      NextIdentity(static_cast<uint32_t>(files.SystemTime() / FileTicksPerSecond * IdentitiesPerSecond))
{
    uint32_t next;
    if (Store && Store->Load(next)) NextIdentity = next;
    ReservedTo = NextIdentity;
    std::wstring path = root;
    std::replace(path.begin(), path.end(), L'/', L'\\');
    if (!path.empty() && path.back() == L'\\') path.pop_back();
    // A bare drive needs its "\" to name the drive's root rather than its current folder.
    if (!path.empty() && path.back() == L':') path += L'\\';
    uint32_t sector = 0;
    TFileSystem::TPlace place;
    if (path.empty() || !files.IsFolder(path) || !files.BytesPerSector(path, sector) || sector == 0 ||
        !files.Locate(path, place, false))
        throw std::runtime_error("Can't open folder \"" + files.AnsiText(path) + "\"");
    RootOnVolume = files.FoldCase(place.OnVolume);
    // Before any handle: a store that cannot record them stops the start here, with its error.
    const uint32_t identity = TakeIdentity();
    auto made = std::make_unique<TDirHandle>(nullptr, L"", path, identity, TFileKey{0, place.Index}, sector);
    FRoot = made.get();
    if (place.Index != 0) ByKey[FRoot->Key()] = FRoot;
    ByIdentity[identity] = std::move(made);
}

bool TObjectHandles::Where(const std::wstring &path, TFileKey &key, bool &inside, bool &direct)
{
    TFileSystem::TPlace place;
    if (!FFiles.Locate(path, place, false)) return false;
    key = TFileKey{0, place.Index};
    // No link on the way: the name on the volume is the root's followed by the rest of the path.
    direct = inside =
        FFiles.FoldCase(place.OnVolume) == RootOnVolume + FFiles.FoldCase(path.substr(FRoot ? FRoot->GetPath().size() : path.size()));
    if (direct) return true;
    // Past a link: the full paths and the volumes, the root's asked once, and only here (under Wine it
    // starts the mount manager).
    if (RootFull.empty()) {
        TFileSystem::TPlace root;
        if (FFiles.Locate(FRoot->GetPath(), root, true)) {
            RootFull = FFiles.FoldCase(root.Full);
            RootSerial = root.Volume;
        } else {
            RootFull = FFiles.FoldCase(FRoot->GetPath());
        }
        if (!RootFull.empty() && RootFull.back() == L'\\') RootFull.pop_back();
    }
    if (!FFiles.Locate(path, place, true)) return false;
    const std::wstring full = FFiles.FoldCase(place.Full);
    inside = full.compare(0, RootFull.size(), RootFull) == 0 &&
             (full.size() == RootFull.size() || full[RootFull.size()] == L'\\');
    key = TFileKey{place.Volume == RootSerial ? 0 : uint64_t(1) << 32 | place.Volume, place.Index};
    return true;
}

TObjectHandle *TObjectHandles::FindOrCreate(TDirHandle *parent, const std::wstring &name, const TFileInfo *listed)
{
    if (!parent || !IsEntryName(name)) return nullptr;
    if (name == L".") return parent;
    if (name == L"..") return parent->Parent() ? parent->Parent() : parent;

    const TNameKey asked{parent->Identity(), FFiles.FoldCase(name)};
    std::wstring path = JoinPath(parent->GetPath(), name);
    // A listing gives the index of what each entry leads to, except that Windows marks links (under
    // Wine, links to folders only): those are opened, as a lookup opens every name.
    TFileKey key{parent->Key().Volume, listed ? listed->Index : 0};
    bool inside = true, direct = true;
    if (!listed || (listed->Attributes & FileAttrReparsePoint) || listed->Index == 0) {
        if (!Where(path, key, inside, direct)) {
            DropName(asked);  // gone: a handle of what it named must not name what comes in its place
            return nullptr;
        }
        if (!inside) {
            DropName(asked);
            return nullptr;
        }
    }
    auto known = ByName.find(asked);
    if (known != ByName.end()) {
        if (known->second->Key() == key) return known->second;
        DropName(asked);  // the name now leads to another file
    }
    auto same = key.Index != 0 ? ByKey.find(key) : ByKey.end();
    if (same != ByKey.end()) {
        TObjectHandle *object = same->second;
        if (object == FRoot || Check(*object) != TCheck::Stale) {
            AddName(*object, asked);
            return object;
        }
        Delete(object);
    }
    // What was removed on the way may have taken parent along (reached below it by a link).
    if (!Alive(parent)) return nullptr;

    // Made under the name the folder keeps (a listing gives those), so that a short name never becomes
    // the path of the object.
    std::wstring stored = name;
    if (!listed && !FFiles.StoredName(path, stored)) return nullptr;
    if (FFiles.FoldCase(stored) != asked.second) {
        path = JoinPath(parent->GetPath(), stored);
    } else {
        stored = name;  // the first spelling is kept
    }
    const TNameKey own{parent->Identity(), FFiles.FoldCase(stored)};
    if (own != asked) DropName(own);
    if (!Alive(parent)) return nullptr;
    const bool folder = listed ? (listed->Attributes & FileAttrDirectory) != 0 : FFiles.IsFolder(path);
    uint32_t sector = 0;
    if (folder && (!FFiles.BytesPerSector(path, sector) || sector == 0)) return nullptr;
    const uint32_t identity = TakeIdentity();
    if (identity == 0) return nullptr;
    std::unique_ptr<TObjectHandle> made;
    if (folder)
        made = std::make_unique<TDirHandle>(parent, stored, path, identity, key, sector);
    else
        made = std::make_unique<TFileHandle>(parent, stored, path, identity, key);
    TObjectHandle *object = made.get();
    ByIdentity[identity] = std::move(made);
    if (key.Index != 0) ByKey[key] = object;
    AddName(*object, own);
    if (own != asked) AddName(*object, asked);
    object->PastLink = !direct;
    if (!direct) PastLinks.insert(identity);
    return object;
}

void TObjectHandles::AddName(TObjectHandle &object, const TNameKey &name)
{
    auto at = ByName.find(name);
    if (at != ByName.end() && at->second == &object) return;
    if (at != ByName.end()) DropName(name);
    ByName[name] = &object;
    object.Names.push_back(name);
}

void TObjectHandles::DropName(const TNameKey &name)
{
    auto at = ByName.find(name);
    if (at == ByName.end()) return;
    TObjectHandle *object = at->second;
    // Its own name no longer leads to it: its path is gone. The root has none: its names are links.
    if (object != FRoot && object->Names.front() == name) {
        Delete(object);
        return;
    }
    ByName.erase(at);
    object->Names.erase(std::find(object->Names.begin(), object->Names.end(), name));
}

std::vector<TObjectHandle *> TObjectHandles::Children(const TObjectHandle &folder) const
{
    std::vector<TObjectHandle *> children;
    for (auto at = ByName.lower_bound({folder.Identity(), std::wstring()});
         at != ByName.end() && at->first.first == folder.Identity(); ++at)
        children.push_back(at->second);
    return children;
}

uint32_t TObjectHandles::TakeIdentity()
{
    if (NextIdentity == 0) ++NextIdentity;  // 0 is "no handle"
    // Recorded a block ahead, before any of it is handed out: a run that ends without a word leaves
    // the next one beyond whatever it gave. Unrecorded, nothing past the last record is handed out.
    if (Store && NextIdentity - (ReservedTo - IdentityBlock) >= IdentityBlock) {
        try {
            Store->Save(NextIdentity + IdentityBlock);
        } catch (const std::runtime_error &error) {
            if (!FRoot) throw;
            if (!Refused) Store->SaveFailed(error.what());
            Refused = true;
            return 0;
        }
        ReservedTo = NextIdentity + IdentityBlock;
    }
    Refused = false;
    return NextIdentity++;
}

TObjectHandle *TObjectHandles::FindKnown(TDirHandle *parent, const std::wstring &name) const
{
    if (!parent || name.empty()) return nullptr;
    auto known = ByName.find({parent->Identity(), FFiles.FoldCase(name)});
    return known == ByName.end() ? nullptr : known->second;
}

TObjectHandle *TObjectHandles::Known(const std::wstring &path)
{
    TFileKey key;
    bool inside, direct;
    if (!Where(path, key, inside, direct) || key.Index == 0) return nullptr;
    auto known = ByKey.find(key);
    return known == ByKey.end() ? nullptr : known->second;
}

std::wstring TObjectHandles::StoredName(const TDirHandle &folder, const std::wstring &name)
{
    std::wstring stored;
    return IsEntryName(name) && FFiles.StoredName(JoinPath(folder.GetPath(), name), stored) ? stored : name;
}

TObjectHandle *TObjectHandles::Find(uint32_t handle, bool *failed)
{
    if (failed) *failed = false;
    auto found = ByIdentity.find(handle);
    if (found == ByIdentity.end()) return nullptr;
    TObjectHandle *object = found->second.get();
    switch (Check(*object)) {
    case TCheck::Live: return object;
    case TCheck::Failed:
        if (failed) *failed = true;
        return nullptr;
    case TCheck::Stale: break;
    }
    Delete(object);  // the root stays, its handle stale while its folder is gone
    return nullptr;
}

TObjectHandles::TCheck TObjectHandles::Check(TObjectHandle &object)
{
    TFileKey key;
    bool inside, direct;
    if (!Where(object.GetPath(), key, inside, direct)) {
        const uint32_t error = FFiles.LastError();
        return error == WinErrFileNotFound || error == WinErrPathNotFound ? TCheck::Stale : TCheck::Failed;
    }
    if (!inside || !(key == object.Key())) return TCheck::Stale;
    object.PastLink = !direct;
    if (direct)
        PastLinks.erase(object.Identity());
    else
        PastLinks.insert(object.Identity());
    return TCheck::Live;
}

bool TObjectHandles::LeadsOutside(const std::wstring &path)
{
    TFileKey key;
    bool inside, direct;
    // What cannot be opened cannot be located: the caller's own call will fail on it anyway.
    return Where(path, key, inside, direct) && !inside;
}

bool TObjectHandles::IsLink(const TDirHandle &folder, const std::wstring &name)
{
    TFileSystem::TPlace entry, parent;
    if (!FFiles.Locate(JoinPath(folder.GetPath(), name), entry, false) ||
        !FFiles.Locate(folder.GetPath(), parent, false))
        return false;
    return FFiles.FoldCase(entry.OnVolume) != FFiles.FoldCase(JoinPath(parent.OnVolume, name));
}

bool TObjectHandles::GetAttr(TObjectHandle &object, TFattr3 &attributes, const std::vector<TFindRecord> *listing)
{
    return Hold(object, attributes, listing) != nullptr;
}

std::unique_ptr<TOpenFile> TObjectHandles::Hold(TObjectHandle &object, TFattr3 &attributes,
                                                const std::vector<TFindRecord> *listing)
{
    std::unique_ptr<TOpenFile> file = FFiles.OpenForAttributes(object.GetPath(), object.IsDirectory());
    TFileInfo info;
    if (!file || !file->GetInfo(info) || !IsItsFile(object, info)) return nullptr;
    BuildFattr3(object, info, attributes, listing);
    return file;
}

bool TObjectHandles::IsItsFile(TObjectHandle &object, const TFileInfo &opened)
{
    if (object.Key().Index == 0 || opened.Index == object.Key().Index) return true;
    Delete(&object);
    return false;
}

bool TObjectHandles::BuildFattr3(TObjectHandle &object, TOpenFile &file, TFattr3 &attributes)
{
    TFileInfo info;
    if (!file.GetInfo(info)) return false;
    BuildFattr3(object, info, attributes);
    return true;
}

void TObjectHandles::BuildFattr3(TObjectHandle &object, const TFileInfo &info, TFattr3 &attributes,
                                 const std::vector<TFindRecord> *listing)
{
    bool directory = info.Attributes & FileAttrDirectory;
    uint64_t accessed = info.LastAccessTime;
    uint64_t modified = info.LastWriteTime;
    // A folder's times are those of its newest entry, so that clients see a change of content.
    if (directory && object.IsDirectory()) {
        auto &folder = static_cast<TDirHandle &>(object);
        std::vector<TFindRecord> entries;
        if ((!folder.TimesKnown || folder.TimesKey != info.LastWriteTime) &&
            (listing || FFiles.List(object.GetPath(), entries))) {
            // A listing taken just before may miss an entry made since, which moved the folder's own time.
            folder.NewestWrite = listing ? info.LastWriteTime : 0;
            for (const TFindRecord &entry : listing ? *listing : entries)
                folder.NewestWrite = std::max(folder.NewestWrite, entry.Info.LastWriteTime);
            folder.TimesKey = info.LastWriteTime;
            folder.TimesKnown = true;
        }
        if (folder.TimesKnown && folder.TimesKey == info.LastWriteTime) accessed = modified = folder.NewestWrite;
    }
    // What is seen of an entry moves its folder's times on, as a new listing would.
    TDirHandle *parent = object.Parent();
    if (parent && parent->TimesKnown) parent->NewestWrite = std::max(parent->NewestWrite, info.LastWriteTime);
    int32_t bias = FFiles.TimeZoneBias();
    uint8_t *at = attributes;
    PutUInt32(at, directory ? NF3DIR : NF3REG);
    PutUInt32(at + 4, (info.Attributes & FileAttrReadOnly) ? ModeReadOnly : ModeWritable);
    PutUInt32(at + 8, 1);   // nlink
    PutUInt32(at + 12, 0);  // uid
    PutUInt32(at + 16, 0);  // gid
    PutUInt64(at + 20, info.Size);
    PutUInt64(at + 28, info.Size);  // used
    PutUInt64(at + 36, 0);          // rdev
    PutUInt64(at + 44, 0);          // fsid
    PutUInt64(at + 52, object.Identity());
    PutTime(at + 60, accessed, bias);
    PutTime(at + 68, modified, bias);
    PutTime(at + 76, info.CreationTime, bias);
}

void TObjectHandles::CloseCachedHandle(TFileHandle &file)
{
    file.CachedHandle.reset();
    file.LastUse = 0;
}

void TObjectHandles::CloseCachedHandles(TObjectHandle &object)
{
    if (!object.IsDirectory()) {
        CloseCachedHandle(static_cast<TFileHandle &>(object));
        return;
    }
    for (TObjectHandle *child : Children(object)) CloseCachedHandles(*child);
}

void TObjectHandles::CloseCachedPastLinks()
{
    for (uint32_t identity : PastLinks) {
        TObjectHandle &object = *ByIdentity.at(identity);
        if (!object.IsDirectory()) CloseCachedHandle(static_cast<TFileHandle &>(object));
    }
}

void TObjectHandles::FolderChanged(TDirHandle &folder)
{
    if (!folder.TimesKnown) return;
    std::unique_ptr<TOpenFile> file = FFiles.OpenForAttributes(folder.GetPath(), true);
    TFileInfo info;
    if (!file || !file->GetInfo(info)) {
        folder.TimesKnown = false;
        return;
    }
    // The change made the folder's own time the newest (an entry gone was no newer than now).
    folder.NewestWrite = std::max(folder.NewestWrite, info.LastWriteTime);
    folder.TimesKey = info.LastWriteTime;
}

void TObjectHandles::AgeCachedHandles(uint32_t now, uint32_t maxAge)
{
    for (auto &entry : ByIdentity) {
        if (entry.second->IsDirectory()) continue;
        auto &file = static_cast<TFileHandle &>(*entry.second);
        if (file.CachedHandle && now - file.LastUse > maxAge) CloseCachedHandle(file);
    }
}

std::vector<uint32_t> TObjectHandles::Delete(TObjectHandle *object)
{
    std::vector<uint32_t> folders;
    if (!object || object == FRoot || !Alive(object)) return folders;
    // Everything known by a name below it goes with it; a link below may lead back up, to it or to the
    // root, which stays.
    std::vector<TObjectHandle *> gone = {object};
    std::set<TObjectHandle *> seen = {object};
    for (std::size_t at = 0; at < gone.size(); ++at)
        for (TObjectHandle *child : Children(*gone[at]))
            if (child != FRoot && seen.insert(child).second) gone.push_back(child);
    for (TObjectHandle *dying : gone) {
        for (const TNameKey &name : dying->Names) {
            auto at = ByName.find(name);
            if (at != ByName.end() && at->second == dying) ByName.erase(at);
        }
        // The names below it that reach what stays (the root).
        auto at = ByName.lower_bound({dying->Identity(), std::wstring()});
        while (at != ByName.end() && at->first.first == dying->Identity()) {
            auto &names = at->second->Names;
            names.erase(std::remove(names.begin(), names.end(), at->first), names.end());
            at = ByName.erase(at);
        }
        auto keyed = ByKey.find(dying->Key());
        if (keyed != ByKey.end() && keyed->second == dying) ByKey.erase(keyed);
        PastLinks.erase(dying->Identity());
        if (dying->IsDirectory()) folders.push_back(dying->Identity());
    }
    // Kept until the call that removed them ends: its caller may still hold one (a folder it works in).
    for (TObjectHandle *dying : gone) {
        auto owned = ByIdentity.find(dying->Identity());
        Graveyard.push_back(std::move(owned->second));
        ByIdentity.erase(owned);
    }
    Retired.insert(Retired.end(), folders.begin(), folders.end());
    return folders;
}

std::vector<uint32_t> TObjectHandles::EndCall()
{
    Graveyard.clear();
    std::vector<uint32_t> folders;
    folders.swap(Retired);
    return folders;
}

bool TObjectHandles::Alive(const TObjectHandle *object) const
{
    auto found = object ? ByIdentity.find(object->Identity()) : ByIdentity.end();
    return found != ByIdentity.end() && found->second.get() == object;
}

TReadDirSnapshot *TReadDirHandles::TakeSnapshot(TDirHandle &directory)
{
    std::vector<TFindRecord> files;
    if (!Handles.Files().List(directory.GetPath(), files)) return nullptr;
    long index = Snapshots.IndexOf(
        [&directory](const TReadDirSnapshot &s) { return s.Directory == directory.Identity(); });
    TReadDirSnapshot *snapshot;
    if (index >= 0) {
        snapshot = Snapshots[static_cast<std::size_t>(index)];
    } else {
        auto added = std::make_unique<TReadDirSnapshot>();
        added->Directory = directory.Identity();
        added->Verifier = NextVerifier++;
        snapshot = Snapshots.Add(std::move(added));
    }
    snapshot->Files = std::move(files);
    return snapshot;
}

TReadDirSnapshot *TReadDirHandles::Find(const TDirHandle &directory, uint64_t verifier) const
{
    long index = Snapshots.IndexOf([&](const TReadDirSnapshot &s) {
        return s.Verifier == verifier && s.Directory == directory.Identity();
    });
    return index < 0 ? nullptr : Snapshots[static_cast<std::size_t>(index)];
}

void TReadDirHandles::Retire(const std::vector<uint32_t> &directories)
{
    std::lock_guard<std::mutex> hold(Lock);
    for (uint32_t directory : directories) {
        long index = Snapshots.IndexOf([directory](const TReadDirSnapshot &s) { return s.Directory == directory; });
        if (index >= 0) Snapshots.Delete(static_cast<std::size_t>(index));
    }
}
