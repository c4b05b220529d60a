#include "rtsp_server/player.hpp"

#include <algorithm>

#include "hub/pusher.hpp"
#include "rtsp/interleaved.hpp"
#include "rtsp_server/udp_client.hpp"
#include "util/net.hpp"

namespace camrelay {

namespace {

// A UDP player's backlog (the GOP on PLAY, hundreds or thousands of
// packets) leaves in bursts of this many packets, one per pace, plus what
// the camera sent meanwhile: all at once it would overflow the player's
// socket buffer, and ffmpeg would lose the middle of the GOP. 32 packets of
// 1.4 KB per 5 ms is about 75 Mbit/s, which a 100 Mbit/s link still carries.
constexpr size_t kUDPBurstPackets = 32;
constexpr auto kUDPBurstPace = std::chrono::milliseconds(5);

// The bytes of the packets a send of (frames, skip, limit) takes.
size_t BytesOf(std::span<const RTPFramePtr> frames, size_t skip, size_t limit) {
    size_t n = 0;
    for (size_t i = 0; i < frames.size() && limit > 0; ++i) {
        if (!frames[i]) continue;
        const auto& packs = frames[i]->packs;
        const size_t from = i == 0 ? std::min(skip, packs.size()) : 0;
        if (from == 0 && packs.size() <= limit) {
            n += frames[i]->bytes;
            limit -= packs.size();
            continue;
        }
        for (size_t k = from; k < packs.size() && limit > 0; ++k, --limit) n += packs[k]->Len();
    }
    return n;
}

size_t PacketsOf(std::span<const RTPFramePtr> frames) {
    size_t n = 0;
    for (const auto& f : frames)
        if (f) n += f->packs.size();
    return n;
}

}  // namespace

std::shared_ptr<RtspPlayer> RtspPlayer::NewRtspPlayer(const std::shared_ptr<PlayerSession>& session,
                                                      const std::shared_ptr<camrelay::Pusher>& pusher) {
    std::shared_ptr<RtspPlayer> p(new RtspPlayer());
    p->Session = session;
    p->Pusher = pusher;
    const PlayerSettings settings = session->GetPlayerSettings();
    p->queueLimit = settings.queueLimit;
    p->dropPacketWhenPaused = settings.dropPacketWhenPaused;
    if (auto st = pusher ? pusher->Stats() : nullptr) p->viewer_ = st->AddViewer();
    std::weak_ptr<RtspPlayer> weak = p;
    session->AddStopHandler([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->viewer_) self->viewer_->End();
        if (self->Pusher) self->Pusher->RemovePlayer(self);
        self->wake();
    });
    return p;
}

std::string RtspPlayer::GetID() const { return Session->GetID(); }
std::string RtspPlayer::String() const { return Session->String(); }
Executor RtspPlayer::GetExecutor() const { return Session->GetExecutor(); }

size_t RtspPlayer::QueueLen() {
    std::lock_guard lk(mu);
    return queue.Packets();
}

bool RtspPlayer::enqueue(std::span<const RTPFramePtr> frames) {
    if (Session->IsStoped()) return false;
    if (paused && dropPacketWhenPaused) return true;
    FrameQueue::Added a;
    size_t len = 0, bytes = 0;
    {
        std::lock_guard lk(mu);
        a = queue.Push(frames, queueLimit);
        len = queue.Packets();
        bytes = queue.Bytes();
        if (a.overflow) queue.Clear();
        queued_.store(queue.Packets(), std::memory_order_relaxed);
    }
    if (a.dropped && viewer_) viewer_->AddDropped(a.dropped);
    if (a.overflow && viewer_) viewer_->Cut();
    if (a.dropped && Session->DebugLog())
        Session->GetLogger().Printf("Player %s, QueueRTP, exceeds limit(%d), drop %d old packets, current queue.len=%d\n",
                               Session->String(), queueLimit, a.dropped, len);
    if (a.overflow) {
        // Nobody reads this player: cut it off rather than hold its backlog.
        Session->GetLogger().Printf("Player %s, queue exceeds %d packets or %d bytes (%d packets, %d bytes), stop it",
                               Session->String(), PlayerSafetyMaxPackets, PlayerSafetyMaxBytes, len, bytes);
        Stop();
        return false;
    }
    return true;
}

void RtspPlayer::QueueFrame(const RTPFramePtr& frame) { QueueFrames(std::span<const RTPFramePtr>(&frame, 1)); }

void RtspPlayer::QueueFrames(std::span<const RTPFramePtr> frames) {
    auto& s = *Session;
    if (s.OverUDP()) {
        // Packets queued from another thread or a paced backlog go first,
        // in order.
        if (pacing_ || queued_.load(std::memory_order_relaxed) != 0) {
            if (enqueue(frames) && !pacing_) takeQueue();
            return;
        }
        if (s.IsStoped() || paused.load(std::memory_order_relaxed)) return;
        if (PacketsOf(frames) <= kUDPBurstPackets) return sendUDP(frames, 0);
        out_.assign(frames.begin(), frames.end());
        outSkip_ = paceFrame_ = 0;
        sendUDPBurst(kUDPBurstPackets);
        return;
    }
    auto& w = s.Writer();
    if (!writing_ && queued_.load(std::memory_order_relaxed) == 0 && !paused.load(std::memory_order_relaxed) &&
        !s.IsStoped() && w.TryLock()) {
        // Nothing waits: the frames leave at once, without being queued.
        if (!gather(frames, 0)) return w.Unlock();
        boost::system::error_code ec;
        if (w.SendNow(ec) || ec) {
            if (!ec) finishWrite();
            return w.Unlock();
        }
        // The socket is full: the task waits for room and sends the rest.
        out_.assign(frames.begin(), frames.end());
        outSkip_ = 0;
        lockHeld_ = true;
        writing_ = true;
        wake();
        return;
    }
    if (!enqueue(frames)) return;
    if (!writing_) writeNow();
}

void RtspPlayer::QueueRTP(const RTPPackPtr& pack) {
    if (!pack) {
        Session->GetLogger().Printf("player queue enter nil pack, drop it");
        return;
    }
    QueueRTPs(std::span<const RTPPackPtr>(&pack, 1));
}

void RtspPlayer::QueueRTPs(std::span<const RTPPackPtr> packs) {
    auto frame = FrameOfPacks(packs);
    if (!frame) return;
    if (RunningIn(GetExecutor())) return QueueFrame(frame);
    // From another thread: the player's task sends it.
    if (enqueue(std::span<const RTPFramePtr>(&frame, 1))) wake();
}

void RtspPlayer::Start() {
    if (viewer_)
        viewer_->Begin(Session->OverUDP() ? metrics::ViewerProtocol::RtspUdp : metrics::ViewerProtocol::RtspTcp,
                       Session->RemoteAddr());
    Spawn(Session->GetExecutor(),
          [](std::shared_ptr<RtspPlayer> self) -> Task<> { co_await self->run(); }(shared_from_this()));
}

void RtspPlayer::Stop() { Session->Stop(); }

void RtspPlayer::Pause(bool p) {
    Session->GetLogger().Printf(p ? "Player %s, Pause\n" : "Player %s, Play\n", Session->String());
    std::lock_guard lk(mu);
    if (p && dropPacketWhenPaused) queue.Clear();
    queued_.store(queue.Packets(), std::memory_order_relaxed);
    paused = p;
}

bool RtspPlayer::takeQueue() {
    {
        std::lock_guard lk(mu);
        if (queue.Empty()) return false;
        queue.TakeAll(out_, outSkip_);
        queued_.store(0, std::memory_order_relaxed);
    }
    if (paused) {
        // Taken off and dropped: nothing reaches a paused client.
        out_.clear();
        return false;
    }
    if (Session->OverUDP()) {
        paceFrame_ = 0;
        sendUDPBurst(kUDPBurstPackets);
        return false;
    }
    if (!gather(out_, outSkip_)) {
        out_.clear();
        return false;
    }
    return true;
}

void RtspPlayer::sendUDPBurst(size_t budget) {
    const std::span<const RTPFramePtr> rest(out_.begin() + static_cast<std::ptrdiff_t>(paceFrame_), out_.end());
    sendUDP(rest, outSkip_, budget);
    for (size_t left = budget; left > 0 && paceFrame_ < out_.size();) {
        const auto& f = out_[paceFrame_];
        const size_t n = f ? f->packs.size() - std::min(f->packs.size(), outSkip_) : 0;
        if (n > left) {
            outSkip_ += left;
            break;
        }
        left -= n;
        ++paceFrame_;
        outSkip_ = 0;
    }
    if (paceFrame_ == out_.size()) return endPacing();
    // The task sends the rest; it already runs when it paces.
    if (!pacing_) wake();
    pacing_ = true;
}

void RtspPlayer::nextBurst() {
    // Nothing reaches a paused client.
    if (paused.load(std::memory_order_relaxed)) return endPacing();
    // What came in during the pause adds to the burst: the backlog shrinks
    // however fast the camera sends.
    const size_t queued = queued_.load(std::memory_order_relaxed);
    const size_t arrived = queued - std::min(queued, queuedAtPause_);
    queuedAtPause_ = queued;
    sendUDPBurst(kUDPBurstPackets + arrived);
}

void RtspPlayer::endPacing() {
    out_.clear();
    outSkip_ = paceFrame_ = queuedAtPause_ = 0;
    pacing_ = false;
}

void RtspPlayer::sendUDP(std::span<const RTPFramePtr> frames, size_t skip, size_t limit) {
    auto& s = *Session;
    auto* client = s.UDP();
    if (!client) return noteSendError(Error("player use udp transport but udp client not found"));
    if (Error err = client->SendFrames(frames, skip, limit)) noteSendError(err);
    if (viewer_) viewer_->AddSent(BytesOf(frames, skip, limit));
    if (s.DebugLog() && !frames.empty() && !frames.back()->packs.empty() &&
        std::chrono::steady_clock::now() - lastLog_ >= std::chrono::seconds(30)) {
        s.GetLogger().Printf("Player %s, Send a package.type:%d, queue.len=%d\n", s.String(),
                        frames.back()->packs.back()->Type.value, QueueLen());
        lastLog_ = std::chrono::steady_clock::now();
    }
}

void RtspPlayer::noteSendError(const Error& err) {
    ++errsSinceLog_;
    const auto now = std::chrono::steady_clock::now();
    if (errLogged_ && now - lastErrLog_ < std::chrono::seconds(30)) return;
    if (errsSinceLog_ > 1)
        Session->GetLogger().Println(err, Sprintf("(%d times since the last report)", errsSinceLog_));
    else
        Session->GetLogger().Println(err);
    errsSinceLog_ = 0;
    lastErrLog_ = now;
    errLogged_ = true;
}

bool RtspPlayer::gather(std::span<const RTPFramePtr> frames, size_t skip) {
    auto& w = Session->Writer();
    if (Error err = w.Frame(frames, skip)) Session->GetLogger().Println(err);
    return !w.BatchEmpty();
}

void RtspPlayer::finishWrite() {
    auto& s = *Session;
    auto& w = s.Writer();
    s.AddOutputBytes(static_cast<int64_t>(w.BatchBytes()));
    if (viewer_) viewer_->AddSent(w.BatchBytes());
    out_.clear();
    w.ClearBatch();
    if (s.DebugLog() && std::chrono::steady_clock::now() - lastLog_ >= std::chrono::seconds(30)) {
        s.GetLogger().Printf("Player %s, Send a package.type:%d, queue.len=%d\n", s.String(), w.LastType(), QueueLen());
        lastLog_ = std::chrono::steady_clock::now();
    }
}

void RtspPlayer::releaseLock() {
    if (!lockHeld_) return;
    lockHeld_ = false;
    Session->Writer().Unlock();
}

void RtspPlayer::writeNow() {
    auto& w = Session->Writer();
    if (!w.TryLock()) {
        // A response is being written: the task sends once it is through.
        writing_ = true;
        wake();
        return;
    }
    lockHeld_ = true;
    if (!takeQueue()) return releaseLock();
    boost::system::error_code ec;
    if (w.SendNow(ec)) {
        finishWrite();
        return releaseLock();
    }
    if (ec) {
        // The read loop notices the dead connection.
        out_.clear();
        return releaseLock();
    }
    // The socket is full: the task waits for room and sends the rest.
    writing_ = true;
    wake();
}

Task<> RtspPlayer::run() {
    auto self = shared_from_this();
    auto sess = Session;
    while (!sess->IsStoped()) {
        if (!writing_ && sess->OverUDP()) {
            // Sends never wait over UDP: no write lock, no write in progress.
            if (pacing_) {
                co_await SleepFor(kUDPBurstPace);
                if (sess->IsStoped()) break;
                nextBurst();
                continue;
            }
            bool queued;
            {
                std::lock_guard lk(mu);
                queued = !queue.Empty();
            }
            if (!queued)
                co_await cond.Wait();
            else
                takeQueue();
            continue;
        }
        if (!writing_) {
            bool queued;
            {
                std::lock_guard lk(mu);
                queued = !queue.Empty();
            }
            if (!queued) {
                co_await cond.Wait();
                continue;
            }
            writing_ = true;
        }
        if (!lockHeld_) {
            co_await sess->Writer().Lock();
            lockHeld_ = true;
            if (sess->IsStoped()) break;
        }
        if (out_.empty() && !takeQueue()) {
            // Everything has left: new frames are written straight away again.
            releaseLock();
            writing_ = false;
            continue;
        }
        // The rest of the gathered write, waiting for room under the write
        // deadline; frames queued meanwhile go in the next one.
        bool failed = false;
        try {
            co_await sess->Writer().SendRest();
        } catch (const std::exception&) {
            failed = true;
        }
        if (failed) {
            // The read loop notices the dead connection.
            out_.clear();
            releaseLock();
            writing_ = false;
            continue;
        }
        finishWrite();
    }
    out_.clear();
    releaseLock();
    writing_ = false;
}

}  // namespace camrelay
