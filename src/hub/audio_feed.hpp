#pragma once
// A stream's audio for its FLV and RTMP viewers, as FLV audio tag bodies
// (AAC, SoundFormat 10): AAC passed through from RTP mpeg4-generic, G.711
// and Opus transcoded. One per stream, made when its first FLV/RTMP viewer
// arrives and gone with the last; every packet is converted once, by the
// first viewer that reaches it, and its frames are shared by all.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/au_header.hpp"
#include "audio/transcoder.hpp"
#include "hub/stream_clock.hpp"
#include "rtp/rtp_pack.hpp"

namespace camrelay {

class Pusher;

// The AAC frames one audio RTP packet completed.
struct AudioOut {
    struct Frame {
        // AF 01 and the raw AAC frame.
        std::shared_ptr<const std::vector<uint8_t>> body;
        // Its time on the video's RTP clock; not `timed` while the clock
        // cannot place the audio yet.
        uint32_t videoTs = 0;
        bool timed = false;
    };
    std::vector<Frame> frames;
};

class AudioFeed : public std::enable_shared_from_this<AudioFeed> {
public:
    // Converted packets remembered for later viewers: some 40 s of 20 ms
    // packets, more than a cached GOP spans.
    static constexpr size_t kRemembered = 2048;

    // The stream's feed for its current sender, made now if no viewer
    // holds one. None when the stream has no audio, or audio that cannot
    // be carried: then a line naming the codec is logged, once per sender.
    static std::shared_ptr<AudioFeed> Acquire(Pusher& pusher);

    // When a packet's conversion ran (none for a packet converted before).
    struct Work {
        bool done = false;
        std::chrono::steady_clock::time_point start, end;
    };
    // The frames of an audio packet: converted at the first ask, the same
    // frames at every later one. A packet older than what was converted
    // and no longer remembered yields nothing.
    std::shared_ptr<const AudioOut> Convert(const RTPPackPtr& pack, Work* work = nullptr);
    // The sender (Pusher::SourceEpoch) whose description the feed follows.
    uint32_t Epoch() const { return epoch_; }
    // Whether the feed converts: a transcoder is opened off the loops, and
    // until it is, Convert yields nothing (and forgets nothing).
    bool Ready() const { return ready_.load(std::memory_order_acquire); }
    // Calls `fn` (on the worker's thread) once the feed is ready; false, and
    // `fn` not kept, when it is ready already.
    bool WhenReady(std::function<void()> fn);

    // AF 00 and the AudioSpecificConfig.
    const std::shared_ptr<const std::vector<uint8_t>>& SequenceHeader() const { return seqHeader_; }
    // AF 01 and a silent AAC frame of the feed's config, shared by all its
    // viewers: what a viewer gets while the stream's audio does not come.
    // Made once, on the audio worker at the first ask (an encoder is
    // opened); none until it is there, nor for a config it cannot match.
    std::shared_ptr<const std::vector<uint8_t>> Silence();
    int SampleRate() const { return rate_; }
    int Channels() const { return channels_; }
    // "AAC" passed through, or the encoding transcoded.
    const std::string& Source() const { return source_; }
    // Packets converted so far (shared work: once per packet, not per viewer).
    uint64_t Converted() const;

private:
    AudioFeed() = default;
    std::shared_ptr<const AudioOut> convertLocked(const RTPPack& p);
    // The transcoder opened off the loops, or why not.
    void install(Result<std::unique_ptr<audio::Transcoder>> t, const std::weak_ptr<Pusher>& owner);

    std::shared_ptr<StreamClock> clock_;
    uint32_t epoch_ = 0;
    uint32_t clockRate_ = 0;
    int rate_ = 0, channels_ = 0;
    std::string source_;
    std::shared_ptr<const std::vector<uint8_t>> seqHeader_;
    std::vector<uint8_t> asc_;
    std::weak_ptr<Pusher> owner_;

    // Silence(): not asked yet, being made, there, or not to be had.
    enum SilenceState : int { kNoSilence, kMaking, kSilent, kNoneToHave };
    std::atomic<int> silenceState_{kNoSilence};
    std::shared_ptr<const std::vector<uint8_t>> silence_;  // set before kSilent

    mutable std::mutex mu_;
    std::atomic<bool> ready_{true};
    std::vector<std::function<void()>> waiters_;
    std::unique_ptr<audio::AacDepacketizer> aac_;
    std::unique_ptr<audio::Transcoder> transcoder_;
    std::vector<audio::AacAu> aus_;  // reused
    // What recent packets gave, for the viewers that reach them later (a
    // new viewer's cached GOP). A packet's address is taken again by a
    // later packet once it is freed (the packet blocks are reused): each
    // entry has a number of its own, and the order, oldest first, forgets
    // an address only while it still holds the entry it was noted for.
    struct Done {
        std::weak_ptr<const RTPPack> pack;
        std::shared_ptr<const AudioOut> out;
        uint64_t n = 0;
    };
    std::unordered_map<const RTPPack*, Done> done_;
    std::deque<std::pair<const RTPPack*, uint64_t>> order_;
    uint64_t noted_ = 0;
    bool haveSeq_ = false;
    uint16_t lastSeq_ = 0;
    uint64_t converted_ = 0;
};

}  // namespace camrelay
