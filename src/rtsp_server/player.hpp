#pragma once
// An RTSP session's player of a pusher.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "hub/player.hpp"
#include "metrics/stream_stats.hpp"
#include "rtp/rtp_pack.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"
#include "util/runtime.hpp"

namespace camrelay {

class Pusher;
class InterleavedWriter;
class UDPClient;

// How a player behaves when its viewer falls behind or pauses.
struct PlayerSettings {
    // Packets queued at most, the oldest dropped past it; 0 or less: none,
    // and a viewer past the safety bounds is cut off.
    int64_t queueLimit = 0;
    bool dropPacketWhenPaused = false;
};

// What a player needs of the RTSP session it plays in: the way out to the
// viewer (the connection's writer, or the UDP client its SETUP made), the
// session's name, log and end. The session implements it.
class PlayerSession {
public:
    virtual ~PlayerSession() = default;
    virtual std::string GetID() const = 0;
    virtual std::string String() const = 0;
    virtual std::string RemoteAddr() const = 0;
    virtual const camrelay::Logger& GetLogger() const = 0;
    // Whether the session logs each step (the debugLogEnable setting).
    virtual bool DebugLog() const = 0;
    virtual Executor GetExecutor() const = 0;
    virtual bool IsStoped() const = 0;
    virtual void Stop() = 0;
    // Runs once the session stops, on its loop.
    virtual void AddStopHandler(std::function<void()> h) = 0;
    virtual void AddOutputBytes(int64_t n) = 0;
    // The media go over UDP (SETUP asked so) rather than interleaved.
    virtual bool OverUDP() const = 0;
    // The connection's write side, used on the session's loop.
    virtual InterleavedWriter& Writer() = 0;
    // The sending side toward the viewer over UDP (null before its SETUP),
    // used on the session's loop.
    virtual UDPClient* UDP() const = 0;
    virtual PlayerSettings GetPlayerSettings() const = 0;
};

class RtspPlayer : public Player, public std::enable_shared_from_this<RtspPlayer> {
public:
    static std::shared_ptr<RtspPlayer> NewRtspPlayer(const std::shared_ptr<PlayerSession>& session,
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

    size_t QueueLen();

    std::shared_ptr<PlayerSession> Session;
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
    // Frames the batch of the session's writer (skipping `skip` packets of
    // the first); false when there is nothing to send.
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
    bool lockHeld_ = false;  // the writer's lock is held for this player
    // The frames of the batch being written (their packets are referenced
    // by the writer), or of a UDP backlog being paced.
    std::vector<RTPFramePtr> out_;
    size_t outSkip_ = 0;
    // Over UDP: a backlog is being sent in paced bursts; frames that come
    // meanwhile queue behind it.
    bool pacing_ = false;
    size_t paceFrame_ = 0;
    size_t queuedAtPause_ = 0;  // packets queued behind the backlog so far
    std::chrono::steady_clock::time_point lastLog_{};
    std::chrono::steady_clock::time_point lastErrLog_{};
    bool errLogged_ = false;
    uint64_t errsSinceLog_ = 0;
    // Set at creation, before any frame.
    std::shared_ptr<metrics::ViewerStats> viewer_;
};

}  // namespace camrelay
