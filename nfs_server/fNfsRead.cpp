// NFS version 3 procedures that read the served tree.
#include "fRpcPrograms.h"

#include <algorithm>

namespace {

// Sent by FSINFO as the preferred size for reads, for writes and for READDIR.
constexpr uint32_t PreferredTransfer = 32768;
// FSINFO sends this as its only properties flag, telling the client that SETATTR may set times.
constexpr uint32_t FSF3_CANSETTIME = 0x10;
// READDIR and READDIRPLUS estimates of one entry beyond its name, and the closing words.
constexpr uint32_t ReaddirEntryBase = 24;
constexpr uint32_t ReaddirplusEntryBase = 124;
// The two words that close a READDIR reply: the false that ends the entry list and the
// end-of-directory flag.
constexpr uint32_t ReaddirTrailer = 8;

}  // namespace

// Maps the error the file layer last reported to an NFS3 status. Any code not listed, zero
// included, becomes NFS3ERR_SERVERFAULT.
uint32_t MapWin32Error(uint32_t error)
{
    switch (error) {
    case WinErrFileNotFound: return NFS3ERR_NOENT;
    case WinErrPathNotFound: return NFS3ERR_NOTDIR;
    case WinErrAccessDenied: return NFS3ERR_ACCES;
    case WinErrHandleDiskFull: return NFS3ERR_NOSPC;
    case WinErrDirNotEmpty: return NFS3ERR_NOTEMPTY;
    default: return NFS3ERR_SERVERFAULT;
    }
}

// Returns NFS3_OK exactly when the table's Find returns an object. A zero handle is refused before
// the table is asked and leaves object untouched. When Find sets failed, the system error is
// mapped instead of answering stale.
uint32_t TRpcPrograms::CheckHandle(uint32_t handle, TObjectHandle *&object)
{
    if (handle == 0) return NFS3ERR_BADHANDLE;
    bool failed = false;
    object = ObjectHandles.Find(handle, &failed);
    // A handle whose path has gone, or leads elsewhere now, names nothing: stale, as a client expects of
    // a file that was there.
    return object ? NFS3_OK : failed ? MapWin32Error(Files.LastError()) : NFS3ERR_STALE;
}

// The static_cast relies on IsDirectory meaning the object is a TDirHandle. On any failure,
// directory is left unchanged.
uint32_t TRpcPrograms::CheckDirectory(uint32_t handle, TDirHandle *&directory)
{
    TObjectHandle *object = nullptr;
    uint32_t status = CheckHandle(handle, object);
    if (status != NFS3_OK) return status;
    if (!object->IsDirectory()) return NFS3ERR_NOTDIR;
    directory = static_cast<TDirHandle *>(object);
    return NFS3_OK;
}

// Runs the handle check and then fetches attributes. A failed fetch goes through UseFailure, so an
// object dropped meanwhile reads as stale.
uint32_t TRpcPrograms::CheckAttributes(uint32_t handle, TObjectHandle *&object, TFattr3 &attributes)
{
    uint32_t status = CheckHandle(handle, object);
    if (status == NFS3_OK && !ObjectHandles.GetAttr(*object, attributes)) status = UseFailure(*object);
    return status;
}

// If the table still holds the object, the failure came from the system and its last error is
// mapped. Otherwise the object vanished while in use, which the client sees as stale.
uint32_t TRpcPrograms::UseFailure(const TObjectHandle &object)
{
    return ObjectHandles.Alive(&object) ? MapWin32Error(Files.LastError()) : NFS3ERR_STALE;
}

// NULL has no body: the accept word is the whole reply.
bool TRpcPrograms::NfsNull() { return WriteUInt32(AcceptSuccess); }

bool TRpcPrograms::NfsGetattr()
{
    uint32_t handle;
    if (!ReadHandle(handle)) return WriteGarbageArgs();
    TObjectHandle *object = nullptr;
    TFattr3 attributes;
    uint32_t status = CheckHandle(handle, object);
    if (status == NFS3_OK && !ObjectHandles.GetAttr(*object, attributes))
        status = ObjectHandles.Alive(object) ? NFS3ERR_SERVERFAULT : NFS3ERR_STALE;
    bool written = WriteUInt32(AcceptSuccess) && WriteUInt32(status);
    return status == NFS3_OK ? written && WriteBytes(attributes, Fattr3Size) : written;
}

bool TRpcPrograms::NfsLookup()
{
    uint32_t handle;
    std::string name;
    if (!ReadHandle(handle) || !ReadText(name)) return WriteGarbageArgs();
    TDirHandle *directory = nullptr;
    TObjectHandle *object = nullptr;
    TFattr3 dirAttributes, attributes;
    bool converted;
    std::wstring wide = AnsiToWideName(name, converted);
    uint32_t status = CheckDirectory(handle, directory);
    // Names that fail conversion, are empty, or hold a slash, backslash or colon would not name
    // one entry of this folder, so they are not found.
    if (status == NFS3_OK && (!converted || wide.empty() || wide.find_first_of(L"/\\:") != std::wstring::npos))
        status = NFS3ERR_NOENT;
    if (status == NFS3_OK && JoinPath(directory->GetPath(), wide).size() > MaxPathChars) status = NFS3ERR_NAMETOOLONG;
    // The folder's attributes are taken before the entry is looked up. They are sent with the
    // successful reply.
    if (status == NFS3_OK && !ObjectHandles.GetAttr(*directory, dirAttributes)) status = UseFailure(*directory);
    if (status == NFS3_OK && !(object = ObjectHandles.FindOrCreate(directory, wide)))
        status = ObjectHandles.OutOfHandles() ? NFS3ERR_SERVERFAULT : NFS3ERR_NOENT;
    if (status == NFS3_OK && !ObjectHandles.GetAttr(*object, attributes)) status = UseFailure(*object);
    bool written = WriteUInt32(AcceptSuccess) && WriteUInt32(status);
    // A failed lookup carries only an empty post-op attribute for the folder.
    if (status != NFS3_OK) return written && WritePostOpAttr(nullptr);
    return written && WriteHandle(*object) && WritePostOpAttr(&attributes) && WritePostOpAttr(&dirAttributes);
}

bool TRpcPrograms::NfsAccess()
{
    uint32_t handle, access;
    if (!ReadHandle(handle) || !ReadUInt32(access)) return WriteGarbageArgs();
    TObjectHandle *object = nullptr;
    TFattr3 attributes;
    uint32_t status = CheckAttributes(handle, object, attributes);
    bool written = WriteUInt32(AcceptSuccess) && WriteUInt32(status);
    if (status != NFS3_OK) return written && WritePostOpAttr(nullptr);
    // The requested access mask is echoed back unchanged. Only the handle and its attributes are
    // checked.
    return written && WritePostOpAttr(&attributes) && WriteUInt32(access);
}

bool TRpcPrograms::NfsRead()
{
    uint32_t handle, count;
    uint64_t offset;
    if (!ReadHandle(handle) || !ReadHyper(offset) || !ReadUInt32(count)) return WriteGarbageArgs();
    TObjectHandle *object = nullptr;
    TFattr3 attributes;
    uint32_t status = CheckHandle(handle, object);
    std::unique_ptr<TOpenFile> file;
    TFileInfo info;
    uint32_t skip = 0;
    // Failing to open the file is reported as SERVERFAULT, not as the mapped system error.
    if (status == NFS3_OK && !(file = Files.OpenForUnbufferedRead(object->GetPath()))) status = NFS3ERR_SERVERFAULT;
    if (status == NFS3_OK) {
        if (!file->GetInfo(info))
            status = MapWin32Error(Files.LastError());
        else if (!ObjectHandles.IsItsFile(*object, info))
            status = NFS3ERR_STALE;
        else
            ObjectHandles.BuildFattr3(*object, info, attributes);
    }
    // At or past the end the answer is no data and the end of the file.
    const bool atEnd = status == NFS3_OK && offset >= info.Size;
    if (status == NFS3_OK && !atEnd) {
        // Never more than FSINFO offers, nor more than the file holds: the client's count sizes nothing.
        count = static_cast<uint32_t>(std::min<uint64_t>({count, Tcp ? MaxTransfer : MaxUdpTransfer, info.Size - offset}));
        // An object without a parent takes its sector data from the root folder.
        const TDirHandle *parent = object->Parent() ? object->Parent() : ObjectHandles.Root();
        uint32_t sector = parent->BytesPerSector;
        // Unbuffered reads need a sector-aligned start. The upper 32 bits of the offset are kept,
        // so the mask acts only on the low half. For example, with 512-byte sectors and a mask
        // clearing the low nine bits, offset 1000 gives aligned 512 and skip 488.
        uint64_t aligned = offset & (0xFFFFFFFF00000000ull | parent->AlignmentMask);
        skip = static_cast<uint32_t>(offset - aligned);
        // The read length is rounded up to whole sectors. With skip 488 and count 100 that is (488
        // + 100 + 511) / 512 * 512 = 1024.
        uint64_t wanted = (uint64_t(skip) + count + sector - 1) / sector * sector;
        uint32_t got = 0;
        if (!file->Seek(aligned)) {
            status = MapWin32Error(Files.LastError());
        } else if (Io.Capacity < wanted &&
                   (!ResizeBuffer(Io, static_cast<uint32_t>(wanted), sector) || Io.Capacity < count)) {
            status = NFS3ERR_SERVERFAULT;
        } else if (!file->Read(Io.Data, static_cast<uint32_t>(wanted), got)) {
            status = MapWin32Error(Files.LastError());
        } else {
            // The read may stop short near the end of the file. Only bytes past the skip are real
            // data; if none arrived, count becomes 0.
            count = got > skip ? std::min(count, got - skip) : 0;
        }
    }
    // The file is closed once the reply has gone: its close need not hold the data up.
    if (status == NFS3_OK && !atEnd) WindowFile = std::move(file);
    // On failure or at the end, the file closes here. On success it was already moved into
    // WindowFile, so the reset does nothing.
    file.reset();
    // At the end, count still holds the client's request, so it is cleared before being written.
    if (atEnd) count = 0;
    bool written = WriteUInt32(AcceptSuccess) && WriteUInt32(status);
    if (status != NFS3_OK) return written && WritePostOpAttr(nullptr);
    // End of file is flagged when the data sent reaches the file size. The data starts skip bytes
    // into the buffer, at the requested offset.
    return written && WritePostOpAttr(&attributes) && WriteUInt32(count) && WriteBool(offset + count >= info.Size) &&
           WriteOpaqueWindow(Io.Data + skip, count);
}

bool TRpcPrograms::NfsReaddir() { return ReadDirectory(false); }

bool TRpcPrograms::NfsReaddirplus() { return ReadDirectory(true); }

bool TRpcPrograms::ReadDirectory(bool plus)
{
    // dirCount is read only for READDIRPLUS. For READDIR it stays 0 and is never compared.
    uint32_t handle, dirCount = 0, maxCount;
    uint64_t cookie, verifier;
    bool read = ReadHandle(handle) && ReadHyper(cookie) && ReadHyper(verifier) &&
                (!plus || ReadUInt32(dirCount)) && ReadUInt32(maxCount);
    if (!read) return WriteGarbageArgs();
    // A longer list than one reply can carry would be no reply at all; a short list is always allowed.
    maxCount = std::min(maxCount, Tcp ? MaxTransfer : MaxUdpTransfer);
    // The lock is held for the whole call, so snapshots are not taken, found or changed by another
    // request meanwhile.
    std::lock_guard<std::mutex> hold(ReadDirHandles.Lock);

    uint32_t receive, send;
    TDirHandle *directory = nullptr;
    TFattr3 dirAttributes;
    TReadDirSnapshot *snapshot = nullptr;
    // Failing to read the socket buffer sizes ends the call as a server fault.
    uint32_t status = SocketBufferSizes(receive, send) ? CheckDirectory(handle, directory) : NFS3ERR_SERVERFAULT;
    // A new snapshot first: the folder's times come from it, rather than from a second listing.
    if (status == NFS3_OK && verifier == 0 && !(snapshot = ReadDirHandles.TakeSnapshot(*directory)))
        status = MapWin32Error(Files.LastError());
    if (status == NFS3_OK && !ObjectHandles.GetAttr(*directory, dirAttributes, snapshot ? &snapshot->Files : nullptr))
        status = UseFailure(*directory);
    if (status == NFS3_OK && verifier != 0 && !(snapshot = ReadDirHandles.Find(*directory, verifier)))
        status = NFS3ERR_BAD_COOKIE;
    // The cookie is an index into the snapshot. A cookie equal to its size is allowed and yields
    // no entries with end of file set.
    if (status == NFS3_OK && cookie > snapshot->Files.size()) status = NFS3ERR_BAD_COOKIE;

    // The reply position is recorded so the status can be rewritten as TOOSMALL if no entry fits.
    uint32_t statusAt = Reply.Tail;
    bool written = WriteUInt32(AcceptSuccess) && WriteUInt32(status);
    if (status != NFS3_OK) return written && WritePostOpAttr(nullptr);
    written = written && WritePostOpAttr(&dirAttributes) && WriteHyper(snapshot->Verifier);

    const std::size_t total = snapshot->Files.size();
    std::size_t p = static_cast<std::size_t>(cookie);
    uint64_t estimates = 0;
    bool any = false;
    for (; written && p < total; ++p) {
        const TFindRecord &entry = snapshot->Files[p];
        bool converted;
        std::string name = WideToAnsiName(entry.Name, converted);
        // Entries whose names cannot be converted are skipped silently. They still advance p, so
        // the cookies of later entries stay fixed.
        if (!converted) continue;
        uint64_t estimate = XdrPadded(name.size()) + (plus ? ReaddirplusEntryBase : ReaddirEntryBase);
        uint64_t length = Reply.Tail - Reply.Head;
        // maxCount is compared with the whole reply written so far. For example, name "abc" pads
        // to 4, so its estimate is 28; with 70 bytes already written and maxCount 100, 70 + 28 + 8
        // = 106 is too many, and the loop stops.
        if (length + estimate + ReaddirTrailer > maxCount) break;
        // dirCount bounds only the summed estimates of the entries already sent, and is reached at
        // equality.
        if (plus && estimates + estimate + ReaddirTrailer >= dirCount) break;
        written = WriteBool(true);
        // Entry p is sent with cookie p + 1, so a later call resumes at the next index.
        if (!plus) {
            written = written && WriteHyper(p + 1) && WriteOpaque(name.data(), uint32_t(name.size())) &&
                      WriteHyper(p + 1);
        } else {
            TObjectHandle *object = ObjectHandles.FindOrCreate(directory, entry.Name, &entry.Info);
            // The listing already holds what a look at each entry would give: no entry is opened.
            TFattr3 attributes;
            if (object) ObjectHandles.BuildFattr3(*object, entry.Info, attributes);
            // When no object can be made, the file id is all ones and neither attributes nor a
            // handle follow.
            written = written && WriteHyper(object ? object->Identity() : ~uint64_t(0)) &&
                      WriteOpaque(name.data(), uint32_t(name.size())) && WriteHyper(p + 1) &&
                      WritePostOpAttr(object ? &attributes : nullptr) && WriteBool(object != nullptr) &&
                      (!object || WriteHandle(*object));
        }
        estimates += estimate;
        any = true;
    }
    // The list stops short only when every remaining entry was unconvertible. In that case p
    // reaches total, and an empty finished list is sent instead of TOOSMALL.
    if (written && !any && p < total) {
        // Not even one entry fits what the client allows: say so rather than send an empty, unfinished list.
        Reply.Tail = statusAt;
        return WriteUInt32(AcceptSuccess) && WriteUInt32(NFS3ERR_TOOSMALL) && WritePostOpAttr(nullptr);
    }
    // End of directory is set only when the loop passed the last entry.
    return written && WriteBool(false) && WriteBool(p >= total);
}

bool TRpcPrograms::NfsFsstat()
{
    uint32_t handle;
    if (!ReadHandle(handle)) return WriteGarbageArgs();
    TObjectHandle *object = nullptr;
    TFattr3 attributes;
    uint64_t total = 0, free = 0, available = 0;
    uint32_t status = CheckAttributes(handle, object, attributes);
    if (status == NFS3_OK) {
        // A file's disk figures come from the folder that holds it.
        const TObjectHandle *folder = object->IsDirectory() ? object : object->Parent();
        if (!Files.DiskFree(folder->GetPath(), total, free, available)) status = MapWin32Error(Files.LastError());
    }
    bool written = WriteUInt32(AcceptSuccess) && WriteUInt32(status);
    if (status != NFS3_OK) return written && WritePostOpAttr(nullptr);
    // The three file counts and invarsec are sent as zero.
    return written && WritePostOpAttr(&attributes) && WriteHyper(total) && WriteHyper(free) &&
           WriteHyper(available) && WriteHyper(0) && WriteHyper(0) && WriteHyper(0) && WriteUInt32(0);
}

bool TRpcPrograms::NfsFsinfo()
{
    uint32_t handle;
    if (!ReadHandle(handle)) return WriteGarbageArgs();
    TObjectHandle *object = nullptr;
    TFattr3 attributes;
    uint32_t receive, send;
    uint32_t status = CheckAttributes(handle, object, attributes);
    if (status == NFS3_OK && !SocketBufferSizes(receive, send)) status = NFS3ERR_SERVERFAULT;
    bool written = WriteUInt32(AcceptSuccess) && WriteUInt32(status);
    if (status != NFS3_OK) return written && WritePostOpAttr(nullptr);
    // A file's transfers align to the sectors of the folder that holds it.
    const TObjectHandle *folder = object->IsDirectory() ? object : object->Parent();
    uint32_t sector = static_cast<const TDirHandle *>(folder)->BytesPerSector;
    // In protocol order, this sends the read maximum, preferred size and multiple; the same for
    // writes; the preferred READDIR size; the maximum file size; a zero time delta; and the
    // properties.
    return written && WritePostOpAttr(&attributes) && WriteUInt32(MaxTransfer) && WriteUInt32(PreferredTransfer) &&
           WriteUInt32(sector) && WriteUInt32(MaxTransfer) && WriteUInt32(PreferredTransfer) && WriteUInt32(sector) &&
           WriteUInt32(PreferredTransfer) && WriteHyper(~uint64_t(0)) && WriteUInt32(0) && WriteUInt32(0) &&
           WriteUInt32(FSF3_CANSETTIME);
}

bool TRpcPrograms::NfsPathconf()
{
    uint32_t handle;
    if (!ReadHandle(handle)) return WriteGarbageArgs();
    TObjectHandle *object = nullptr;
    TFattr3 attributes;
    uint32_t status = CheckAttributes(handle, object, attributes);
    bool written = WriteUInt32(AcceptSuccess) && WriteUInt32(status);
    if (status != NFS3_OK) return written && WritePostOpAttr(nullptr);
    // In protocol order, this sends linkmax 0 and name_max MaxPathChars, then no_trunc,
    // chown_restricted, case_insensitive and case_preserving, all true.
    return written && WritePostOpAttr(&attributes) && WriteUInt32(0) && WriteUInt32(MaxPathChars) && WriteBool(true) &&
           WriteBool(true) && WriteBool(true) && WriteBool(true);
}
