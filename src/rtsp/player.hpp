#pragma once
// A consumer of a pusher, and the RTSP session's own player queue.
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

namespace camrelay {

class Session;
class Pusher;


class Player {
public:
    virtual ~Player() = default;
    virtual std::string GetID() const = 0;
    virtual void Pause(bool paused) = 0;
    // Must return at once: it runs on the pusher's task.
    virtual void QueueRTP(const RTPPackPtr& pack) = 0;
    // A batch in order (one frame's packets); one wake-up for all of them.
    virtual void QueueRTPs(std::span<const RTPPackPtr> packs) {
        for (const auto& p : packs) QueueRTP(p);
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

class RtspPlayer : public Player, public std::enable_shared_from_this<RtspPlayer> {
public:
    static std::shared_ptr<RtspPlayer> NewRtspPlayer(const std::shared_ptr<Session>& session,
                                                     const std::shared_ptr<camrelay::Pusher>& pusher);

    std::string GetID() const override;
    void Pause(bool paused) override;
    void QueueRTP(const RTPPackPtr& pack) override;
    void QueueRTPs(std::span<const RTPPackPtr> packs) override;
    void Start() override;
    void Stop() override;
    std::string String() const override;

    bool Paused() const { return paused.load(); }
    size_t QueueLen();

    std::shared_ptr<camrelay::Session> Session;
    std::shared_ptr<camrelay::Pusher> Pusher;

private:
    RtspPlayer() = default;
    void enqueueLocked(const RTPPackPtr& pack, bool& overflow);
    Task<> run();
    void wake() { cond.Notify(); }

    std::mutex mu;
    AsyncEvent cond;
    std::deque<RTPPackPtr> queue;
    size_t queueBytes = 0;
    int64_t queueLimit = 0;
    bool dropPacketWhenPaused = false;
    std::atomic<bool> paused{false};
};

}  // namespace camrelay
