#pragma once
// Most-significant-bit-first reading of H.264 parameter sets.
#include <cstdint>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace camrelay::h264 {

// The end of the data. Callers tell it from other failures by comparing.
inline const Error ErrEOF{std::string("EOF")};

// A cursor over bytes that it neither copies nor modifies. Bit 0 is the most
// significant bit of byte 0. A single-bit or single-byte read that fails
// leaves the position unchanged.
struct bitReader {
    std::span<const uint8_t> buf;
    uint64_t n = 0;  // position of the next bit

    Result<bool> ReadBit();
    // The next 8 bits, whatever the alignment.
    Result<uint8_t> ReadByte();
    // `count` bytes through ReadByte; nothing is returned on failure.
    Result<std::vector<uint8_t>> ReadBytes(uint64_t count);
    // Moves `ind` bits; a move past either end fails with ErrEOF.
    Error SeekBit(int64_t ind);

    uint64_t bitsLeft() const { return uint64_t(buf.size()) * 8 - n; }
};

bitReader newBitReader(std::span<const uint8_t> b);

// One ue(v). Leading zeros are counted in 8 bits and the value wraps at 2^64,
// so garbage never fails in any way other than running out of data.
Result<uint64_t> readExponentialGolombCoding(bitReader& r);

}  // namespace camrelay::h264
