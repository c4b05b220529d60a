#pragma once
// What a pusher feeds: the viewer interface of a stream, and the bounded
// queue of whole frames a viewer keeps.
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rtp/rtp_pack.hpp"
#include "util/async.hpp"
#include "util/runtime.hpp"

namespace camrelay {

// What a pusher feeds.
//
// Contract of the frame entry points (QueueFrame, QueueFrames):
// - They run only on the thread of GetExecutor(), the event loop the player
//   lives on: the pusher posts one hand-off per loop per frame and calls
//   straight in when it already runs there. A player without an executor
//   is called on whatever thread fans out (it must guard itself).
// - Frames come in stream order, each exactly once: first the GOP cache
//   when the player is attached, then every live frame. The frame is
//   immutable and shared with every other player: keep the pointer, never
//   copy or change its bytes.
// - They must not block or wait: queue the frame, write what the socket
//   takes at once, and leave the rest to the player's own task. A player
//   that falls behind drops or cuts itself off; it never slows the pusher.
// QueueRTP/QueueRTPs take loose packets and may be called from any thread.
class Player {
public:
    virtual ~Player() = default;
    virtual std::string GetID() const = 0;
    virtual void Pause(bool paused) = 0;
    // Must return at once.
    virtual void QueueRTP(const RTPPackPtr& pack) = 0;
    // A batch in order (one frame's packets); one wake-up for all of them.
    virtual void QueueRTPs(std::span<const RTPPackPtr> packs) {
        for (const auto& p : packs) QueueRTP(p);
    }
    // The loop this player lives on; none: called on the fan-out's thread.
    virtual Executor GetExecutor() const { return {}; }
    virtual void QueueFrame(const RTPFramePtr& frame) { QueueRTPs(frame->packs); }
    // Whether the GOP cache handed over on attach is to hold the audio of
    // its span too (the frames as they came), not its video alone.
    virtual bool WantsCachedAudio() const { return false; }
    // Several frames at once (the GOP cache on attach).
    virtual void QueueFrames(std::span<const RTPFramePtr> frames) {
        for (const auto& f : frames) QueueFrame(f);
    }
    // Starts the sending loop on the player's own task.
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual std::string String() const = 0;
};

// The packets of `packs` that are there, as one frame; null when none is:
// loose packets queued on a player.
RTPFramePtr FrameOfPacks(std::span<const RTPPackPtr> packs);

// Backlog at which a player that does not read is cut off when no queue
// limit is configured.
constexpr size_t PlayerSafetyMaxPackets = 8192;
constexpr size_t PlayerSafetyMaxBytes = 32u << 20;
// Bytes a viewer's queue with a packet limit holds at most: a limit made
// for small packets would otherwise let a few thousand large ones (a
// high-rate camera's key frames, a stream-to-RTSP source's whole units)
// hold hundreds of megabytes for one viewer.
constexpr size_t ViewerQueueMaxBytes = 32u << 20;

// Frames waiting for one viewer (an RTSP player, or the sink of an FLV or
// RTMP viewer): whole frames, the packets of the front frame already taken
// off, and packet and byte counts. The limit counts packets, and bytes up
// to maxBytes, and drops the oldest packets past either.
class FrameQueue {
public:
    struct Added {
        size_t dropped = 0;     // packets dropped by the limit
        bool overflow = false;  // without a limit: past the safety bounds
    };
    Added Push(std::span<const RTPFramePtr> frames, int64_t limit, size_t maxBytes = ViewerQueueMaxBytes);
    // Everything queued, oldest first, with the packets of the first frame
    // to skip; the queue is empty afterwards.
    void TakeAll(std::vector<RTPFramePtr>& out, size_t& skip);
    // The oldest frame and how many of its packets the limit dropped.
    bool PopFront(RTPFramePtr& f, size_t& skip);
    void Clear();
    size_t Packets() const { return packets_; }
    size_t Bytes() const { return bytes_; }
    bool Empty() const { return packets_ == 0; }

private:
    void dropOldest();

    std::deque<RTPFramePtr> frames_;
    size_t skip_ = 0;
    size_t packets_ = 0, bytes_ = 0;
};

}  // namespace camrelay
