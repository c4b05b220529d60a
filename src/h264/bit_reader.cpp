/*
 * Reads bits, bytes and Exp-Golomb codes from a byte span through one bit position, which every
 * successful read moves forward. Each read checks the bits left before it touches the buffer.
 */
#include "h264/bit_reader.hpp"

namespace camrelay::h264 {

bitReader newBitReader(std::span<const uint8_t> b) { return bitReader{b, 0}; }

Result<bool> bitReader::ReadBit() {
    if (bitsLeft() < 1) return ErrEOF;
    bool bit = (buf[n / 8] >> (7 - n % 8)) & 1;
    ++n;
    return bit;
}

Result<uint8_t> bitReader::ReadByte() {
    if (bitsLeft() < 8) return ErrEOF;
    const uint64_t o = n % 8, k = n / 8;
    uint8_t v = buf[k];
    // At offset 3 the low 5 bits of this byte move up by 3 and the top 3 bits of the next fill the
    // gap. The check for 8 bits guarantees that the next byte exists.
    if (o != 0) v = uint8_t((buf[k] & ((1u << (8 - o)) - 1)) << o) | uint8_t(buf[k + 1] >> (8 - o));
    n += 8;
    return v;
}

Result<std::vector<uint8_t>> bitReader::ReadBytes(uint64_t count) {
    std::vector<uint8_t> out;
    // Bounded by the data left, so a huge count cannot force a huge allocation.
    out.reserve(std::min<uint64_t>(count, bitsLeft() / 8));
    for (uint64_t i = 0; i < count; ++i) {
        auto b = ReadByte();
        if (!b) return b.error();
        out.push_back(*b);
    }
    return out;
}

Error bitReader::SeekBit(int64_t ind) {
    if (ind >= 0) {
        if (bitsLeft() < uint64_t(ind)) return ErrEOF;
        n += uint64_t(ind);
    } else {
        const uint64_t back = uint64_t(0) - uint64_t(ind);
        if (back > n) return ErrEOF;
        n -= back;
    }
    return Error();
}

Result<uint64_t> readExponentialGolombCoding(bitReader& r) {
    uint8_t lz = 0;
    for (;;) {
        auto b = r.ReadBit();
        if (!b) return b.error();
        if (*b) break;
        ++lz;
    }
    uint64_t bits = 0;
    for (unsigned i = 0; i < lz; ++i) {
        auto b = r.ReadBit();
        if (!b) return b.error();
        bits = (bits << 1) | uint64_t(*b);
    }
    // For 00101 there are two zeros, lead is 4 and the suffix 01 is 1, giving 4 + 1 - 1 = 4.
    const uint64_t lead = lz < 64 ? uint64_t(1) << lz : 0;
    return lead + bits - 1;
}

}  // namespace camrelay::h264
