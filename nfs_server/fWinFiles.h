// The server's file-system services over the Win32 wide-character functions.
#pragma once

#include "fFiles.h"

// Declares the same TFileSystem overrides as TMemoryFiles, so the server can run over either one.
// These include LastError, TimeZoneBias, SystemTime and TickCount.
class TWinFiles : public TFileSystem {
public:
    uint32_t LastError() override;
    bool IsFolder(const std::wstring &path) override;
    bool IsFile(const std::wstring &path) override;
    bool Locate(const std::wstring &path, TPlace &place, bool deep) override;
    bool StoredName(const std::wstring &path, std::wstring &stored) override;
    std::unique_ptr<TOpenFile> OpenForAttributes(const std::wstring &path, bool folder) override;
    std::unique_ptr<TOpenFile> OpenForUnbufferedRead(const std::wstring &path) override;
    std::unique_ptr<TOpenFile> OpenForWriting(const std::wstring &path) override;
    bool MakeNewFile(const std::wstring &path, bool readOnly) override;
    bool MakeFolder(const std::wstring &path) override;
    bool RemoveFile(const std::wstring &path) override;
    bool RemoveFolder(const std::wstring &path) override;
    bool Rename(const std::wstring &from, const std::wstring &to) override;
    bool List(const std::wstring &folder, std::vector<TFindRecord> &entries) override;
    bool BytesPerSector(const std::wstring &folder, uint32_t &bytes) override;
    bool DiskFree(const std::wstring &folder, uint64_t &total, uint64_t &free, uint64_t &available) override;
    bool ToWide(uint32_t codePage, const std::string &text, std::wstring &wide) override;
    bool ToNarrow(uint32_t codePage, const std::wstring &wide, std::string &text) override;
    std::string AnsiText(const std::wstring &wide) override;
    std::wstring FoldCase(const std::wstring &name) override;
    int32_t TimeZoneBias() override;
    uint64_t SystemTime() override;
    uint32_t TickCount() override;

private:
    // A compile-time constant of 1000, named in milliseconds and kept beside the three bias
    // fields. Being static constexpr, it takes no storage in each object.
    static constexpr uint32_t BiasLifeMs = 1000;
    // A new object starts with BiasKnown false and with BiasAt and Bias both at zero. The bodies
    // of these members are not in this header, so these three fields are the only per-object state
    // declared here.
    bool BiasKnown = false;
    uint32_t BiasAt = 0;
    int32_t Bias = 0;
};
