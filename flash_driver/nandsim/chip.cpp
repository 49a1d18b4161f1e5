// One simulated NAND flash chip.
#include "nandsim/chip.h"

#include "hostkernel/host.h"

#include <algorithm>
#include <random>
#include <tuple>

namespace nandsim {

namespace {

// Simulates a NAND chip as a state machine driven by command, address and data cycles. Commands
// set a phase, address cycles collect bytes, and confirm commands decode a column and row and move
// data between storage and a page register. Storage is a vector per block, where an empty vector
// stands for an all-0xFF block that is allocated on its first change. Timed operations go through
// go_busy, which schedules their end on the host kernel's virtual clock; a generation counter
// voids ends that a reset or a newer busy time has overtaken. Program and erase call before_change
// first, which can tear them, then apply fault sets and stuck bits.
constexpr uint8_t kErased = 0xFF;
constexpr uint8_t kStatusNotProtected = 0x80;
constexpr uint8_t kStatusReady = 0x40;
constexpr uint8_t kStatusFail = 0x01;
// The spare of a small page follows its 512 data bytes.
constexpr uint32_t kSmallSpareStart = 512;
constexpr uint32_t kFactoryMarkSmall = 5; // spare byte of the maker's bad-block mark
// On large pages the mark is the first spare byte, at column 2048.
constexpr uint32_t kFactoryMarkLarge = 0;

// Commands the chip knows.
enum : uint8_t {
    kRead = 0x00,
    kReadConfirm = 0x30,
    kReadSpare = 0x50,
    kRandomOutput = 0x05,
    kRandomOutputConfirm = 0xE0,
    kProgram = 0x80,
    kProgramConfirm = 0x10,
    kEraseSetup = 0x60,
    kEraseConfirm = 0xD0,
    kReadId = 0x90,
    kReadStatus = 0x70,
    kReset = 0xFF,
};

// Shared all-0xFF block returned for blocks that were never changed. It is refilled only when a
// chip with another block size asks for it.
const std::vector<uint8_t> &blank_block(size_t bytes)
{
    static std::vector<uint8_t> blank;
    if (blank.size() != bytes)
        blank.assign(bytes, kErased);
    return blank;
}

} // namespace

// Ordered by page, column and bit only, so a second entry for the same bit with another value
// counts as a duplicate; set insertion keeps the first.
bool StuckBit::operator<(const StuckBit &other) const
{
    return std::tie(page, column, bit) < std::tie(other.page, other.column, other.bit);
}

// Starts from the small default: 512+16 bytes per page, 16 pages per block, 256 blocks, one column
// cycle and two row cycles.
ChipGeometry chip_geometry(uint8_t device, uint8_t fourth, uint8_t maker)
{
    struct Row {
        uint8_t device;
        uint32_t megabytes;
        uint32_t block_kb;
    };
    static const Row small_chips[] = {
        {0xE5, 4, 8},   {0xE3, 4, 8},   {0x6B, 4, 8},   {0xE6, 8, 8},  {0xEC, 8, 8},
        {0x73, 16, 16}, {0x75, 32, 16}, {0x76, 64, 16},
    };
    ChipGeometry geometry{{maker, device, 0x00, fourth}, 512, 16, 16, 256, 1, 2};
    if (device == 0xF1 || device == 0xDA) {
        uint32_t megabytes = device == 0xF1 ? 128 : 256;
        geometry.page_size = 2048;
        geometry.spare_size = 64;
        geometry.pages_per_block = 64;
        // With 128 KB blocks, 0xF1 gives 128*1024/128 = 1024 blocks.
        geometry.blocks = megabytes * 1024 / 128;
        geometry.column_cycles = 2;
        geometry.row_cycles = device == 0xDA ? 3 : 2;
        return geometry;
    }
    for (const Row &row : small_chips) {
        if (row.device != device)
            continue;
        geometry.pages_per_block = row.block_kb * 1024 / 512;
        geometry.blocks = row.megabytes * 1024 / row.block_kb;
        // For a row with 64 MB and 16 KB blocks, pages = 32*4096 = 131072, which is above 65536,
        // so three row cycles.
        geometry.row_cycles = geometry.pages() > 65536 ? 3 : 2;
    }
    return geometry;
}

Chip::Chip(const ChipGeometry &geometry) : geometry_(geometry), blocks_(geometry.blocks)
{
    // Every block starts empty, which means erased.
    page_register_.assign(geometry_.page_bytes(), kErased);
}

// Pending ends of busy times outlive a removed chip.
Chip::~Chip()
{
    // go_busy's scheduled lambdas capture this, and cancelling by this tag keeps them from running
    // on a destroyed chip.
    hostkernel::cancel_events(this);
}

uint8_t Chip::status() const
{
    // 0x80 is always set. Ready follows busy_, and fail reports the last program or erase.
    uint8_t value = kStatusNotProtected;
    if (!busy_)
        value |= kStatusReady;
    if (failed_)
        value |= kStatusFail;
    return value;
}

void Chip::command(uint8_t value)
{
    if (!powered)
        return;
    switch (value) {
    case kReset:
        // Bumping the generation turns the pending end of any earlier busy time into a no-op.
        ++generation_; // whatever was running is abandoned
        busy_ = false;
        failed_ = false;
        spare_area_ = false;
        phase_ = Phase::Idle;
        // With output None, data reads return 0xFF until a read or 0x70.
        output_ = Output::None;
        go_busy(timing.reset_us);
        break;
    case kRead:
    case kReadSpare:
        // 0x50 points at the spare only on small pages. spare_area_ stays set through later 0x80
        // commands and is cleared only by 0x00 or a reset.
        spare_area_ = value == kReadSpare && !geometry_.large_page();
        phase_ = Phase::ReadAddress;
        address_.clear();
        break;
    case kReadConfirm:
        // With too few address cycles the confirm is dropped silently and nothing loads.
        if (phase_ == Phase::ReadAddress && geometry_.large_page() &&
            address_.size() >= geometry_.column_cycles + geometry_.row_cycles) {
            column_ = decode_column();
            load_page(decode_row(geometry_.column_cycles));
            go_busy(timing.read_us);
        }
        phase_ = Phase::Idle;
        break;
    case kRandomOutput:
        phase_ = Phase::RandomAddress;
        address_.clear();
        break;
    case kRandomOutputConfirm:
        // Moves the column within the loaded page register, without reloading the page or going
        // busy.
        if (phase_ == Phase::RandomAddress && address_.size() >= 2) {
            column_ = decode_column();
            output_ = Output::Data;
        }
        phase_ = Phase::Idle;
        break;
    case kProgram:
        phase_ = Phase::ProgramAddress;
        address_.clear();
        // An erased register means that columns never written leave their cells unchanged, since
        // programming ANDs.
        page_register_.assign(geometry_.page_bytes(), kErased);
        break;
    case kProgramConfirm:
        // A confirm is accepted with or without data cycles.
        if ((phase_ == Phase::ProgramAddress || phase_ == Phase::ProgramData) &&
            address_.size() >= geometry_.column_cycles + geometry_.row_cycles) {
            row_ = decode_row(geometry_.column_cycles);
            program();
            go_busy(timing.program_us);
        }
        phase_ = Phase::Idle;
        break;
    case kEraseSetup:
        phase_ = Phase::EraseAddress;
        address_.clear();
        break;
    case kEraseConfirm:
        if (phase_ == Phase::EraseAddress && address_.size() >= geometry_.row_cycles) {
            // An erase takes only row cycles, so the row starts at the first address byte.
            row_ = decode_row(0);
            erase();
            go_busy(timing.erase_us);
        }
        phase_ = Phase::Idle;
        break;
    case kReadId:
        phase_ = Phase::IdAddress;
        address_.clear();
        break;
    case kReadStatus:
        // Status stays the output until a command changes output_, so repeated reads poll it.
        output_ = Output::Status;
        break;
    default:
        break;
    }
}

void Chip::address(uint8_t value)
{
    if (!powered)
        return;
    switch (phase_) {
    case Phase::ReadAddress:
        address_.push_back(value);
        // A small page starts loading after its last address cycle; a large page waits for 0x30.
        if (!geometry_.large_page() && address_.size() == geometry_.column_cycles + geometry_.row_cycles) {
            // With 0x50 the column is 512 plus the low nibble: an address byte of 0x05 gives
            // column 517. Otherwise the byte is the column itself.
            column_ = spare_area_ ? kSmallSpareStart + (address_[0] & 0x0F) : address_[0];
            load_page(decode_row(1));
            go_busy(timing.read_us);
            phase_ = Phase::Idle;
        }
        break;
    case Phase::ProgramAddress:
    case Phase::RandomAddress:
    case Phase::EraseAddress:
        address_.push_back(value);
        break;
    case Phase::IdAddress:
        // Any single address byte starts the ID again from its first byte; the byte's value is
        // ignored.
        output_ = Output::Id;
        id_index_ = 0;
        phase_ = Phase::Idle;
        break;
    default:
        break;
    }
}

void Chip::data_in(uint8_t value)
{
    if (!powered)
        return;
    if (phase_ == Phase::ProgramAddress) {
        // The first data byte fixes the column from the collected address cycles.
        column_ = decode_column();
        if (!geometry_.large_page() && spare_area_)
            column_ = kSmallSpareStart + (address_.empty() ? 0 : address_[0] & 0x0F);
        phase_ = Phase::ProgramData;
    }
    if (phase_ != Phase::ProgramData)
        return;
    // Bytes beyond the page register are dropped.
    if (column_ < page_register_.size())
        page_register_[column_++] = value;
}

uint8_t Chip::data_out()
{
    // An unpowered chip drives 0x00, while the board reads 0xFF when nothing is selected.
    if (!powered)
        return 0x00;
    switch (output_) {
    case Output::Status:
        return status();
    case Output::Id:
        // Four ID bytes come out, then 0xFF.
        return id_index_ < 4 ? geometry_.id[id_index_++] : kErased;
    case Output::Data:
        break;
    default:
        return kErased;
    }
    // Past the end, for example at the last page of the chip, reads give 0xFF.
    if (column_ >= page_register_.size())
        return kErased;
    uint8_t value = page_register_[column_++];
    // Small pages read on into the next page, which costs another busy time.
    if (column_ == page_register_.size() && !geometry_.large_page()) {
        uint32_t next = row_ + 1;
        // With 16 pages per block, row 15 leads to 16, which crosses a block and loads only if
        // reads_across_blocks is set.
        bool crosses_block = next % geometry_.pages_per_block == 0;
        if (next < geometry_.pages() && (!crosses_block || reads_across_blocks)) {
            load_page(next);
            column_ = spare_area_ ? kSmallSpareStart : 0;
            go_busy(timing.read_us);
        }
    }
    return value;
}

size_t Chip::data_in_run(const uint8_t *bytes, size_t count)
{
    // In ProgramAddress this returns 0 so that data_in fixes the column on the first byte.
    if (powered && phase_ != Phase::ProgramData)
        return 0;
    if (powered && column_ < page_register_.size()) {
        size_t taken = std::min(count, page_register_.size() - column_);
        std::copy_n(bytes, taken, page_register_.begin() + column_);
        column_ += static_cast<uint32_t>(taken);
    }
    return count;
}

// Stops short of the page register's last byte, where a small page goes on into the next page.
size_t Chip::data_out_run(uint8_t *bytes, size_t count)
{
    // Returns nothing for status or ID output.
    if (!powered || output_ != Output::Data || column_ + 1 >= page_register_.size())
        return 0;
    // For a 528-byte register at column 0 with count 600, 527 bytes are taken.
    size_t taken = std::min(count, page_register_.size() - 1 - column_);
    std::copy_n(page_register_.begin() + column_, taken, bytes);
    column_ += static_cast<uint32_t>(taken);
    return taken;
}

uint32_t Chip::decode_column() const
{
    // A single column cycle gives the first address byte as the column.
    if (geometry_.column_cycles == 1)
        return address_.empty() ? 0 : address_[0];
    uint32_t low = address_.size() > 0 ? address_[0] : 0;
    uint32_t high = address_.size() > 1 ? address_[1] & 0x0F : 0;
    // Only the low nibble of the second byte is used: 0x34 then 0x1F give column 0xF34.
    return low | high << 8;
}

uint32_t Chip::decode_row(size_t first) const
{
    uint32_t row = 0;
    for (unsigned cycle = 0; cycle < geometry_.row_cycles && first + cycle < address_.size(); ++cycle)
        row |= static_cast<uint32_t>(address_[first + cycle]) << (8 * cycle);
    // Rows beyond the chip wrap around modulo the page count.
    return row % geometry_.pages();
}

void Chip::go_busy(uint32_t duration_us)
{
    busy_ = true;
    // A new busy time brings the ready line back in step with busy_.
    edge_lost_ = false;
    unsigned generation = ++generation_;
    // While hang is set nothing is scheduled, so the chip stays busy even through a reset.
    if (hang)
        return;
    hostkernel::schedule_at(
        hostkernel::now_us() + duration_us,
        [this, generation] {
            if (generation == generation_)
                finish();
        },
        this);
}

void Chip::finish()
{
    // An unpowered or hung chip stays busy.
    if (!powered || hang)
        return;
    busy_ = false;
    // A lost edge clears busy_ but keeps ready_line low and skips on_ready.
    if (lose_ready_edges > 0) {
        --lose_ready_edges;
        edge_lost_ = true;
        return;
    }
    if (on_ready)
        on_ready();
}

void Chip::load_page(uint32_t row)
{
    row_ = row;
    auto first = page_start(row);
    page_register_.assign(first, first + geometry_.page_bytes());
    // The caller sets column_; each read starts from the page's stored contents.
    output_ = Output::Data;
}

std::vector<uint8_t>::const_iterator Chip::page_start(uint32_t page) const
{
    // May point into the shared blank buffer for a block that was never changed.
    const std::vector<uint8_t> &bytes = block_bytes(page / geometry_.pages_per_block);
    return bytes.begin() + (page % geometry_.pages_per_block) * geometry_.page_bytes();
}

std::vector<uint8_t> Chip::read_page(uint32_t page) const
{
    auto first = page_start(page);
    return std::vector<uint8_t>(first, first + geometry_.page_bytes());
}

const std::vector<uint8_t> &Chip::block_bytes(uint32_t block) const
{
    // at() throws std::out_of_range for a block beyond the chip.
    const std::vector<uint8_t> &bytes = blocks_.at(block);
    return bytes.empty() ? blank_block(bytes_per_block()) : bytes;
}

bool Chip::block_blank(uint32_t block) const
{
    const std::vector<uint8_t> &bytes = blocks_.at(block);
    // An empty vector counts as blank, and so does a written block that is all 0xFF again.
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == kErased; });
}

std::vector<uint8_t> &Chip::block_storage(uint32_t block)
{
    std::vector<uint8_t> &bytes = blocks_.at(block);
    if (bytes.empty())
        bytes.assign(bytes_per_block(), kErased);
    return bytes;
}

void Chip::set_block_bytes(uint32_t block, std::vector<uint8_t> bytes)
{
    // resize pads short contents with 0xFF and cuts long ones to the block size.
    bytes.resize(bytes_per_block(), kErased);
    blocks_.at(block) = std::move(bytes);
}

void Chip::write_page_raw(uint32_t page, const std::vector<uint8_t> &bytes)
{
    uint32_t block = page / geometry_.pages_per_block;
    std::vector<uint8_t> &storage = block_storage(block);
    size_t offset = (page % geometry_.pages_per_block) * geometry_.page_bytes();
    // Copies bytes exactly, bypassing the AND of programming and the stuck bits. Bytes past
    // page_bytes are ignored, and a short input leaves the rest of the page as it was.
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), geometry_.page_bytes()), storage.begin() + offset);
}

void Chip::flip_bit(uint32_t page, uint32_t column, uint8_t bit)
{
    uint32_t block = page / geometry_.pages_per_block;
    size_t offset = (page % geometry_.pages_per_block) * geometry_.page_bytes() + column;
    // at() throws if the column lies beyond the block's storage.
    block_storage(block).at(offset) ^= static_cast<uint8_t>(1u << bit);
}

void Chip::mark_factory_bad(uint32_t block)
{
    factory_bad_.insert(block);
    uint32_t mark = geometry_.large_page() ? kFactoryMarkLarge : kFactoryMarkSmall;
    // Zeroes the mark on the first two pages: byte 517 on a small page, byte 2048 on a large one.
    for (uint32_t page = 0; page < 2; ++page) {
        std::vector<uint8_t> bytes = read_page(block * geometry_.pages_per_block + page);
        bytes[geometry_.page_size + mark] = 0x00;
        write_page_raw(block * geometry_.pages_per_block + page, bytes);
    }
}

void Chip::add_stuck_bit(const StuckBit &stuck)
{
    stuck_bits_.insert(stuck);
    // The bit is forced now and again after every later program or erase of its block.
    apply_stuck_bits(stuck.page / geometry_.pages_per_block);
}

void Chip::apply_stuck_bits(uint32_t block)
{
    for (const StuckBit &stuck : stuck_bits_) {
        if (stuck.page / geometry_.pages_per_block != block)
            continue;
        size_t offset = (stuck.page % geometry_.pages_per_block) * geometry_.page_bytes() + stuck.column;
        uint8_t &byte = block_storage(block).at(offset);
        uint8_t mask = static_cast<uint8_t>(1u << stuck.bit);
        // Forces the bit to its stuck value whatever the program or erase left there.
        byte = stuck.value ? (byte | mask) : (byte & ~mask);
    }
}

// A cut stops the processor also when it meets an operation that fails.
void Chip::cut_short(bool whole)
{
    // A whole operation that fails only sets the fail bit; the callback runs only for a torn one.
    if (!whole && after_tear)
        after_tear();
}

void Chip::program()
{
    uint32_t block = row_ / geometry_.pages_per_block;
    // Counts every confirmed program, including failed ones.
    ++programs;
    double done = 1.0;
    // before_change runs before the fault checks, so a program of a bad block still counts toward
    // a power cut.
    bool whole = !before_change || before_change(done);
    if (factory_bad_.count(block) || failing_program_blocks.count(block)) {
        failed_ = true;
        cut_short(whole);
        return;
    }
    auto transient = transient_program_failures.find(block);
    // Each failing program uses up one failure; once the count reaches zero, programs of the block
    // succeed.
    if (transient != transient_program_failures.end() && transient->second > 0) {
        --transient->second;
        failed_ = true;
        cut_short(whole);
        return;
    }
    failed_ = false;
    std::vector<uint8_t> &storage = block_storage(block);
    size_t offset = (row_ % geometry_.pages_per_block) * geometry_.page_bytes();
    // Only bits that the register would clear are cleared, each with probability done. A fixed
    // seed repeats the same pattern.
    if (!whole && tear_random_bits) {
        std::mt19937 random(tear_seed);
        std::bernoulli_distribution cleared(done);
        for (size_t i = 0; i < page_register_.size(); ++i)
            for (unsigned bit = 0; bit < 8; ++bit)
                if (!(page_register_[i] & (1u << bit)) && cleared(random))
                    storage[offset + i] &= static_cast<uint8_t>(~(1u << bit));
        apply_stuck_bits(block);
        if (after_tear)
            after_tear();
        return;
    }
    // A prefix tear programs page_bytes * done bytes: 264 of 528 at 0.5.
    size_t count = whole ? page_register_.size() : static_cast<size_t>(page_register_.size() * done);
    uint8_t *cells = storage.data() + offset;
    const uint8_t *bits = page_register_.data();
    for (size_t i = 0; i < count; ++i)
        cells[i] &= bits[i];
    apply_stuck_bits(block);
    if (!whole && after_tear)
        after_tear();
}

void Chip::erase()
{
    uint32_t block = row_ / geometry_.pages_per_block;
    ++erases;
    double done = 1.0;
    bool whole = !before_change || before_change(done);
    if (factory_bad_.count(block) || failing_erase_blocks.count(block)) {
        failed_ = true;
        cut_short(whole);
        return;
    }
    failed_ = false;
    if (whole) {
        // An empty vector stands for the erased block.
        blocks_[block].clear();
    } else if (tear_random_bits) {
        std::vector<uint8_t> &storage = block_storage(block);
        std::mt19937 random(tear_seed);
        std::bernoulli_distribution set(done);
        // Each bit is set with probability done, including bits that are already 1.
        for (uint8_t &byte : storage)
            for (unsigned bit = 0; bit < 8; ++bit)
                if (set(random))
                    byte |= static_cast<uint8_t>(1u << bit);
    } else {
        std::vector<uint8_t> &storage = block_storage(block);
        // Erases the first pages_per_block * done pages: 32 of 64 at 0.5.
        size_t pages = static_cast<size_t>(geometry_.pages_per_block * done);
        std::fill_n(storage.begin(), pages * geometry_.page_bytes(), kErased);
    }
    // Allocates the block again only when stuck bits lie in it.
    apply_stuck_bits(block);
    if (!whole && after_tear)
        after_tear();
}

} // namespace nandsim
