// Client reads, writes and discards, and the usage of the flash.
#include "ftl/vbf.h"
#include "ftl/vbf_internal.h"

#include "hostkernel/kernel.h"
#include "services/services.h"

#include <algorithm>
#include <cstring>

namespace {

// Free bytes, summed over a region's units, below which MaintainMinimumFreeSpace keeps collecting,
// as long as some bytes in the region are discarded.
constexpr uint32_t kMinimumFree = 1024;
// Bounds the collections MakeRoomForSplits tries. In MaintainMinimumFreeSpace and _vbfwrite, the
// failed collection that takes the count past this turns the partition read-only.
constexpr unsigned kCollectTries = 5;
// Failed block writes in a row, within one region of a write, that turn the partition read-only.
constexpr unsigned kWriteTries = 5;
constexpr unsigned kRoomCollections = 64; // per region of one write: a bound, never met in practice
// Fill byte for pages of a whole region that no run covers.
constexpr uint8_t kUnwritten = 0xFE;

// One large page, shared by vbfread and vbfwrite, that holds the whole page around a request that
// does not start on a large-page boundary.
uint8_t pcVbfBlock[LARGE_PAGE_SIZE];
// Holds one unit's allocation list for GetMediaUsage. It exists only between Allocate and Free
// inside MediaInfo.
uint8_t *pAllocBuffer;
// Totals GetMediaUsage rebuilds on each call and MediaInfo hands out.
uint32_t ulDiskDataBytes, ulDiskSystemBytes, ulDiskFreeBytes, ulDiskDiscardedBytes;
int32_t lLow, lHigh, lAverage;

uint32_t Page()
{
    return VbfPageSize();
}

// Page index within the address's own region. With 0x10000-byte regions and 512-byte pages,
// 0x10600 gives 0x600 >> 9 = 3.
uint32_t ClientPage(uint32_t address)
{
    return (address % RegionSize()) >> VbfPageShift();
}

// Prints the unit number held in each slot of the mounted region, for the soft-error log.
void LogRegionUnits()
{
    for (uint16_t slot = 0; slot < regionCache.uUnitCount; slot++)
        printk("<4>%d ", regionCache.auUnits[slot]);
    printk("<4>\n");
}

// Reads from run e as many whole pages as both the request and the rest of the run allow. Example:
// a run of client pages 10..17 at physical page 20, read at page 13 for 8 pages: into is 3, pages
// is min(8, 5) = 5, and the read starts at physical page 23. The byte count goes to *puRead.
uint16_t ReadAllocationData(uint8_t *pBuffer, uint32_t ulAddress, uint16_t uLength, uint16_t uUnit,
                            const AllocEntry *e, uint16_t *puRead)
{
    const uint32_t p = ClientPage(ulAddress);
    const uint32_t into = p - EntryClientPage(*e);
    const uint32_t pages = std::min<uint32_t>(uLength >> VbfPageShift(), e->uLength - into);
    *puRead = static_cast<uint16_t>(pages << VbfPageShift());
    const uint32_t flash = static_cast<uint32_t>(uUnit) * UnitSize() + (e->uPhysPage + into) * Page();
    return oemread(flash, *puRead, pBuffer, ACCESS_TYPE_ECC);
}

// Reads a run, or a page of fill, per pass: each pass mounts the region of the current address, so
// a read may cross regions. It returns 1 only when every byte was produced.
uint16_t _vbfread(uint32_t ulAddress, uint16_t uLength, uint8_t *pBuffer)
{
    if (!IsValidPartition())
        return 0;
    thisPartition->uStatus = VBF_STATUS_READING;
    while (uLength > 0) {
        if (ulAddress >= FormattedSize())
            return 0;
        const uint16_t region = static_cast<uint16_t>(ulAddress / RegionSize());
        if (!MountRegion(region, 1))
            return 0;
        uint16_t index, slot, n;
        AllocEntry e;
        if (FindAllocation(ulAddress, &index, &slot, &e)) {
            // Cleared first so that, after a failed read, the flag tells whether ECC corrected the
            // data or the read really failed.
            lpThisMedia->bECCHasCorrectedData = 0;
            if (!ReadAllocationData(pBuffer, ulAddress, uLength, regionCache.auUnits[slot], &e, &n)) {
                // A failed read without a correction has no usable data, so the whole read fails.
                if (!lpThisMedia->bECCHasCorrectedData) {
                    printk("<3>[Flash NAND] Got here without ECC error, bad.\n");
                    return 0;
                }
                printk("<4>[Flash NAND] -----------------------------------------------\n");
                printk("<4>[Flash NAND] Detected Soft Error at 0x%08x : Garbage Collector.\n", ulAddress);
                // The corrected data is a good read whatever the collection does: a soft error
                // neither fails the read nor turns the drive read-only.
                if (!GarbageCollect(1, ulAddress)) {
                    printk("<3>[Flash NAND] GC failed. Return FALSE.\n");
                } else {
                    printk("<4>[Flash NAND] GC performed. Re-mount Region.\n");
                    // The collection moved the region's runs, so the cache is mounted again before
                    // the next pass looks them up.
                    MountRegion(region, 1);
                    printk("<4>[Flash NAND] This Region now groups Logical Unit Number : ");
                    LogRegionUnits();
                    printk("<4>[Flash NAND] -----------------------------------------------\n");
                }
                // Cleared so the next pass starts without a stale correction.
                lpThisMedia->bECCHasCorrectedData = 0;
            }
        } else {
            // A unit that could not be placed may hold the page: unwritten would be a guess.
            if (!RegionWhole(region))
                return 0;
            // At most one page of fill per pass, so the next pass looks the following page up
            // again.
            n = static_cast<uint16_t>(std::min<uint32_t>(Page(), uLength));
            std::memset(pBuffer, kUnwritten, n);
        }
        ulAddress += n;
        pBuffer += n;
        uLength = static_cast<uint16_t>(uLength - n);
    }
    thisPartition->uStatus = VBF_STATUS_IDLE;
    return 1;
}

} // namespace

// Counts the 4-byte entries still free between the unit's next entry and the end of its allocation
// list, or 0 once the next entry has reached that end.
uint16_t FreeEntries(uint16_t slot)
{
    const uint32_t unitStart = static_cast<uint32_t>(regionCache.auUnits[slot]) * UnitSize();
    const uint32_t listEnd = unitStart + AllocationOffset() + AllocationSize();
    const uint32_t next = regionCache.info[slot].ulNextEntry;
    return static_cast<uint16_t>(next >= listEnd ? 0 : (listEnd - next) / 4);
}

// Appends entry e to the unit's list at *pulNext by writing its client word through the written
// and undiscarded states before e's own word. It advances *pulNext by 4 only when all three
// programs succeed. While bInProgress is set, an entry with the same length and client word
// already in the unit is not written again; its pages are counted as discarded instead.
uint16_t WriteNewAlloc(uint16_t uSlot, uint32_t *pulNext, const AllocEntry *e)
{
    uint32_t found;
    if (regionCache.bInProgress && FindPhysAlloc(regionCache.auUnits[uSlot], e, &found)) {
        regionCache.info[uSlot].ulDiscarded += static_cast<uint32_t>(e->uLength) * Page();
        return 1;
    }
    const uint32_t unitStart = static_cast<uint32_t>(regionCache.auUnits[uSlot]) * UnitSize();
    // A full list never spills into the next unit's spare area.
    if (*pulNext >= unitStart + AllocationOffset() + AllocationSize())
        return 0;
    // A fresh entry goes through the states one step at a time, as a write's does: a power loss that
    // tears its first program leaves state 0xF, whatever else it leaves, so a torn entry never passes
    // for a valid run; one that tears a later step leaves one of two neighbouring states, which the
    // tag's progress byte can vote on.
    AllocEntry step = *e;
    step.uClient = EntryValue(EntryClientPage(*e), ALLOC_WRITTEN);
    // VBF ECC is on for the first program only, and the caller's setting comes back even when that
    // program fails.
    const uint16_t saved = lpThisMedia->bUseVBFEcc;
    lpThisMedia->bUseVBFEcc = 1;
    const uint16_t written = WriteAllocationEntryAndRegion(*pulNext, &step);
    lpThisMedia->bUseVBFEcc = saved;
    step.uClient = EntryValue(EntryClientPage(*e), ALLOC_UNDISCARDED);
    if (!written || !WriteAllocationEntryAndRegion(*pulNext, &step) || !WriteAllocationEntryAndRegion(*pulNext, e))
        return 0;
    *pulNext += 4;
    return 1;
}

namespace {

// The runs a discard of [address, address + length) would split, in their units' lists: each needs
// a free entry (two when one run is split on both sides), and one more where the new run may land.
// The slot of a unit short of entries, or -1.
int ShortOfEntries(uint32_t ulAddress, uint32_t ulLength)
{
    // Address of the last page the discard covers.
    const uint32_t last = ulAddress + ulLength - Page();
    uint16_t index, slotA, slotB;
    AllocEntry a, b;
    // A run that starts before the first page would keep a head.
    const bool headRun = FindAllocation(ulAddress, &index, &slotA, &a) && ClientPage(ulAddress) > EntryClientPage(a);
    // A run that goes on past the last page would keep a tail. Example: a run of pages 10..17 and
    // a discard of 12..14 has both, in one slot, so that slot needs 2 and must have at least 3
    // free entries.
    const bool tailRun = FindAllocation(last, &index, &slotB, &b) &&
                         ClientPage(last) + 1 < static_cast<uint32_t>(EntryClientPage(b)) + b.uLength;
    // Entries needed per slot of the mounted region, zeroed so unneeded slots are skipped.
    uint16_t need[VBF_MAX_REGION_UNITS] = {};
    if (headRun)
        need[slotA]++;
    if (tailRun)
        need[slotB]++;
    for (uint16_t s = 0; s < regionCache.uUnitCount; s++)
        if (need[s] && FreeEntries(s) < need[s] + 1)
            return s;
    return -1;
}

// A unit short of entries for the splits of a discard is collected first, which leaves its live
// runs in a compact list.
uint16_t MakeRoomForSplits(uint32_t ulAddress, uint32_t ulLength)
{
    const uint16_t region = static_cast<uint16_t>(ulAddress / RegionSize());
    for (unsigned tries = 0; tries < kCollectTries; tries++) {
        if (!MountRegion(region, 0))
            return 0;
        const int slot = ShortOfEntries(ulAddress, ulLength);
        if (slot < 0)
            return 1;
        if (!GarbageCollectUnit(regionCache.auUnits[slot]))
            return 0;
    }
    return 0;
}

// Writes one block as a new run in slot uSlot. It programs the entry in the written state, then
// the data, then marks the entry undiscarded. Next it discards whatever older runs cover the same
// addresses, and only then marks the entry valid. The cache's next data and entry are advanced
// before any program, so a failed write still uses up that space until the caller drops the cache.
uint16_t WriteNewBlock(const uint8_t *pBuffer, uint32_t ulAddress, uint16_t n, uint16_t uSlot)
{
    UnitInfo &info = regionCache.info[uSlot];
    const uint32_t data = info.ulNextData;
    const uint32_t entryAddress = info.ulNextEntry;
    AllocEntry e;
    // A run's length is 8-bit, so n is at most 255 pages; _vbfwrite caps it there.
    e.uLength = static_cast<uint8_t>(n >> VbfPageShift());
    // Physical page within the unit where the data begins.
    e.uPhysPage = static_cast<uint8_t>((data % UnitSize()) >> VbfPageShift());
    e.uClient = EntryValue(static_cast<uint16_t>(ClientPage(ulAddress)), ALLOC_WRITTEN);
    info.ulNextData += n;
    info.ulNextEntry += 4;
    const uint16_t saved = lpThisMedia->bUseVBFEcc;
    lpThisMedia->bUseVBFEcc = 1;
    const uint16_t entryWritten = WriteAllocationEntryAndRegion(entryAddress, &e);
    lpThisMedia->bUseVBFEcc = saved;
    if (!entryWritten)
        return 0;
    info.ulFree -= n;
    // A unit without a free entry cannot take another run, so its free bytes no longer count.
    if (FreeEntries(uSlot) == 0)
        info.ulFree = 0;
    if (!oemwrite(data, n, pBuffer, ACCESS_TYPE_ECC))
        return 0;
    e.uClient = EntryValue(EntryClientPage(e), ALLOC_UNDISCARDED);
    if (!WriteAllocationEntryAndRegion(entryAddress, &e))
        return 0;
    if (!DoDiscard(ulAddress, n))
        return 0;
    e.uClient = EntryValue(EntryClientPage(e), ALLOC_VALID);
    return WriteAllocationEntryAndRegion(entryAddress, &e);
}

// Collects the region until its free bytes reach kMinimumFree or nothing discarded is left to
// reclaim. Failures are never reset by a success: the one that makes the count exceed
// kCollectTries turns the partition read-only.
uint16_t MaintainMinimumFreeSpace(uint16_t uRegion)
{
    unsigned failures = 0;
    for (;;) {
        if (!MountRegion(uRegion, 0))
            return 0;
        uint32_t free = 0, discarded = 0;
        for (uint16_t s = 0; s < regionCache.uUnitCount; s++) {
            free += regionCache.info[s].ulFree;
            discarded += regionCache.info[s].ulDiscarded;
        }
        if (free >= kMinimumFree || discarded == 0)
            return 1;
        if (GarbageCollect(0, 0))
            continue;
        // Dropping the cache makes the next pass mount the region from the flash.
        regionCache.bValid = 0;
        if (++failures > kCollectTries) {
            thisPartition->bReadOnly = 1;
            return 0;
        }
    }
}

// Writes region by region. Within a region, each block goes to the first unit with a free page and
// a free entry. Units are collected when none has room, or when the splits the block causes need
// entries. MaintainMinimumFreeSpace runs after each region.
uint16_t _vbfwrite(uint32_t ulAddress, uint16_t uLength, const uint8_t *pBuffer)
{
    // A zero-length write succeeds only on a valid, writable partition; every other refused write
    // returns 0.
    if (!IsValidPartition() || IsReadOnly() || uLength == 0)
        return uLength == 0 && IsValidPartition() && !IsReadOnly();
    // The subtraction keeps the bound check free of the overflow that ulAddress + uLength could
    // cause.
    if (ulAddress >= FormattedSize() || uLength > FormattedSize() - ulAddress)
        return 0;
    thisPartition->uStatus = VBF_STATUS_WRITING;
    const uint32_t end = ulAddress + uLength;
    while (ulAddress < end) {
        const uint16_t region = static_cast<uint16_t>(ulAddress / RegionSize());
        // Clips the current piece to its region. With 0x10000-byte regions, 0x400 bytes at 0xFE00
        // go as 0x200 bytes in region 0, then 0x200 in region 1.
        const uint32_t regionEnd = std::min<uint32_t>((region + 1u) * RegionSize(), end);
        unsigned collectFailures = 0;
        unsigned writeFailures = 0;
        unsigned roomCollections = 0;
        while (ulAddress < regionEnd) {
            // A collection in an earlier pass may have turned the partition read-only.
            if (IsReadOnly())
                return 0;
            uint32_t left = regionEnd - ulAddress;
            if (!MountRegion(region, 0)) {
                thisPartition->bReadOnly = 1;
                return 0;
            }
            int slot = -1;
            for (uint16_t s = 0; s < regionCache.uUnitCount; s++) {
                if (regionCache.info[s].ulFree >= Page() && FreeEntries(s) > 0) {
                    slot = s;
                    break;
                }
            }
            if (slot < 0) {
                // A successful collection resets the failure count and retries the search for
                // room.
                if (GarbageCollect(0, 0)) {
                    collectFailures = 0;
                    continue;
                }
                if (++collectFailures > kCollectTries) {
                    thisPartition->bReadOnly = 1;
                    return 0;
                }
                regionCache.bValid = 0;
                continue;
            }
            // Example with 512-byte pages: 200 pages left and 100 pages free in the unit give a
            // 100-page block.
            const uint32_t n = std::min({left, regionCache.info[slot].ulFree, 255u * Page()});
            // The splits at both ends of what this block replaces need room before the block is
            // written: once it is, its unit must not be collected until its older copies are gone.
            const int shortSlot = ShortOfEntries(ulAddress, n);
            if (shortSlot >= 0) {
                // Each region allows kRoomCollections such collections; a failed collection, or
                // one past that bound, turns the partition read-only.
                if (GarbageCollectUnit(regionCache.auUnits[shortSlot]) && ++roomCollections <= kRoomCollections)
                    continue;
                thisPartition->bReadOnly = 1;
                return 0;
            }
            if (WriteNewBlock(pBuffer, ulAddress, static_cast<uint16_t>(n), static_cast<uint16_t>(slot))) {
                ulAddress += n;
                pBuffer += n;
                writeFailures = 0;
                continue;
            }
            // The region is read anew from the flash; a block that keeps failing turns the drive read-only.
            regionCache.bValid = 0;
            // The kWriteTries-th failure in a row turns the partition read-only; a success resets
            // the count.
            if (++writeFailures >= kWriteTries) {
                thisPartition->bReadOnly = 1;
                return 0;
            }
        }
        // Run once per region, after all of its data is written.
        if (!MaintainMinimumFreeSpace(region))
            return 0;
    }
    thisPartition->uStatus = VBF_STATUS_IDLE;
    return 1;
}

} // namespace

// Looks through the unit's allocation list, in pieces of at most one page, for an entry with e's
// length and client word; the physical page is not compared. It returns 1 and the entry's flash
// address when found, and 0 at ALLOC_END, at the end of the list, or on a failed read.
uint16_t FindPhysAlloc(uint16_t uUnit, const AllocEntry *e, uint32_t *pulAddress)
{
    const uint32_t start = static_cast<uint32_t>(uUnit) * UnitSize() + AllocationOffset();
    const uint32_t piece = std::min<uint32_t>(AllocationSize(), Page());
    static uint8_t list[LARGE_PAGE_SIZE];
    for (uint32_t offset = 0; offset < AllocationSize(); offset += piece) {
        // With the hidden area, the flag must be clear before the read so that, after it, the flag
        // reflects only this read.
        if (UseHiddenArea() && lpThisMedia->bECCHasCorrectedData) {
            printk("<3>%s: bECCHasCorrectedData==TRUE and should be FALSE !!!\n", "FindPhysAlloc");
            lpThisMedia->bECCHasCorrectedData = 0;
        }
        if (!ReadAllocationList(start + offset, static_cast<uint16_t>(piece), list, EntryAccessType())) {
            // A read that failed although ECC corrected data makes the unit worth collecting. The
            // lookup still reports no match.
            if (lpThisMedia->bECCHasCorrectedData) {
                printk("<6>%s: Start GC because of an error at 0x%8x\n", "FindPhysAlloc", start + offset);
                if (!GarbageCollectUnit(uUnit))
                    printk("<3>%s: GC failed !!\n", "FindPhysAlloc");
            }
            lpThisMedia->bECCHasCorrectedData = 0;
            return 0;
        }
        const AllocEntry *entries = reinterpret_cast<const AllocEntry *>(list);
        for (uint32_t k = 0; k < piece / 4; k++) {
            // Nothing in the list lies past its end marker.
            if (entries[k].uLength == ALLOC_END)
                return 0;
            if (entries[k].uLength == e->uLength && entries[k].uClient == e->uClient) {
                *pulAddress = start + offset + 4 * k;
                return 1;
            }
        }
    }
    return 0;
}

// Discards [ulAddress, ulAddress + uLength) in whole pages; a trailing part page is left alone.
// Each pass either steps one page past an address no run covers, or replaces the covering run with
// the head and tail it keeps. Example: for a run of pages 10..17 and a discard of 3 pages at 12,
// head is 2, tail is 18 - 15 = 3, and 3 pages are discarded; a discard of 10 pages gives tail 0
// and 6 pages.
uint16_t DoDiscard(uint32_t ulAddress, uint16_t uLength)
{
    regionCache.bSorted = 0;
    const uint32_t page = Page();
    uint32_t length = uLength;
    while (length >= page) {
        const uint16_t region = static_cast<uint16_t>(ulAddress / RegionSize());
        if (!MountRegion(region, 0))
            return 0;
        uint16_t index, slot;
        AllocEntry e;
        if (!FindAllocation(ulAddress, &index, &slot, &e)) {
            ulAddress += page;
            length -= page;
            continue;
        }
        // The entry's position in its unit's list, taken before the cached copy is wiped.
        const uint16_t q = regionCache.auPositions[index];
        // The wiped cache entry keeps the next pass from finding this run again.
        std::memset(&regionCache.entries[index], 0xFF, sizeof(AllocEntry));
        CleanUpRegion();
        const uint32_t unitStart = static_cast<uint32_t>(regionCache.auUnits[slot]) * UnitSize();
        const uint32_t flash = unitStart + AllocationOffset() + 4u * q;
        const uint32_t p = ClientPage(ulAddress);
        const uint32_t first = EntryClientPage(e);
        const uint32_t m = length / page;
        const uint32_t head = p - first;
        const uint32_t tail = p + m - 1 < first + e.uLength - 1 ? first + e.uLength - (p + m) : 0;
        UnitInfo &info = regionCache.info[slot];
        // The head keeps the run's physical start and client word, only shorter.
        if (head > 0) {
            AllocEntry h = e;
            h.uLength = static_cast<uint8_t>(head);
            if (!WriteNewAlloc(slot, &info.ulNextEntry, &h))
                return 0;
        }
        // The tail starts skip pages into both the client pages and the physical pages of the run.
        if (tail > 0) {
            AllocEntry t = e;
            const uint32_t skip = e.uLength - tail;
            t.uLength = static_cast<uint8_t>(tail);
            t.uPhysPage = static_cast<uint8_t>(e.uPhysPage + skip);
            t.uClient = EntryValue(static_cast<uint16_t>(first + skip), ALLOC_VALID);
            if (!WriteNewAlloc(slot, &info.ulNextEntry, &t))
                return 0;
        }
        if (FreeEntries(slot) == 0)
            info.ulFree = 0;
        AllocEntry old = e;
        old.uClient = EntryValue(static_cast<uint16_t>(first), ALLOC_DISCARDED);
        // The old entry is marked discarded in place only after the head and tail entries exist,
        // so until then it still covers their pages.
        if (!WriteAllocationEntry(flash, &old, EntryAccessType()))
            return 0;
        // The address stays: a second run may cover the same pages (a split cut short by a power
        // loss leaves the head or tail beside the whole run), and it must go as well.
        const uint32_t d = (e.uLength - head - tail) * page;
        info.ulDiscarded += d;
        // Once the discarded bytes reach the unit size less one page, the slot is handed to
        // GarbageClear.
        if (info.ulDiscarded >= UnitSize() - page)
            GarbageClear(slot);
    }
    return 1;
}

namespace {

// Client requests are whole sectors: anything else is refused before it reaches the flash, where it
// would fail as a broken program or change the neighbouring sectors.
bool WholeSectors(uint32_t ulAddress, uint32_t uLength)
{
    // ulAddress and uLength must both be whole multiples of SECTOR_SIZE.
    return ulAddress % SECTOR_SIZE == 0 && uLength % SECTOR_SIZE == 0;
}

// Whole large pages from ulAddress on, within uLength: these need no staging.
uint32_t WholePages(uint32_t ulAddress, uint32_t uLength)
{
    // Example with 2048-byte large pages: 5120 bytes at 4096 give 4096 bytes, while any address
    // off a large-page boundary gives 0.
    return ulAddress % LARGE_PAGE_SIZE ? 0 : uLength / LARGE_PAGE_SIZE * LARGE_PAGE_SIZE;
}

} // namespace

// Example in LL mode with 2048-byte large pages: 1024 bytes at 2560 read the large page at 2048
// into pcVbfBlock and copy bytes 512..1535 from it. A following aligned part is then read
// directly.
uint16_t vbfread(uint32_t ulAddress, uint16_t uLength, uint8_t *pBuffer)
{
    if (!WholeSectors(ulAddress, uLength))
        return 0;
    if (!lpThisMedia->bLLMode)
        return _vbfread(ulAddress, uLength, pBuffer);
    while (uLength > 0) {
        const uint32_t whole = WholePages(ulAddress, uLength);
        if (whole) {
            if (!_vbfread(ulAddress, static_cast<uint16_t>(whole), pBuffer))
                return 0;
            ulAddress += whole;
            pBuffer += whole;
            uLength = static_cast<uint16_t>(uLength - whole);
            continue;
        }
        const uint32_t offset = ulAddress % LARGE_PAGE_SIZE;
        const uint32_t piece = std::min<uint32_t>(uLength, LARGE_PAGE_SIZE - offset);
        if (!_vbfread(ulAddress - offset, LARGE_PAGE_SIZE, pcVbfBlock))
            return 0;
        std::memcpy(pBuffer, pcVbfBlock + offset, piece);
        ulAddress += piece;
        pBuffer += piece;
        uLength = static_cast<uint16_t>(uLength - piece);
    }
    return 1;
}

// In LL mode, a part that does not start on a large-page boundary is read, patched in pcVbfBlock
// and written back as the whole large page, so each _vbfwrite covers whole large pages.
uint16_t vbfwrite(uint32_t ulAddress, uint16_t uLength, const uint8_t *pBuffer)
{
    if (!WholeSectors(ulAddress, uLength))
        return 0;
    if (!lpThisMedia->bLLMode)
        return _vbfwrite(ulAddress, uLength, pBuffer);
    while (uLength > 0) {
        // Whole pages are written as they are, together: reading them first would change nothing.
        const uint32_t whole = WholePages(ulAddress, uLength);
        if (whole) {
            if (!_vbfwrite(ulAddress, static_cast<uint16_t>(whole), pBuffer))
                return 0;
            ulAddress += whole;
            pBuffer += whole;
            uLength = static_cast<uint16_t>(uLength - whole);
            continue;
        }
        const uint32_t offset = ulAddress % LARGE_PAGE_SIZE;
        const uint32_t piece = std::min<uint32_t>(uLength, LARGE_PAGE_SIZE - offset);
        if (!_vbfread(ulAddress - offset, LARGE_PAGE_SIZE, pcVbfBlock))
            return 0;
        std::memcpy(pcVbfBlock + offset, pBuffer, piece);
        if (!_vbfwrite(ulAddress - offset, LARGE_PAGE_SIZE, pcVbfBlock))
            return 0;
        ulAddress += piece;
        pBuffer += piece;
        uLength = static_cast<uint16_t>(uLength - piece);
    }
    return 1;
}

// Discards in pieces that each stay within one region and are at most 255 pages. Each piece first
// has its split units collected. The first failure stops the loop, and the status returns to idle
// either way.
uint16_t vbfdiscard(uint32_t ulAddress, uint16_t uLength)
{
    if (!IsValidPartition() || IsReadOnly() || ulAddress > FormattedSize() || uLength > FormattedSize() - ulAddress)
        return 0;
    thisPartition->uStatus = VBF_STATUS_WRITING;
    uint32_t start = ulAddress;
    uint32_t end = ulAddress + uLength;
    if (lpThisMedia->bLLMode) {
        // In LL mode, only whole large pages inside the range are discarded. With 2048-byte pages,
        // 512..4608 becomes 2048..4096.
        start = (start + LARGE_PAGE_SIZE - 1) / LARGE_PAGE_SIZE * LARGE_PAGE_SIZE;
        end = end / LARGE_PAGE_SIZE * LARGE_PAGE_SIZE;
    }
    uint16_t result = 1;
    // A discard that splits runs in a full list collects their units first.
    while (result && start + Page() <= end) {
        const uint32_t regionEnd = std::min<uint32_t>((start / RegionSize() + 1) * RegionSize(), end);
        const uint32_t piece = std::min<uint32_t>(regionEnd - start, 255u * Page());
        result = MakeRoomForSplits(start, piece) && DoDiscard(start, static_cast<uint16_t>(piece));
        start += piece;
    }
    thisPartition->uStatus = VBF_STATUS_IDLE;
    return result;
}

namespace {

// 1024 bytes, the most of a list GetMediaUsage reads.
uint16_t Allocate()
{
    pAllocBuffer = static_cast<uint8_t *>(_sysmalloc(1024));
    return pAllocBuffer != nullptr;
}

void Free()
{
    _sysfree(pAllocBuffer);
    pAllocBuffer = nullptr;
}

// Walks every unit in t's area. Erase counts come from each readable header, and byte usage from
// the allocation list of each readable unit that is not spare. Unreadable units are left out of
// both; if there are none, the average stays 0 and lLow stays 0x7FFFFFFF.
void GetMediaUsage(const EUH &t)
{
    lLow = 0x7FFFFFFF;
    lHigh = 0;
    lAverage = 0;
    ulDiskDataBytes = ulDiskSystemBytes = ulDiskFreeBytes = ulDiskDiscardedBytes = 0;
    const uint32_t unitSize = t.ulUnitSize;
    const uint32_t page = t.uPageSize;
    const uint32_t pages = unitSize / page;
    // One 4-byte entry per page, capped at the buffer; a 128-page unit needs 512 bytes.
    const uint32_t listBytes = std::min<uint32_t>(pages * 4, 1024);
    const uint32_t offset = t.uAllocOffset * page;
    int64_t sum = 0;
    uint32_t valid = 0;
    const uint32_t first = t.ulAreaStart / unitSize;
    for (uint32_t u = first; u < first + t.uUnitCount; u++) {
        EUH h;
        if (!ReadEUH(u * unitSize, &h, 0))
            continue;
        valid++;
        sum += h.ulEraseCount;
        lLow = std::min<int32_t>(lLow, static_cast<int32_t>(h.ulEraseCount));
        lHigh = std::max<int32_t>(lHigh, static_cast<int32_t>(h.ulEraseCount));
        if (h.uState == EUH_STATE_SPARE)
            continue;
        std::memset(pAllocBuffer, 0xFF, 1024);
        // With uAllocOffset 0, the list is read from the hidden area; otherwise it is read as data
        // at that many pages into the unit.
        oemread(u * unitSize + offset, static_cast<uint16_t>(listBytes), pAllocBuffer,
                t.uAllocOffset == 0 ? ACCESS_TYPE_HIDDEN : ACCESS_TYPE_DATA);
        const AllocEntry *list = reinterpret_cast<const AllocEntry *>(pAllocBuffer);
        uint32_t system = 0, data = 0, end = 0;
        for (uint32_t k = 0; k < listBytes / 4 && list[k].uLength != ALLOC_END; k++) {
            const uint8_t state = EntryState(list[k]);
            // System entries count by their client word, whatever their state; other entries count
            // as data only when undiscarded or valid.
            if (list[k].uClient == ALLOC_SYSTEM)
                system += list[k].uLength;
            else if (state == ALLOC_UNDISCARDED || state == ALLOC_VALID)
                data += list[k].uLength;
            // Any entry whose client word is not 0xFFFF pushes the used end to the last physical
            // page it reaches.
            if (list[k].uClient != 0xFFFF)
                end = std::max<uint32_t>(end, static_cast<uint32_t>(list[k].uPhysPage) + list[k].uLength);
        }
        end = std::max(end, data + system);
        ulDiskDataBytes += data * page;
        ulDiskSystemBytes += system * page;
        // Example: in a 64-page unit with 2048-byte pages, end 40, data 30 and system 2 give 8
        // discarded pages and 24 free pages.
        ulDiskDiscardedBytes += (end - data - system) * page;
        ulDiskFreeBytes += unitSize - end * page;
    }
    if (valid)
        lAverage = static_cast<int32_t>(sum / valid);
}

// Returns -12 when the list buffer cannot be had, 3 when no header mounts, and 0 after filling a,
// b and c with either the usage totals or the highest, average and lowest erase counts. The buffer
// is freed on each path after Allocate.
int32_t MediaInfo(bool usage, uint32_t *a, uint32_t *b, uint32_t *c)
{
    if (!Allocate())
        return -12;
    EUH t;
    if (!MountEUH(&t)) {
        Free();
        return 3;
    }
    GetMediaUsage(t);
    if (usage) {
        *a = ulDiskFreeBytes;
        *b = ulDiskDataBytes;
        *c = ulDiskDiscardedBytes;
    } else {
        *a = static_cast<uint32_t>(lHigh);
        *b = static_cast<uint32_t>(lAverage);
        *c = static_cast<uint32_t>(lLow);
    }
    Free();
    return 0;
}

} // namespace

int32_t MediaInfoUsage(uint32_t *pulFree, uint32_t *pulData, uint32_t *pulDiscarded)
{
    return MediaInfo(true, pulFree, pulData, pulDiscarded);
}

int32_t MediaInfoErase(uint32_t *pulHighest, uint32_t *pulAverage, uint32_t *pulLowest)
{
    return MediaInfo(false, pulHighest, pulAverage, pulLowest);
}
