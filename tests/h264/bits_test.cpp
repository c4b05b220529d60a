/*
 * Tests the bit reader, the bit writer and the Exp-Golomb codes, first on their own against bits
 * spelled out as text, then together in one round trip. Bits turns such text into input bytes and
 * BitString turns the writer's bytes back into text, so a mismatch can be read bit by bit. Several
 * tests also look at the reader's position n after a call: a failed ReadBit, ReadByte or SeekBit
 * must leave it where it was, and a decoded code must take up exactly its own bits.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "h264/bit_reader.hpp"
#include "h264/bit_writer.hpp"
#include "h264/exp_golomb_code.hpp"

using namespace camrelay;
using namespace camrelay::h264;

namespace {

// "0101 1" -> bytes, most significant bit first, zero padded; blanks ignored.
std::vector<uint8_t> Bits(const std::string& s) {
    std::vector<uint8_t> out;
    size_t n = 0;
    for (char c : s) {
        if (c == ' ') continue;
        // A byte is opened only when a bit arrives for it, so "1" gives 0x80 and an empty string
        // gives no bytes at all.
        if (n % 8 == 0) out.push_back(0);
        if (c == '1') out.back() |= uint8_t(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

// Concatenation by appending (operator+ on temporaries trips a false
// -Warray-bounds in g++ 12 at -O2).
std::string Str(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out.append(p);
    return out;
}

// Shows only the first nbits, which keeps the zero padding of the last byte out of comparisons.
// There is no bounds check: nbits may not exceed 8 times the size of b.
std::string BitString(std::span<const uint8_t> b, uint64_t nbits) {
    std::string s;
    for (uint64_t i = 0; i < nbits; ++i) s += ((b[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    return s;
}

}  // namespace

TEST(BitReader, BitsBytesAndEnd) {
    const uint8_t a5[] = {0xA5};
    auto r = newBitReader(a5);
    std::string got;
    for (int i = 0; i < 8; ++i) {
        auto b = r.ReadBit();
        ASSERT_TRUE(b.ok());
        got += *b ? '1' : '0';
    }
    EXPECT_EQ(got, "10100101");
    auto end = r.ReadBit();
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error(), ErrEOF);
    EXPECT_EQ(end.error().String(), "EOF");
    // The failed read did not move the position past the end.
    EXPECT_EQ(r.n, 8u);

    // An unaligned byte spans two bytes; without the second it fails in place.
    const uint8_t two[] = {0x12, 0x34};
    r = newBitReader(two);
    ASSERT_TRUE(r.ReadBit().ok());
    auto byte = r.ReadByte();
    ASSERT_TRUE(byte.ok());
    // 0x1234 is 0001 0010 0011 0100; after the first bit the next eight are 0010 0100, which is
    // 0x24.
    EXPECT_EQ(*byte, 0x24);
    EXPECT_EQ(r.n, 9u);

    // The span now covers only the first byte, so 7 bits are left after ReadBit and ReadByte must
    // fail without using them up.
    r = newBitReader(std::span<const uint8_t>(two, 1));
    ASSERT_TRUE(r.ReadBit().ok());
    EXPECT_EQ(r.ReadByte().error(), ErrEOF);
    EXPECT_EQ(r.n, 1u);

    // ReadBytes gives all or nothing.
    const uint8_t three[] = {1, 2, 3};
    r = newBitReader(three);
    auto bytes = r.ReadBytes(3);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, (std::vector<uint8_t>{1, 2, 3}));
    r = newBitReader(three);
    EXPECT_EQ(r.ReadBytes(4).error(), ErrEOF);
}

TEST(BitReader, SeekBit) {
    const uint8_t one[] = {0xFF};
    // seek is relative to at, and after is the position expected afterwards. Position 8, just
    // behind the last bit of the single byte, may be reached (6 + 2), but 9 may not (7 + 2), nor
    // anything below 0 (5 - 6).
    struct Case {
        uint64_t at;
        int64_t seek;
        bool ok;
        uint64_t after;
    } cases[] = {
        {7, 2, false, 7}, {6, 2, true, 8}, {0, 8, true, 8}, {0, 9, false, 0}, {5, -5, true, 0}, {5, -6, false, 5},
    };
    for (const auto& c : cases) {
        auto r = newBitReader(one);
        // Sets the position directly, so that a case does not depend on an earlier read or seek.
        r.n = c.at;
        Error e = r.SeekBit(c.seek);
        EXPECT_EQ(!e, c.ok) << c.at << " " << c.seek;
        // Seeking back before the start reports the same error as seeking beyond the end.
        if (e) {
            EXPECT_EQ(e, ErrEOF);
        }
        EXPECT_EQ(r.n, c.after) << c.at << " " << c.seek;
    }
    auto r = newBitReader(one);
    ASSERT_FALSE(r.SeekBit(2));
    ASSERT_FALSE(r.SeekBit(6));
    EXPECT_EQ(r.ReadBit().error(), ErrEOF);  // no bit left
}

// A code is k zeros, a one and k suffix bits, and stands for 2^k - 1 plus the suffix: 0001011 has
// k = 3 and suffix 011, so 7 + 3 = 10.
TEST(ExpGolomb, ReadCodes) {
    const std::string zeros64(64, '0'), zeros63(63, '0'), zeros256(256, '0');
    struct Case {
        std::string bits;
        bool ok;
        uint64_t want;
    } cases[] = {
        {"1", true, 0},
        {"010", true, 1},
        {"011", true, 2},
        {"00100", true, 3},
        {"0001011", true, 10},
        {"000", false, 0},         // runs out in the zeros
        {"00000000 1 0", false, 0},  // runs out in the suffix: 7 bits after padding, 8 needed
        {Str({zeros63, "1", std::string(63, '1')}), true, UINT64_MAX - 1},
        {Str({zeros64, "1", zeros64}), true, UINT64_MAX},  // 2^64 - 1 needs 64 zeros
        {Str({zeros64, "11", zeros63}), true, (uint64_t(1) << 63) - 1},  // the top suffix bit is dropped
        {Str({zeros256, "1"}), true, 0},  // leading zeros are counted in 8 bits
    };
    for (const auto& c : cases) {
        auto bytes = Bits(c.bits);
        auto r = newBitReader(bytes);
        auto v = readExponentialGolombCoding(r);
        if (!c.ok) {
            ASSERT_FALSE(v.ok()) << c.bits;
            EXPECT_EQ(v.error(), ErrEOF);
            continue;
        }
        ASSERT_TRUE(v.ok()) << c.bits;
        EXPECT_EQ(*v, c.want) << c.bits;
        // Blanks are not bits. For "0001011" the reader must stop at 7, although the padded byte
        // holds 8.
        size_t len = 0;
        for (char ch : c.bits) len += ch != ' ';
        EXPECT_EQ(r.n, len) << c.bits;
    }
}

// Odd codes give positive values, (code + 1) / 2, and even ones give -code / 2. The last three
// cases are the ends of the 64-bit range, where code + 1 or a negation could overflow. Checking
// both directions shows that the two functions undo each other.
TEST(ExpGolomb, SignedMapping) {
    struct Case {
        uint64_t code;
        int64_t value;
    } cases[] = {
        {0, 0}, {1, 1}, {2, -1}, {3, 2}, {4, -2}, {5, 3}, {6, -3},
        {UINT64_MAX - 1, -INT64_MAX}, {UINT64_MAX - 2, INT64_MAX}, {UINT64_MAX, INT64_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GolombCodeNumToInt64(c.code), c.value) << c.code;
        EXPECT_EQ(Int64ToGolombCodeNum(c.value), c.code) << c.value;
    }
}

TEST(ExpGolomb, WriteCodes) {
    struct Case {
        uint64_t code;
        std::string bits;
    } cases[] = {
        {0, "1"}, {1, "010"}, {2, "011"}, {4, "00101"}, {10, "0001011"},
        {UINT64_MAX, Str({std::string(64, '0'), "1", std::string(64, '0')})},
    };
    for (const auto& c : cases) {
        // Starting from size 0 makes the writer grow from nothing.
        auto w = newBitWriterSize(0);
        // The call returns the number of bits written. For 10 the written number is 10 + 1 = 1011
        // in binary, behind three zeros, so 7 bits; UINT64_MAX takes 64 + 1 + 64 = 129.
        EXPECT_EQ(writeExponentialGolombCoding(w, c.code), c.bits.size()) << c.code;
        EXPECT_EQ(w.BitLen(), c.bits.size());
        EXPECT_EQ(BitString(w.Bytes(), w.BitLen()), c.bits) << c.code;
    }
}

// Unaligned mixtures of every writer operation read back through the reader.
TEST(ExpGolomb, WriteReadRoundTrip) {
    // The fixed seed gives the same values in each run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    std::vector<uint64_t> codes = {0, 1, 2, 254, 255, 256, UINT32_MAX, UINT64_MAX - 1, UINT64_MAX};
    // The random shift spreads the values over all code lengths; unshifted 64-bit numbers would
    // nearly all need the longest codes.
    for (int i = 0; i < 200; ++i) codes.push_back(rng() >> (rng() % 64));
    std::vector<int64_t> signedValues = {0, 1, -1, INT64_MAX, INT64_MIN, -INT64_MAX};
    for (int i = 0; i < 50; ++i) signedValues.push_back(int64_t(rng()) >> (rng() % 64));

    auto w = newBitWriterSize(1);
    for (size_t i = 0; i < codes.size(); ++i) {
        w.WriteBit(i % 2 == 0);
        writeExponentialGolombCoding(w, codes[i]);
        // The index byte marks where the code ended, so a code read with the wrong length shows up
        // right behind it.
        w.WriteByte(uint8_t(i));
    }
    for (int64_t s : signedValues) writeExponentialGolombCoding(w, Int64ToGolombCodeNum(s));
    const uint8_t tail[] = {0xDE, 0xAD};
    w.Write(tail);

    auto bytes = w.Bytes();
    ASSERT_EQ(bytes.size(), (w.BitLen() + 7) / 8);
    auto r = newBitReader(bytes);
    for (size_t i = 0; i < codes.size(); ++i) {
        // These are ASSERTs because one misread shifts everything after it.
        ASSERT_EQ(*r.ReadBit(), i % 2 == 0);
        ASSERT_EQ(*readExponentialGolombCoding(r), codes[i]);
        ASSERT_EQ(*r.ReadByte(), uint8_t(i));
    }
    for (int64_t s : signedValues) ASSERT_EQ(GolombCodeNumToInt64(*readExponentialGolombCoding(r)), s);
    EXPECT_EQ(*r.ReadBytes(2), (std::vector<uint8_t>{0xDE, 0xAD}));
    // The reader ends on the last written bit, before any padding.
    EXPECT_EQ(r.n, w.BitLen());
}

TEST(BitWriter, GrowsAndKeepsWrittenBits) {
    auto w = newBitWriterSize(1);
    EXPECT_EQ(w.WriteBit({true, false, true}), 3u);
    w.WriteByte(0xFF);
    // The buffer may be larger than its content: it holds 3 bytes here, while Bytes returns only
    // the 2 that the 11 written bits touch.
    EXPECT_EQ(w.buf.size(), 3u);
    EXPECT_EQ(w.BitLen(), 11u);
    ASSERT_EQ(w.Bytes().size(), 2u);
    EXPECT_EQ(w.Bytes()[0], 0xBF);  // 101 then five ones
    EXPECT_EQ(w.Bytes()[1], 0xE0);  // three ones, zero padded

    // Aligned and unaligned Write give the same bits.
    const uint8_t p[] = {0x12, 0x34, 0x56};
    auto a = newBitWriterSize(0);
    EXPECT_EQ(a.Write(p), 3u);
    EXPECT_EQ(BitString(a.Bytes(), a.BitLen()), "000100100011010001010110");
    auto u = newBitWriterSize(0);
    u.WriteBit({false, true});
    u.Write(p);
    EXPECT_EQ(BitString(u.Bytes(), u.BitLen()), "01000100100011010001010110");

    // Writing a zero over a set bit clears it.
    auto z = newBitWriterSize(1);
    // Stands for old content in the buffer. Writing 010 over 11111111 must give 01011111, which is
    // 0x5F; a writer that only set ones would leave 0xFF.
    z.buf[0] = 0xFF;
    z.WriteBit({false, true, false});
    EXPECT_EQ(z.buf[0], 0x5F);
    EXPECT_EQ(z.Bytes().size(), 1u);
}
