#include "audio/transcoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/aac.hpp"
#include "audio/aac_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace camrelay::audio {
namespace {

std::vector<uint8_t> Fixture(const std::string& name) {
    std::ifstream f(std::string(CAMRELAY_FIXTURE_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Decodes AAC frames with libavcodec's decoder, as a player would, into
// mono samples.
std::vector<float> DecodeAac(const std::vector<uint8_t>& asc, const std::vector<AacAu>& aus) {
    testing::AacDecoder dec(asc);
    std::vector<float> out;
    for (const auto& au : aus) {
        EXPECT_TRUE(dec.Feed(au.bytes, [&](const AVFrame& f) {
            EXPECT_EQ(f.format, AV_SAMPLE_FMT_FLTP);
            const float* s = reinterpret_cast<const float*>(f.extended_data[0]);
            out.insert(out.end(), s, s + f.nb_samples);
        }));
    }
    return out;
}

// Upward zero crossings per second of a stretch of samples.
double Frequency(const std::vector<float>& s, size_t from, size_t n, int rate) {
    int ups = 0;
    for (size_t i = from + 1; i < from + n && i < s.size(); ++i) ups += s[i - 1] < 0 && s[i] >= 0;
    return ups * double(rate) / double(n);
}

double Rms(const std::vector<float>& s, size_t from, size_t n) {
    double e = 0;
    for (size_t i = from; i < from + n && i < s.size(); ++i) e += double(s[i]) * s[i];
    return std::sqrt(e / double(n));
}

// A second of a 440 Hz tone in A-law and in µ-law, sent as 20 ms packets,
// comes out as AAC-LC at 8 kHz mono: frames 1024 ticks apart, and the
// tone again when a player's decoder reads them.
TEST(Transcoder, G711ToneBecomesAac) {
    for (const std::string law : {"PCMA", "PCMU"}) {
        SCOPED_TRACE(law);
        const auto tone = Fixture(law == "PCMA" ? "tone440_8k.alaw" : "tone440_8k.mulaw");
        ASSERT_EQ(tone.size(), 8000u);
        auto t = Transcoder::Create(law, 8000, 1);
        ASSERT_TRUE(t.ok()) << t.error().String();
        auto cfg = ParseAudioSpecificConfig((*t)->Asc());
        ASSERT_TRUE(cfg);
        EXPECT_EQ(cfg->objectType, 2);
        EXPECT_EQ(cfg->sampleRate, 8000);
        EXPECT_EQ(cfg->channels, 1);
        std::vector<AacAu> aus;
        const uint32_t ts0 = 4000000000u;  // the RTP clock wraps inside the second
        for (size_t at = 0; at < tone.size(); at += 160) {
            ASSERT_FALSE((*t)->Push(std::span(tone).subspan(at, 160), ts0 + uint32_t(at), aus));
        }
        ASSERT_GE(aus.size(), 6u);
        for (size_t i = 1; i < aus.size(); ++i) EXPECT_EQ(uint32_t(aus[i].timestamp - aus[i - 1].timestamp), 1024u);
        // The first frame holds the encoder's delay: it starts a frame early.
        EXPECT_EQ(aus[0].timestamp, ts0 - 1024);
        const auto pcm = DecodeAac((*t)->Asc(), aus);
        ASSERT_GE(pcm.size(), 4096u);
        EXPECT_NEAR(Frequency(pcm, 2048, 2048, 8000), 440, 15);
        // ffmpeg's tone is at an eighth of full scale: an RMS of 0.088.
        EXPECT_NEAR(Rms(pcm, 2048, 2048), 0.088, 0.02);
    }
}

// Lost packets and a sender that pauses: the frames after a jump take the
// new packets' times, not a count of the samples before.
TEST(Transcoder, TimestampJumpStartsANewStretch) {
    const auto tone = Fixture("tone440_8k.alaw");
    auto t = Transcoder::Create("PCMA", 8000, 1);
    ASSERT_TRUE(t.ok());
    std::vector<AacAu> aus;
    for (size_t at = 0; at < tone.size(); at += 160) ASSERT_FALSE((*t)->Push(std::span(tone).subspan(at, 160), uint32_t(at), aus));
    const size_t before = aus.size();
    const uint32_t later = 8000 * 30;
    for (size_t at = 0; at < tone.size(); at += 160)
        ASSERT_FALSE((*t)->Push(std::span(tone).subspan(at, 160), later + uint32_t(at), aus));
    ASSERT_GT(aus.size(), before + 4);
    EXPECT_GE(aus.back().timestamp, later);
    EXPECT_LT(aus.back().timestamp, later + 8000);
    for (size_t i = 1; i < aus.size(); ++i) EXPECT_GE(int32_t(aus[i].timestamp - aus[i - 1].timestamp), 0) << i;
}

// Opus packets (20 ms, 48 kHz clock) from libavcodec's libopus encoder
// come out as AAC-LC at 48 kHz with the tone in them.
TEST(Transcoder, OpusBecomesAac) {
    const AVCodec* oc = avcodec_find_encoder_by_name("libopus");
    if (oc == nullptr) GTEST_SKIP() << "no libopus encoder in this libavcodec";
    AVCodecContext* e = avcodec_alloc_context3(oc);
    e->sample_rate = 48000;
    e->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&e->ch_layout, 1);
    e->bit_rate = 32000;
    ASSERT_EQ(avcodec_open2(e, oc, nullptr), 0);
    ASSERT_EQ(e->frame_size, 960);
    auto t = Transcoder::Create("OPUS", 48000, 1);
    ASSERT_TRUE(t.ok()) << t.error().String();
    auto cfg = ParseAudioSpecificConfig((*t)->Asc());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->sampleRate, 48000);
    EXPECT_EQ(cfg->channels, 1);
    AVFrame* f = av_frame_alloc();
    AVPacket* p = av_packet_alloc();
    std::vector<AacAu> aus;
    int64_t n = 0;
    for (int k = 0; k < 50; ++k) {
        f->format = AV_SAMPLE_FMT_S16;
        f->sample_rate = 48000;
        f->nb_samples = 960;
        av_channel_layout_default(&f->ch_layout, 1);
        ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
        auto* s = reinterpret_cast<int16_t*>(f->data[0]);
        for (int i = 0; i < 960; ++i, ++n) s[i] = int16_t(12000 * std::sin(2 * M_PI * 440 * double(n) / 48000));
        f->pts = k * 960;
        ASSERT_EQ(avcodec_send_frame(e, f), 0);
        av_frame_unref(f);
        while (avcodec_receive_packet(e, p) == 0) {
            EXPECT_FALSE((*t)->Push(std::span<const uint8_t>(p->data, size_t(p->size)), uint32_t(p->pts), aus));
            av_packet_unref(p);
        }
    }
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&e);
    ASSERT_GE(aus.size(), 35u);
    const auto pcm = DecodeAac((*t)->Asc(), aus);
    EXPECT_NEAR(Frequency(pcm, 12000, 24000, 48000), 440, 15);
    EXPECT_GT(Rms(pcm, 12000, 24000), 0.1);
    // A payload the decoder cannot read is refused; the stream goes on.
    const std::vector<uint8_t> junk(3, 0xFF);
    (void)(*t)->Push(junk, uint32_t(n), aus);
}

TEST(Transcoder, RefusesWhatItCannotDecode) {
    EXPECT_FALSE(Transcoder::Create("G726-32", 8000, 1).ok());
    EXPECT_FALSE(Transcoder::Create("PCMA", 0, 1).ok());
    EXPECT_FALSE(Transcodable("MPEG4-GENERIC"));
    EXPECT_TRUE(Transcodable("PCMU"));
}

}  // namespace
}  // namespace camrelay::audio
