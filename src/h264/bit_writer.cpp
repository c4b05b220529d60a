/*
 * Writes bits, bytes and Exp-Golomb codes into a buffer that grows on demand, with one bit
 * position shared by all writes. Room is made through mightAppendBuf before bits are stored, and
 * Bytes exposes the result.
 */
#include "h264/bit_writer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace camrelay::h264 {

bitWriter newBitWriterSize(size_t size) { return bitWriter{std::vector<uint8_t>(size, 0), 0}; }

void bitWriter::mightAppendBuf(uint64_t bitLen) {
    const uint64_t need = bitLen / 8 + 1;
    const uint64_t used = n / 8;
    const uint64_t old = buf.size();
    if (old >= used && old - used >= need) return;
    // A buffer smaller than the need grows by the need; a larger one doubles, which keeps repeated
    // small writes from resizing each time.
    const uint64_t grown = old < need ? old + need : old * 2;
    // resize keeps the written bytes and zero-fills the rest.
    buf.resize(grown, 0);
}

void bitWriter::putBit(bool bit) {
    const uint8_t mask = uint8_t(1u << (7 - n % 8));
    if (bit)
        buf[n / 8] |= mask;
    else
        buf[n / 8] &= uint8_t(~mask);
    ++n;
}

size_t bitWriter::WriteBit(std::initializer_list<bool> bits) {
    mightAppendBuf(bits.size());
    for (bool b : bits) putBit(b);
    return bits.size();
}

void bitWriter::WriteByte(uint8_t p) {
    mightAppendBuf(8);
    const uint64_t o = n % 8, k = n / 8;
    if (o == 0) {
        buf[k] = p;
    } else {
        buf[k] |= uint8_t(p >> o);
        // At offset 3 the top 5 bits of p went into the current byte; its low 3 bits open this
        // one, and the remaining 5 bits become zero.
        buf[k + 1] = uint8_t(p << (8 - o));
    }
    n += 8;
}

size_t bitWriter::Write(std::span<const uint8_t> p) {
    mightAppendBuf(uint64_t(p.size()) * 8);
    if (n % 8 == 0) {
        // memcpy must not be given a null pointer, which an empty span may hold.
        if (!p.empty()) std::memcpy(buf.data() + n / 8, p.data(), p.size());
        n += uint64_t(p.size()) * 8;
    } else {
        for (uint8_t b : p) WriteByte(b);
    }
    return p.size();
}

std::span<const uint8_t> bitWriter::Bytes() const {
    // Rounds up to whole bytes: 9 written bits give 2 bytes. Spare capacity beyond them is left
    // out.
    return std::span<const uint8_t>(buf.data(), std::min<uint64_t>(buf.size(), (n + 7) / 8));
}

// Writes g zeros, a one, then the low g bits of code + 1. For code 4 the sum is 5 (binary 101), so
// g is 2 and the output is 00101, 5 bits. The top value has g = 64 and takes 129 bits.
size_t writeExponentialGolombCoding(bitWriter& w, uint64_t code) {
    // g is the index of the highest set bit of code + 1, a 65-bit sum.
    const unsigned g = code == UINT64_MAX ? 64 : unsigned(std::bit_width(code + 1) - 1);
    w.mightAppendBuf(2 * uint64_t(g) + 1);
    for (unsigned i = 0; i < g; ++i) w.WriteBit(false);
    w.WriteBit(true);
    const uint64_t suffix = code + 1;  // wraps to 0 for the top value: its low 64 bits
    for (unsigned i = g; i-- > 0;) w.WriteBit(i < 64 && ((suffix >> i) & 1));
    return 2 * size_t(g) + 1;
}

}  // namespace camrelay::h264
