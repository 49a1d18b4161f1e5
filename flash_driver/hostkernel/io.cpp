// Port and register I/O, interrupts and the board kernel's exports of the host kernel layer.
#include "hostkernel/board.h"
#include "hostkernel/host.h"
#include "hostkernel/internal.h"
#include "hostkernel/kernel.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace {

// When this is null, port reads answer with all bits set, port writes are dropped, and register
// accesses fall back to the bytes of register_window. attach_bus sets it and reset_io clears it.
hostkernel::Bus *board_bus = nullptr;
// While this is on, every bus access is appended to bus_trace, and insb/outsb move one byte per
// access so that each byte gets its own trace entry.
bool tracing = false;
std::vector<hostkernel::TraceEntry> bus_trace;
// mmcr_reg points here. readw/writew treat any address inside this window as a device register and
// any other address as plain memory.
alignas(4) unsigned char register_window[hostkernel::kRegisterWindow];

// A line counts as registered only while handler is non-null; deliver drops a raise on a line with
// no handler.
struct IrqLine {
    irq_handler_t handler = nullptr;
    void *dev_id = nullptr;
    std::string name;
    bool pending = false;
};
// Being ordered by line number, the map makes a restore deliver pending lines from the lowest
// number up.
std::map<unsigned int, IrqLine> irq_lines;
// control_save clears this, and control_restore sets it again from its flags argument.
bool irqs_on = true;
bool any_pending = false; // a line may be pending: a restore looks for it
struct rawsync_dev_operations *dump_device = nullptr;

void record(hostkernel::Access access, uint32_t where, uint32_t value)
{
    if (tracing)
        bus_trace.push_back({access, where, value});
}

// Offset into the register window, or -1 for an address outside it.
long register_offset(const volatile void *address)
{
    // The whole two-byte access must fit inside the window. With a window of N bytes, base+N-2 is
    // accepted, but base+N-1 gives -1 because its second byte lies past the end.
    auto byte = reinterpret_cast<uintptr_t>(address);
    auto base = reinterpret_cast<uintptr_t>(register_window);
    if (byte < base || byte + 2 > base + hostkernel::kRegisterWindow)
        return -1;
    return static_cast<long>(byte - base);
}

void deliver(unsigned int irq)
{
    // Indexing the map inserts an empty entry for a line never requested. That entry has no
    // handler, so the raise is dropped.
    IrqLine &line = irq_lines[irq];
    if (!line.handler)
        return;
    // While interrupts are off, the raise is only remembered, and the line is not called.
    if (!irqs_on) {
        line.pending = true;
        any_pending = true;
        return;
    }
    // The pending mark is cleared before the call, so a raise made during the handler is seen
    // afresh.
    line.pending = false;
    line.handler(static_cast<int>(irq), line.dev_id, nullptr);
}

void control_request(unsigned long arg)
{
    // A request is only traced. It changes no state.
    record(hostkernel::Access::IrqControl, IRQ_CONTROL_REQUEST, static_cast<uint32_t>(arg));
}

// The old enable state is stored as 1 or 0 through the caller's pointer, and then interrupts go
// off. Passing that value back to control_restore puts the old state back.
void control_save(unsigned long flags_address)
{
    record(hostkernel::Access::IrqControl, IRQ_CONTROL_SAVE, 0);
    *reinterpret_cast<unsigned long *>(flags_address) = irqs_on ? 1 : 0;
    irqs_on = false;
}

void control_restore(unsigned long flags)
{
    record(hostkernel::Access::IrqControl, IRQ_CONTROL_RESTORE, static_cast<uint32_t>(flags));
    // Any nonzero flags value turns interrupts on.
    irqs_on = flags != 0;
    if (!irqs_on || !any_pending)
        return;
    // The flag is cleared before the walk. Each deliver runs with interrupts on and clears its own
    // line's mark.
    any_pending = false;
    for (auto &[irq, line] : irq_lines)
        if (line.pending)
            deliver(irq);
}

void control_unused(unsigned long)
{
}

} // namespace

int bvk_machine_id = 0;
void *mmcr_reg = register_window;
// Slots 3, 4 and 5 hold request, save and restore; every other slot does nothing.
irq_control_fn irq_control[IRQ_CONTROL_ENTRIES] = {
    control_unused, control_unused, control_unused, control_request,
    control_save,   control_restore, control_unused, control_unused,
};

unsigned char inb(unsigned short port)
{
    // The tick comes before the read, so a clock event that falls due on this access has fired
    // before the board answers.
    hostkernel::poll_tick();
    unsigned char value = board_bus ? board_bus->in8(port) : 0xFF;
    record(hostkernel::Access::In8, port, value);
    return value;
}

void outb(unsigned char value, unsigned short port)
{
    hostkernel::poll_tick();
    record(hostkernel::Access::Out8, port, value);
    if (board_bus)
        board_bus->out8(port, value);
}

// A page moves through the data port a byte at a time; where no clock event falls inside a run of it,
// the board takes the run at once, at the same cost in virtual time.
void insb(unsigned short port, void *buffer, unsigned long count)
{
    auto *bytes = static_cast<unsigned char *>(buffer);
    while (count > 0) {
        // A run is tried only when untraced, with a bus attached, and with no clock event due
        // inside it. For example, count 512 with 100 quiet ticks asks the board for up to 100
        // bytes. With 0 quiet ticks, the next byte goes through inb, which fires the event.
        uint64_t quiet = tracing || !board_bus ? 0 : std::min<uint64_t>(count, hostkernel::quiet_ticks());
        size_t moved = quiet ? board_bus->in8_run(port, bytes, quiet) : 0;
        // The board may move fewer bytes than asked, or none. A zero falls back to a single ticked
        // inb so that the loop always advances.
        if (moved == 0) {
            *bytes = inb(port);
            moved = 1;
        } else {
            // The clock is moved by one poll cost per byte without checking events, which holds
            // only because quiet_ticks promised that no event falls in that span.
            hostkernel::tick_quietly(moved);
        }
        bytes += moved;
        count -= moved;
    }
}

void outsb(unsigned short port, const void *buffer, unsigned long count)
{
    auto *bytes = static_cast<const unsigned char *>(buffer);
    while (count > 0) {
        uint64_t quiet = tracing || !board_bus ? 0 : std::min<uint64_t>(count, hostkernel::quiet_ticks());
        // This mirrors insb: when no run goes through, a single outb sends the byte.
        size_t moved = quiet ? board_bus->out8_run(port, bytes, quiet) : 0;
        if (moved == 0) {
            outb(*bytes, port);
            moved = 1;
        } else {
            hostkernel::tick_quietly(moved);
        }
        bytes += moved;
        count -= moved;
    }
}

unsigned int inl(unsigned short port)
{
    hostkernel::poll_tick();
    unsigned int value = board_bus ? board_bus->in32(port) : 0xFFFFFFFFu;
    record(hostkernel::Access::In32, port, value);
    return value;
}

void outl(unsigned int value, unsigned short port)
{
    hostkernel::poll_tick();
    record(hostkernel::Access::Out32, port, value);
    if (board_bus)
        board_bus->out32(port, value);
}

unsigned short readw(const volatile void *address)
{
    long offset = register_offset(address);
    // Outside the window the address is ordinary memory. It is read with no tick and no trace, and
    // memcpy copies it without needing alignment.
    if (offset < 0) {
        unsigned short value;
        std::memcpy(&value, const_cast<const void *>(address), sizeof value);
        return value;
    }
    hostkernel::poll_tick();
    unsigned short value;
    if (board_bus) {
        value = board_bus->register_read(static_cast<uint32_t>(offset));
    } else {
        std::memcpy(&value, register_window + offset, sizeof value);
    }
    record(hostkernel::Access::RegisterRead, static_cast<uint32_t>(offset), value);
    return value;
}

void writew(unsigned short value, volatile void *address)
{
    long offset = register_offset(address);
    // As in readw, an address outside the window is a plain memory store that is neither ticked
    // nor traced.
    if (offset < 0) {
        std::memcpy(const_cast<void *>(address), &value, sizeof value);
        return;
    }
    hostkernel::poll_tick();
    record(hostkernel::Access::RegisterWrite, static_cast<uint32_t>(offset), value);
    if (board_bus)
        board_bus->register_write(static_cast<uint32_t>(offset), value);
    else
        std::memcpy(register_window + offset, &value, sizeof value);
}

// The flags are ignored. A line that already has a handler refuses with -16 and keeps its old
// owner. A null name is stored as an empty string.
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long, const char *name, void *dev_id)
{
    IrqLine &line = irq_lines[irq];
    if (line.handler)
        return -16; // -EBUSY
    line.handler = handler;
    line.dev_id = dev_id;
    line.name = name ? name : "";
    line.pending = false;
    return 0;
}

void free_irq(unsigned int irq, void *dev_id)
{
    auto found = irq_lines.find(irq);
    // The line is freed only by the dev_id it was requested with. Erasing the line also discards
    // any pending raise.
    if (found != irq_lines.end() && found->second.dev_id == dev_id)
        irq_lines.erase(found);
}

// One dump device, as the board kernel keeps it.
int register_rawsync_dev(struct rawsync_dev_operations *operations)
{
    if (dump_device)
        return -16; // -EBUSY
    dump_device = operations;
    return 0;
}

// Only the registered operations can unregister themselves; any other pointer leaves the device in
// place.
void unregister_rawsync_dev(struct rawsync_dev_operations *operations)
{
    if (dump_device == operations)
        dump_device = nullptr;
}

namespace hostkernel {

struct rawsync_dev_operations *rawsync_device()
{
    return dump_device;
}

void attach_bus(Bus *bus)
{
    board_bus = bus;
}

void set_tracing(bool on)
{
    tracing = on;
}

const std::vector<TraceEntry> &trace()
{
    return bus_trace;
}

void clear_trace()
{
    bus_trace.clear();
}

// The handler runs now if interrupts are on; otherwise the raise waits for the next enabling
// restore.
void raise_irq(unsigned int irq)
{
    deliver(irq);
}

std::string irq_owner(unsigned int irq)
{
    auto found = irq_lines.find(irq);
    return found == irq_lines.end() ? std::string() : found->second.name;
}

bool interrupts_enabled()
{
    return irqs_on;
}

// Zeroing the window makes register reads return 0 until they are written again, as long as no bus
// is attached.
void reset_io()
{
    board_bus = nullptr;
    tracing = false;
    bus_trace.clear();
    std::memset(register_window, 0, sizeof register_window);
    irq_lines.clear();
    irqs_on = true;
    any_pending = false;
    bvk_machine_id = 0;
    dump_device = nullptr;
}

} // namespace hostkernel
