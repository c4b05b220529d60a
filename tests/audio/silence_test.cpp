#include "audio/silence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/aac.hpp"
#include "audio/transcoder.hpp"
#include "audio/aac_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace camrelay::audio {
namespace {

struct Decoded {
    int frames = 0, channels = 0, rate = 0, samples = 0;
    float peak = 0;
    bool errors = false;
};

// Feeds `frame` `times` over to libavcodec's AAC decoder set up with `asc`,
// as a player reads a stream's frames after its sequence header.
Decoded Decode(const std::vector<uint8_t>& asc, const std::vector<uint8_t>& frame, int times) {
    Decoded d;
    testing::AacDecoder dec(asc);
    for (int k = 0; k < times; ++k) {
        d.errors |= !dec.Feed(frame, [&](const AVFrame& f) {
            ++d.frames;
            d.channels = f.ch_layout.nb_channels;
            d.rate = f.sample_rate;
            d.samples += f.nb_samples;
            for (int ch = 0; ch < d.channels; ++ch) {
                const float* s = reinterpret_cast<const float*>(f.extended_data[ch]);
                for (int i = 0; i < f.nb_samples; ++i) d.peak = std::max(d.peak, std::fabs(s[i]));
            }
        });
    }
    return d;
}

// The silent frame of a config is read by a player's decoder under that
// config as 1024 samples of silence a frame, at its rate and channels:
// the transcoder's own configs and cameras' AAC alike.
TEST(SilentAacFrame, DecodesToSilenceUnderItsConfig) {
    struct Case {
        const char* what;
        std::vector<uint8_t> asc;
        int rate, channels;
    };
    const std::vector<Case> cases = {
        {"G.711 transcoded: 8 kHz mono", MakeAudioSpecificConfig(2, 8000, 1), 8000, 1},
        {"Opus transcoded: 48 kHz mono", MakeAudioSpecificConfig(2, 48000, 1), 48000, 1},
        {"GStreamer's avenc_aac, 44.1 kHz stereo", {0x12, 0x10}, 44100, 2},
        {"a camera's 16 kHz mono", {0x14, 0x08}, 16000, 1},
        // The encoder's own form, with the extension that says no SBR.
        {"48 kHz stereo with a sync extension", {0x11, 0x90, 0x56, 0xE5, 0x00}, 48000, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto frame = SilentAacFrame(c.asc);
        ASSERT_TRUE(frame.ok()) << frame.error().String();
        // A few bytes a frame, whatever the rate.
        EXPECT_GT(frame->size(), 0u);
        EXPECT_LT(frame->size(), 32u * size_t(c.channels));
        const auto d = Decode(c.asc, *frame, 8);
        EXPECT_FALSE(d.errors);
        EXPECT_EQ(d.frames, 8);
        EXPECT_EQ(d.samples, 8 * 1024);
        EXPECT_EQ(d.rate, c.rate);
        EXPECT_EQ(d.channels, c.channels);
        EXPECT_LT(d.peak, 1e-6f);
        // Made again, the very same bytes.
        EXPECT_EQ(*SilentAacFrame(c.asc), *frame);
    }
}

// Configs whose frames an AAC-LC frame of 1024 samples is not: none.
TEST(SilentAacFrame, RefusesConfigsItCannotMatch) {
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"HE-AAC (SBR)", {0x2B, 0x92, 0x08, 0x00}},
        {"960-sample frames", {0x11, 0x8C}},
        {"channels in a program config element", {0x11, 0x80}},
        {"cut short", {0x11}},
    };
    for (const auto& [what, asc] : cases) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(SilentAacFrame(asc).ok());
    }
}

}  // namespace
}  // namespace camrelay::audio
