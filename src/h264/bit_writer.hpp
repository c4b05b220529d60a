#pragma once
// Most-significant-bit-first writing of H.264 parameter sets.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace camrelay::h264 {

// A cursor that grows its own zero-filled buffer; none of its writes fails.
// Writing over a position replaces the bit there.
struct bitWriter {
    std::vector<uint8_t> buf;
    uint64_t n = 0;  // bits written so far

    // Returns the number of bytes given.
    size_t Write(std::span<const uint8_t> p);
    void WriteByte(uint8_t p);
    // Returns the number of bits given.
    size_t WriteBit(std::initializer_list<bool> bits);
    size_t WriteBit(bool bit) { return WriteBit({bit}); }
    // The written bits, the last byte filled up with zeros; a view into buf.
    std::span<const uint8_t> Bytes() const;
    uint64_t BitLen() const { return n; }

    void mightAppendBuf(uint64_t bitLen);

private:
    void putBit(bool bit);
};

bitWriter newBitWriterSize(size_t size);

// One ue(v); returns the number of bits written.
size_t writeExponentialGolombCoding(bitWriter& w, uint64_t code);

}  // namespace camrelay::h264
