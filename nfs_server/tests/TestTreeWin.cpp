/*
 * Backs the tests with a real folder of Win32 files, made beside the test program and removed with
 * all its contents when the tree is destroyed. The server reaches it through TCountingFiles, which
 * adds a count of listings to THookedFiles<TWinFiles> and wraps each file opened for writing so
 * that its successful flushes add to a shared counter. Setup steps such as AddFile and Remove go
 * straight to Win32, so they neither trip the hooks nor count.
 */
#include "TestTree.h"
#include "fWinFiles.h"

#include <windows.h>

#include <stdexcept>

namespace {

// With -1 as the length, the count n includes the terminating null, which the resize then drops;
// "a/b" gives n = 4 and returns a\b.
std::wstring Wide(const std::string &utf8)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &wide[0], n);
    wide.resize(static_cast<std::size_t>(n - 1));
    for (wchar_t &c : wide)
        if (c == L'/') c = L'\\';
    return wide;
}

// Empties the folder depth first and then removes it, since RemoveDirectoryW only removes an empty
// folder.
void RemoveTree(const std::wstring &path)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = data.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring child = path + L"\\" + name;
            // Clearing the attributes first lets a read-only file be deleted.
            SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(child);
            else
                DeleteFileW(child.c_str());
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    RemoveDirectoryW(path.c_str());
}

// A file open for writing whose flushes are counted.
class TCountedFile : public TOpenFile {
public:
    // Flushes refers to the counter of the TCountingFiles that opened the file, so that counter
    // must outlive the file.
    TCountedFile(std::unique_ptr<TOpenFile> file, unsigned &flushes) : File(std::move(file)), Flushes(flushes) {}
    bool GetInfo(TFileInfo &info) override { return File->GetInfo(info); }
    bool Seek(uint64_t offset) override { return File->Seek(offset); }
    bool Read(void *buffer, uint32_t n, uint32_t &got) override { return File->Read(buffer, n, got); }
    bool Write(const void *buffer, uint32_t n, uint32_t &written) override { return File->Write(buffer, n, written); }
    bool SetEnd() override { return File->SetEnd(); }
    // A failed flush short-circuits and is not counted; after a success the incremented count is
    // nonzero, so true is returned.
    bool Flush() override { return File->Flush() && ++Flushes; }
    bool GetTimes(uint64_t &c, uint64_t &a, uint64_t &w) override { return File->GetTimes(c, a, w); }
    bool SetTimes(uint64_t c, uint64_t a, uint64_t w) override { return File->SetTimes(c, a, w); }
    uint32_t Token() const override { return File->Token(); }

private:
    std::unique_ptr<TOpenFile> File;
    unsigned &Flushes;
};

class TCountingFiles : public THookedFiles<TWinFiles> {
public:
    bool List(const std::wstring &folder, std::vector<TFindRecord> &entries) override
    {
        ++Calls;
        return THookedFiles::List(folder, entries);
    }
    std::unique_ptr<TOpenFile> OpenForWriting(const std::wstring &path) override
    {
        std::unique_ptr<TOpenFile> file = THookedFiles::OpenForWriting(path);
        // A failed open passes on as null and is not wrapped.
        return file ? std::make_unique<TCountedFile>(std::move(file), Flushes) : nullptr;
    }
    unsigned Calls = 0, Flushes = 0;
};

class TWinTree : public TTestTree {
public:
    TWinTree()
    {
        // Beside the test program rather than in the temporary folder: under Wine that folder lies in the
        // prefix, which the network-namespace tests copy while these tests run, and a tree that vanishes
        // in the middle of the copy fails it.
        wchar_t self[MAX_PATH];
        DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring folder(self, n);
        // Keeps everything up to and including the last backslash, which is the program's folder.
        folder.resize(folder.find_last_of(L'\\') + 1);
        // The process id and tick count tell overlapping runs apart, and a folder that already
        // exists makes the create below fail and throw.
        Path = folder + L"seldrix-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(GetTickCount());
        if (!CreateDirectoryW(Path.c_str(), nullptr)) throw std::runtime_error("cannot create the test folder");
    }
    ~TWinTree() override { RemoveTree(Path); }

    TFileSystem &Files() override { return WinFiles; }
    std::wstring Root() override { return Path; }
    void AddFolder(const std::string &relative) override
    {
        CreateDirectoryW((Path + L"\\" + Wide(relative)).c_str(), nullptr);
    }
    void AddFile(const std::string &relative, const std::string &data, bool readOnly) override
    {
        std::wstring path = Path + L"\\" + Wide(relative);
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
        CloseHandle(file);
        // Read-only is set only after the data is written and the handle closed.
        if (readOnly) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
    }
    void Remove(const std::string &relative) override
    {
        std::wstring path = Path + L"\\" + Wide(relative);
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        // A folder cannot be deleted as a file, so that failure falls back to removing it with its
        // contents.
        if (!DeleteFileW(path.c_str())) RemoveTree(path);
    }
    std::string ShortName(const std::string &relative) override
    {
        wchar_t name[MAX_PATH];
        DWORD n = GetShortPathNameW((Path + L"\\" + Wide(relative)).c_str(), name, MAX_PATH);
        // Zero means failure, and a result of MAX_PATH or more is the size the buffer would need,
        // so both give no name.
        if (n == 0 || n >= MAX_PATH) return {};
        std::wstring alias(name, n);
        alias = alias.substr(alias.find_last_of(L'\\') + 1);
        std::string text(alias.begin(), alias.end());  // short names are plain ASCII
        // A case-insensitive match with the entry's own last name means the system gave it no
        // separate short name, so empty is returned, as in the memory tree.
        return CompareStringOrdinal(alias.c_str(), -1, Wide(relative.substr(relative.find_last_of('/') + 1)).c_str(),
                                    -1, TRUE) == CSTR_EQUAL ? std::string() : text;
    }

    bool AddHardLink(const std::string &relative, const std::string &existing) override
    {
        return CreateHardLinkW((Path + L"\\" + Wide(relative)).c_str(), (Path + L"\\" + Wide(existing)).c_str(),
                               nullptr) != 0;
    }

    // The real clock moves on, so each second really slows the test.
    void LetTimePass(unsigned seconds) override { Sleep(seconds * 1000); }
    unsigned Listings() override { return WinFiles.Calls; }
    unsigned Flushes() override { return WinFiles.Flushes; }
    void BeforeOpen(unsigned skipped, std::function<void()> change) override
    {
        WinFiles.Skipped = skipped;
        WinFiles.OpenHook = std::move(change);
    }
    void BeforeChange(std::function<void()> change) override { WinFiles.ChangeHook = std::move(change); }

private:
    std::wstring Path;
    TCountingFiles WinFiles;
};

}  // namespace

std::unique_ptr<TTestTree> MakeTestTree() { return std::make_unique<TWinTree>(); }
