#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flv/ws_flv.hpp"

using namespace camrelay::flv;

namespace {

using Kind = WsViewerEvent::Kind;

// A client frame: masked unless told otherwise; `len` announces another
// length than the payload's.
std::vector<uint8_t> Frame(uint8_t first, std::string payload, bool masked = true, int64_t len = -1) {
    const uint64_t n = len >= 0 ? uint64_t(len) : payload.size();
    std::vector<uint8_t> f{first};
    const uint8_t m = masked ? 0x80 : 0;
    if (n < 126) {
        f.push_back(uint8_t(m | n));
    } else if (n < 65536) {
        f.insert(f.end(), {uint8_t(m | 126), uint8_t(n >> 8), uint8_t(n)});
    } else {
        f.push_back(uint8_t(m | 127));
        for (int i = 7; i >= 0; --i) f.push_back(uint8_t(n >> (8 * i)));
    }
    const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) f.insert(f.end(), key, key + 4);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(uint8_t(payload[i]) ^ (masked ? key[i % 4] : 0));
    return f;
}

std::string Code(uint16_t c) { return std::string{char(c >> 8), char(c & 0xff)}; }

struct Seen {
    std::vector<WsViewerEvent> events;
    bool open;
};

Seen FeedAll(const std::vector<uint8_t>& bytes, bool byteByByte) {
    WsViewerFrames f;
    Seen s{{}, true};
    if (!byteByByte) {
        s.open = f.Feed(bytes, s.events);
        return s;
    }
    for (uint8_t b : bytes) s.open = f.Feed(std::span(&b, 1), s.events);
    return s;
}

TEST(WsViewerFrames, ControlFramesAreTakenAndEverythingElseRefusedAtItsHead) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        Kind kind;
        uint16_t code;
        std::string payload;
        bool open;
    };
    const std::vector<Case> cases = {
        {"ping", Frame(0x89, "are you there"), Kind::Ping, 0, "are you there", true},
        {"empty ping", Frame(0x89, ""), Kind::Ping, 0, "", true},
        {"pong", Frame(0x8A, "x"), Kind::Pong, 0, "", true},
        {"close with a code", Frame(0x88, Code(1001) + "bye"), Kind::Close, 1001, "", false},
        {"close without a code", Frame(0x88, ""), Kind::Close, 1000, "", false},
        {"close with one byte", Frame(0x88, "x"), Kind::Refuse, 1002, "", false},
        {"close with a code not to be sent", Frame(0x88, Code(1005)), Kind::Refuse, 1002, "", false},
        {"text message", Frame(0x81, "hello"), Kind::Refuse, 1008, "", false},
        {"binary message", Frame(0x82, std::string(100, '\0')), Kind::Refuse, 1008, "", false},
        {"1 MB frame, announced", Frame(0x82, "", true, 1 << 20), Kind::Refuse, 1009, "", false},
        {"unmasked ping", Frame(0x89, "x", false), Kind::Refuse, 1002, "", false},
        {"reserved bit", Frame(0xC9, "x"), Kind::Refuse, 1002, "", false},
        {"reserved opcode", Frame(0x83, "x"), Kind::Refuse, 1002, "", false},
        {"fragmented ping", Frame(0x09, "x"), Kind::Refuse, 1002, "", false},
        {"long ping", Frame(0x89, std::string(126, 'x')), Kind::Refuse, 1002, "", false},
    };
    for (const auto& c : cases) {
        for (bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (byteByByte ? ", byte by byte" : ""));
            auto s = FeedAll(c.bytes, byteByByte);
            ASSERT_EQ(s.events.size(), 1u);
            EXPECT_EQ(s.events[0].kind, c.kind);
            EXPECT_EQ(s.events[0].code, c.code);
            if (c.kind == Kind::Ping) {
                EXPECT_EQ(s.events[0].payload, c.payload);
            }
            EXPECT_EQ(s.open, c.open);
        }
    }
}

TEST(WsViewerFrames, FramesInOneReadAndNothingAfterTheClose) {
    std::vector<uint8_t> bytes;
    for (const auto& f : {Frame(0x89, "a"), Frame(0x8A, ""), Frame(0x89, "b"), Frame(0x88, Code(1000)),
                          Frame(0x89, "after")})
        bytes.insert(bytes.end(), f.begin(), f.end());
    auto s = FeedAll(bytes, false);
    ASSERT_EQ(s.events.size(), 4u);
    EXPECT_EQ(s.events[0].payload, "a");
    EXPECT_EQ(s.events[1].kind, Kind::Pong);
    EXPECT_EQ(s.events[2].payload, "b");
    EXPECT_EQ(s.events[3].kind, Kind::Close);
    EXPECT_FALSE(s.open);
}

TEST(WsFrameHead, LengthsTakeTheirShortestForm) {
    struct Case {
        uint64_t len;
        std::vector<uint8_t> head;
    };
    for (const auto& c : std::vector<Case>{
             {0, {0x82, 0}},
             {125, {0x82, 125}},
             {126, {0x82, 126, 0, 126}},
             {65535, {0x82, 126, 0xff, 0xff}},
             {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
             {(1ull << 32) + 5, {0x82, 127, 0, 0, 0, 1, 0, 0, 0, 5}},
         }) {
        SCOPED_TRACE(c.len);
        std::array<uint8_t, 10> out{};
        const size_t n = WsFrameHead(0x2, c.len, out);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), c.head);
    }
}

}  // namespace
