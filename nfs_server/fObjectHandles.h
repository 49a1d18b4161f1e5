// The file-handle table: every file and folder a client has looked up, named by a 4-byte handle, and
// the directory snapshots that READDIR and READDIRPLUS page through.
#pragma once

#include "fFiles.h"
#include "framework/OwningList.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

constexpr uint32_t Fattr3Size = 84;
using TFattr3 = uint8_t[Fattr3Size];

class TDirHandle;

// What a file is, whatever path reaches it: its volume and its index there. Volume 0 is the served
// folder's own; another volume is its serial number with bit 32 set.
struct TFileKey {
    uint64_t Volume = 0;
    uint64_t Index = 0;  // 0: the system gave none, and the object is its path alone
    bool operator<(const TFileKey &other) const
    {
        return Volume != other.Volume ? Volume < other.Volume : Index < other.Index;
    }
    bool operator==(const TFileKey &other) const { return Volume == other.Volume && Index == other.Index; }
};

using TNameKey = std::pair<uint32_t, std::wstring>;  // parent identity, folded name

class TObjectHandle {
public:
    TObjectHandle(TDirHandle *parent, std::wstring name, std::wstring path, uint32_t identity, TFileKey key);
    virtual ~TObjectHandle() = default;

    const std::wstring &GetName() const { return Name; }
    // The full Windows path, without a trailing "\".
    const std::wstring &GetPath() const { return Path; }
    TDirHandle *Parent() const { return FParent; }
    // The handle on the wire and the file id: unique for the whole run, never 0.
    uint32_t Identity() const { return FIdentity; }
    virtual bool IsDirectory() const = 0;
    const TFileKey &Key() const { return FKey; }

    // Its path passed a link when it was last checked: a change anywhere may have made it lead elsewhere.
    bool PastLink = false;
    // The names it is known by: its own (the first) and every other way a client reached it.
    std::vector<TNameKey> Names;

private:
    std::wstring Name;
    std::wstring Path;
    TDirHandle *FParent;
    uint32_t FIdentity;
    TFileKey FKey;
};

class TFileHandle : public TObjectHandle {
public:
    using TObjectHandle::TObjectHandle;
    bool IsDirectory() const override { return false; }

    std::unique_ptr<TOpenFile> CachedHandle;  // open for writing, or none
    uint32_t LastUse = 0;                     // tick count of the last write through it
};

class TDirHandle : public TObjectHandle {
public:
    TDirHandle(TDirHandle *parent, std::wstring name, std::wstring path, uint32_t identity, TFileKey key,
               uint32_t bytesPerSector);
    bool IsDirectory() const override { return true; }

    uint32_t BytesPerSector;
    uint64_t AlignmentMask;

    // The newest write time among the folder's entries (its times), kept while the folder's own write
    // time stays TimesKey: a folder is listed once per change, not on every look at its attributes.
    bool TimesKnown = false;
    uint64_t TimesKey = 0;
    uint64_t NewestWrite = 0;
};

// True when name can name an entry of a folder: not empty, no separator or drive colon, and nothing
// Windows would read as another name (trailing dots or blanks) or as a device (NUL, COM1, con.txt).
// "." and ".." pass: they name the folder itself and its parent.
bool IsEntryName(const std::wstring &name);

// The path of name in folder.
std::wstring JoinPath(const std::wstring &folder, const std::wstring &name);

// Windows file time to nfstime3, local time as the bias gives it.
void FileTimeToNfsTime(uint64_t fileTime, int32_t biasMinutes, uint32_t &seconds, uint32_t &nanoseconds);

// Where a run records how far its handles may go, so that the next run starts beyond them: a handle
// kept by a client across a restart is then stale rather than naming another object.
class TIdentityStore {
public:
    virtual ~TIdentityStore() = default;
    // The first identity no earlier run can have handed out; false when none is recorded. Raises
    // std::runtime_error when a record is there but cannot be read: the run must not start.
    virtual bool Load(uint32_t &next) = 0;
    // Raises std::runtime_error naming the failure when the record cannot be written.
    virtual void Save(uint32_t next) = 0;
    // A record could not be written during a run (at start the failure stops the start instead): no
    // handle beyond the last record is handed out until one can be.
    virtual void SaveFailed(const std::string &failure) = 0;
};

class TObjectHandles {
public:
    // Raises std::runtime_error "Can't open folder \"<root>\"" when the root folder does not exist, and
    // the store's error when it cannot record the run's first handles.
    // Without a store, a run's handles start where the start time puts them.
    TObjectHandles(TFileSystem &files, const std::wstring &root, TIdentityStore *store = nullptr);

    TFileSystem &Files() const { return FFiles; }
    TDirHandle *Root() const { return FRoot; }
    std::size_t Count() const { return ByIdentity.size(); }

    // The object of this name in parent, made on first use when it exists on disk; none otherwise, and
    // none when a link or reparse point leads it out of the served folder. One file is one object,
    // whatever path reaches it (a link, a short name, another letter case, a hard link): it is known by
    // the name and path it was first reached by, spelt as the folder keeps the name.
    // "." is parent itself and ".." its parent, the root's ".." being the root.
    // A listing's record of the name, when given, says what it is without asking the disk again; where
    // such an object really is gets checked at its use.
    TObjectHandle *FindOrCreate(TDirHandle *parent, const std::wstring &name, const TFileInfo *listed = nullptr);
    // The object of this name in parent if one was made, without looking at the disk; none otherwise.
    TObjectHandle *FindKnown(TDirHandle *parent, const std::wstring &name) const;
    // The object of the file path leads to, whatever name it was reached by; none when none was made.
    TObjectHandle *Known(const std::wstring &path);
    // The name the folder keeps for name (another spelling of it, such as a short name, gives the one
    // the object is known by); name itself when the folder holds no such entry.
    std::wstring StoredName(const TDirHandle &folder, const std::wstring &name);
    // The live object with this handle, checked where it is used: its path must still lead, inside the
    // served folder, to the file it named. One that does not is removed (its handle is stale from then
    // on) and none is returned; failed is set instead when the path could not be checked for another
    // reason than its absence (the error is the system's last).
    TObjectHandle *Find(uint32_t handle, bool *failed = nullptr);
    // True when path, followed through every link, leads out of the served folder.
    bool LeadsOutside(const std::wstring &path);
    // True when the entry of this name (the name the folder keeps) is a link or reparse point: where it
    // leads is not where it stands.
    bool IsLink(const TDirHandle &folder, const std::wstring &name);
    // True when an object was not made because no handle could be recorded (see TIdentityStore).
    bool OutOfHandles() const { return Refused; }

    // True when the file just opened by the object's path is the one the object names: the path may have
    // been changed between the object's check and the open. An object whose path led to another file is
    // removed (its handle is stale from then on).
    bool IsItsFile(TObjectHandle &object, const TFileInfo &opened);
    // A folder's listing, when the caller has just taken one, gives its times without listing it again.
    // False when the object's path led to another file too (see IsItsFile).
    bool GetAttr(TObjectHandle &object, TFattr3 &attributes, const std::vector<TFindRecord> *listing = nullptr);
    // As GetAttr, and the object stays open for as long as the caller keeps what this returns: others
    // cannot move, remove or replace it meanwhile (their opens would have to share deletion; on Windows a
    // folder that holds an open entry does not move either). None when GetAttr would fail.
    std::unique_ptr<TOpenFile> Hold(TObjectHandle &object, TFattr3 &attributes,
                                    const std::vector<TFindRecord> *listing = nullptr);
    bool BuildFattr3(TObjectHandle &object, TOpenFile &file, TFattr3 &attributes);
    // The attributes from what the system said of the object (an open handle or a listing's record).
    void BuildFattr3(TObjectHandle &object, const TFileInfo &info, TFattr3 &attributes,
                     const std::vector<TFindRecord> *listing = nullptr);
    void CloseCachedHandle(TFileHandle &file);
    // Closes the cached handles of the object and of every file below it, so that the server's own
    // handles never stand in the way of deleting or moving it.
    void CloseCachedHandles(TObjectHandle &object);
    // Closes the cached handles of the files reached past a link: any of them may lie below what a
    // change is about, reached another way.
    void CloseCachedPastLinks();
    // Closes cached handles unused for longer than maxAge milliseconds.
    void AgeCachedHandles(uint32_t now, uint32_t maxAge);
    // The server changed the folder's entries: its times take the change in without a new listing.
    void FolderChanged(TDirHandle &folder);
    // Removes the object and everything known by a name below it; their handles become stale. Returns
    // the identities of the directories removed, whose snapshots must go too.
    std::vector<uint32_t> Delete(TObjectHandle *object);
    // A call is over: the objects it removed are freed (until then what its caller holds stays valid),
    // and the directories removed since the last call are returned.
    std::vector<uint32_t> EndCall();
    bool Alive(const TObjectHandle *object) const;

private:
    enum class TCheck { Live, Stale, Failed };

    uint32_t TakeIdentity();
    // The objects known by a name in the folder: a run of ByName, whose keys begin with its identity.
    std::vector<TObjectHandle *> Children(const TObjectHandle &folder) const;
    // Where path leads: the file's key, and whether it lies in the served folder and is reached
    // without a link. False when it cannot be opened (the error is the system's last).
    bool Where(const std::wstring &path, TFileKey &key, bool &inside, bool &direct);
    TCheck Check(TObjectHandle &object);
    void AddName(TObjectHandle &object, const TNameKey &name);
    // The name no longer reaches the object; an object whose own name that was is removed.
    void DropName(const TNameKey &name);

    TFileSystem &FFiles;
    std::map<TNameKey, TObjectHandle *> ByName;
    std::map<TFileKey, TObjectHandle *> ByKey;
    // Every object by its handle, which owns it. Changes find what they touch through this, ByName and
    // ByKey, never by going through the whole table.
    std::unordered_map<uint32_t, std::unique_ptr<TObjectHandle>> ByIdentity;
    std::set<uint32_t> PastLinks;  // the identities of the objects whose path passed a link
    std::vector<uint32_t> Retired;
    std::vector<std::unique_ptr<TObjectHandle>> Graveyard;
    TDirHandle *FRoot = nullptr;
    // Where the root really is, folded: its name on its volume, and its full path and volume's serial
    // number once a link needs them.
    std::wstring RootOnVolume, RootFull;
    uint32_t RootSerial = 0;
    TIdentityStore *Store;
    uint32_t NextIdentity;
    uint32_t ReservedTo;   // the store says no earlier run went beyond this
    bool Refused = false;  // the store refused the last record
};

// The snapshot of one directory: its listing as taken by the last READDIR(PLUS) with verifier 0.
// It names its directory by identity, so a snapshot of a deleted directory can never be matched again.
struct TReadDirSnapshot {
    uint32_t Directory;
    uint32_t Verifier;  // unique for the whole run, never 0
    std::vector<TFindRecord> Files;
};

class TReadDirHandles {
public:
    explicit TReadDirHandles(TObjectHandles &handles) : Handles(handles) {}

    // Held by READDIR and READDIRPLUS for the whole of their work.
    std::mutex Lock;

    // Lists the directory again; none when it cannot be listed (the error is the system's last).
    TReadDirSnapshot *TakeSnapshot(TDirHandle &directory);
    // The snapshot of this directory with this verifier, or none.
    TReadDirSnapshot *Find(const TDirHandle &directory, uint64_t verifier) const;
    // Drops the snapshots of directories that are gone.
    void Retire(const std::vector<uint32_t> &directories);

private:
    TObjectHandles &Handles;
    TOwningList<TReadDirSnapshot> Snapshots;
    uint32_t NextVerifier = 1;
};
