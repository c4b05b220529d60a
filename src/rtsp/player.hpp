#pragma once
// A consumer of a pusher, and the RTSP session's own player queue.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "rtp/rtp_pack.hpp"
#include "rtsp/trans_type.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace camrelay {

class Session;
class Pusher;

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
    // Several frames at once (the GOP cache on attach).
    virtual void QueueFrames(std::span<const RTPFramePtr> frames) {
        for (const auto& f : frames) QueueFrame(f);
    }
    // Starts the sending loop on the player's own task.
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual std::string String() const = 0;
};

// Backlog at which a player that does not read is cut off when no queue
// limit is configured.
constexpr size_t PlayerSafetyMaxPackets = 8192;
constexpr size_t PlayerSafetyMaxBytes = 32u << 20;

// Frames waiting for one viewer: whole frames, the packets of the front
// frame already taken off, and packet and byte counts. The limit counts
// packets and drops the oldest ones.
class FrameQueue {
public:
    struct Added {
        size_t dropped = 0;     // packets dropped by the limit
        bool overflow = false;  // without a limit: past the safety bounds
    };
    Added Push(std::span<const RTPFramePtr> frames, int64_t limit);
    // Everything queued, oldest first, with the packets of the first frame
    // to skip; the queue is empty afterwards.
    void TakeAll(std::vector<RTPFramePtr>& out, size_t& skip);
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

class RtspPlayer : public Player, public std::enable_shared_from_this<RtspPlayer> {
public:
    static std::shared_ptr<RtspPlayer> NewRtspPlayer(const std::shared_ptr<Session>& session,
                                                     const std::shared_ptr<camrelay::Pusher>& pusher);

    std::string GetID() const override;
    void Pause(bool paused) override;
    void QueueRTP(const RTPPackPtr& pack) override;
    void QueueRTPs(std::span<const RTPPackPtr> packs) override;
    Executor GetExecutor() const override;
    void QueueFrame(const RTPFramePtr& frame) override;
    void QueueFrames(std::span<const RTPFramePtr> frames) override;
    void Start() override;
    void Stop() override;
    std::string String() const override;

    bool Paused() const { return paused.load(); }
    size_t QueueLen();

    std::shared_ptr<camrelay::Session> Session;
    std::shared_ptr<camrelay::Pusher> Pusher;

private:
    RtspPlayer() = default;
    // Queues under the lock; false when the player was cut off.
    bool enqueue(std::span<const RTPFramePtr> frames);
    // On the player's loop, while no write is in progress: takes the queue
    // and sends what the socket takes now; the rest goes to the task.
    void writeNow();
    // Moves the queue into the outgoing write; false when nothing to send.
    bool takeQueue();
    // Builds the gathered write of frames (skipping `skip` packets of the
    // first) in iov_; false when there is nothing to send.
    bool gather(std::span<const RTPFramePtr> frames, size_t skip);
    void finishWrite();
    // Over UDP: the frames leave at once (at most `limit` packets), a
    // datagram per packet in one sendmmsg per socket; what the socket
    // refuses is lost, as UDP goes.
    void sendUDP(std::span<const RTPFramePtr> frames, size_t skip, size_t limit = SIZE_MAX);
    // Over UDP: sends the next `budget` packets of the backlog in out_
    // (from paceFrame_, outSkip_); pacing_ tells whether some is left for
    // the task to send after a pause.
    void sendUDPBurst(size_t budget);
    // Over UDP, on the task after a pause: the next burst of the backlog.
    void nextBurst();
    // Over UDP: the backlog is through or dropped.
    void endPacing();
    // Send errors repeat with every frame (a medium the player did not set
    // up): logged at most once per interval, with how many there were.
    void noteSendError(const Error& err);
    void releaseLock();
    Task<> run();
    void wake() { cond.Notify(); }

    // The queue is shared with QueueRTP callers on other threads; the
    // frame path takes it on the player's own loop only, uncontended.
    std::mutex mu;
    FrameQueue queue;
    // Packets queued, readable without the lock: the frame path skips the
    // queue when it is empty.
    std::atomic<size_t> queued_{0};
    AsyncEvent cond;
    int64_t queueLimit = 0;
    bool dropPacketWhenPaused = false;
    std::atomic<bool> paused{false};

    // The write in progress; touched on the player's loop only.
    bool writing_ = false;   // the task owns the connection's write side
    bool lockHeld_ = false;  // connWLock is held for this player
    std::vector<RTPFramePtr> out_;
    size_t outSkip_ = 0;
    size_t outTotal_ = 0, outSent_ = 0;
    int lastType_ = 0;
    std::vector<std::array<uint8_t, 4>> hdrs_;
    std::vector<asio::const_buffer> iov_;
    // Over UDP: a backlog is being sent in paced bursts; frames that come
    // meanwhile queue behind it.
    bool pacing_ = false;
    size_t paceFrame_ = 0;
    size_t queuedAtPause_ = 0;  // packets queued behind the backlog so far
    std::chrono::steady_clock::time_point lastLog_{};
    std::chrono::steady_clock::time_point lastErrLog_{};
    bool errLogged_ = false;
    uint64_t errsSinceLog_ = 0;
};

}  // namespace camrelay
