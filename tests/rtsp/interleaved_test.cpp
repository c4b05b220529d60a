#include <gtest/gtest.h>

#include <vector>

#include "rtsp/interleaved.hpp"

using namespace camrelay;

TEST(Interleaved, FramesAreTakenWholeFromTheBuffer) {
    const std::vector<uint8_t> stream = {'$', 3, 0x01, 0x02};  // channel 3, 258 bytes
    struct Case {
        const char* name;
        size_t have;  // bytes of the frame in the buffer
        bool whole;
        size_t need;
    } cases[] = {
        {"only the magic", 1, false, 4},
        {"header cut short", 3, false, 4},
        {"header only", 4, false, 4 + 258},
        {"one byte short", 4 + 257, false, 4 + 258},
        {"whole", 4 + 258, true, 4 + 258},
        {"whole and the next frame begun", 4 + 258 + 2, true, 4 + 258},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> in = stream;
        in.resize(c.have, 0xAB);
        size_t need = 0;
        auto f = PeekInterleaved(in, need);
        EXPECT_EQ(need, c.need);
        ASSERT_EQ(f.has_value(), c.whole);
        if (!f) continue;
        EXPECT_EQ(f->channel, 3);
        EXPECT_EQ(f->packet.size(), 258u);
        EXPECT_EQ(f->packet.data(), in.data() + 4);  // a view, not a copy
        EXPECT_EQ(f->size(), 4u + 258u);
    }
    // The channel goes out as its low 8 bits, the length big-endian.
    EXPECT_EQ(MakeInterleavedHeader(300, 0x1234), (InterleavedHeader{'$', 44, 0x12, 0x34}));
}

TEST(Interleaved, ChannelsAndTypesBothWays) {
    InterleavedChannels ch{.aRTPChannel = 2, .aRTPControlChannel = 3, .vRTPChannel = 0, .vRTPControlChannel = 1};
    const std::pair<int, int> pairs[] = {
        {2, RTP_TYPE_AUDIO}, {3, RTP_TYPE_AUDIOCONTROL}, {0, RTP_TYPE_VIDEO}, {1, RTP_TYPE_VIDEOCONTROL}};
    for (auto [channel, type] : pairs) {
        EXPECT_EQ(ch.TypeOf(channel), type) << channel;
        EXPECT_EQ(ch.ChannelOf(type), channel) << type;
    }
    EXPECT_FALSE(ch.TypeOf(200));
    EXPECT_FALSE(ch.ChannelOf(7));

    // Nothing set up: every channel is unknown.
    InterleavedChannels none;
    EXPECT_FALSE(none.TypeOf(0));
    // Audio is looked at first when a sender puts both tracks on one channel.
    InterleavedChannels same{.aRTPChannel = 4, .aRTPControlChannel = 5, .vRTPChannel = 4, .vRTPControlChannel = 5};
    EXPECT_EQ(same.TypeOf(4), RTP_TYPE_AUDIO);
    EXPECT_EQ(same.TypeOf(5), RTP_TYPE_AUDIOCONTROL);
}
