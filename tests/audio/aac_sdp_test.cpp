#include <gtest/gtest.h>

#include "audio/aac.hpp"
#include "audio/sdp_audio.hpp"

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

TEST(FindAudioTrack, CameraDescriptions) {
    struct Case {
        std::string name;
        std::string sdp;
        std::string encoding;
        int pt, rate, channels;
        std::string config;
    };
    const std::string video = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
                              "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n";
    const std::vector<Case> cases = {
        {"aac-hbr", video + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
                            "a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1210;sizelength=13;"
                            "indexlength=3;indexdeltalength=3\r\na=control:stream=1\r\n",
         "MPEG4-GENERIC", 97, 44100, 2, "1210"},
        {"pcma with rtpmap", video + "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n", "PCMA", 8, 8000, 1, ""},
        {"pcmu without rtpmap", video + "m=audio 0 RTP/AVP 0\r\na=control:trackID=2\r\n", "PCMU", 0, 8000, 1, ""},
        {"opus, lower case", video + "m=audio 0 RTP/AVP 96\na=rtpmap:96 opus/48000/2\na=fmtp:96 sprop-stereo=0\n",
         "OPUS", 96, 48000, 2, ""},
        {"g726", video + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G726-32/8000\r\n", "G726-32", 97, 8000, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = FindAudioTrack(c.sdp);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->encoding, c.encoding);
        EXPECT_EQ(t->payloadType, c.pt);
        EXPECT_EQ(t->clockRate, c.rate);
        EXPECT_EQ(t->channels, c.channels);
        if (!c.config.empty()) {
            EXPECT_EQ(t->fmtp.at("config"), c.config);
            EXPECT_EQ(t->Param("sizelength"), 13);
            EXPECT_EQ(t->Param("indexdeltalength"), 3);
        }
    }
    EXPECT_FALSE(FindAudioTrack(video));
    // A dynamic payload type without an rtpmap names no codec.
    EXPECT_FALSE(FindAudioTrack(video + "m=audio 0 RTP/AVP 97\r\n"));
}

}  // namespace
}  // namespace camrelay::audio
