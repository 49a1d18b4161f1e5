// The simulated board seen from the ports: what the chip layer relies on, faults, power cuts, images.
#include "nandsim/board.h"

#include "hostkernel/kernel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace nandsim {
namespace {

// Drives the PIII board's lines directly, as the chip layer's signal hook does.
class Lines {
public:
    // Read-modify-write of the lines port. Other bits are kept, CLE and ALE are set as asked, and
    // kPIIICeInactive is always cleared, so every call leaves the chip enabled.
    void set(bool cle, bool ale)
    {
        uint32_t value = inl(kPortPIIILines) & ~(kPIIICle | kPIIIAle | kPIIICeInactive);
        outl(value | (cle ? kPIIICle : 0) | (ale ? kPIIIAle : 0), kPortPIIILines);
    }
    // The byte counts as a command only while CLE is high. Dropping both lines afterwards makes
    // later writes to kPortDataOut plain data.
    void command(uint8_t value)
    {
        set(true, false);
        outb(value, kPortDataOut);
        set(false, false);
    }
    // Bytes go out with ALE high in the order given. Callers therefore list the column bytes
    // first, then the row bytes, low byte first.
    void address(std::initializer_list<uint8_t> bytes)
    {
        set(false, true);
        for (uint8_t byte : bytes)
            outb(byte, kPortDataOut);
        set(false, false);
    }
    // With runs set, the whole count comes through one insb; otherwise it takes one inb per byte.
    // ByteRunsMoveWhatSingleBytesWould checks that both give the same bytes, the same virtual time
    // and the same edges.
    std::vector<uint8_t> read(size_t count)
    {
        std::vector<uint8_t> bytes(count);
        if (runs)
            insb(kPortDataIn, bytes.data(), count);
        else
            for (uint8_t &byte : bytes)
                byte = inb(kPortDataIn);
        return bytes;
    }
    // Makes the same choice as read, through one outsb or one outb per byte.
    void write(const std::vector<uint8_t> &bytes)
    {
        if (runs)
            outsb(kPortDataOut, bytes.data(), bytes.size());
        else
            for (uint8_t byte : bytes)
                outb(byte, kPortDataOut);
    }
    // Issues the status command and reads one byte. As the tests read it, bit 0x40 is set when the
    // chip is ready and bit 0x01 when the last program or erase failed.
    uint8_t status()
    {
        command(0x70);
        return inb(kPortDataIn);
    }
    // Lets the virtual clock run until the chip has finished.
    void settle() { hostkernel::advance_us(5000); }
    // Data moves in runs (insb, outsb) rather than a byte at a time.
    bool runs = false;
};

// Counts interrupts on kReadyIrq, one per ready edge. It is global because the handler gets no
// state of its own (dev_id is null); SetUp puts it back to 0.
unsigned ready_interrupts = 0;
void count_ready(int, void *, struct pt_regs *)
{
    ++ready_interrupts;
}

class BoardTest : public ::testing::Test {
protected:
    // Also called by hand between the two passes of ByteRunsMoveWhatSingleBytesWould. Each call
    // must leave a new PIII board, a reset host kernel and a zero edge count.
    void SetUp() override
    {
        board.reset(); // a board made again detaches the old one first
        hostkernel::reset();
        board = std::make_unique<Board>(Variant::PIII);
        ready_interrupts = 0;
        // Registers count_ready, so each ready edge the board raises on kReadyIrq is counted.
        request_irq(kReadyIrq, count_ready, SA_INTERRUPT, "test", nullptr);
    }

    // Small-page chip: column, two row bytes.
    void read_small(uint32_t page, uint8_t column = 0)
    {
        // Sends the read command, the column and two row bytes. Page 0x1234 gives rows 0x34 and
        // 0x12; any higher bits of the page number are dropped. settle lets the page load before
        // data is read.
        io.command(0x00);
        io.address({column, static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8)});
        io.settle();
    }
    void program_small(uint32_t page, const std::vector<uint8_t> &bytes)
    {
        // 0x80 opens the page at column 0, the bytes are shifted in, 0x10 starts the program, and
        // settle waits out its busy time. More bytes than a page holds may be sent, as one case
        // does with 530.
        io.command(0x80);
        io.address({0, static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8)});
        io.write(bytes);
        io.command(0x10);
        io.settle();
    }
    void erase_small(uint32_t page)
    {
        // Erase takes only the two row bytes, with no column, and erases the block holding that
        // page. On this chip, with 32 pages per block, erase_small(64) erases block 2.
        io.command(0x60);
        io.address({static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8)});
        io.command(0xD0);
        io.settle();
    }

    std::unique_ptr<Board> board;
    Lines io;
    // Holds the bytes a case's script read in ByteRunsMoveWhatSingleBytesWould.
    std::vector<uint8_t> recorded;
    // Virtual microseconds from a case's start to the moment its scheduled event ran; it stays 0
    // when the event did not run.
    uint64_t fired_at = 0;
};

TEST_F(BoardTest, IdentifiesTheInstalledChip)
{
    // The ID read returns the third argument, the first, a zero byte and the second: (0xF1, 0x15,
    // 0xEC) reads back EC F1 00 15. The reset (0xFF) and its settle come first.
    board->install_chip(0, chip_geometry(0xF1, 0x15, 0xEC));
    io.command(0xFF);
    io.settle();
    io.command(0x90);
    io.address({0});
    EXPECT_EQ(io.read(4), (std::vector<uint8_t>{0xEC, 0xF1, 0x00, 0x15}));
}

TEST_F(BoardTest, EmptySelectFloats)
{
    board->install_chip(0, chip_geometry(0x75));
    // Select 2 names a position with no chip, so nothing drives the data lines and both ID bytes
    // read 0xFF.
    outb(2, kPortSelect);
    io.command(0x90);
    io.address({0});
    EXPECT_EQ(io.read(2), (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST_F(BoardTest, ProgrammingOnlyClearsBitsAndErasingSetsThem)
{
    Chip &chip = board->install_chip(0, chip_geometry(0x75));
    // Programming can only clear bits. 0xF0 followed by 0x3C leaves 0xF0 & 0x3C = 0x30 in every
    // byte.
    program_small(3, std::vector<uint8_t>(528, 0xF0));
    program_small(3, std::vector<uint8_t>(528, 0x3C));
    read_small(3);
    EXPECT_EQ(io.read(528), std::vector<uint8_t>(528, 0x30));
    // Reading the page to its end starts the small-page read-on into page 4, so the chip is busy.
    // Settling first lets the status show ready.
    io.settle();
    EXPECT_EQ(io.status(), 0xC0);
    // Page 0's row erases block 0, which also holds page 3. The two reads count as neither
    // programs nor erases.
    erase_small(0);
    EXPECT_TRUE(chip.block_blank(0));
    read_small(3);
    EXPECT_EQ(io.read(528), std::vector<uint8_t>(528, 0xFF));
    EXPECT_EQ(chip.programs, 2u);
    EXPECT_EQ(chip.erases, 1u);
}

TEST_F(BoardTest, StatusShowsBusyUntilTheOperationEnds)
{
    board->install_chip(0, chip_geometry(0x75));
    io.command(0x60);
    io.address({0, 0});
    io.command(0xD0);
    // Read straight after the confirm, before any settle: the ready bit is clear while the erase
    // runs.
    EXPECT_EQ(io.status() & 0x40, 0);
    io.settle();
    EXPECT_EQ(io.status(), 0xC0);
    EXPECT_EQ(ready_interrupts, 1u);
}

TEST_F(BoardTest, SmallPageReadsOnIntoTheNextPageWithAReadyEdge)
{
    Chip &chip = board->install_chip(0, chip_geometry(0x75));
    std::vector<uint8_t> page5(528, 0x55);
    // write_page_raw fills page 5 without any command sequence on the lines.
    chip.write_page_raw(5, page5);
    read_small(4);
    unsigned edges = ready_interrupts;
    // Reading page 4 to its last byte makes the chip load page 5 on its own, which ends with one
    // ready edge. The next 528 bytes are then page 5.
    io.read(528);
    io.settle();
    EXPECT_EQ(ready_interrupts, edges + 1);
    EXPECT_EQ(io.read(528), page5);
}

// A run of bytes through insb or outsb does what as many inb or outb calls would, at the same virtual
// times: where a small page reads on into the next, in the spare, past a page's end, and with a clock
// event falling inside the run.
TEST_F(BoardTest, ByteRunsMoveWhatSingleBytesWould)
{
    // Byte i of a page is (i * 7 + page) mod 256, so pages 4, 5 and 6 differ byte for byte and a
    // shifted column shows up.
    auto pattern = [](uint32_t page, size_t size) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t>(i * 7 + page);
        return bytes;
    };
    struct Case {
        const char *name;
        uint8_t device;
        std::function<void()> script;
    };
    // The first case reads 2 * 528 + 3 bytes from column 3 of page 4: the 525 left of page 4, all
    // of page 5 and 6 bytes of page 6.
    const Case cases[] = {
        {"small page reading on", 0x75, [this] { read_small(4, 3); recorded = io.read(2 * 528 + 3); }},
        {"spare reading on", 0x75,
         [this] {
             // 0x50 starts in the spare area, at spare byte 3 of page 4. 13 bytes finish that
             // spare, and 2 * 16 more come from the spares of pages 5 and 6.
             io.command(0x50);
             io.address({3, 4, 0});
             io.settle();
             recorded = io.read(13 + 2 * 16);
         }},
        {"program past the page's end", 0x75,
         [&] {
             // Sends 530 bytes into a 528-byte page. The read-back and page 7's stored contents
             // show what the two extra bytes did, and both must match across the two modes.
             program_small(7, pattern(9, 530));
             read_small(7);
             recorded = io.read(528);
         }},
        {"large page with an event inside the run", 0xDA,
         [this] {
             io.command(0x00);
             // Large-page address: two column bytes, then three row bytes, here page 4. 0x30
             // confirms the read.
             io.address({0, 0, 4, 0, 0});
             io.command(0x30);
             io.settle();
             uint64_t start = hostkernel::now_us();
             // The event is due 700 µs after start, while the 2114-byte read is running. fired_at
             // then shows whether a run lets the clock reach it at the same virtual time as single
             // bytes do.
             hostkernel::schedule_at(start + 700, [this, start] { fired_at = hostkernel::now_us() - start; });
             // 2112 + 2 reads two bytes past the page's end.
             recorded = io.read(2112 + 2);
         }},
    };
    // Each case runs twice on a fresh board, first byte by byte, then in runs. The passes must
    // agree on bytes read, page 7's contents, virtual time taken, when the event fired and the
    // number of ready edges.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> read[2], stored[2];
        uint64_t elapsed[2], fired[2];
        unsigned edges[2];
        for (int runs = 0; runs < 2; ++runs) {
            // The fixture ran SetUp once before the test. Calling it again gives each pass the
            // same starting board, clock and edge count.
            SetUp();
            Chip &chip = board->install_chip(0, chip_geometry(c.device));
            for (uint32_t page = 4; page < 7; ++page)
                chip.write_page_raw(page, pattern(page, chip.geometry().page_bytes()));
            io.runs = runs == 1;
            fired_at = 0;
            uint64_t start = hostkernel::now_us();
            c.script();
            elapsed[runs] = hostkernel::now_us() - start;
            read[runs] = recorded;
            stored[runs] = chip.read_page(7);
            fired[runs] = fired_at;
            edges[runs] = ready_interrupts;
        }
        EXPECT_EQ(read[1], read[0]);
        EXPECT_EQ(stored[1], stored[0]);
        EXPECT_EQ(elapsed[1], elapsed[0]);
        EXPECT_EQ(fired[1], fired[0]);
        EXPECT_EQ(edges[1], edges[0]);
    }
}

TEST_F(BoardTest, SpareReadsStayInTheSpareArea)
{
    Chip &chip = board->install_chip(0, chip_geometry(0x75));
    std::vector<uint8_t> bytes(528, 0xFF);
    // Spare byte 7 is page byte 512 + 7.
    bytes[512 + 7] = 0x0F;
    chip.write_page_raw(0, bytes);
    bytes[512 + 7] = 0x0E;
    chip.write_page_raw(1, bytes);
    // 0x50 with column 7 starts at spare byte 7 of page 0. Nine bytes reach the spare's end, the
    // settle lets page 1 load, and the next read starts at byte 0 of page 1's spare.
    io.command(0x50);
    io.address({7, 0, 0});
    io.settle();
    EXPECT_EQ(io.read(9).front(), 0x0F);
    io.settle();
    EXPECT_EQ(io.read(8)[7], 0x0E); // page 1's spare, byte 7
}

TEST_F(BoardTest, BlockBoundaryEdgeIsAChipProperty)
{
    Chip &chip = board->install_chip(0, chip_geometry(0x75));
    // With this off, read-on stops at the block's last page. No load follows, so no edge comes and
    // the next byte reads 0xFF.
    chip.reads_across_blocks = false;
    uint32_t last = chip.geometry().pages_per_block - 1;
    read_small(last);
    unsigned edges = ready_interrupts;
    io.read(528);
    io.settle();
    EXPECT_EQ(ready_interrupts, edges);
    EXPECT_EQ(io.read(1), std::vector<uint8_t>{0xFF});
}

TEST_F(BoardTest, LargePageReadWantsConfirmAndRandomOutputMovesTheColumn)
{
    Chip &chip = board->install_chip(0, chip_geometry(0xDA));
    std::vector<uint8_t> bytes(2112, 0xFF);
    bytes[2048] = 0x12;
    bytes[100] = 0x34;
    chip.write_page_raw(0x10203, bytes);
    io.command(0x00);
    // Column 100 as two bytes, low byte first, then rows 0x03, 0x02, 0x01, giving page 0x10203.
    io.address({100, 0, 0x03, 0x02, 0x01});
    io.command(0x30);
    io.settle();
    EXPECT_EQ(io.read(1), std::vector<uint8_t>{0x34});
    // Random data output: 0x05, a two-byte column and 0xE0 move the column within the loaded page.
    // Here 0x0800 is 2048, the first spare byte. There is no busy time, so no settle is needed.
    io.command(0x05);
    io.address({0x00, 0x08});
    io.command(0xE0);
    EXPECT_EQ(io.read(1), std::vector<uint8_t>{0x12});
    // 1 + 63 bytes from column 2048 reach 2112, the page's end.
    io.read(63);
    EXPECT_EQ(io.read(1), std::vector<uint8_t>{0xFF}); // no reading on into the next page
}

// A chip removed (or put in again) while busy never ends that busy time: no ready edge comes from it,
// and the chip in its place keeps its own busy time.
TEST_F(BoardTest, RemovedChipsBusyTimeEndsWithIt)
{
    board->install_chip(0, chip_geometry(0x75));
    io.command(0x60);
    io.address({0, 0});
    io.command(0xD0);
    // Removed mid-erase: the settle passes the erase's end time, yet no edge comes.
    board->remove_chip(0);
    io.settle();
    EXPECT_EQ(ready_interrupts, 0u);
    board->install_chip(0, chip_geometry(0x75));
    io.command(0x60);
    io.address({0, 0});
    io.command(0xD0);
    // Installed again mid-erase: the status now comes from the new chip, which has started nothing
    // and so reads ready (0x40). The old erase still raises no edge.
    board->install_chip(0, chip_geometry(0x75));
    EXPECT_EQ(io.status() & 0x40, 0x40);
    io.settle();
    EXPECT_EQ(ready_interrupts, 0u);
}

TEST_F(BoardTest, InjectedFailuresShowInTheStatus)
{
    Chip &chip = board->install_chip(0, chip_geometry(0x75));
    // With 32 pages per block, page 32 lies in block 1 and page 64 in block 2.
    chip.failing_program_blocks.insert(1);
    chip.failing_erase_blocks.insert(2);
    program_small(32, std::vector<uint8_t>(528, 0x00));
    EXPECT_EQ(io.status(), 0xC1);
    // A failed program leaves the page unwritten.
    EXPECT_TRUE(chip.block_blank(1));
    erase_small(64);
    EXPECT_EQ(io.status(), 0xC1);
    // The next good operation clears the fail bit, giving 0xC0.
    program_small(0, std::vector<uint8_t>(528, 0x00));
    EXPECT_EQ(io.status(), 0xC0);
}

TEST_F(BoardTest, FactoryBadBlocksCarryTheMakersMarkAndFail)
{
    Chip &small = board->install_chip(0, chip_geometry(0x75));
    // On the small-page chip the mark is spare byte 5 (page byte 512 + 5) of the block's first two
    // pages. Block 3 starts at page 3 * 32.
    small.mark_factory_bad(3);
    EXPECT_EQ(small.read_page(3 * 32)[512 + 5], 0x00);
    EXPECT_EQ(small.read_page(3 * 32 + 1)[512 + 5], 0x00);
    // Erasing a factory-bad block fails and leaves the mark in place.
    erase_small(3 * 32);
    EXPECT_EQ(io.status(), 0xC1);
    EXPECT_EQ(small.read_page(3 * 32)[512 + 5], 0x00);

    Chip &large = board->install_chip(1, chip_geometry(0xF1));
    large.mark_factory_bad(7);
    // On the large-page chip, with 64 pages per block, the mark is the first spare byte, 2048.
    EXPECT_EQ(large.read_page(7 * 64)[2048], 0x00);
}

TEST_F(BoardTest, StuckBitsKeepTheirValue)
{
    Chip &chip = board->install_chip(0, chip_geometry(0x75));
    // Bit 2 of byte 10 is held at 0 and bit 5 of byte 11 at 1. So an erased byte 10 reads 0xFB, an
    // all-zero program leaves 0x20 in byte 11, and an erase restores byte 11 to 0xFF but not byte
    // 10.
    chip.add_stuck_bit({0, 10, 2, false});
    chip.add_stuck_bit({0, 11, 5, true});
    EXPECT_EQ(chip.read_page(0)[10], 0xFB);
    program_small(0, std::vector<uint8_t>(528, 0x00));
    EXPECT_EQ(chip.read_page(0)[11], 0x20);
    erase_small(0);
    EXPECT_EQ(chip.read_page(0)[10], 0xFB);
    EXPECT_EQ(chip.read_page(0)[11], 0xFF);
}

TEST_F(BoardTest, LostReadyEdgeLeavesTheChipReadyButSilent)
{
    Chip &chip = board->install_chip(0, chip_geometry(0x75));
    // Swallows one edge: the first erase ends ready (0xC0) with no interrupt, and the second
    // raises its edge as usual.
    chip.lose_ready_edges = 1;
    erase_small(0);
    EXPECT_EQ(ready_interrupts, 0u);
    EXPECT_EQ(io.status(), 0xC0);
    erase_small(0);
    EXPECT_EQ(ready_interrupts, 1u);
}

TEST_F(BoardTest, HangingChipStaysBusy)
{
    Chip &chip = board->install_chip(0, chip_geometry(0x75));
    chip.hang = true;
    erase_small(0);
    // Two seconds of virtual time pass. 0x80 has the ready bit 0x40 clear, so the erase never
    // ends.
    hostkernel::advance_us(2000000);
    EXPECT_EQ(io.status(), 0x80);
    EXPECT_EQ(ready_interrupts, 0u);
}

TEST_F(BoardTest, PowerCutTearsTheProgramAndKillsTheChips)
{
    Chip &chip = board->install_chip(0, chip_geometry(0x75));
    // Power dies during the second operation, a quarter of the way in. Page 0 is written whole;
    // page 1 only in its first 528 / 4 = 132 bytes, 0 to 131.
    board->cut_power_after(2, 0.25);
    program_small(0, std::vector<uint8_t>(528, 0x00));
    program_small(1, std::vector<uint8_t>(528, 0x00));
    EXPECT_FALSE(board->powered());
    std::vector<uint8_t> torn = chip.read_page(1);
    EXPECT_EQ(torn[0], 0x00);
    EXPECT_EQ(torn[131], 0x00);
    EXPECT_EQ(torn[132], 0xFF);
    // With the board off, a program changes nothing and the status shows busy. After power_on and
    // a settle, the chip reports ready with no failure.
    program_small(2, std::vector<uint8_t>(528, 0x00));
    EXPECT_EQ(chip.read_page(2)[0], 0xFF);
    EXPECT_EQ(io.status() & 0x40, 0);
    board->power_on();
    io.settle();
    EXPECT_EQ(io.status(), 0xC0);
}

TEST_F(BoardTest, PowerCutHalfErasesABlock)
{
    Chip &chip = board->install_chip(0, chip_geometry(0x75));
    for (uint32_t page = 0; page < 32; ++page)
        chip.write_page_raw(page, std::vector<uint8_t>(528, 0x00));
    // With the fraction at its default, the erase is cut partway: pages 0 to 15 are erased and
    // pages 16 onward keep their zeros.
    board->cut_power_after(1);
    erase_small(0);
    EXPECT_EQ(chip.read_page(15)[0], 0xFF);
    EXPECT_EQ(chip.read_page(16)[0], 0x00);
}

TEST_F(BoardTest, RandomBitTearsChangeSomeBitsOfTheWholePageOrBlock)
{
    Chip &chip = board->install_chip(0, chip_geometry(0x75));
    // With true as the third argument, the tear changes random bits over the whole page rather
    // than a prefix; 7 seeds the draw.
    board->cut_power_after(1, 0.5, true, 7);
    program_small(0, std::vector<uint8_t>(528, 0x00));
    std::vector<uint8_t> torn = chip.read_page(0);
    // About half the bits of the page, spread over all of it, not a prefix.
    size_t cleared = 0;
    for (uint8_t byte : torn)
        cleared += 8 - __builtin_popcount(byte);
    // 528 * 8 = 4224 bits. Cleared bits must lie strictly between 1408 and 2816, and a changed
    // byte 527 shows the tear reached the page's end.
    EXPECT_GT(cleared, 528u * 8 / 3);
    EXPECT_LT(cleared, 528u * 8 * 2 / 3);
    EXPECT_NE(torn[527], 0xFF);

    // The first cut left the board off. power_on and a settle bring it back before the second cut
    // is armed.
    board->power_on();
    io.settle();
    for (uint32_t page = 32; page < 64; ++page)
        chip.write_page_raw(page, std::vector<uint8_t>(528, 0x00));
    board->cut_power_after(1, 0.1, true, 9);
    erase_small(32);
    size_t set = 0;
    for (uint32_t page = 32; page < 64; ++page)
        for (uint8_t byte : chip.read_page(page))
            set += __builtin_popcount(byte);
    // The block has 32 * 528 * 8 = 135168 bits, and set bits must lie strictly between 6758 and
    // 27033. Page 63's last byte not being 0x00 shows the tear covered the whole block.
    EXPECT_GT(set, 32u * 528 * 8 / 20);
    EXPECT_LT(set, 32u * 528 * 8 / 5);
    EXPECT_NE(chip.read_page(63)[527], 0x00);
}

// The cut stops the processor (the tear callback) also when it meets a program or erase that fails.
TEST_F(BoardTest, PowerCutOnAFailingOperationStillStopsTheProcessor)
{
    Chip &chip = board->install_chip(0, chip_geometry(0x75));
    // Block 1 (page 32) fails its next program once, block 2 (page 64) fails every program and
    // block 3 (page 96) fails every erase. So each operation below both fails and is cut.
    chip.transient_program_failures[1] = 1;
    chip.failing_program_blocks.insert(2);
    chip.failing_erase_blocks.insert(3);
    unsigned stops = 0;
    chip.after_tear = [&stops] { ++stops; };
    const std::function<void()> operations[] = {[&] { program_small(32, std::vector<uint8_t>(528, 0x00)); },
                                                [&] { program_small(64, std::vector<uint8_t>(528, 0x00)); },
                                                [&] { erase_small(96); }};
    // Each pass powers on, settles, arms a cut for the next operation and runs one failing
    // operation. It then expects the board off and after_tear called once more.
    for (unsigned i = 0; i < 3; ++i) {
        board->power_on();
        io.settle();
        board->cut_power_after(1);
        operations[i]();
        EXPECT_FALSE(board->powered());
        EXPECT_EQ(stops, i + 1) << "operation " << i;
    }
}

TEST_F(BoardTest, TransientProgramFailureFailsOnlyTheNextPrograms)
{
    Chip &chip = board->install_chip(0, chip_geometry(0x75));
    // The next two programs into block 1 fail and the one after succeeds. Pages 32 and 33 both lie
    // in block 1.
    chip.transient_program_failures[1] = 2;
    program_small(32, std::vector<uint8_t>(528, 0x00));
    EXPECT_EQ(io.status(), 0xC1);
    program_small(33, std::vector<uint8_t>(528, 0x00));
    EXPECT_EQ(io.status(), 0xC1);
    EXPECT_TRUE(chip.block_blank(1));
    program_small(33, std::vector<uint8_t>(528, 0x00));
    EXPECT_EQ(io.status(), 0xC0);
    EXPECT_EQ(chip.read_page(33)[0], 0x00);
}

TEST_F(BoardTest, CorvoRegisterShowsReadyLevelsAndTheExtensionMemory)
{
    // Swaps the PIII board from SetUp for a Corvo board, whose ready levels are read here through
    // kRegisterFlash.
    board.reset();
    board = std::make_unique<Board>(Variant::Corvo);
    Chip &main_chip = board->install_chip(0, chip_geometry(0x75));
    // Bit 0, written as 1, reads back as 1 together with the main chip's ready bit.
    board->register_write(kRegisterFlash, 1);
    EXPECT_EQ(board->register_read(kRegisterFlash) & (kCorvoReadyMain | 1), kCorvoReadyMain | 1);
    board->install_chip(2, chip_geometry(0x75));
    // Position 2 is the extension memory, whose ready bit now shows. Bit 0 reads 0 at this point.
    EXPECT_EQ(board->register_read(kRegisterFlash) & (kCorvoReadyXmem | 1), kCorvoReadyXmem);
    main_chip.lose_ready_edges = 1;
    // The command goes straight to the chip, which turns busy and drops the main ready bit.
    main_chip.command(0xFF);
    EXPECT_EQ(board->register_read(kRegisterFlash) & kCorvoReadyMain, 0);
    hostkernel::advance_us(100);
    // The chip is done after 100 µs, yet with its edge lost the main ready bit stays clear. The
    // bit follows ready edges, not busy().
    EXPECT_FALSE(main_chip.busy());
    EXPECT_EQ(board->register_read(kRegisterFlash) & kCorvoReadyMain, 0);
}

TEST_F(BoardTest, ImageKeepsContentsAndFactoryBadBlocks)
{
    Chip &chip = board->install_chip(0, chip_geometry(0x76));
    board->install_chip(3, chip_geometry(0xF1));
    std::vector<uint8_t> bytes(528);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    // Writes page 4000 * 32 + 5 of the 0x76 chip, filled with (i * 7) mod 256.
    chip.write_page_raw(4000 * 32 + 5, bytes);
    chip.mark_factory_bad(9);
    // The process id keeps concurrent test processes from sharing one file.
    std::string path = ::testing::TempDir() + "nandsim_image_" + std::to_string(::getpid());
    ASSERT_TRUE(board->save_image(path));

    // A second board of the same variant, with no chips until load_image fills it.
    Board other(Variant::PIII);
    ASSERT_TRUE(other.load_image(path));
    ASSERT_NE(other.chip(0), nullptr);
    // id[1] is the device code given to chip_geometry. Position 1 was empty when saved and stays
    // empty, and position 3 keeps its 2048-byte pages.
    EXPECT_EQ(other.chip(0)->geometry().id[1], 0x76);
    EXPECT_EQ(other.chip(0)->read_page(4000 * 32 + 5), bytes);
    EXPECT_EQ(other.chip(0)->factory_bad(), std::set<uint32_t>{9});
    EXPECT_EQ(other.chip(1), nullptr);
    ASSERT_NE(other.chip(3), nullptr);
    EXPECT_EQ(other.chip(3)->geometry().page_size, 2048u);
    std::remove(path.c_str());
}

TEST_F(BoardTest, DamagedImageIsRefusedAndChangesNothing)
{
    Chip &chip = board->install_chip(0, chip_geometry(0x75));
    chip.write_page_raw(0, std::vector<uint8_t>(528, 0x11));
    std::string path = ::testing::TempDir() + "nandsim_damaged_" + std::to_string(::getpid());
    ASSERT_TRUE(board->save_image(path));
    ::truncate(path.c_str(), 100);
    EXPECT_FALSE(board->load_image(path));
    EXPECT_EQ(board->chip(0)->read_page(0)[0], 0x11);
    EXPECT_FALSE(board->load_image(path + ".missing"));
    std::remove(path.c_str());
}

} // namespace
} // namespace nandsim
