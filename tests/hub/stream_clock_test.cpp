#include <gtest/gtest.h>

#include "hub/stream_clock.hpp"
#include "rtsp/fixtures.hpp"

using namespace camrelay;
using namespace camrelay::testing;

namespace {

using Clock = StreamClock::Clock;

// An RTCP sender report: the sender's NTP time (seconds since 1900 with a
// fraction) and the RTP time of the same instant.
RTPPackPtr SenderReport(int type, uint32_t ntpSeconds, uint32_t ntpFraction, uint32_t rtp) {
    std::vector<uint8_t> b = {0x80, 200, 0, 6, 0, 0, 0, 1};
    for (uint32_t v : {ntpSeconds, ntpFraction, rtp, 10u, 1000u})
        for (int sh = 24; sh >= 0; sh -= 8) b.push_back(uint8_t(v >> sh));
    return MakeRTPPack(type, std::move(b));
}

RTPPackPtr MediaPacket(int type, uint32_t ts) { return Rtp(type, 1, ts, true, {0x01}); }

// The video time expected for `audioTs` when audio time `audioAt` and
// video time `videoAt` were taken at instants `gapUs` apart (audio later).
uint32_t Expected(uint32_t audioTs, uint32_t audioAt, uint32_t rate, uint32_t videoAt, int64_t gapUs) {
    const int64_t us = int64_t(int32_t(audioTs - audioAt)) * 1000000 / rate + gapUs;
    return uint32_t(int64_t(videoAt) + us * 90000 / 1000000);
}

}  // namespace

// Sender reports place both clocks on the sender's one clock: audio at
// 8 kHz and 48 kHz, each track with its own NTP time and RTP offset.
TEST(StreamClock, SenderReportsMapBothClocks) {
    struct Case {
        const char* name;
        uint32_t rate;
        uint32_t audioNtp, audioFrac, audioRtp;
        uint32_t videoNtp, videoFrac, videoRtp;
        int64_t audioLaterUs;  // the audio report's instant after the video's
    };
    const std::vector<Case> cases = {
        {"8 kHz, audio reported 1.5 s later", 8000, 3900001001u, 0x80000000u, 12345u, 3900001000u, 0, 777777u,
         1500000},
        {"48 kHz, audio reported 0.25 s earlier", 48000, 3900000999u, 0xC0000000u, 4000000000u, 3900001000u, 0,
         90000u, -250000},
        {"48 kHz, RTP times near the wrap", 48000, 3900002000u, 0, 0xFFFFFF00u, 3900002000u, 0x40000000u,
         0xFFFFFFF0u, -250000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamClock clock;
        const auto t0 = Clock::now();
        // First arrivals that say otherwise: the reports win when both are in.
        clock.Note(*MediaPacket(RTP_TYPE_VIDEO, 5), t0);
        clock.Note(*MediaPacket(RTP_TYPE_AUDIO, 9), t0 + std::chrono::seconds(3));
        clock.Note(*SenderReport(RTP_TYPE_AUDIOCONTROL, c.audioNtp, c.audioFrac, c.audioRtp), t0);
        clock.Note(*SenderReport(RTP_TYPE_VIDEOCONTROL, c.videoNtp, c.videoFrac, c.videoRtp), t0);
        for (int64_t step : {0, 1, 160, 8000, -4000, 480000}) {
            const uint32_t ts = c.audioRtp + uint32_t(step);
            auto got = clock.AudioOnVideo(ts, c.rate);
            ASSERT_TRUE(got) << step;
            EXPECT_EQ(*got, Expected(ts, c.audioRtp, c.rate, c.videoRtp, c.audioLaterUs)) << step;
        }
    }
}

// Without reports, the first packets of the two tracks are taken as sent
// together; nothing is mapped until both came.
TEST(StreamClock, FirstArrivalsWithoutReports) {
    StreamClock clock;
    const auto t0 = Clock::now();
    EXPECT_FALSE(clock.AudioOnVideo(100, 8000));
    clock.Note(*MediaPacket(RTP_TYPE_AUDIO, 1000), t0 + std::chrono::milliseconds(20));
    EXPECT_FALSE(clock.AudioOnVideo(1000, 8000));
    clock.Note(*MediaPacket(RTP_TYPE_VIDEO, 5000), t0);
    // Later packets move no anchor.
    clock.Note(*MediaPacket(RTP_TYPE_AUDIO, 999999), t0 + std::chrono::seconds(9));
    clock.Note(*MediaPacket(RTP_TYPE_VIDEO, 999999), t0 + std::chrono::seconds(9));
    for (uint32_t ts : {1000u, 1160u, 9000u, 500u}) EXPECT_EQ(clock.AudioOnVideo(ts, 8000), Expected(ts, 1000, 8000, 5000, 20000)) << ts;
    // A report of one track alone changes nothing.
    clock.Note(*SenderReport(RTP_TYPE_AUDIOCONTROL, 3900000000u, 0, 1), t0);
    EXPECT_EQ(clock.AudioOnVideo(9000, 8000), Expected(9000, 1000, 8000, 5000, 20000));
    // A new sender: nothing is known of its clocks.
    clock.Reset();
    EXPECT_FALSE(clock.AudioOnVideo(9000, 8000));
}

// The RTP times run round their 32 bits (every 25 hours at 48 kHz, and
// they may start anywhere): the mapping follows them round, for days.
TEST(StreamClock, RtpTimesWrapAround) {
    StreamClock clock;
    const auto t0 = Clock::now();
    const uint32_t audioAt = 0xFFFFFF00u, videoAt = 0xFFFFF000u;
    clock.Note(*MediaPacket(RTP_TYPE_AUDIO, audioAt), t0);
    clock.Note(*MediaPacket(RTP_TYPE_VIDEO, videoAt), t0);
    // 64 ms later, both past the wrap.
    EXPECT_EQ(clock.AudioOnVideo(0x100u, 8000), uint32_t(videoAt + 5760));
    // Three days at 48 kHz, packet times taken every 20 minutes.
    const uint64_t step = 48000ull * 60 * 20;
    for (uint64_t ticks = 0; ticks < 48000ull * 3600 * 72; ticks += step) {
        const uint32_t ts = uint32_t(audioAt + ticks);
        const uint64_t videoTicks = ticks * 90000 / 48000;
        auto got = clock.AudioOnVideo(ts, 48000);
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, uint32_t(videoAt + videoTicks)) << "after " << ticks / 48000 << " s";
    }
}

// Reports that come after the first mapping do not move the audio its
// viewers already have: the choice holds until no viewer rests on it.
TEST(StreamClock, TheTimeBaseIsChosenOnce) {
    StreamClock clock;
    const auto t0 = Clock::now();
    clock.Note(*MediaPacket(RTP_TYPE_VIDEO, 90000), t0);
    clock.Note(*MediaPacket(RTP_TYPE_AUDIO, 8000), t0);
    const auto before = clock.AudioOnVideo(16000, 8000);
    ASSERT_TRUE(before);
    EXPECT_EQ(*before, 180000u);
    // The sender's reports say the audio was 60 ms ahead all along.
    clock.Note(*SenderReport(RTP_TYPE_VIDEOCONTROL, 3900000010u, 0, 90000), t0);
    clock.Note(*SenderReport(RTP_TYPE_AUDIOCONTROL, 3900000010u, 0, 8000 - 480), t0);
    EXPECT_EQ(clock.AudioOnVideo(16000, 8000), before);
    EXPECT_EQ(clock.AudioOnVideo(24000, 8000), uint32_t(270000));
    // A feed made anew (no FLV/RTMP viewer had audio) takes the reports.
    clock.Undecide();
    EXPECT_EQ(clock.AudioOnVideo(16000, 8000), uint32_t(180000 + 5400));
}
