/*
 * Packs bit fields into a byte buffer; byte index and one-bit mask persist between calls, so each
 * write continues where the last stopped.
 */
#include "rtp/bits.hpp"

#include <algorithm>

namespace camrelay {

BitsBuffer BitsInit(size_t isize, std::span<uint8_t> buffer) {
    BitsBuffer b;
    b.iSize = isize;
    b.pData = buffer.first(std::min(isize, buffer.size()));
    return b;
}

namespace {
// Shifting a 64-bit value by 64 or more is undefined, hence the test first.
inline uint64_t bitAt(uint64_t src, int n) { return n >= 64 ? 0 : (src >> n) & 1; }
}  // namespace

BitsBuffer& BitsWrite(BitsBuffer& bits, int count, uint64_t src) {
    int n = count - 1;
    // Whole bytes at a byte boundary: the RTP header is written this way.
    while (n >= 7 && bits.iMask == 0x80 && bits.iData < bits.pData.size()) {
        uint8_t byte = 0;
        for (int k = 0; k < 8; ++k) byte = uint8_t(byte << 1 | bitAt(src, n - k));
        bits.pData[bits.iData++] = byte;
        n -= 8;
    }
    // Neighbouring bits are kept: at mask 0x80, writing the value 2 in two bits sets 0x80, clears
    // 0x40 and leaves the mask at 0x20.
    for (; n >= 0 && bits.iData < bits.pData.size(); --n) {
        if (bitAt(src, n))
            bits.pData[bits.iData] |= bits.iMask;
        else
            bits.pData[bits.iData] &= uint8_t(~bits.iMask);
        bits.iMask >>= 1;
        if (bits.iMask == 0) {
            ++bits.iData;
            bits.iMask = 0x80;
        }
    }
    return bits;
}

}  // namespace camrelay
