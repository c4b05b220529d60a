#pragma once
// One time base for a stream's audio and video: the audio's RTP clock
// mapped onto the video's, by the tracks' RTCP sender reports when the
// sender gives them, else by when the first packet of each track arrived.
// Which of the two is chosen at the first mapping and kept: reports that
// come later would move the audio against the video its viewers already
// have (by the difference of the two, often tens of milliseconds).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "rtp/rtp_pack.hpp"

namespace camrelay {

inline constexpr uint32_t VideoClockRate = 90000;

class StreamClock {
public:
    using Clock = std::chrono::steady_clock;

    // Notes a packet of the stream as it arrives: the first RTP packet of
    // each track, and every RTCP sender report. Cheap for all others.
    void Note(const RTPPack& p, Clock::time_point now = Clock::now());
    // The audio RTP time `audioTs` (at `audioRate` ticks a second) on the
    // video's RTP clock; none until both tracks can be placed.
    std::optional<uint32_t> AudioOnVideo(uint32_t audioTs, uint32_t audioRate);
    // No viewer's output rests on the mappings given so far: the next one
    // chooses again (reports when both have come by then).
    void Undecide();
    // A new sender: its clocks are its own.
    void Reset();

private:
    struct Anchor {
        bool set = false;
        uint32_t rtp = 0;
        int64_t us = 0;  // arrival, or the report's NTP time, in microseconds
    };
    void noteReport(std::span<const uint8_t> rtcp, Anchor& report);

    mutable std::mutex mu_;
    Anchor firstAudio_, firstVideo_, reportAudio_, reportVideo_;
    enum class Base { Undecided, Reports, Arrivals };
    Base base_ = Base::Undecided;
    // Read without the lock on every packet: whether a first packet is still due.
    std::atomic<bool> audioDue_{true}, videoDue_{true};
};

}  // namespace camrelay
