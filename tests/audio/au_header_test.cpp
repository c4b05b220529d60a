#include "audio/au_header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace camrelay::audio {
namespace {

const AuHeaderConfig kHbr{13, 3, 3};
const AuHeaderConfig kLbr{6, 2, 2};

// A payload: AU-headers-length, the headers (size, index or index delta),
// then `data`.
std::vector<uint8_t> Payload(const AuHeaderConfig& c, const std::vector<std::pair<uint32_t, uint32_t>>& hs,
                             const std::vector<uint8_t>& data) {
    std::vector<bool> bits;
    auto put = [&](uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back(((v >> i) & 1) != 0);
    };
    for (size_t i = 0; i < hs.size(); ++i) {
        put(hs[i].first, c.sizeLength);
        put(hs[i].second, i == 0 ? c.indexLength : c.indexDeltaLength);
    }
    std::vector<uint8_t> out{uint8_t(bits.size() >> 8), uint8_t(bits.size())};
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t b = 0;
        for (size_t k = 0; k < 8; ++k) b = uint8_t(b << 1 | (i + k < bits.size() && bits[i + k]));
        out.push_back(b);
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
    return v;
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Whole AUs, several AUs in a packet (each 1024 ticks after the one
// before, more where an index delta skips), in both AAC modes.
TEST(AacDepacketizer, WholeAus) {
    struct Case {
        std::string name;
        AuHeaderConfig cfg;
        std::vector<std::pair<uint32_t, uint32_t>> headers;
        std::vector<uint32_t> wantTs;
    };
    const std::vector<Case> cases = {
        {"one AU (hbr)", kHbr, {{10, 0}}, {5000}},
        {"three AUs (hbr)", kHbr, {{10, 0}, {7, 0}, {3, 0}}, {5000, 6024, 7048}},
        {"an index delta skips one", kHbr, {{4, 0}, {4, 1}}, {5000, 7048}},
        {"two AUs (lbr, one byte of headers)", kLbr, {{20, 0}, {30, 0}}, {5000, 6024}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data;
        for (size_t i = 0; i < c.headers.size(); ++i) data = Join(data, Bytes(c.headers[i].first, uint8_t(i * 50)));
        AacDepacketizer d(c.cfg);
        std::vector<AacAu> out;
        ASSERT_FALSE(d.Push(Payload(c.cfg, c.headers, data), 5000, 1, true, out));
        ASSERT_EQ(out.size(), c.headers.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].bytes, Bytes(c.headers[i].first, uint8_t(i * 50)));
            EXPECT_EQ(out[i].timestamp, c.wantTs[i]);
        }
    }
}

// An AU over three packets is put together; a lost middle packet or a
// changed timestamp drops it, and the depacketizer goes on afterwards.
TEST(AacDepacketizer, FragmentedAus) {
    const auto au = Bytes(3000, 7);
    auto part = [&](size_t from, size_t n) { return std::vector<uint8_t>(au.begin() + long(from), au.begin() + long(from + n)); };
    struct Packet {
        uint16_t seq;
        uint32_t ts;
        bool marker;
        std::vector<uint8_t> data;
    };
    struct Case {
        std::string name;
        std::vector<Packet> packets;
        bool whole;
    };
    const std::vector<Case> cases = {
        {"in order", {{1, 90, false, part(0, 1000)}, {2, 90, false, part(1000, 1000)}, {3, 90, true, part(2000, 1000)}}, true},
        {"middle lost", {{1, 90, false, part(0, 1000)}, {3, 90, true, part(2000, 1000)}}, false},
        {"timestamp changes", {{1, 90, false, part(0, 1000)}, {2, 91, false, part(1000, 1000)}, {3, 91, true, part(2000, 1000)}}, false},
        {"last fragment missing, next AU whole", {{1, 90, false, part(0, 1000)}, {2, 90, false, part(1000, 1000)}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AacDepacketizer d(kHbr);
        std::vector<AacAu> out;
        for (const auto& p : c.packets) (void)d.Push(Payload(kHbr, {{3000, 0}}, p.data), p.ts, p.seq, p.marker, out);
        if (c.whole) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].bytes, au);
            EXPECT_EQ(out[0].timestamp, 90u);
        } else {
            EXPECT_TRUE(out.empty());
        }
        // A whole AU after it comes through.
        out.clear();
        ASSERT_FALSE(d.Push(Payload(kHbr, {{5, 0}}, Bytes(5, 1)), 2000, 100, true, out));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].bytes, Bytes(5, 1));
    }
}

// Bad headers drop the packet with an error and yield nothing.
TEST(AacDepacketizer, BadPacketsAreDropped) {
    std::vector<std::pair<uint32_t, uint32_t>> many(MaxAusPerPacket + 1, {1, 0});
    struct Case {
        std::string name;
        std::vector<uint8_t> payload;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {0x00}},
        {"no headers", {0x00, 0x00, 1, 2, 3}},
        {"headers length past the payload", {0x00, 0x40, 0x00, 0x08}},
        {"AU sizes past the data", Payload(kHbr, {{10, 0}, {10, 0}}, Bytes(15, 0))},
        {"header cut inside a field", {0x00, 0x0A, 0xFF, 0xFF, 1, 2}},
        {"too many AUs", Payload(kHbr, many, Bytes(many.size(), 0))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AacDepacketizer d(kHbr);
        std::vector<AacAu> out;
        EXPECT_TRUE(d.Push(c.payload, 1, 1, true, out));
        EXPECT_TRUE(out.empty());
    }
    // The largest 13-bit size is a fragment like any; a wider field's
    // larger size is no AAC frame.
    const AuHeaderConfig wide{16, 0, 0};
    AacDepacketizer d(wide);
    std::vector<AacAu> out;
    EXPECT_FALSE(d.Push(Payload(wide, {{8191, 0}}, Bytes(10, 0)), 1, 1, false, out));
    EXPECT_TRUE(d.Push(Payload(wide, {{9000, 0}}, Bytes(10, 0)), 1, 2, false, out));
    EXPECT_TRUE(out.empty());
}

// The optional header fields are read past (CTS/DTS deltas when flagged,
// random access and stream state), and so is the auxiliary section.
TEST(AuHeaders, OptionalFieldsAndAuxiliarySection) {
    AuHeaderConfig c{13, 3, 3};
    c.ctsDeltaLength = 4;
    c.randomAccessIndication = true;
    c.auxiliaryDataSizeLength = 8;
    // First header: size 2, index 0, CTS-flag 0, RAP 1 = 13+3+1+1 = 18 bits;
    // second: size 1, delta 0, CTS-flag 1, CTS 0b1010, RAP 0 = 13+3+1+4+1 = 22.
    std::vector<bool> bits;
    auto put = [&](uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back(((v >> i) & 1) != 0);
    };
    put(2, 13), put(0, 3), put(0, 1), put(1, 1);
    put(1, 13), put(0, 3), put(1, 1), put(10, 4), put(0, 1);
    std::vector<uint8_t> p{0, uint8_t(bits.size())};
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t b = 0;
        for (size_t k = 0; k < 8; ++k) b = uint8_t(b << 1 | (i + k < bits.size() && bits[i + k]));
        p.push_back(b);
    }
    // Auxiliary section: 16 bits of data after its 8-bit size.
    p.insert(p.end(), {16, 0xAA, 0xBB});
    p.insert(p.end(), {1, 2, 3});
    auto r = ParseAuHeaders(p, c);
    ASSERT_TRUE(r.ok()) << r.error().String();
    ASSERT_EQ(r->headers.size(), 2u);
    EXPECT_EQ(r->headers[0].size, 2u);
    EXPECT_EQ(r->headers[1].size, 1u);
    EXPECT_EQ(r->headers[1].index, 1u);
    EXPECT_EQ(r->dataOffset, p.size() - 3);
    // The auxiliary section claiming more than there is fails.
    p[2 + (bits.size() + 7) / 8] = 200;
    EXPECT_FALSE(ParseAuHeaders(p, c).ok());
}

}  // namespace
}  // namespace camrelay::audio
