/*
 * Builds and fills the folder the board boots from over TFTP, beside the program. PrepareTftpboot
 * reads the release text through CDelivery. Depending on whether the release is new-style and on
 * g_bMigrationTarget, it then copies one of three file sets into that folder. In the new-style
 * delivery case it also renames the delivered boot list to the name BootListName picks from the
 * delivery version and g_boardType. BootListLine and BiosBootList only format boot-list text, and
 * the write and remove helpers clear the read-only bit before they replace or delete a single
 * file.
 */
#include "BootFolder.h"

#include "Delivery.h"
#include "TaviApp.h"

#include <windows.h>

const char kBootListFlash[] = "install_flash.tftp";
const char kBootListVusko[] = "install_VUSKO.tftp";
const char kBootListDravenle[] = "install_Dravenle.tftp";

namespace {

const char kBootFolder[] = "tftpboot";
const char kBiosImage[] = "pmr_bios.hex";
const char kDeliveryBootList[] = "pemrocom";
const char kOldStyleBootList[] = "tormel_flash.tftp";
const char kOldStyleBootFiles[] = "iplboot";
const char kMigrationBootFiles[] = "migration_bin";
const char kKernelFolder[] = "inskrn";
const char kRamDiskFolder[] = "insram";
const char kDownloadingItems[] = "DownloadingItems\\";
const char kNotAFolder[] = "Error tftpboot directory should be a directory";
constexpr int kNewBoardsFromVersion = 800;
constexpr std::uint64_t kBiosLoadAddress = 1048576;
constexpr std::uint64_t kBootAnyAddress = 4294967295u;

// Uses the running application's folder when there is one, else ProgramFileFolder(); callers
// append names directly, with no separator added.
std::string ProgramFolder() { return TaviApp() ? TaviApp()->ProgramFolder() : ProgramFileFolder(); }

// Clears the read-only bit, so that an earlier file the technician protected is still replaced.
void MakeWritable(const std::string &path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) return;
    // When read-only was the only attribute nothing remains, so FILE_ATTRIBUTE_NORMAL is set
    // instead of an empty set.
    const DWORD rest = attributes & ~FILE_ATTRIBUTE_READONLY;
    SetFileAttributesA(path.c_str(), rest ? rest : FILE_ATTRIBUTE_NORMAL);
}

void RenameReplacing(const std::string &from, const std::string &to)
{
    MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// The failing step kept the system's text; the context names what was being done.
bool Failed(CDelivery &delivery, const std::string &source, const std::string &bootFolder)
{
    delivery.SetErrorContext(source + " -> " + bootFolder);
    return false;
}

}  // namespace

std::string GetTftpbootPath() { return ProgramFolder() + kBootFolder; }

std::string GetAppFilePath(const std::string &relative) { return ProgramFolder() + relative; }

const char *BootListName(int version, const std::string &boardType)
{
    // Versions below 800 get the flash list on any board; from 800 on, VUSKO boards get their own
    // list and every other type, an empty one included, gets the Dravenle list.
    if (version < kNewBoardsFromVersion) return kBootListFlash;
    return boardType == kBoardTypeVusko ? kBootListVusko : kBootListDravenle;
}

std::string BootListLine(const std::vector<BootListEntry> &records)
{
    std::string line;
    for (const BootListEntry &record : records) {
        // Records after the first are joined with ';', so all records share one line: two records
        // give ten fields.
        if (!line.empty()) line += ';';
        line += record.name + ';' + std::to_string(record.size) + ';' + record.kind + ';' +
                std::to_string(record.first) + ';' + std::to_string(record.second);
    }
    return line + '\n';
}

std::string BiosBootList(std::uint64_t imageSize)
{
    // Only the low 32 bits of the size are kept. For a 1234-byte image the first line reads
    // "pmr_bios.hex;1234;HEX;1048576;1048576".
    return BootListLine({{kBiosImage, imageSize & 0xFFFFFFFFu, "HEX", kBiosLoadAddress, kBiosLoadAddress}}) +
           BootListLine({{"none", 0, "STOP", 0, 0}}) + BootListLine({{"none", 0, "BOOT", 0, kBootAnyAddress}});
}

bool PrepareTftpboot(CDelivery &delivery, std::string &releaseText, std::vector<std::string> &countries)
{
    // An unreadable config or an empty release text stops before the folder is touched; the read
    // also sets the version BootListName uses at the end.
    if (!delivery.ReadDeliveryRelease(releaseText) || releaseText.empty()) return false;
    const bool newStyle = IsNewStyleRelease(releaseText);
    if (newStyle) {
        countries.clear();
        // The list is cleared first because ReadCountries appends, and a new-style delivery
        // without any country file stops here.
        if (!delivery.ReadCountries(countries) || countries.empty()) return false;
    }

    const std::string boot = GetTftpbootPath();
    const DWORD attributes = GetFileAttributesA(boot.c_str());
    // A missing folder is created; a file of that name gets a message box and stops the
    // preparation with no error text stored.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (!CreateDirectoryA(boot.c_str(), nullptr)) {
            delivery.GetLastErrorText();
            delivery.SetErrorContext(boot);
            return false;
        }
    } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        AfxMessageBox(kNotAFolder, MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    if (delivery.DeliveryPath().empty()) return false;

    if (!newStyle) {
        const std::string source = GetAppFilePath(kOldStyleBootFiles);
        if (!delivery.CopyFiles(source, boot)) return Failed(delivery, source, boot);
        // Old-style boot files carry their list under another name, renamed here to the flash list
        // name.
        RenameReplacing(boot + "\\" + kOldStyleBootList, boot + "\\" + kBootListFlash);
        return true;
    }
    if (g_bMigrationTarget) {
        const std::string source = GetAppFilePath(kMigrationBootFiles);
        return delivery.CopyFiles(source, boot) || Failed(delivery, source, boot);
    }
    // Each tree is first copied as a subfolder of the boot folder; its files are then brought up
    // flat into the boot folder (kernel files moved, RAM-disk files copied) and the subfolder is
    // deleted.
    const std::string items = delivery.DeliveryPath() + kDownloadingItems;
    for (const char *part : {kKernelFolder, kRamDiskFolder}) {
        const std::string source = items + part;
        const std::string copied = boot + "\\" + part;
        if (!delivery.CopyTree(source, boot)) return Failed(delivery, source, boot);
        const bool flattened = part == kKernelFolder ? delivery.MoveFiles(copied, boot) : delivery.CopyFiles(copied, boot);
        if (!flattened) return Failed(delivery, copied, boot);
        if (!delivery.DeleteTree(copied)) return Failed(delivery, copied, boot);
    }
    // The delivered list is renamed only after every file is in place.
    RenameReplacing(boot + "\\" + kDeliveryBootList, boot + "\\" + BootListName(delivery.Version(), g_boardType));
    return true;
}

void RemoveBootFile(const std::string &path)
{
    MakeWritable(path);
    DeleteFileA(path.c_str());
}

namespace {

// Writes the bytes to a file already created: 0, or the system error.
DWORD WriteAll(HANDLE file, const std::string &content)
{
    DWORD written = 0;
    if (!WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr)) return GetLastError();
    // A full disk may take part of the write and report no error.
    return written == content.size() ? 0 : ERROR_DISK_FULL;
}

}  // namespace

unsigned long WriteBootFile(const std::string &path, const std::string &content)
{
    MakeWritable(path);
    // CREATE_ALWAYS truncates an existing file, and share mode 0 keeps other openers out while it
    // is written.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    const DWORD error = WriteAll(file, content);
    CloseHandle(file);
    // A partly written file is deleted rather than left to be served.
    if (error != 0) DeleteFileA(path.c_str());
    return error;
}

unsigned long WriteFileWhole(const std::string &path, const std::string &content)
{
    // The temporary file goes in the target's own folder so the final MoveFileExA is a rename
    // there: "C:\boot\list.tftp" gives "C:\boot\", a bare name gives ".".
    const size_t slash = path.find_last_of("\\/:");
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    char temporary[MAX_PATH] = {};
    // With 0 as the unique number, GetTempFileNameA creates an empty file, which CreateFileA
    // reopens and truncates.
    if (GetTempFileNameA(folder.c_str(), "tav", 0, temporary) == 0) return GetLastError();
    DWORD error = 0;
    HANDLE file = CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
    } else {
        error = WriteAll(file, content);
        // The data is flushed and the handle closed before the rename, so the file that takes the
        // target's name is complete; write-through holds the rename itself to disk.
        if (error == 0 && !FlushFileBuffers(file)) error = GetLastError();
        if (!CloseHandle(file) && error == 0) error = GetLastError();
    }
    if (error == 0 && !MoveFileExA(temporary, path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = GetLastError();
    if (error != 0) DeleteFileA(temporary);
    return error;
}
