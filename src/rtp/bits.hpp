#pragma once
// A bit writer over a caller's byte buffer, most significant bit first.
#include <cstddef>
#include <cstdint>
#include <span>

namespace camrelay {

struct BitsBuffer {
    size_t iSize = 0;
    size_t iData = 0;
    uint8_t iMask = 0x80;
    std::span<uint8_t> pData;
};

// A writer at the first bit of `buffer` (at most `isize` bytes of it are used).
BitsBuffer BitsInit(size_t isize, std::span<uint8_t> buffer);

// Writes the low `count` bits of `src`, most significant first; bit numbers of
// 64 and above read as 0. Bits that would fall past the buffer are dropped.
BitsBuffer& BitsWrite(BitsBuffer& bits, int count, uint64_t src);

}  // namespace camrelay
