#include "rtsp/player.hpp"

#include "rtsp/configs.hpp"
#include "rtsp/pusher.hpp"
#include "rtsp/session.hpp"

namespace camrelay {

std::shared_ptr<RtspPlayer> RtspPlayer::NewRtspPlayer(const std::shared_ptr<camrelay::Session>& session,
                                                      const std::shared_ptr<camrelay::Pusher>& pusher) {
    std::shared_ptr<RtspPlayer> p(new RtspPlayer());
    p->Session = session;
    p->Pusher = pusher;
    p->queueLimit = GetConfigs().GetPlayerQueueLimit();
    p->dropPacketWhenPaused = GetConfigs().GetDropPacketWhenPaused() != 0;
    // The session keeps this handler and the player keeps the session, so a strong pointer would
    // form a cycle that keeps both alive.
    std::weak_ptr<RtspPlayer> weak = p;
    session->StopHandles.push_back([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->Pusher) self->Pusher->RemovePlayer(self);
        // Lets a waiting task see that the session has stopped and end.
        self->wake();
    });
    return p;
}

std::string RtspPlayer::GetID() const { return Session->ID; }
std::string RtspPlayer::String() const { return Session->String(); }

size_t RtspPlayer::QueueLen() {
    std::lock_guard lk(mu);
    return queue.size();
}

void RtspPlayer::enqueueLocked(const RTPPackPtr& pack, bool& overflow) {
    queue.push_back(pack);
    queueBytes += pack->Len();
    if (queueLimit > 0) {
        if (queue.size() > static_cast<size_t>(queueLimit)) {
            queueBytes -= queue.front()->Len();
            queue.pop_front();
            if (Session->debugLogEnable)
                Session->Logger.Printf(
                    "Player %s, QueueRTP, exceeds limit(%d), drop %d old packets, current queue.len=%d\n",
                    Session->String(), queueLimit, 1, queue.size());
        }
    } else if (queue.size() > PlayerSafetyMaxPackets || queueBytes > PlayerSafetyMaxBytes) {
        overflow = true;
    }
}

void RtspPlayer::QueueRTP(const RTPPackPtr& pack) {
    if (!pack) {
        Session->Logger.Printf("player queue enter nil pack, drop it");
        return;
    }
    QueueRTPs(std::span<const RTPPackPtr>(&pack, 1));
}

void RtspPlayer::QueueRTPs(std::span<const RTPPackPtr> packs) {
    if (paused && dropPacketWhenPaused) return;
    bool overflow = false;
    size_t len = 0, bytes = 0;
    {
        std::lock_guard lk(mu);
        for (const auto& p : packs) {
            if (!p) continue;
            enqueueLocked(p, overflow);
        }
        len = queue.size();
        bytes = queueBytes;
        if (overflow) {
            queue.clear();
            queueBytes = 0;
        }
    }
    if (overflow) {
        // Nobody reads this player: cut it off rather than hold its backlog.
        Session->Logger.Printf("Player %s, queue exceeds %d packets or %d bytes (%d packets, %d bytes), stop it",
                               Session->String(), PlayerSafetyMaxPackets, PlayerSafetyMaxBytes, len, bytes);
        Stop();
    }
    wake();
}

void RtspPlayer::Start() {
    Spawn(Session->GetExecutor(),
          [](std::shared_ptr<RtspPlayer> self) -> Task<> { co_await self->run(); }(shared_from_this()));
}

void RtspPlayer::Stop() { Session->Stop(); }

void RtspPlayer::Pause(bool p) {
    Session->Logger.Printf(p ? "Player %s, Pause\n" : "Player %s, Play\n", Session->String());
    std::lock_guard lk(mu);
    if (p && dropPacketWhenPaused && !queue.empty()) {
        queue.clear();
        queueBytes = 0;
    }
    paused = p;
}

Task<> RtspPlayer::run() {
    auto self = shared_from_this();
    auto sess = Session;
    std::vector<RTPPackPtr> batch;
    auto lastLog = std::chrono::steady_clock::now() - std::chrono::hours(24 * 365);
    while (!sess->IsStoped()) {
        size_t remaining = 0;
        {
            std::lock_guard lk(mu);
            batch.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
            queue.clear();
            queueBytes = 0;
        }
        if (batch.empty()) {
            co_await cond.Wait();
            continue;
        }
        if (paused) {
            batch.clear();
            continue;
        }
        // The whole backlog leaves in one gathered write.
        Error err = co_await sess->SendRTPs(batch);
        if (err) sess->Logger.Println(err);
        if (sess->debugLogEnable && std::chrono::steady_clock::now() - lastLog >= std::chrono::seconds(30)) {
            sess->Logger.Printf("Player %s, Send a package.type:%d, queue.len=%d\n", sess->String(),
                                batch.back()->Type.value, remaining);
            lastLog = std::chrono::steady_clock::now();
        }
        batch.clear();
    }
}

}  // namespace camrelay
