#include "hub/stream_clock.hpp"

namespace camrelay {

namespace {

uint32_t Be32(const uint8_t* b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }

std::span<const uint8_t> Bytes(const RTPPack& p) { return std::span<const uint8_t>(p.Buffer); }

}  // namespace

void StreamClock::Note(const RTPPack& p, Clock::time_point now) {
    const int type = p.Type.value;
    if (type == RTP_TYPE_AUDIO || type == RTP_TYPE_VIDEO) {
        auto& due = type == RTP_TYPE_AUDIO ? audioDue_ : videoDue_;
        if (!due.load(std::memory_order_relaxed)) return;
        auto b = Bytes(p);
        if (b.size() < 12) return;
        std::lock_guard lk(mu_);
        auto& a = type == RTP_TYPE_AUDIO ? firstAudio_ : firstVideo_;
        a.set = true;
        a.rtp = Be32(b.data() + 4);
        a.us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
        due = false;
        return;
    }
    if (type == RTP_TYPE_AUDIOCONTROL || type == RTP_TYPE_VIDEOCONTROL) {
        std::lock_guard lk(mu_);
        noteReport(Bytes(p), type == RTP_TYPE_AUDIOCONTROL ? reportAudio_ : reportVideo_);
    }
}

void StreamClock::noteReport(std::span<const uint8_t> b, Anchor& report) {
    // A compound packet: the sender report, when there is one, comes first.
    if (b.size() < 20 || (b[0] >> 6) != 2 || b[1] != 200) return;
    const size_t len = (size_t(b[2]) << 8 | b[3]) * 4 + 4;
    if (len < 28 || len > b.size()) return;
    const uint64_t ntp = uint64_t(Be32(b.data() + 8)) << 32 | Be32(b.data() + 12);
    if (ntp == 0) return;
    report.set = true;
    report.us = int64_t((ntp >> 32) * 1000000 + (((ntp & 0xFFFFFFFFu) * 1000000) >> 32));
    report.rtp = Be32(b.data() + 16);
}

std::optional<uint32_t> StreamClock::AudioOnVideo(uint32_t audioTs, uint32_t audioRate) {
    if (audioRate == 0) return std::nullopt;
    std::lock_guard lk(mu_);
    // Sender reports place both tracks on the sender's own clock; without
    // them, the first packets of the two are taken as sent together.
    if (base_ == Base::Undecided) {
        if (reportAudio_.set && reportVideo_.set)
            base_ = Base::Reports;
        else if (firstAudio_.set && firstVideo_.set)
            base_ = Base::Arrivals;
        else
            return std::nullopt;
    }
    Anchor& a = base_ == Base::Reports ? reportAudio_ : firstAudio_;
    const Anchor& v = base_ == Base::Reports ? reportVideo_ : firstVideo_;
    // The audio's time is read as a 32-bit distance from its anchor: one
    // that has run a quarter of the way round (some 3 hours at 48 kHz) is
    // moved on by whole seconds, which keeps it exact.
    int64_t d = int32_t(audioTs - a.rtp);
    if (d > (int64_t(1) << 30) || d < -(int64_t(1) << 30)) {
        const int64_t seconds = d / int64_t(audioRate);
        a.rtp += uint32_t(seconds * int64_t(audioRate));
        a.us += seconds * 1000000;
        d = int32_t(audioTs - a.rtp);
    }
    const int64_t audioUs = a.us + d * 1000000 / int64_t(audioRate);
    const int64_t videoTicks = (audioUs - v.us) * int64_t(VideoClockRate) / 1000000;
    return uint32_t(int64_t(v.rtp) + videoTicks);
}

void StreamClock::Undecide() {
    std::lock_guard lk(mu_);
    base_ = Base::Undecided;
}

void StreamClock::Reset() {
    std::lock_guard lk(mu_);
    firstAudio_ = firstVideo_ = reportAudio_ = reportVideo_ = Anchor{};
    base_ = Base::Undecided;
    audioDue_ = videoDue_ = true;
}

}  // namespace camrelay
