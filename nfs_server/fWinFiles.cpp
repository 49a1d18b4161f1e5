/*
 * Implements the file system interface on Win32. It covers path checks, finding a file's index and
 * name on its volume, and opening handles wrapped in THandleFile for reads, writes, sizes and
 * times. It also makes, removes, renames and lists entries, queries volume geometry and free
 * space, converts names between code pages, folds case and reads the clock. An opened file is used
 * through its TOpenFile methods, and its handle closes with the object. Failures are left in the
 * thread's last error, which LastError returns, and several methods restore it after their cleanup
 * calls.
 */
#include "fWinFiles.h"

#include <windows.h>
#include <winternl.h>

#include <vector>

namespace {

// Conversion buffers hold 1024 units, as names on the wire are below 1024 bytes.
constexpr int NameBufferUnits = 1024;

// FILETIME and the Win32 size fields keep their 32-bit halves apart; this joins them into one 100
// ns or byte count.
uint64_t Join64(DWORD high, DWORD low) { return uint64_t(high) << 32 | low; }
uint64_t FileTime(const FILETIME &t) { return Join64(t.dwHighDateTime, t.dwLowDateTime); }
// Splits the count back into the low and high DWORDs, in the order FILETIME declares them.
FILETIME ToFileTime(uint64_t t) { return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)}; }

// Adds a trailing backslash unless one is there, so "C:\data" becomes "C:\data\" for the volume
// queries.
std::wstring WithSlash(const std::wstring &folder)
{
    return !folder.empty() && folder.back() == L'\\' ? folder : folder + L"\\";
}

// The file's number on its volume alone: the all-in-one query also asks for the volume's serial number,
// which under Wine is a round trip to the mount manager's process on every call.
constexpr FILE_INFORMATION_CLASS FileInternalInformation = static_cast<FILE_INFORMATION_CLASS>(6);

bool FileIndex(HANDLE handle, uint64_t &index)
{
    IO_STATUS_BLOCK io;
    LARGE_INTEGER number;
    NTSTATUS status = NtQueryInformationFile(handle, &io, &number, sizeof number, FileInternalInformation);
    if (status != 0) {
        // The NTSTATUS is turned into a Win32 error code so that callers read it through
        // GetLastError, as with every other call here.
        SetLastError(RtlNtStatusToDosError(status));
        return false;
    }
    index = static_cast<uint64_t>(number.QuadPart);
    return true;
}

// Owns one Win32 handle, which it closes on destruction; each method is a single call on that
// handle.
class THandleFile : public TOpenFile {
public:
    explicit THandleFile(HANDLE handle) : Handle(handle) {}
    ~THandleFile() override { CloseHandle(Handle); }

    // Queries of the handle alone, never of its volume (see FileIndex).
    bool GetInfo(TFileInfo &info) override
    {
        FILE_BASIC_INFO basic;
        FILE_STANDARD_INFO standard;
        if (!GetFileInformationByHandleEx(Handle, FileBasicInfo, &basic, sizeof basic) ||
            !GetFileInformationByHandleEx(Handle, FileStandardInfo, &standard, sizeof standard) ||
            !FileIndex(Handle, info.Index))
            return false;
        info.Attributes = basic.FileAttributes;
        info.CreationTime = static_cast<uint64_t>(basic.CreationTime.QuadPart);
        info.LastAccessTime = static_cast<uint64_t>(basic.LastAccessTime.QuadPart);
        info.LastWriteTime = static_cast<uint64_t>(basic.LastWriteTime.QuadPart);
        // The size is the end of file, not the allocated size.
        info.Size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
        return true;
    }

    bool Seek(uint64_t offset) override
    {
        LARGE_INTEGER to;
        to.QuadPart = static_cast<LONGLONG>(offset);
        // Moves to an absolute offset from the start; the new position is not returned.
        return SetFilePointerEx(Handle, to, nullptr, FILE_BEGIN) != 0;
    }

    bool Read(void *buffer, uint32_t n, uint32_t &got) override
    {
        DWORD done = 0;
        // got may be below n; a successful read of 0 bytes means end of file.
        if (!ReadFile(Handle, buffer, n, &done, nullptr)) return false;
        got = done;
        return true;
    }

    bool Write(const void *buffer, uint32_t n, uint32_t &written) override
    {
        DWORD done = 0;
        if (!WriteFile(Handle, buffer, n, &done, nullptr)) return false;
        written = done;
        return true;
    }

    // Cuts or extends the file at the current position, so a Seek must come first.
    bool SetEnd() override { return SetEndOfFile(Handle) != 0; }
    bool Flush() override { return FlushFileBuffers(Handle) != 0; }

    bool GetTimes(uint64_t &creation, uint64_t &access, uint64_t &write) override
    {
        FILETIME c, a, w;
        if (!GetFileTime(Handle, &c, &a, &w)) return false;
        creation = FileTime(c);
        access = FileTime(a);
        write = FileTime(w);
        return true;
    }

    bool SetTimes(uint64_t creation, uint64_t access, uint64_t write) override
    {
        const FILETIME c = ToFileTime(creation), a = ToFileTime(access), w = ToFileTime(write);
        return SetFileTime(Handle, &c, &a, &w) != 0;
    }

    // The handle's value cut to 32 bits.
    uint32_t Token() const override { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Handle)); }

private:
    HANDLE Handle;
};

std::unique_ptr<TOpenFile> Open(const std::wstring &path, DWORD flags)
{
    // Read access only, sharing read and write but not delete; the flags give backup semantics for
    // folders or unbuffered reads.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<THandleFile>(handle);
}

}  // namespace

uint32_t TWinFiles::LastError() { return GetLastError(); }

bool TWinFiles::IsFolder(const std::wstring &path)
{
    // A path that cannot be queried gives false from both IsFolder and IsFile.
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool TWinFiles::IsFile(const std::wstring &path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool TWinFiles::Locate(const std::wstring &path, TPlace &place, bool deep)
{
    // No access rights and full sharing, so a folder opens too (backup semantics) and no other
    // opener is blocked, deleters included.
    HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    // The name on the volume is one cheap query; the full path and the volume, under Wine, ask the mount
    // manager.
    std::vector<uint8_t> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
    auto *name = reinterpret_cast<FILE_NAME_INFO *>(buffer.data());
    bool found = FileIndex(handle, place.Index) &&
                 GetFileInformationByHandleEx(handle, FileNameInfo, name, static_cast<DWORD>(buffer.size())) != 0;
    // FileNameLength is in bytes, hence the division.
    if (found) place.OnVolume.assign(name->FileName, name->FileNameLength / sizeof(wchar_t));
    if (found && deep) {
        BY_HANDLE_FILE_INFORMATION information;
        std::vector<wchar_t> final(32768);
        DWORD n = GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()), VOLUME_NAME_DOS);
        // n of 0 is failure, and n at or above the buffer size means the path did not fit.
        found = n > 0 && n < final.size() && GetFileInformationByHandle(handle, &information);
        if (found) {
            place.Volume = information.dwVolumeSerialNumber;
            place.Full.assign(final.data(), n);
            // Strips the long-path prefixes: "\\?\UNC\srv\share" becomes "\\srv\share" and
            // "\\?\C:\x" becomes "C:\x".
            const std::wstring unc = L"\\\\?\\UNC\\", local = L"\\\\?\\";
            if (place.Full.compare(0, unc.size(), unc) == 0)
                place.Full = L"\\\\" + place.Full.substr(unc.size());
            else if (place.Full.compare(0, local.size(), local) == 0)
                place.Full = place.Full.substr(local.size());
        }
    }
    // The error of a failed query survives CloseHandle, which could overwrite it.
    DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
    return found;
}

bool TWinFiles::StoredName(const std::wstring &path, std::wstring &stored)
{
    // The name is the text after the last backslash, or the whole path when there is none.
    const std::wstring name = path.substr(path.find_last_of(L'\\') + 1);
    // The find functions take these as patterns: the entry found must be the one named.
    if (name.empty() || name.find_first_of(L"*?<>\"") != std::wstring::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    const std::wstring folded = FoldCase(name);
    // The entry must equal the name in its long or short form, ignoring case; any other match
    // fails as not found.
    if (FoldCase(data.cFileName) != folded && FoldCase(data.cAlternateFileName) != folded) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    // The long name as the folder keeps it, such as "Readme.TXT" for "readme.txt".
    stored = data.cFileName;
    return true;
}

std::unique_ptr<TOpenFile> TWinFiles::OpenForAttributes(const std::wstring &path, bool folder)
{
    return Open(path, folder ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL);
}

std::unique_ptr<TOpenFile> TWinFiles::OpenForUnbufferedRead(const std::wstring &path)
{
    // With FILE_FLAG_NO_BUFFERING, offsets, sizes and buffer addresses must be whole sectors, the
    // size BytesPerSector reports.
    return Open(path, FILE_FLAG_NO_BUFFERING);
}

std::unique_ptr<TOpenFile> TWinFiles::OpenForWriting(const std::wstring &path)
{
    // Attributes are read through this handle too (WRITE's attributes before and after).
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<THandleFile>(handle);
}

bool TWinFiles::MakeNewFile(const std::wstring &path, bool readOnly)
{
    // CREATE_NEW fails when the name exists; the handle closes at once, leaving an empty file.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    CloseHandle(handle);
    return true;
}

bool TWinFiles::MakeFolder(const std::wstring &path) { return CreateDirectoryW(path.c_str(), nullptr) != 0; }

bool TWinFiles::RemoveFile(const std::wstring &path) { return DeleteFileW(path.c_str()) != 0; }

bool TWinFiles::RemoveFolder(const std::wstring &path) { return RemoveDirectoryW(path.c_str()) != 0; }

bool TWinFiles::Rename(const std::wstring &from, const std::wstring &to)
{
    // Anything other than a change of letter case alone goes straight to MoveFileW, which fails
    // when the target exists.
    if (from == to || FoldCase(from) != FoldCase(to)) return MoveFileW(from.c_str(), to.c_str()) != 0;
    // A change of letter case alone: Wine takes the target for the source and keeps the old spelling,
    // so the name goes by way of a free one beside it.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        // The name set aside is the source plus the tick count and the attempt number; a name
        // already present is passed over.
        const std::wstring aside = from + L".case-" + std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(attempt);
        if (GetFileAttributesW(aside.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
        if (!MoveFileW(from.c_str(), aside.c_str())) return false;
        if (MoveFileW(aside.c_str(), to.c_str())) return true;
        const DWORD error = GetLastError();
        // If the second move fails, the file goes back to its first name and the second move's
        // error is kept.
        MoveFileW(aside.c_str(), from.c_str());
        SetLastError(error);
        return false;
    }
    // After 100 names found taken, the rename gives up.
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
}

// Listed through the folder's handle rather than the find functions: each entry comes with its index, so
// that a listing names what a lookup of the entry would, without opening it.
bool TWinFiles::List(const std::wstring &folder, std::vector<TFindRecord> &entries)
{
    // List access with full sharing, so listing blocks no other opener.
    HANDLE handle = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    entries.clear();
    // A 64 KiB buffer, kept 8-byte aligned for the records.
    std::vector<uint64_t> buffer(65536 / sizeof(uint64_t));
    // The first query restarts the scan and later ones continue it.
    FILE_INFO_BY_HANDLE_CLASS query = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(handle, query, buffer.data(), static_cast<DWORD>(buffer.size() * 8))) {
        query = FileIdBothDirectoryInfo;
        const auto *bytes = reinterpret_cast<const uint8_t *>(buffer.data());
        for (std::size_t at = 0;;) {
            const auto &data = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(bytes + at);
            TFindRecord record;
            record.Info.Attributes = data.FileAttributes;
            record.Info.CreationTime = static_cast<uint64_t>(data.CreationTime.QuadPart);
            record.Info.LastAccessTime = static_cast<uint64_t>(data.LastAccessTime.QuadPart);
            record.Info.LastWriteTime = static_cast<uint64_t>(data.LastWriteTime.QuadPart);
            record.Info.Size = static_cast<uint64_t>(data.EndOfFile.QuadPart);
            record.Info.Index = static_cast<uint64_t>(data.FileId.QuadPart);
            record.Name.assign(data.FileName, data.FileNameLength / sizeof(wchar_t));
            record.ShortName.assign(data.ShortName, data.ShortNameLength / sizeof(wchar_t));
            entries.push_back(std::move(record));
            // Records are chained by NextEntryOffset, and 0 marks the last record in this batch.
            if (data.NextEntryOffset == 0) break;
            at += data.NextEntryOffset;
        }
    }
    const DWORD ended = GetLastError();
    CloseHandle(handle);
    SetLastError(ended);
    // The loop ends on any failure; only ERROR_NO_MORE_FILES means the whole folder was read, and
    // the error stays set for the caller.
    return ended == ERROR_NO_MORE_FILES;
}

bool TWinFiles::BytesPerSector(const std::wstring &folder, uint32_t &bytes)
{
    // The geometry query wants the volume's root, not any folder on it.
    wchar_t volume[MAX_PATH + 1];
    if (!GetVolumePathNameW(WithSlash(folder).c_str(), volume, MAX_PATH + 1)) return false;
    DWORD sectorsPerCluster, bytesPerSector, freeClusters, clusters;
    if (!GetDiskFreeSpaceW(volume, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters)) return false;
    // Only the sector size is returned; the cluster counts are dropped.
    bytes = bytesPerSector;
    return true;
}

bool TWinFiles::DiskFree(const std::wstring &folder, uint64_t &total, uint64_t &free, uint64_t &available)
{
    ULARGE_INTEGER caller, all, unused;
    if (!GetDiskFreeSpaceExW(WithSlash(folder).c_str(), &caller, &all, &unused)) return false;
    // available is what the calling account may use, which quotas can lower; free is all unused
    // space.
    available = caller.QuadPart;
    total = all.QuadPart;
    free = unused.QuadPart;
    return true;
}

bool TWinFiles::ToWide(uint32_t codePage, const std::string &text, std::wstring &wide)
{
    // Empty text converts to empty here, since a zero-length conversion reports failure.
    if (text.empty()) {
        wide.clear();
        return true;
    }
    wchar_t buffer[NameBufferUnits];
    // Output is capped at 1024 units; a longer result fails the conversion.
    int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), buffer, NameBufferUnits);
    if (n <= 0) return false;
    wide.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

bool TWinFiles::ToNarrow(uint32_t codePage, const std::wstring &wide, std::string &text)
{
    if (wide.empty()) {
        text.clear();
        return true;
    }
    char buffer[NameBufferUnits];
    // The same 1024-unit cap, in bytes.
    int n = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), buffer, NameBufferUnits,
                                nullptr, nullptr);
    if (n <= 0) return false;
    text.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

std::string TWinFiles::AnsiText(const std::wstring &wide)
{
    // Sized with length -1, which counts the terminating zero; the string is then cut by one to
    // drop it, so L"ab" gives n = 3 and "ab".
    int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, &text[0], n, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(n - 1));
    return text;
}

std::wstring TWinFiles::FoldCase(const std::wstring &name)
{
    std::wstring folded = name;
    // Upper-cases in place; comparisons through it ignore letter case.
    if (!folded.empty()) CharUpperBuffW(&folded[0], static_cast<DWORD>(folded.size()));
    return folded;
}

// Asked for every set of attributes: the answer is kept for a second, which a change of the zone or of
// daylight time may take to show.
int32_t TWinFiles::TimeZoneBias()
{
    const DWORD now = GetTickCount();
    // Unsigned subtraction keeps the age right across a wrap of the tick count.
    if (BiasKnown && now - BiasAt < BiasLifeMs) return Bias;
    TIME_ZONE_INFORMATION zone;
    // The bias is in minutes, and in daylight time the daylight bias is added: 0 plus -60 gives
    // -60. Any other answer, unknown or failure, gives 0.
    switch (GetTimeZoneInformation(&zone)) {
    case TIME_ZONE_ID_STANDARD: Bias = zone.Bias; break;
    case TIME_ZONE_ID_DAYLIGHT: Bias = zone.Bias + zone.DaylightBias; break;
    default: Bias = 0;
    }
    BiasKnown = true;
    BiasAt = now;
    return Bias;
}

uint64_t TWinFiles::SystemTime()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // 100 ns intervals, in UTC.
    return FileTime(now);
}

// Milliseconds since system start, wrapping at 2^32.
uint32_t TWinFiles::TickCount() { return GetTickCount(); }
