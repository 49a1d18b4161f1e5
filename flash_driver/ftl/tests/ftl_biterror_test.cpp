// Bits that flip by themselves in the records the mount reads (unit header copies, allocation entry
// tags, the system entry, the bad-block table's working and backup headers, the format version), one,
// two and three at a time, on each layout: every acknowledged sector then reads right or reads as an
// error, or the drive is read-only and the log names why; no drive, writable or read-only, answers a
// read with unwritten or other data.
#include "ftl/tests/ftl.h"

#include "ftl/vbf_internal.h"
#include "hostkernel/host.h"

#include <cstdio>
#include <ostream>

namespace {

using namespace ftltest;

enum class Record {
    HeaderCopies,            // bit c of the erase count in copy c
    HeaderCopiesAndSystemTag, // all three copies, and bits of the system entry's tag
    SystemEntry,
    LengthByte,               // of a live entry
    TagBytesApart,            // of a live entry, one bit per byte
    CheckAndProgress,         // the check, parity and progress bytes of a live entry
    BbmWorking,               // the mapping entry of chunk 0's working header
    BbmBackup,
    BbmSignatures,            // a bit of each of n signature bytes, in both copies
    Version,                  // a bit of each of n of the first unit's version bytes
};

const char *const kRecordNames[] = {"header copies", "header copies and system tag", "system entry",
                                    "live entry length byte", "live entry tag bytes apart",
                                    "live entry check and progress", "bad-block working header",
                                    "bad-block backup header", "bad-block signatures", "version bytes"};

struct Layout {
    const char *name;
    uint8_t device;
    int mode;
};

void PrintTo(const Layout &layout, std::ostream *out)
{
    *out << layout.name;
}

class FtlBitErrorTest : public FtlTest, public ::testing::WithParamInterface<Layout> {
protected:
    // The layout's drive with the first block of its second unit moved to the reserve before anything
    // was written, then a region and a half of data: the unit holds live runs behind a mapping.
    void prepare(const Layout &layout)
    {
        static std::map<std::string, std::string> images;
        std::string &image = images[layout.name];
        if (image.empty()) {
            format_drive(layout.device, layout.mode);
            const uint32_t unit = (StartUnit() + 1u) * UnitSize();
            ASSERT_EQ(bbmrelocate(unit, bbmmapblock(unit), BbmRewrite{0, 0, 0, false}), 1);
            ASSERT_NE(bbmmapblock(unit), unit);
            for (uint32_t at = 0; at < span(); at += 0x4000)
                ASSERT_EQ(vbfwrite(at, 0x4000, pattern(0x4000, at / 0x4000).data()), 1);
            ASSERT_TRUE(restart());
            for (uint32_t at = 0; at < span(); at += 0x4000)
                ASSERT_EQ(read(at, 0x4000), pattern(0x4000, at / 0x4000));
            image = scratch_path("biterror-" + std::to_string(layout.device) + "-" + std::to_string(layout.mode));
            ASSERT_TRUE(board->save_image(image));
        }
        use_board(nandsim::Variant::PIII);
        reset_stack();
        vbfreset();
        force_ll = layout.mode;
        ASSERT_TRUE(board->load_image(image));
        ASSERT_TRUE(restart());
        ASSERT_EQ(thisPartition->auUnitMap[StartUnit() + 1], 0) << "the unit is one of region 0's";
    }

    uint32_t span() const { return RegionSize() / 0x4000 * 0x4000 * 3 / 2; }

    nandsim::Chip &chip() { return *board->chip(0); }

    // Flips a bit of the sector at a drive address (its spare when spare is set), where the table maps it.
    void flip(uint32_t address, bool spare, uint32_t column, uint8_t bit)
    {
        const uint32_t page = chip().geometry().page_size;
        const uint32_t physical = bbmmapblock(address);
        const uint32_t at = spare ? page + (physical % page) / 512 * 16 + column : physical % page + column;
        chip().flip_bit(physical / page, at, bit);
    }

    // Entry k of the second unit's list: its tag in the spare of the sector the hidden address names.
    uint32_t tag_sector(uint32_t k) { return (StartUnit() + 1u) * UnitSize() + k * VbfPageSize(); }

    // The chip address of chunk 0's header in a state: the first one met from the top.
    uint32_t bbm_header(uint16_t state)
    {
        const uint32_t page = chip().geometry().page_size;
        const uint32_t block = page * chip().geometry().pages_per_block;
        for (uint32_t address = lpThisMedia->ulTotalSize - block; address > lpThisMedia->ulTotalSize - 16 * block;
             address -= block) {
            const std::vector<uint8_t> bytes = chip().read_page(address / page);
            if (std::equal(acRealBBMSignature, acRealBBMSignature + BBM_SIGNATURE_SIZE, bytes.begin()) &&
                le16(bytes, BBM_OFF_STATE) == state)
                return address;
        }
        ADD_FAILURE() << "no chunk 0 header in state " << state;
        return 0;
    }

    void flip_mapping(uint16_t state, unsigned bits)
    {
        const uint32_t header = bbm_header(state);
        const uint32_t page = chip().geometry().page_size;
        const std::vector<uint8_t> bytes = chip().read_page(header / page);
        const uint32_t client = (StartUnit() + 1u) * UnitSize() / lpThisMedia->ulBlockSize;
        for (uint32_t i = 0; i < BBM_CHUNK_ENTRIES; i++) {
            if (le32(bytes, BBM_OFF_ENTRIES + 4 * i) != (BBM_ENTRY_REPLACES | client))
                continue;
            const uint8_t which[3] = {31, 0, 9};
            for (unsigned b = 0; b < bits; b++)
                chip().flip_bit(header / page, BBM_OFF_ENTRIES + 4 * i + which[b] / 8, which[b] % 8);
            return;
        }
        ADD_FAILURE() << "no mapping of block " << client << " in the header in state " << state;
    }

    void flip(Record record, unsigned bits)
    {
        const uint32_t unit = (StartUnit() + 1u) * UnitSize();
        switch (record) {
        case Record::HeaderCopies:
            for (unsigned c = 0; c < bits; c++)
                flip(unit, false, c * 128 + 0x2C, static_cast<uint8_t>(c));
            break;
        case Record::HeaderCopiesAndSystemTag:
            for (unsigned c = 0; c < 3; c++)
                flip(unit, false, c * 128 + 0x2C, static_cast<uint8_t>(c));
            for (unsigned b = 0; b < bits; b++)
                flip(tag_sector(0), true, b, static_cast<uint8_t>(b + 1));
            break;
        case Record::SystemEntry:
            for (unsigned b = 0; b < bits; b++)
                flip(tag_sector(0), true, b, static_cast<uint8_t>(b + 1));
            break;
        case Record::LengthByte:
            for (unsigned b = 0; b < bits; b++)
                flip(tag_sector(1), true, 0, static_cast<uint8_t>(b + 1));
            break;
        case Record::TagBytesApart:
            for (unsigned b = 0; b < bits; b++)
                flip(tag_sector(1), true, b, static_cast<uint8_t>(b + 1));
            break;
        case Record::CheckAndProgress:
            for (unsigned b = 0; b < bits; b++)
                flip(tag_sector(1), true, 4 + b, static_cast<uint8_t>(2 + 3 * b));
            break;
        case Record::BbmWorking:
            flip_mapping(BBM_STATE_WORKING, bits);
            break;
        case Record::BbmBackup:
            flip_mapping(BBM_STATE_BACKUP, bits);
            break;
        case Record::BbmSignatures:
            for (uint16_t state : {BBM_STATE_WORKING, BBM_STATE_BACKUP}) {
                const uint32_t header = bbm_header(state);
                for (unsigned b = 0; b < bits; b++)
                    chip().flip_bit(header / chip().geometry().page_size, BBM_OFF_SIGNATURE + 2 * b, 3);
            }
            break;
        case Record::Version:
            for (unsigned b = 0; b < bits; b++)
                flip(StartUnit() * UnitSize(), false, VbfPageSize() - 3 + b, static_cast<uint8_t>(b));
            break;
        }
    }
};

TEST_P(FtlBitErrorTest, NoFlippedBitInARecordLosesOrMisplacesAnAcknowledgedSector)
{
    unsigned cases = 0, sectors = 0, lost = 0, errors = 0, readOnly = 0;
    const Layout &layout = GetParam();
    {
        for (unsigned r = 0; r <= static_cast<unsigned>(Record::Version); r++) {
            for (unsigned bits = 1; bits <= 3; bits++) {
                SCOPED_TRACE(std::string(layout.name) + ", " + kRecordNames[r] + ", " + std::to_string(bits) + " bits");
                prepare(layout);
                if (HasFatalFailure())
                    return;
                const uint32_t written = span();
                flip(static_cast<Record>(r), bits);
                hostkernel::clear_log();
                const bool mounted = restart();
                EXPECT_EQ(vbfstatus() & VBF_STATUS_NEEDS_FORMAT, 0) << "bit errors are no unfinished format";
                unsigned wrong = 0, failed = 0;
                std::vector<uint8_t> back(512);
                for (uint32_t at = 0; at < written; at += 512) {
                    const std::vector<uint8_t> data = pattern(0x4000, at / 0x4000);
                    if (vbfread(at, 512, back.data()) != 1)
                        failed++;
                    else if (!std::equal(back.begin(), back.end(), data.begin() + at % 0x4000))
                        wrong++;
                }
                // A region whose list cannot be read turns the drive read-only when it is read.
                const bool writable = mounted && !IsReadOnly();
                const std::string log = hostkernel::log_text();
                cases++;
                sectors += written / 512;
                errors += failed;
                readOnly += !writable;
                lost += wrong;
                EXPECT_EQ(wrong, 0u) << "sectors read as unwritten or other data\n" << log;
                if (!writable) {
                    EXPECT_TRUE(log.find("device 0") != std::string::npos || log.find("drive 0") != std::string::npos) << "the log names why\n" << log;
                }
            }
        }
    }
    std::printf("bit errors, %s: %u cases (10 records x 1, 2, 3 bits), %u sectors checked, %u lost, "
                "%u read as errors, %u cases read-only or refused\n",
                layout.name, cases, sectors, lost, errors, readOnly);
}

// An entry whose tag reads sound but whose run passes its unit's last page or its region's last client
// page (bits that kept the tag's check, a writer that erred) places nothing: the drive turns read-only
// with a line naming the unit, a run's region reads as an error rather than another unit's pages, and a
// discard in progress never reaches into the next region.
TEST_F(FtlTest, AnEntryPlacingPagesOutsideItsUnitOrRegionIsNotTrusted)
{
    struct Case {
        const char *name;
        bool pastUnit; // else past the region
        uint16_t state;
    };
    const Case cases[] = {{"run past its unit", true, ALLOC_VALID},
                          {"run past its region", false, ALLOC_VALID},
                          {"discard in progress past its region", false, ALLOC_UNDISCARDED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        format_drive(kSmall64);
        const std::vector<uint8_t> first = pattern(0x8000, 1), second = pattern(0x8000, 2);
        ASSERT_EQ(vbfwrite(0, 0x8000, first.data()), 1);
        ASSERT_EQ(vbfwrite(RegionSize(), 0x8000, second.data()), 1);
        uint32_t unit = StartUnit();
        while (thisPartition->auUnitMap[unit] != 0)
            unit++;
        const uint32_t list = unit * UnitSize() + AllocationOffset();
        std::vector<AllocEntry> entries(AllocationSize() / 4);
        ASSERT_EQ(ReadAllocationList(list, AllocationSize(), reinterpret_cast<uint8_t *>(entries.data()), EntryAccessType()), 1);
        uint32_t k = 0;
        while (entries[k].uLength != ALLOC_END)
            k++;
        const uint32_t pages = VbfPageSize();
        AllocEntry e;
        e.uLength = 4;
        e.uPhysPage = static_cast<uint8_t>(c.pastUnit ? UnitSize() / pages - 2 : 100);
        const uint16_t client = static_cast<uint16_t>(c.pastUnit ? 100 : RegionSize() / pages - 2);
        lpThisMedia->bUseVBFEcc = 1;
        for (uint16_t state : {uint16_t{ALLOC_WRITTEN}, uint16_t{ALLOC_UNDISCARDED}, uint16_t{ALLOC_VALID}}) {
            e.uClient = EntryValue(client, state);
            ASSERT_EQ(WriteAllocationEntry(list + 4 * k, &e, EntryAccessType()), 1);
            if (state == c.state)
                break;
        }
        hostkernel::clear_log();
        restart();
        std::vector<uint8_t> back(0x8000);
        const bool read = vbfread(0, 0x8000, back.data()) == 1;
        EXPECT_TRUE(IsReadOnly());
        EXPECT_NE(hostkernel::log_text().find("entry of unit " + std::to_string(unit) + " on device 0 places pages outside"),
                  std::string::npos)
            << hostkernel::log_text();
        if (c.state == ALLOC_VALID)
            EXPECT_FALSE(read) << "the run's region reads as an error";
        else
            EXPECT_TRUE(read && back == first);
        EXPECT_EQ(this->read(RegionSize(), 0x8000), second);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FtlBitErrorTest,
                         ::testing::Values(Layout{"SmallPages8MB", 0xE6, 0}, Layout{"SmallPages64MB", kSmall64, 0},
                                           Layout{"LargePages", kLarge128, 1}, Layout{"LargePagesSmallSectors", kLarge128, 2}),
                         [](const ::testing::TestParamInfo<Layout> &info) { return std::string(info.param.name); });

} // namespace
