/*
 * Checks ParseRTP on packets built by hand. One test reads every header field out of a 20-byte
 * packet; the other runs a table of lengths and flag bits against the payload offset and size that
 * must result. Both get their packets from one builder that takes the length and the first header
 * byte, where the flags and the CSRC count sit.
 */
#include <gtest/gtest.h>

#include <vector>

#include "rtp/rtp_parser.hpp"

using namespace camrelay;

namespace {
// Needs len of at least 12, since the header bytes are written unchecked. The last byte doubles as
// the padding count, and a header-only packet keeps its SSRC intact.
std::vector<uint8_t> Packet(size_t len, uint8_t b0, uint8_t last = 0) {
    std::vector<uint8_t> p(len, 0xAB);
    p[0] = b0;
    p[1] = 0xE0;  // marker, payload type 96
    p[2] = 0x12, p[3] = 0x34;
    p[4] = 0xDE, p[5] = 0xAD, p[6] = 0xBE, p[7] = 0xEF;
    p[8] = 0x01, p[9] = 0x02, p[10] = 0x03, p[11] = 0x04;
    if (len > 12) p[len - 1] = last;
    return p;
}
}  // namespace

TEST(ParseRTP, HeaderFields) {
    auto p = Packet(20, 0x80);
    auto info = ParseRTP(p);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Version, 2);
    EXPECT_FALSE(info->Padding);
    EXPECT_FALSE(info->Extension);
    EXPECT_EQ(info->CSRCCnt, 0);
    EXPECT_TRUE(info->Marker);
    EXPECT_EQ(info->PayloadType, 96);
    EXPECT_EQ(info->SequenceNumber, 0x1234);
    EXPECT_EQ(info->Timestamp, 0xDEADBEEFu);
    EXPECT_EQ(info->SSRC, 0x01020304u);
    EXPECT_EQ(info->PayloadOffset, 12);
    EXPECT_EQ(info->Payload.data(), p.data() + 12);  // a view, not a copy
    EXPECT_EQ(info->Payload.size(), 8u);
}

TEST(ParseRTP, ClampsLengthsToThePacket) {
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        int offset;  // -1: no result
        size_t payload;
    };
    // Needs len of at least 16. The offset follows from words: 12 + 4 + 2 * 4 = 24, which leaves 6
    // of 30 bytes.
    auto ext = [](size_t len, uint8_t words) {
        auto p = Packet(len, 0x90);
        p[12] = 0xBE, p[13] = 0xDE, p[14] = 0, p[15] = words;
        return p;
    };
    // Two entries of 4 bytes move the payload to 20; fifteen would end at 72, past a 40-byte
    // packet.
    auto csrc = [](size_t len, uint8_t n) { return Packet(len, uint8_t(0x80 | n)); };
    const Case cases[] = {
        {"too short", std::vector<uint8_t>(11, 0x80), -1, 0},
        {"header only", Packet(12, 0x80), -1, 0},
        {"one payload byte", Packet(13, 0x80), 12, 1},
        {"csrc skipped", csrc(24, 2), 20, 4},
        {"csrc list past end is not skipped", csrc(40, 15), 12, 28},
        {"csrc list exactly to end leaves no payload", csrc(20, 2), -1, 0},
        {"extension fits", ext(30, 2), 24, 6},
        {"extension too long skips only its header", ext(30, 10), 16, 14},
        {"extension bit without room", Packet(14, 0x90), 12, 2},
        {"padding larger than payload ignored", Packet(100, 0xA0, 200), 12, 88},
        {"padding removed", Packet(20, 0xA0, 3), 12, 5},
        {"padding eats whole payload", Packet(20, 0xA0, 8), -1, 0},
    };
    for (const auto& c : cases) {
        auto info = ParseRTP(c.packet);
        if (c.offset < 0) {
            EXPECT_FALSE(info) << c.name;
            continue;
        }
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(info->PayloadOffset, c.offset) << c.name;
        EXPECT_EQ(info->Payload.size(), c.payload) << c.name;
    }
}
