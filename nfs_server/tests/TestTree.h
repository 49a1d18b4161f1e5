// A folder tree for the server's tests: real Win32 files in a temporary folder under Wine, the
// in-memory tree natively. Relative paths are "/"-separated UTF-8.
#pragma once

#include "fFiles.h"

#include <functional>
#include <memory>
#include <string>

class TTestTree {
public:
    virtual ~TTestTree() = default;
    virtual TFileSystem &Files() = 0;
    virtual std::wstring Root() = 0;
    virtual void AddFolder(const std::string &relative) = 0;
    virtual void AddFile(const std::string &relative, const std::string &data, bool readOnly = false) = 0;
    virtual void Remove(const std::string &relative) = 0;
    // The short (8.3) name the system gave the entry; empty where names have none.
    virtual std::string ShortName(const std::string &relative) = 0;
    // A second name for the file existing; false where files cannot have two names.
    virtual bool AddHardLink(const std::string &relative, const std::string &existing) = 0;
    // The system time moves on by this much (really, under Wine).
    virtual void LetTimePass(unsigned seconds) = 0;
    // How many folder listings the server has asked for so far.
    virtual unsigned Listings() = 0;
    // How many times the server has had a file's data put on the disk.
    virtual unsigned Flushes() = 0;
    // Runs change once, just before the server opens a file, once it has opened skipped others: as a user
    // at the PC acts between the server's check of a handle and its use of the file.
    virtual void BeforeOpen(unsigned skipped, std::function<void()> change) = 0;
    // Runs change once, just before the server next makes, removes or moves an entry.
    virtual void BeforeChange(std::function<void()> change) = 0;
};

std::unique_ptr<TTestTree> MakeTestTree();

// A tree's files that run a change before an open or a change of the server's (see BeforeOpen and
// BeforeChange).
template <class TFiles>
class THookedFiles : public TFiles {
public:
    std::unique_ptr<TOpenFile> OpenForAttributes(const std::wstring &path, bool folder) override
    {
        BeforeOpen();
        return TFiles::OpenForAttributes(path, folder);
    }
    std::unique_ptr<TOpenFile> OpenForUnbufferedRead(const std::wstring &path) override
    {
        BeforeOpen();
        return TFiles::OpenForUnbufferedRead(path);
    }
    std::unique_ptr<TOpenFile> OpenForWriting(const std::wstring &path) override
    {
        BeforeOpen();
        return TFiles::OpenForWriting(path);
    }
    bool MakeNewFile(const std::wstring &path, bool readOnly) override
    {
        Run(ChangeHook);
        return TFiles::MakeNewFile(path, readOnly);
    }
    bool MakeFolder(const std::wstring &path) override
    {
        Run(ChangeHook);
        return TFiles::MakeFolder(path);
    }
    bool RemoveFile(const std::wstring &path) override
    {
        Run(ChangeHook);
        return TFiles::RemoveFile(path);
    }
    bool RemoveFolder(const std::wstring &path) override
    {
        Run(ChangeHook);
        return TFiles::RemoveFolder(path);
    }
    bool Rename(const std::wstring &from, const std::wstring &to) override
    {
        Run(ChangeHook);
        return TFiles::Rename(from, to);
    }
    unsigned Skipped = 0;
    std::function<void()> OpenHook, ChangeHook;

private:
    void BeforeOpen()
    {
        if (OpenHook && Skipped > 0)
            --Skipped;
        else
            Run(OpenHook);
    }
    static void Run(std::function<void()> &hook)
    {
        std::function<void()> change;
        change.swap(hook);
        if (change) change();
    }
};
