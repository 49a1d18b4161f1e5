// Hooks of the media layer, the system-service shims and the stub device.
#include "services/services.h"

#include "media/media.h"

namespace {

// Maps an access kind to its status bit. Any other kind gives 0, and then BeginAccess and
// EndAccess leave uStatus as it is.
uint16_t access_bit(uint16_t uKind)
{
    switch (uKind) {
    case ACCESS_READ:
        return STATUS_READING;
    case ACCESS_WRITE:
        return STATUS_WRITING;
    case ACCESS_ERASE:
        return STATUS_ERASING;
    default:
        return 0;
    }
}

} // namespace

// There is no hardware to start, so this always reports success with 1.
uint16_t InitHardware()
{
    return 1;
}

void UnInitHardware()
{
}

void ShutDownHardware()
{
}

void HardwareInterface(uint32_t, uint16_t)
{
}

// Clears the media's changed flag on every call.
void CheckStatus()
{
    lpThisMedia->bChanged = 0;
}

// Sets the kind's bit and clears STATUS_IDLE. A read, for example, adds STATUS_READING, and the
// new status is returned.
uint16_t BeginAccess(uint16_t uKind)
{
    uint16_t bit = access_bit(uKind);
    if (bit)
        lpThisMedia->uStatus = static_cast<uint16_t>((lpThisMedia->uStatus | bit) & ~STATUS_IDLE);
    return lpThisMedia->uStatus;
}

// Clears only this kind's bit but sets STATUS_IDLE, even when another kind's bit is still set.
uint16_t EndAccess(uint16_t uKind)
{
    uint16_t bit = access_bit(uKind);
    if (bit)
        lpThisMedia->uStatus = static_cast<uint16_t>((lpThisMedia->uStatus & ~bit) | STATUS_IDLE);
    return lpThisMedia->uStatus;
}

// Allows high memory, and adds _PAGE_GLOBAL to the kernel protection when the CPU has PGE. Memory
// from here goes back through _sysfree.
void *_sysmalloc(uint32_t ulSize)
{
    pgprot_t protection = PAGE_KERNEL;
    if (cpu_has_pge)
        protection = __pgprot(pgprot_val(PAGE_KERNEL) | _PAGE_GLOBAL);
    return __vmalloc(ulSize, GFP_KERNEL | __GFP_HIGHMEM, protection);
}

void _sysfree(void *pAddress)
{
    vfree(pAddress);
}

uint8_t _sysinp(uint16_t uPort)
{
    return inb(uPort);
}

// Returns the value written, not a value read from the port.
uint8_t _sysoutp(uint16_t uPort, uint8_t ucValue)
{
    outb(ucValue, uPort);
    return ucValue;
}

void _sysinps(uint16_t uPort, uint8_t *pBuffer, uint32_t ulCount)
{
    insb(uPort, pBuffer, ulCount);
}

void _sysoutps(uint16_t uPort, const uint8_t *pBuffer, uint32_t ulCount)
{
    outsb(uPort, pBuffer, ulCount);
}

void _sysputc(char c)
{
    printk("%c", c);
}

// Always 0; there is no input.
int _sysgetc()
{
    return 0;
}

uint16_t ROMMount()
{
    return 1;
}

void ROMUnMount()
{
}

// The stub device: read, write and erase all return 0 whatever they are asked.
uint16_t FailRead(uint32_t, uint16_t, uint8_t *)
{
    return 0;
}

uint16_t FailWrite(uint32_t, uint16_t, const uint8_t *)
{
    return 0;
}

uint16_t FailErase(uint32_t, uint32_t)
{
    return 0;
}
