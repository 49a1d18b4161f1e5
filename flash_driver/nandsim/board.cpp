// The simulated board behind the flash ports.
#include "nandsim/board.h"

#include "hostkernel/board.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace nandsim {

namespace {

// Models the board that the host kernel's bus reaches: port and register accesses are decoded into
// chip-select and control lines, and each one then goes to the selected simulated chip as a
// command, address or data cycle. The board attaches itself to the host kernel's bus for its
// lifetime. attach() wires every installed or loaded chip to the board's shared timing, power
// state, PIII ready interrupt and power-cut countdown. A power cut counts program and erase
// confirmations across all chips together. Images store each select's identification, factory-bad
// list and non-blank blocks.
constexpr char kImageMagic[8] = {'T', 'S', 'N', 'A', 'N', 'D', '0', '1'};
constexpr uint32_t kPIIIOtherBits = 0x00400101; // bits of port 0x48C that are not the flash's
constexpr uint16_t kCorvoXmemAbsent = 0x0001;   // bit 0 of 0xC32 reads 0 when the extension answers
constexpr uint8_t kCorvoCe = 0x01, kCorvoCle = 0x02, kCorvoAle = 0x04;

// Little-endian, low byte first: 0x01020304 is written as 04 03 02 01.
void put32(std::ostream &out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.put(static_cast<char>(value >> (8 * i)));
}

// Reverses put32. If fewer than four bytes remain it returns false and leaves value unchanged. The
// top byte is cast so that shifting it by 24 stays unsigned.
bool get32(std::istream &in, uint32_t &value)
{
    unsigned char bytes[4];
    if (!in.read(reinterpret_cast<char *>(bytes), 4))
        return false;
    value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return true;
}

} // namespace

// CE starts inactive and the other bits start set, so the PIII flash begins deselected.
Board::Board(Variant variant) : variant_(variant), piii_lines_(kPIIIOtherBits | kPIIICeInactive)
{
    switch (variant) {
    case Variant::Corvo:
        bvk_machine_id = BOARD_CORVO;
        break;
    case Variant::PIII:
        bvk_machine_id = BOARD_PIII;
        break;
    // lines() reports every line low for this variant, so no chip ever sees a cycle.
    case Variant::Unknown:
        bvk_machine_id = 0x55;
        break;
    }
    // Routes the host kernel's port and register calls to this board; the destructor detaches it
    // again with nullptr.
    hostkernel::attach_bus(this);
}

Board::~Board()
{
    hostkernel::attach_bus(nullptr);
}

// select must be below kSelects because the array is indexed unchecked. Any chip already in the
// slot is destroyed, and its pending busy-time ends are cancelled.
Chip &Board::install_chip(unsigned select, const ChipGeometry &geometry)
{
    chips_[select] = std::make_unique<Chip>(geometry);
    attach(select);
    return *chips_[select];
}

void Board::remove_chip(unsigned select)
{
    // The slot is left empty: cycles to this select are ignored, and in8 returns 0xFF.
    chips_[select].reset();
}

void Board::attach(unsigned select)
{
    Chip &chip = *chips_[select];
    // Timing is copied only after set_timing; until then the chip keeps its own default Timing.
    if (timing_set_)
        chip.timing = timing_;
    // Copying the power state means a chip installed or loaded during a cut is dead too.
    chip.powered = powered_;
    // Only the PIII board turns ready edges into interrupt 9; on the Corvo the driver sees
    // readiness through register 0xC32.
    if (variant_ == Variant::PIII)
        chip.on_ready = [] { hostkernel::raise_irq(kReadyIrq); };
    // Pushes the board's tear settings into the chip just before each program or erase, then lets
    // the board's shared countdown decide whether the operation is torn.
    chip.before_change = [this, &chip](double &done) {
        chip.tear_random_bits = cut_random_bits_;
        chip.tear_seed = cut_seed_;
        return before_change(done);
    };
}

void Board::set_timing(const Timing &timing)
{
    timing_ = timing;
    timing_set_ = true;
    for (auto &chip : chips_)
        if (chip)
            chip->timing = timing;
}

bool Board::xmem_fitted() const
{
    // An explicit set_xmem_fitted wins. Otherwise the extension counts as fitted when any of
    // selects 1 to 4 holds a chip.
    if (xmem_override_ >= 0)
        return xmem_override_ == 1;
    for (unsigned select = 1; select < kSelects; ++select)
        if (chips_[select])
            return true;
    return false;
}

Board::Lines Board::lines(unsigned select) const
{
    switch (variant_) {
    case Variant::PIII:
        // The PIII board uses one 32-bit port for all selects, and its CE is active-low.
        return {!(piii_lines_ & kPIIICeInactive), (piii_lines_ & kPIIICle) != 0, (piii_lines_ & kPIIIAle) != 0};
    case Variant::Corvo:
        if (select == 0) {
            // Select 0 on the Corvo reads its lines from register 0xC32 with CE active-low. For
            // example, a stored 0x0002 gives ce and cle both true.
            uint16_t value = registers_[kRegisterFlash / 2];
            return {!(value & kCorvoCe), (value & kCorvoCle) != 0, (value & kCorvoAle) != 0};
        }
        // Extension selects share port 0x401, where CE is active-high.
        return {(corvo_lines_ & kCorvoCe) != 0, (corvo_lines_ & kCorvoCle) != 0, (corvo_lines_ & kCorvoAle) != 0};
    default:
        return {false, false, false};
    }
}

void Board::log(unsigned select, CycleKind kind, uint8_t value)
{
    if (logging_)
        cycles_.push_back({select, kind, value});
}

uint8_t Board::in8(uint16_t port)
{
    // Reads from any other port, from an empty or out-of-range select, or with CE inactive return
    // 0xFF and are not logged.
    if (port != kPortDataIn || select_ >= kSelects || !chips_[select_] || !lines(select_).ce)
        return 0xFF;
    uint8_t value = chips_[select_]->data_out();
    log(select_, CycleKind::DataOut, value);
    return value;
}

void Board::out8(uint16_t port, uint8_t value)
{
    switch (port) {
    case kPortSelect:
        // The value is latched even when out of range; every use checks it against kSelects.
        select_ = value;
        return;
    case kPortCorvoLines:
        corvo_lines_ = value;
        return;
    case kPortDataOut:
        break;
    default:
        return;
    }
    if (select_ >= kSelects || !chips_[select_])
        return;
    Lines now = lines(select_);
    if (!now.ce)
        return;
    Chip &chip = *chips_[select_];
    // CLE takes priority over ALE; with both low the byte is data.
    if (now.cle) {
        log(select_, CycleKind::Command, value);
        chip.command(value);
    } else if (now.ale) {
        log(select_, CycleKind::Address, value);
        chip.address(value);
    } else {
        log(select_, CycleKind::DataIn, value);
        chip.data_in(value);
    }
}

Chip *Board::data_chip(uint16_t port)
{
    // Returns null while logging so that runs fall back to single cycles, which do get logged.
    if (logging_ || select_ >= kSelects || !chips_[select_])
        return nullptr;
    Lines now = lines(select_);
    // A run of writes needs CLE and ALE low, otherwise its bytes would be commands or addresses.
    // Reads do not check those lines.
    if (!now.ce || (port == kPortDataOut && (now.cle || now.ale)))
        return nullptr;
    return chips_[select_].get();
}

size_t Board::in8_run(uint16_t port, uint8_t *bytes, size_t count)
{
    Chip *chip = port == kPortDataIn ? data_chip(port) : nullptr;
    // Zero tells the caller to continue with single in8 calls.
    return chip ? chip->data_out_run(bytes, count) : 0;
}

size_t Board::out8_run(uint16_t port, const uint8_t *bytes, size_t count)
{
    Chip *chip = port == kPortDataOut ? data_chip(port) : nullptr;
    return chip ? chip->data_in_run(bytes, count) : 0;
}

uint32_t Board::in32(uint16_t port)
{
    // Every other 32-bit port reads as all ones.
    return port == kPortPIIILines ? piii_lines_ : 0xFFFFFFFFu;
}

void Board::out32(uint16_t port, uint32_t value)
{
    // The whole value is kept, including the bits that are not the flash's, and piii_lines()
    // reports it back.
    if (port == kPortPIIILines)
        piii_lines_ = value;
}

uint16_t Board::register_value(uint32_t offset) const
{
    // Returns the stored value without the live ready bits that register_read builds.
    return registers_[offset / 2];
}

uint16_t Board::register_read(uint32_t offset)
{
    // Only the Corvo flash register is built live; every other offset returns what was last
    // written.
    uint16_t value = registers_[offset / 2];
    if (offset != kRegisterFlash || variant_ != Variant::Corvo)
        return value;
    value &= static_cast<uint16_t>(~(kCorvoReadyMain | kCorvoReadyXmem));
    if (chips_[0] && chips_[0]->ready_line())
        value |= kCorvoReadyMain;
    bool xmem_ready = false;
    // The extension is ready only when every present chip is ready and at least one is present.
    // With chips at selects 1 and 3 and chip 3 busy, the loop stops with false.
    for (unsigned select = 1; select < kSelects; ++select) {
        if (!chips_[select])
            continue;
        if (!chips_[select]->ready_line()) {
            xmem_ready = false;
            break;
        }
        xmem_ready = true;
    }
    if (xmem_ready)
        value |= kCorvoReadyXmem;
    // Bit 0 is cleared when the extension is fitted; otherwise it keeps its stored value.
    if (xmem_fitted())
        value &= static_cast<uint16_t>(~kCorvoXmemAbsent);
    return value;
}

void Board::register_write(uint32_t offset, uint16_t value)
{
    // The index offset / 2 is unchecked. Stored ready bits are overwritten on the next read of
    // 0xC32.
    registers_[offset / 2] = value;
}

bool Board::before_change(double &done)
{
    // A countdown of zero means no cut is armed.
    if (cut_countdown_ == 0)
        return true;
    // After cut_power_after(2), the first confirmation leaves 1 and runs whole. The second reaches
    // 0 and is torn.
    if (--cut_countdown_ > 0)
        return true;
    done = cut_done_;
    // Everything stays dead until power_on, and unpowered chips ignore all cycles.
    powered_ = false;
    for (auto &chip : chips_)
        if (chip)
            chip->powered = false;
    return false;
}

void Board::cut_power_after(unsigned operations, double done, bool random_bits, uint32_t seed)
{
    // Arming replaces any earlier pending cut, and 0 disarms it.
    cut_countdown_ = operations;
    cut_done_ = done;
    cut_random_bits_ = random_bits;
    cut_seed_ = seed;
}

void Board::power_on()
{
    // Disarms the countdown so that an unfired cut cannot strike later.
    cut_countdown_ = 0;
    powered_ = true;
    for (unsigned select = 0; select < kSelects; ++select) {
        if (!chips_[select])
            continue;
        Chip &chip = *chips_[select];
        chip.powered = true;
        // A reset leaves each chip idle, with its output cleared and busy for its reset time.
        chip.command(0xFF);
    }
}

bool Board::save_image(const std::string &path) const
{
    // Layout: the magic tag, then for each select a presence byte. A present chip then has four ID
    // bytes, a factory-bad count with its block numbers, and a count of non-blank blocks. Each of
    // those blocks is written as its number and its full bytes, with all 32-bit values
    // little-endian.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(kImageMagic, sizeof kImageMagic);
    for (unsigned select = 0; select < kSelects; ++select) {
        const Chip *chip = chips_[select].get();
        out.put(static_cast<char>(chip ? 1 : 0));
        if (!chip)
            continue;
        // Only the ID is stored; load_image rebuilds the geometry from it.
        out.write(reinterpret_cast<const char *>(chip->geometry().id), 4);
        put32(out, static_cast<uint32_t>(chip->factory_bad().size()));
        for (uint32_t block : chip->factory_bad())
            put32(out, block);
        uint32_t used = 0;
        // Blank blocks are skipped, but factory-bad blocks always count because their marks are
        // zeroed.
        for (uint32_t block = 0; block < chip->geometry().blocks; ++block)
            used += chip->block_blank(block) ? 0 : 1;
        put32(out, used);
        for (uint32_t block = 0; block < chip->geometry().blocks; ++block) {
            if (chip->block_blank(block))
                continue;
            put32(out, block);
            const std::vector<uint8_t> &bytes = chip->block_bytes(block);
            out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    // Flushing makes late write errors show up in the result.
    return static_cast<bool>(out.flush());
}

bool Board::load_image(const std::string &path)
{
    // Everything is parsed into a temporary array first. Any malformed, out-of-range or truncated
    // field fails before the current chips are touched.
    std::ifstream in(path, std::ios::binary);
    char magic[sizeof kImageMagic];
    if (!in.read(magic, sizeof magic) || !std::equal(magic, magic + sizeof magic, kImageMagic))
        return false;
    std::unique_ptr<Chip> loaded[kSelects];
    for (unsigned select = 0; select < kSelects; ++select) {
        int present = in.get();
        if (present != 0 && present != 1)
            return false;
        if (!present)
            continue;
        uint8_t id[4];
        if (!in.read(reinterpret_cast<char *>(id), 4))
            return false;
        // The geometry comes from the device, fourth and maker bytes. chip_geometry always sets
        // the third ID byte to 0x00.
        auto chip = std::make_unique<Chip>(chip_geometry(id[1], id[3], id[0]));
        const ChipGeometry &geometry = chip->geometry();
        uint32_t count;
        // Counts above the block count are rejected, which bounds the allocations.
        if (!get32(in, count) || count > geometry.blocks)
            return false;
        std::vector<uint32_t> bad(count);
        for (uint32_t &block : bad)
            if (!get32(in, block) || block >= geometry.blocks)
                return false;
        if (!get32(in, count) || count > geometry.blocks)
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t block;
            if (!get32(in, block) || block >= geometry.blocks)
                return false;
            std::vector<uint8_t> bytes(geometry.pages_per_block * geometry.page_bytes());
            if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
                return false;
            chip->set_block_bytes(block, std::move(bytes));
        }
        // Marks are applied after the contents, so the mark bytes are zeroed again over the loaded
        // data.
        for (uint32_t block : bad)
            chip->mark_factory_bad(block);
        loaded[select] = std::move(chip);
    }
    // Trailing bytes make the whole image invalid.
    if (in.peek() != std::char_traits<char>::eof())
        return false;
    for (unsigned select = 0; select < kSelects; ++select) {
        // Selects missing from the image become empty, and the old chips are destroyed here.
        chips_[select] = std::move(loaded[select]);
        if (chips_[select])
            attach(select);
    }
    return true;
}

} // namespace nandsim
