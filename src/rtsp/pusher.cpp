#include "rtsp/pusher.hpp"

#include <algorithm>
#include <cctype>

#include "rtp/rtp_parser.hpp"
#include "rtsp/configs.hpp"
#include "rtsp/rtsp_client.hpp"
#include "rtsp/server.hpp"
#include "rtsp/session.hpp"
#include "util/url.hpp"

namespace camrelay {

namespace {
// A stream that never shows a key frame (an unknown codec, a broken
// encoder) must not grow the cache without end.
constexpr size_t GopCacheMaxPackets = 8192;
constexpr size_t GopCacheMaxBytes = 32u << 20;
// Upper bound of packets held back while a frame is being completed.
constexpr size_t MaxBatch = 512;

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

Pusher::Pusher() : gopCacheEnable(GetConfigs().GetGopCacheEnable()) {
    snapshot = std::make_shared<const std::vector<std::shared_ptr<Player>>>();
}

std::shared_ptr<Pusher> Pusher::NewPusher(const std::shared_ptr<camrelay::Session>& session) {
    std::shared_ptr<Pusher> p(new Pusher());
    p->bindSession(session);
    return p;
}

std::shared_ptr<Pusher> Pusher::NewClientPusher(const std::shared_ptr<camrelay::RTSPClient>& client) {
    std::shared_ptr<Pusher> p(new Pusher());
    p->client_ = client;
    std::weak_ptr<Pusher> weak = p;
    client->RTPHandles.push_back([weak](const RTPPackPtr& pack) {
        if (auto self = weak.lock()) self->QueueRTP(pack);
    });
    client->StopHandles.push_back([weak] {
        if (auto self = weak.lock()) self->onSourceStopped();
    });
    return p;
}

void Pusher::onSourceStopped() {
    ClearPlayer();
    if (auto srv = Server()) srv->RemovePusher(shared_from_this());
    cond.Notify();
}

void Pusher::bindSession(const std::shared_ptr<camrelay::Session>& session) {
    {
        std::lock_guard lk(sourceMu);
        session_ = session;
    }
    std::weak_ptr<Pusher> weak = shared_from_this();
    std::weak_ptr<camrelay::Session> weakSession = session;
    session->RTPHandles.push_back([weak, weakSession](const RTPPackPtr& pack) {
        auto self = weak.lock();
        auto s = weakSession.lock();
        if (!self || !s) return;
        auto cur = self->GetSession();
        if (cur == s) {
            self->QueueRTP(pack);
        } else {
            s->Logger.Printf("Session recv rtp to pusher.but pusher got a new session[%v].", cur ? cur->ID : "");
        }
    });
    session->StopHandles.push_back([weak, weakSession] {
        auto self = weak.lock();
        auto s = weakSession.lock();
        if (!self || !s) return;
        auto cur = self->GetSession();
        if (cur != s) {
            s->Logger.Printf("Session stop to release pusher.but pusher got a new session[%v].", cur ? cur->ID : "");
            return;
        }
        self->ClearPlayer();
        if (s->Server) s->Server->RemovePusher(self);
        self->cond.Notify();
        self->UDPServer.reset();
    });
}

std::shared_ptr<camrelay::Session> Pusher::GetSession() const {
    std::lock_guard lk(sourceMu);
    return session_;
}

std::shared_ptr<camrelay::RTSPClient> Pusher::GetRTSPClient() const {
    std::lock_guard lk(sourceMu);
    return client_;
}

// Every per-source value comes from the first present of session, client.
#define PUSHER_SOURCE_VALUE(expr_session, expr_client, fallback) \
    do {                                                         \
        if (auto s = GetSession()) return expr_session;          \
        if (auto c = GetRTSPClient()) return expr_client;        \
        return fallback;                                         \
    } while (0)

std::shared_ptr<camrelay::Server> Pusher::Server() const {
    PUSHER_SOURCE_VALUE(s->Server, c->Server, nullptr);
}
std::string Pusher::SDPRaw() const { PUSHER_SOURCE_VALUE(s->SDPRaw, c->SDPRaw, ""); }
bool Pusher::Stoped() const { PUSHER_SOURCE_VALUE(s->Stoped.load(), c->Stoped.load(), true); }
std::string Pusher::ID() const { PUSHER_SOURCE_VALUE(s->ID, c->ID, ""); }
std::string Pusher::VCodec() const { PUSHER_SOURCE_VALUE(s->VCodec, c->VCodec, ""); }
std::string Pusher::ACodec() const { PUSHER_SOURCE_VALUE(s->ACodec, c->ACodec, ""); }
std::string Pusher::AControl() const { PUSHER_SOURCE_VALUE(s->AControl, c->AControl, ""); }
std::string Pusher::VControl() const { PUSHER_SOURCE_VALUE(s->VControl, c->VControl, ""); }
std::string Pusher::URL() const { PUSHER_SOURCE_VALUE(s->URL, RedactedURL(c->URL), ""); }
std::string Pusher::Path() const {
    PUSHER_SOURCE_VALUE(s->Path, c->CustomPath.empty() ? c->Path : c->CustomPath, "");
}
std::string Pusher::TransType() const {
    PUSHER_SOURCE_VALUE(TransTypeString(s->TransType), c->TransType.String(), TransTypeString(-1));
}
int64_t Pusher::InBytes() const { PUSHER_SOURCE_VALUE(s->InBytes.load(), c->InBytes.load(), 0); }
int64_t Pusher::OutBytes() const { PUSHER_SOURCE_VALUE(s->OutBytes.load(), c->OutBytes.load(), 0); }
std::chrono::system_clock::time_point Pusher::StartAt() const {
    PUSHER_SOURCE_VALUE(s->StartAt, c->StartAt, std::chrono::system_clock::time_point{});
}
std::string Pusher::String() const { PUSHER_SOURCE_VALUE(s->String(), c->String(), "OtherSource[]"); }
#undef PUSHER_SOURCE_VALUE

const camrelay::Logger& Pusher::Logger() const {
    static const camrelay::Logger none;
    if (auto s = GetSession()) return s->Logger;
    if (auto c = GetRTSPClient()) return c->Logger;
    return none;
}

void Pusher::AddOutputBytes(int64_t n) {
    if (auto s = GetSession()) {
        s->OutBytes += n;
    } else if (auto c = GetRTSPClient()) {
        c->OutBytes += n;
    }
}

Pusher& Pusher::QueueRTP(const RTPPackPtr& pack) {
    bool wasEmpty;
    {
        std::lock_guard lk(queueMu);
        wasEmpty = queue.empty();
        queue.push_back(pack);
    }
    if (wasEmpty) cond.Notify();
    return *this;
}

void Pusher::Start() {
    if (started.exchange(true)) return;
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<Pusher> self) -> Task<> { co_await self->drain(); }(shared_from_this()));
}

void Pusher::Stop() {
    if (auto s = GetSession()) {
        s->Stop();
    } else if (auto c = GetRTSPClient()) {
        c->Stop();
    }
}

bool Pusher::shouldFlushAfter(const RTPPackPtr& pack) {
    // Marker bit: the last packet of a video frame.
    if (pack->Buffer.size() >= 2) return (pack->Buffer[1] & 0x80) != 0;
    return true;
}

Task<> Pusher::drain() {
    auto self = shared_from_this();
    std::vector<RTPPackPtr> local, batch;
    bool openFrame = false;
    uint32_t frameTs = 0;
    for (;;) {
        if (Stoped()) break;
        {
            std::lock_guard lk(queueMu);
            local.swap(queue);
        }
        if (local.empty()) {
            // An open frame waits for its last packet (or the next frame).
            co_await cond.Wait();
            continue;
        }
        // Packets of one frame (same timestamp, up to the marker bit) leave
        // together, so that each player does one write per frame.
        for (auto& pack : local) {
            const bool video = pack->Type.value == RTP_TYPE_VIDEO && pack->Buffer.size() >= 12;
            if (video) {
                uint32_t ts = (uint32_t(pack->Buffer[4]) << 24) | (uint32_t(pack->Buffer[5]) << 16) |
                              (uint32_t(pack->Buffer[6]) << 8) | uint32_t(pack->Buffer[7]);
                if (openFrame && ts != frameTs && !batch.empty()) {
                    flush(batch);
                    openFrame = false;
                }
                frameTs = ts;
                batch.push_back(std::move(pack));
                if (shouldFlushAfter(batch.back())) {
                    flush(batch);
                    openFrame = false;
                } else {
                    openFrame = true;
                }
            } else {
                batch.push_back(std::move(pack));
                if (!openFrame) flush(batch);
            }
            if (batch.size() >= MaxBatch) {
                flush(batch);
                openFrame = false;
            }
        }
        local.clear();
    }
}

void Pusher::updateGopLocked(const RTPPackPtr& pack) {
    const auto& buf = pack->Buffer;
    if (auto rtp = ParseRTP(std::span<const uint8_t>(buf.data(), buf.size()))) {
        if (shouldSequenceStart(rtp->Payload)) gopCache.clear();
    }
    gopCache.push_back(pack);
    if (gopCache.size() > GopCacheMaxPackets) {
        gopCache.clear();
        return;
    }
    size_t bytes = 0;
    if (gopCache.size() % 256 == 0) {
        for (auto& p : gopCache) bytes += p->Len();
        if (bytes > GopCacheMaxBytes) gopCache.clear();
    }
}

Pusher::Codec Pusher::codecKind() {
    if (codecStale.exchange(false)) {
        auto c = Lower(VCodec());
        codec_ = c == "h264" ? Codec::H264 : c == "h265" ? Codec::H265 : Codec::Unknown;
        if (c.empty()) codecStale = true;  // a pull learns its codec while negotiating
    }
    return codec_;
}

void Pusher::flush(std::vector<RTPPackPtr>& batch) {
    if (batch.empty()) return;
    std::shared_ptr<const std::vector<std::shared_ptr<Player>>> snap;
    {
        std::lock_guard lk(playersLock);
        if (gopCacheEnable) {
            for (const auto& p : batch)
                if (p->Type.value == RTP_TYPE_VIDEO) updateGopLocked(p);
        }
        snap = snapshot;
    }
    if (!snap->empty()) {
        int64_t bytes = 0;
        for (const auto& p : batch) bytes += static_cast<int64_t>(p->Len());
        for (const auto& player : *snap) player->QueueRTPs(batch);
        // One counter update per batch, not a source lookup per player.
        AddOutputBytes(bytes * static_cast<int64_t>(snap->size()));
    }
    batch.clear();
}

Pusher& Pusher::BroadcastRTP(const RTPPackPtr& pack) {
    std::shared_ptr<const std::vector<std::shared_ptr<Player>>> snap;
    {
        std::lock_guard lk(playersLock);
        snap = snapshot;
    }
    for (const auto& player : *snap) {
        player->QueueRTP(pack);
        AddOutputBytes(static_cast<int64_t>(pack->Len()));
    }
    return *this;
}

Pusher& Pusher::AddPlayer(const std::shared_ptr<Player>& player) {
    bool attached = false;
    {
        std::lock_guard lk(playersLock);
        // The cache goes to the player inside the lock: the next broadcast
        // batch then follows it with no gap and no repeat.
        if (gopCacheEnable && !gopCache.empty()) {
            player->QueueRTPs(gopCache);
            int64_t bytes = 0;
            for (const auto& p : gopCache) bytes += static_cast<int64_t>(p->Len());
            AddOutputBytes(bytes);
        }
        auto id = player->GetID();
        if (!players.contains(id)) {
            players[id] = player;
            auto next = std::make_shared<std::vector<std::shared_ptr<Player>>>(*snapshot);
            next->push_back(player);
            snapshot = std::move(next);
            Logger().Printf("player ID[%s] start, now player size[%d]", id, players.size());
            attached = true;
        }
    }
    if (attached) player->Start();
    return *this;
}

Pusher& Pusher::RemovePlayer(const std::shared_ptr<Player>& player) {
    {
        std::lock_guard lk(playersLock);
        if (players.empty()) return *this;
        auto id = player->GetID();
        players.erase(id);
        auto next = std::make_shared<std::vector<std::shared_ptr<Player>>>();
        next->reserve(players.size());
        for (const auto& p : *snapshot)
            if (p->GetID() != id) next->push_back(p);
        snapshot = std::move(next);
        Logger().Printf("%v end, now player size[%d]\n", player->String(), players.size());
    }
    return *this;
}

void Pusher::ClearPlayer() {
    std::map<std::string, std::shared_ptr<Player>> old;
    {
        std::lock_guard lk(playersLock);
        old.swap(players);
        snapshot = std::make_shared<const std::vector<std::shared_ptr<Player>>>();
    }
    for (auto& [id, p] : old) p->Stop();
}

std::map<std::string, std::shared_ptr<Player>> Pusher::GetPlayers() {
    std::lock_guard lk(playersLock);
    return players;
}

bool Pusher::HasPlayer(const std::shared_ptr<Player>& player) {
    std::lock_guard lk(playersLock);
    return players.contains(player->GetID());
}

std::vector<RTPPackPtr> Pusher::GopCache() {
    std::lock_guard lk(playersLock);
    return gopCache;
}

bool Pusher::RebindSession(const std::shared_ptr<camrelay::Session>& session) {
    if (GetRTSPClient()) {
        Logger().Printf("call RebindSession[%s] to a Client-Pusher. got false", session->ID);
        return false;
    }
    auto prev = GetSession();
    bindSession(session);
    session->Pusher = shared_from_this();
    {
        std::lock_guard lk(playersLock);
        gopCache.clear();
    }
    codecStale = true;
    if (prev) prev->Stop();
    return true;
}

bool Pusher::RebindClient(const std::shared_ptr<camrelay::RTSPClient>& client) {
    if (GetSession()) {
        Logger().Printf("call RebindClient[%s] to a Session-Pusher. got false", client->ID);
        return false;
    }
    std::shared_ptr<camrelay::RTSPClient> prev;
    {
        std::lock_guard lk(sourceMu);
        prev = client_;
        client_ = client;
    }
    if (prev) prev->Stop();
    return true;
}

bool Pusher::shouldSequenceStart(std::span<const uint8_t> p) {
    if (p.empty()) return false;
    const Codec codec = codecKind();
    if (codec == Codec::H264) {
        int t = p[0] & 0x1f;
        int nal = 0;
        if (t <= 23) {
            nal = t;
        } else if (t == 28 || t == 29) {
            if (p.size() < 2 || (p[1] & 0x80) == 0) return false;
            nal = p[1] & 0x1f;
        } else if (t == 24) {
            size_t off = 1;
            int sum = 0;
            int last = 0;
            while (off + 2 <= p.size()) {
                size_t size = (size_t(p[off]) << 8) | p[off + 1];
                if (size == 0) return false;
                off += 2;
                if (off >= p.size()) break;  // unit header runs past the payload
                last = p[off] & 0x1f;
                sum += last;
                off += size;
                if (off >= p.size()) break;
            }
            if (sum == 15) {
                spsppsInSTAPaPack = true;
                return true;
            }
            nal = last;
        } else {
            nal = 0;
        }
        if (nal == 5) return !spsppsInSTAPaPack;
        return nal == 7;
    }
    if (codec == Codec::H265) {
        if (p.size() < 3) return false;
        int h = (p[0] >> 1) & 0x3f;
        int nal;
        if (h == 49) {
            if ((p[2] & 0x80) == 0) return false;
            nal = p[2] & 0x3f;
        } else if (h == 48 || h == 50) {
            nal = 0;
        } else {
            nal = h;
        }
        if (nal >= 16 && nal <= 21) return true;
        if (nal == 32) return p.size() >= 200;
        return false;
    }
    return false;
}

}  // namespace camrelay
