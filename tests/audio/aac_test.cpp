#include <gtest/gtest.h>

#include "audio/aac.hpp"

namespace camrelay::audio {
namespace {

TEST(AudioSpecificConfig, ReadAndMade) {
    struct Case {
        std::vector<uint8_t> asc;
        int type, rate, channels;
    };
    const std::vector<Case> cases = {
        {{0x12, 0x10}, 2, 44100, 2},  // GStreamer's avenc_aac at 44.1 kHz stereo
        {{0x15, 0x88}, 2, 8000, 1},
        {{0x11, 0x90}, 2, 48000, 2},
    };
    for (const auto& c : cases) {
        auto got = ParseAudioSpecificConfig(c.asc);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->objectType, c.type);
        EXPECT_EQ(got->sampleRate, c.rate);
        EXPECT_EQ(got->channels, c.channels);
        EXPECT_EQ(MakeAudioSpecificConfig(c.type, c.rate, c.channels), c.asc);
    }
    // An explicit rate (index 15) is written and read back.
    auto odd = MakeAudioSpecificConfig(2, 12345, 1);
    ASSERT_EQ(odd.size(), 5u);
    auto back = ParseAudioSpecificConfig(odd);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sampleRate, 12345);
    EXPECT_EQ(back->channels, 1);
    // Cut short, or a reserved rate index: nothing.
    EXPECT_FALSE(ParseAudioSpecificConfig(std::vector<uint8_t>{0x12}));
    EXPECT_FALSE(ParseAudioSpecificConfig(std::vector<uint8_t>{0x16, 0x88}));
    EXPECT_EQ(FlvAacSequenceHeader(std::vector<uint8_t>{0x15, 0x88}), (std::vector<uint8_t>{0xAF, 0x00, 0x15, 0x88}));
}

}  // namespace
}  // namespace camrelay::audio
