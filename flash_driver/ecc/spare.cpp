// Spare-area tag and code services.
#include "ecc/spare.h"

#include "ecc/ecc.h"
#include "hostkernel/kernel.h"
#include "media/media.h"
#include "nand/nand_ops.h"

#include <cstring>

namespace {

constexpr uint8_t kTagStateBits = 0x70; // bits 12-14 of the tag's second 16-bit half, in tag byte 3
constexpr unsigned kTagStateShift = 4;
constexpr uint8_t kCheckBase = 0xE0;
constexpr uint8_t kProgressBase = 0xC0;
constexpr uint8_t kNoCheck = 0xFF;
// Bits 4 to 1 of the second check byte, in this order, hold the parity of tag bytes 0 to 3.
constexpr uint8_t kCheckParityBits[4] = {0x10, 0x08, 0x04, 0x02};

// Gives the state as 0 to 7, taken from bits 4 to 6 of tag byte 3.
unsigned tag_state(const uint8_t *spare)
{
    return (spare[SPARE_TAG + 3] & kTagStateBits) >> kTagStateShift;
}

void set_tag_state(uint8_t *spare, unsigned state)
{
    // The state must be below 8, or the shift reaches bit 7 of the byte.
    spare[SPARE_TAG + 3] = static_cast<uint8_t>((spare[SPARE_TAG + 3] & ~kTagStateBits) | state << kTagStateShift);
}

uint8_t progress_byte(unsigned state)
{
    // Adding state * 9 writes the state into both bits 0-2 and bits 3-5. For example, state 4
    // gives 0xC0 + 36 = 0xE4, and state 7 gives 0xFF.
    return static_cast<uint8_t>(kProgressBase + state * 8 + state);
}

// The two check bytes of a tag, computed with its state bits set.
void tag_check_bytes(const uint8_t *spare, uint8_t &e0, uint8_t &e1)
{
    uint8_t tag[4];
    std::memcpy(tag, spare + SPARE_TAG, sizeof tag);
    // The state bits are forced to 1, so a change of state alone leaves the check bytes valid.
    tag[3] |= kTagStateBits;
    e0 = tag[0] ^ tag[1] ^ tag[2] ^ tag[3];
    e1 = kCheckBase;
    for (unsigned i = 0; i < 4; ++i)
        if (parityTab[tag[i]])
            e1 |= kCheckParityBits[i];
    // Bit 0 gives e1 the same parity as e0, so a check byte damaged on its own shows up as a
    // parity mismatch.
    if (parityTab[e1] != parityTab[e0])
        e1 |= 1;
}

unsigned bits_differing(uint8_t a, uint8_t b)
{
    unsigned count = 0;
    // Each pass clears the lowest set bit of the difference.
    for (uint8_t diff = a ^ b; diff; diff &= diff - 1)
        ++count;
    return count;
}

// This relies on the result order GOOD < CORRECTED < UNCORRECTABLE.
uint16_t worst(uint16_t a, uint16_t b)
{
    return a > b ? a : b;
}

} // namespace

const uint8_t parityTab[256] = {
    0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1,
    1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0,
    1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0,
    0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1,
    1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0,
    0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1,
    0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1,
    1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0,
};

void bbmbuildredundant(const uint8_t *pSector, uint8_t *pSpare)
{
    // Without ECC the spare stays fully erased, and its code tag then reads as CODE_TAG_NO_CODE.
    std::memset(pSpare, 0xFF, SPARE_SIZE);
    if (!lpThisMedia->bUseECC)
        return;
    pSpare[SPARE_CODE_TAG] = CODE_TAG_WITH_CODE;
    ecccalccode(pSector, pSpare + SPARE_CODE_FIRST);
    ecccalccode(pSector + kEccDataBytes, pSpare + SPARE_CODE_SECOND);
}

uint16_t bbmisbadblock(uint8_t *pSector, uint8_t *pSpare)
{
    uint8_t &code_tag = pSpare[SPARE_CODE_TAG];
    // With a null sector only the spare was read, so there is no data to check.
    if (code_tag == CODE_TAG_NO_CODE || !lpThisMedia->bUseECC || !pSector)
        return SPARE_GOOD;
    if (code_tag == CODE_TAG_WITH_CODE) {
        uint16_t first = ecccorrectdata(pSector, pSpare + SPARE_CODE_FIRST);
        uint16_t second = ecccorrectdata(pSector + kEccDataBytes, pSpare + SPARE_CODE_SECOND);
        // Each half is corrected on its own, and the sector gets the worse of the two results.
        return worst(first, second);
    }
    // A code tag that is neither value is mended in place (0x0E becomes 0x0F), and the data is not
    // checked on this read.
    const uint8_t mended = MendedCodeTag(code_tag);
    // For example, 0x00 is four bits from 0x0F and eight from 0xFF, so it stays uncorrectable.
    if (mended == code_tag)
        return SPARE_UNCORRECTABLE;
    code_tag = mended;
    return SPARE_CORRECTED;
}

uint8_t MendedCodeTag(uint8_t uTag)
{
    // The two valid tags are four bits apart, so no value is within one bit of both.
    if (bits_differing(uTag, CODE_TAG_WITH_CODE) <= 1)
        return CODE_TAG_WITH_CODE;
    if (bits_differing(uTag, CODE_TAG_NO_CODE) <= 1)
        return CODE_TAG_NO_CODE;
    return uTag;
}

uint16_t bbmbuildVBFredundant(uint8_t *pSpare)
{
    // With a raw spare nothing is built, and the call still succeeds.
    if (lpThisMedia->bRawSpare)
        return 1;
    unsigned state = tag_state(pSpare);
    if (lpThisMedia->bUseVBFEcc) {
        tag_check_bytes(pSpare, pSpare[SPARE_TAG_CHECK], pSpare[SPARE_TAG_PARITY]);
    } else {
        // The check bytes stay erased, but the progress byte is still written.
        pSpare[SPARE_TAG_CHECK] = kNoCheck;
        pSpare[SPARE_TAG_PARITY] = kNoCheck;
    }
    pSpare[SPARE_PROGRESS] = progress_byte(state);
    return 1;
}

uint16_t bbmisbadvbf(uint8_t *pSpare)
{
    static const uint8_t no_tag[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // An erased tag, or a progress byte of zero, is passed without any check.
    if (std::memcmp(pSpare + SPARE_TAG, no_tag, sizeof no_tag) == 0 || pSpare[SPARE_PROGRESS] == 0)
        return SPARE_GOOD;
    unsigned state = tag_state(pSpare);
    unsigned low = pSpare[SPARE_PROGRESS] & 7;
    unsigned high = (pSpare[SPARE_PROGRESS] >> 3) & 7;

    // When the tag and both progress halves agree, the tag bytes themselves are checked.
    if (state == low && state == high) {
        uint8_t e0, e1;
        tag_check_bytes(pSpare, e0, e1);
        uint8_t &check = pSpare[SPARE_TAG_CHECK];
        uint8_t &check_parity = pSpare[SPARE_TAG_PARITY];
        if (check == e0 && check_parity == e1)
            return SPARE_GOOD;
        // Unequal parities mean a stored check byte was hit, not the tag, so both are rebuilt from
        // the tag.
        if (parityTab[check] != parityTab[check_parity]) {
            check = e0;
            check_parity = e1;
            return SPARE_CORRECTED;
        }
        // One flipped tag bit changes one bit of the check byte and the parity of its own byte, nothing
        // else: any other difference is two or more errors, which a correction would only make worse.
        uint8_t flipped = check ^ e0;
        // With one flipped bit in tag byte i, this is exactly kCheckParityBits[i], because e0's
        // parity also flips and leaves bit 0 unchanged.
        uint8_t which = e1 ^ check_parity;
        unsigned byte = 0;
        while (byte < 4 && which != kCheckParityBits[byte])
            ++byte;
        if (byte == 4 || bits_differing(flipped, 0) != 1) {
            printk("TESSARO error: VBF ECC on device %d \n", uCurrentDrive);
            return SPARE_UNCORRECTABLE;
        }
        pSpare[SPARE_TAG + byte] ^= flipped;
        // This restores the state all three copies agreed on, in case the XOR touched bits 4 to 6.
        set_tag_state(pSpare, state);
        return SPARE_CORRECTED;
    }
    // The tag and one half agree, so the progress byte is rewritten: halves 4 and 5 with state 5
    // give 0xED.
    if (state == low || state == high) {
        pSpare[SPARE_PROGRESS] = progress_byte(state);
        return SPARE_CORRECTED;
    }
    // The two halves outvote the tag: progress 0xE4 turns tag byte 0xDF back to 0xCF.
    if (low == high) {
        set_tag_state(pSpare, low);
        return SPARE_CORRECTED;
    }
    printk("TESSARO error: VBF progress ind on device %d \n", uCurrentDrive);
    return SPARE_UNCORRECTABLE;
}

uint16_t bbmupgradeecctag(uint32_t ulPhysical)
{
    static const uint8_t old_format[4] = {0xFF, 0xFF, 0xFF, CODE_TAG_OLD_FORMAT};
    static const uint8_t no_tag[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // Both flags are changed below and put back on every return path.
    uint16_t raw_spare = lpThisMedia->bRawSpare;
    uint16_t use_vbf_ecc = lpThisMedia->bUseVBFEcc;
    uint8_t spare[SPARE_SIZE];
    // VBF ECC is off for the spare read.
    lpThisMedia->bUseVBFEcc = 0;
    if (!oemread(ulPhysical, SPARE_SIZE, spare, ACCESS_TYPE_SPARE)) {
        lpThisMedia->bUseVBFEcc = use_vbf_ecc;
        return 0;
    }
    bool write_due = false;
    // An upgrade cut short tears the program of 0x7F to 0x0F, and of the tag's check bytes with it:
    // a code tag between the two is still one to upgrade, or the next mount's upgrade would pass it by.
    const uint8_t code_tag = spare[SPARE_CODE_TAG];
    // This matches code tags with bit 7 and the low nibble as in 0x0F, such as 0x3F or 0x7F.
    const bool torn = code_tag != CODE_TAG_WITH_CODE && (code_tag & 0x8F) == CODE_TAG_WITH_CODE;
    // Here the check, parity and progress bytes are erased and the code tag after them is 0x7F.
    if (torn || std::memcmp(spare + SPARE_TAG_CHECK, old_format, sizeof old_format) == 0) {
        spare[SPARE_CODE_TAG] = CODE_TAG_WITH_CODE;
        write_due = true;
    }
    // A tagged spare is rewritten with VBF ECC forced on and the raw spare off.
    if (std::memcmp(spare + SPARE_TAG, no_tag, sizeof no_tag) != 0) {
        lpThisMedia->bUseVBFEcc = 1;
        lpThisMedia->bRawSpare = 0;
        write_due = true;
    }
    uint16_t result = 1;
    // A spare that needs no upgrade is not written, and the result stays 1.
    if (write_due)
        result = oemwrite(ulPhysical, SPARE_SIZE, spare, ACCESS_TYPE_SPARE);
    lpThisMedia->bRawSpare = raw_spare;
    lpThisMedia->bUseVBFEcc = use_vbf_ecc;
    return result;
}
