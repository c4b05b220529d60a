#include "hub/pusher.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "rtp/rtp_parser.hpp"
#include "rtsp/trans_type.hpp"

namespace camrelay {

namespace {
// A stream that never shows a key frame (an unknown codec, a broken
// encoder) must not grow the cache without end.
// The bytes bound comes first: it holds a 4 s group of pictures of a
// 25 Mbit/s camera (about 12.5 MB, some 9,000 packets) with room to spare.
constexpr size_t GopCacheMaxPackets = 32768;
constexpr size_t GopCacheMaxBytes = 32u << 20;
// How long a new player waits for a key picture the cache could not give it.
constexpr auto MaxKeyWait = std::chrono::seconds(20);
// Upper bound of packets held back while a frame is being completed.
constexpr size_t MaxBatch = 512;
// Audio frames the cache keeps beside its video: a GOP that long is none.
constexpr size_t GopCacheMaxAudioFrames = 8192;
// Audio frames that came just before a key picture kept with it: a
// camera's audio reaches us ahead of the pictures taken with it (the video
// encoder's delay, some 50 to 150 ms), so the cache's span begins there.
constexpr size_t GopCacheLeadAudioFrames = 16;

uint32_t TimestampOf(const RTPPack& p) {
    const auto& b = p.Buffer;
    return (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | uint32_t(b[7]);
}

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

// Collects one source's packets into frames, on the source's loop: no lock,
// no hop. A video frame is its packets with one timestamp, up to the marker
// bit; an audio or control packet outside a video frame is a frame alone.
class FrameBatcher {
public:
    explicit FrameBatcher(std::weak_ptr<Pusher> p, std::weak_ptr<Source> s = {})
        : pusher_(std::move(p)), session_(std::move(s)) {
        batch_.reserve(64);
    }

    void Add(const RTPPackPtr& pack) {
        if (!current.load(std::memory_order_relaxed)) return refuse();
        const bool video = pack->Type.value == RTP_TYPE_VIDEO && pack->Buffer.size() >= 12;
        if (video) {
            const uint32_t ts = TimestampOf(*pack);
            if (open_ && ts != ts_) Flush();
            ts_ = ts;
            batch_.push_back(pack);
            open_ = (pack->Buffer[1] & 0x80) == 0;  // the marker bit ends a frame
            if (!open_) Flush();
        } else {
            batch_.push_back(pack);
            if (!open_) Flush();
        }
        if (batch_.size() >= MaxBatch) Flush();
    }

    void Flush() {
        open_ = false;
        if (batch_.empty()) return;
        if (auto p = pusher_.lock()) p->ingest(batch_);
        batch_.clear();
    }

    // False once the source this batcher serves no longer feeds the pusher.
    std::atomic<bool> current{true};

private:
    void refuse() {
        auto s = session_.lock();
        auto p = pusher_.lock();
        if (!s || !p) return;
        auto cur = p->GetSource();
        s->GetLogger().Printf("Session recv rtp to pusher.but pusher got a new session[%v].",
                              cur ? cur->GetID() : "");
    }

    std::weak_ptr<Pusher> pusher_;
    std::weak_ptr<Source> session_;
    std::vector<RTPPackPtr> batch_;
    bool open_ = false;
    uint32_t ts_ = 0;
};

Pusher::Pusher() {
    snapshot = std::make_shared<const Groups>();
}

std::shared_ptr<Pusher> Pusher::make(const std::shared_ptr<camrelay::Source>& source) {
    std::shared_ptr<Pusher> p(new Pusher());
    p->queued_ = std::make_shared<FrameBatcher>(p);
    p->bind(source);
    return p;
}

std::shared_ptr<Pusher> Pusher::NewPusher(const std::shared_ptr<camrelay::Source>& session) { return make(session); }

std::shared_ptr<Pusher> Pusher::NewClientPusher(const std::shared_ptr<camrelay::Source>& client) {
    return make(client);
}

std::shared_ptr<Pusher> Pusher::NewOther2RTSPSourcePusher(const std::shared_ptr<camrelay::Source>& source) {
    return make(source);
}

void Pusher::bind(const std::shared_ptr<camrelay::Source>& source) {
    std::weak_ptr<Pusher> weak = shared_from_this();
    std::weak_ptr<camrelay::Source> weakSource = source;
    auto batcher = std::make_shared<FrameBatcher>(weak, weakSource);
    std::shared_ptr<FrameBatcher> old;
    {
        std::lock_guard lk(sourceMu);
        source_ = source;
        old = std::exchange(sourceBatcher_, batcher);
        if (started) ex_ = source->GetExecutor();
    }
    if (old) old->current = false;
    // A source that says when its bursts end goes through the pusher's
    // batch, flushed at each end; Start binds the pusher to the source's
    // loop, so the packets go into the batch inline.
    const bool flushes = source->AddFlushHandler([weak] {
        if (auto self = weak.lock()) self->flushQueued();
    });
    if (flushes) {
        source->AddRTPHandler([weak](const RTPPackPtr& pack) {
            if (auto self = weak.lock()) self->QueueRTP(pack);
        });
    } else {
        // The source's read task calls this inline, on the source's loop.
        source->AddRTPHandler([batcher](const RTPPackPtr& pack) { batcher->Add(pack); });
    }
    source->AddStopHandler([weak, weakSource] {
        auto self = weak.lock();
        auto s = weakSource.lock();
        if (self && s) self->onSourceStopped(s);
    });
}

void Pusher::onSourceStopped(const std::shared_ptr<camrelay::Source>& source) {
    auto cur = GetSource();
    if (cur != source) {
        source->GetLogger().Printf("Session stop to release pusher.but pusher got a new session[%v].",
                                   cur ? cur->GetID() : "");
        return;
    }
    ClearPlayer();
    std::function<void()> leave;
    {
        std::lock_guard lk(sourceMu);
        leave = leave_;
    }
    if (leave) leave();
}

void Pusher::setLeave(std::function<void()> leave) {
    std::lock_guard lk(sourceMu);
    leave_ = std::move(leave);
}

void Pusher::flushQueued() {
    Executor ex = GetExecutor();
    if (!ex) return;  // not started: the packets wait in pending_
    if (RunningIn(ex)) {
        queued_->Flush();
    } else {
        asio::post(ex, [self = shared_from_this()] { self->queued_->Flush(); });
    }
}

std::shared_ptr<camrelay::Source> Pusher::GetSource() const {
    std::lock_guard lk(sourceMu);
    return source_;
}

void Pusher::StartFeed() {
    if (auto s = GetSource()) s->StartFeed();
}

std::string Pusher::SDPRaw() const {
    auto s = GetSource();
    return s ? s->GetSDP() : "";
}
bool Pusher::Stoped() const {
    auto s = GetSource();
    return s ? s->IsStoped() : true;
}
std::string Pusher::ID() const {
    auto s = GetSource();
    return s ? s->GetID() : "";
}
std::string Pusher::VCodec() const {
    auto s = GetSource();
    return s ? s->GetVCodec() : "";
}
std::string Pusher::ACodec() const {
    auto s = GetSource();
    return s ? s->GetACodec() : "";
}
std::string Pusher::AControl() const {
    auto s = GetSource();
    return s ? s->GetAControl() : "";
}
std::string Pusher::VControl() const {
    auto s = GetSource();
    return s ? s->GetVControl() : "";
}
std::string Pusher::URL() const {
    auto s = GetSource();
    return s ? s->GetURL() : "";
}
std::string Pusher::Path() const {
    auto s = GetSource();
    return s ? s->GetPath() : "";
}
std::string Pusher::TransType() const {
    auto s = GetSource();
    return s ? s->GetTransType() : TransTypeString(-1);
}
int64_t Pusher::InBytes() const {
    auto s = GetSource();
    return s ? s->GetInBytes() : 0;
}
int64_t Pusher::OutBytes() const {
    auto s = GetSource();
    return s ? s->GetOutBytes() : 0;
}
std::chrono::system_clock::time_point Pusher::StartAt() const {
    auto s = GetSource();
    return s ? s->GetStartAt() : std::chrono::system_clock::time_point{};
}
std::string Pusher::String() const {
    auto s = GetSource();
    return s ? s->String() : "OtherSource[]";
}

const camrelay::Logger& Pusher::Logger() const {
    static const camrelay::Logger none;
    // The source outlives the reference: the pusher holds it until a
    // takeover, and a replaced source is kept by its own owner.
    std::lock_guard lk(sourceMu);
    return source_ ? source_->GetLogger() : none;
}

void Pusher::AddOutputBytes(int64_t n) {
    if (auto s = GetSource()) s->AddOutputBytes(n);
}

Executor Pusher::GetExecutor() const {
    std::lock_guard lk(sourceMu);
    return ex_;
}

Pusher& Pusher::QueueRTP(const RTPPackPtr& pack) {
    Executor ex = GetExecutor();
    if (!ex) {
        std::lock_guard lk(pendingMu);
        ex = GetExecutor();  // Start binds the loop under this lock
        if (!ex) {
            pending_.push_back(pack);
            return *this;
        }
    }
    if (RunningIn(ex)) {
        queued_->Add(pack);
    } else {
        asio::post(ex, [self = shared_from_this(), pack] {
            if (!self->Stoped()) self->queued_->Add(pack);
        });
    }
    return *this;
}

void Pusher::Start() {
    std::lock_guard plk(pendingMu);
    Executor ex;
    {
        std::lock_guard lk(sourceMu);
        if (started) return;
        started = true;
        if (source_) ex = source_->GetExecutor();
    }
    if (!ex) ex = Runtime::Get().Next();
    {
        auto stats = metrics::AcquireStreamStats(Path());
        std::lock_guard lk(sourceMu);
        stats_ = std::move(stats);
        ingestStats_.store(stats_.get(), std::memory_order_release);
    }
    // What was queued before goes first; only then do others see the loop.
    if (!pending_.empty()) {
        asio::post(ex, [self = shared_from_this(), early = std::move(pending_)] {
            for (const auto& p : early) self->queued_->Add(p);
        });
        pending_.clear();
    }
    std::lock_guard lk(sourceMu);
    ex_ = ex;
}

std::shared_ptr<metrics::StreamStats> Pusher::Stats() const {
    std::lock_guard lk(sourceMu);
    return stats_;
}

void Pusher::Stop() {
    if (auto s = GetSource()) s->Stop();
}

Pusher::Codec Pusher::codecKind() {
    if (codecStale.load(std::memory_order_relaxed) && codecStale.exchange(false)) {
        auto c = Lower(VCodec());
        codec_ = c == "h264" ? Codec::H264 : c == "h265" ? Codec::H265 : Codec::Unknown;
        if (c.empty()) codecStale = true;  // a pull learns its codec while negotiating
    }
    return codec_.load();
}

Pusher::PayloadKinds Pusher::classifyPayload(std::span<const uint8_t> p) {
    PayloadKinds k;
    if (p.empty()) return k;
    const Codec codec = codecKind();
    if (codec == Codec::H264) {
        auto note = [&](int nal, bool first) {
            if (nal >= 1 && nal <= 5) k.picture = true;
            if (first && (nal == 5 || nal == 7)) k.key = true;
        };
        const int t = p[0] & 0x1f;
        if (t >= 1 && t <= 23) {
            note(t, true);
        } else if (t == 28 || t == 29) {
            if (p.size() >= 2) note(p[1] & 0x1f, (p[1] & 0x80) != 0);
        } else if (t == 24) {
            for (size_t off = 1; off + 2 < p.size();) {
                const size_t size = (size_t(p[off]) << 8) | p[off + 1];
                off += 2;
                if (size == 0) continue;
                note(p[off] & 0x1f, true);
                off += size;
            }
        }
        return k;
    }
    if (codec == Codec::H265) {
        if (p.size() < 3) return k;
        auto note = [&](int nal, bool first) {
            if (nal < 32) k.picture = true;
            if (first && ((nal >= 16 && nal <= 21) || nal == 32 || nal == 33)) k.key = true;
        };
        const int h = (p[0] >> 1) & 0x3f;
        if (h == 49) {
            note(p[2] & 0x3f, (p[2] & 0x80) != 0);
        } else if (h == 48) {
            for (size_t off = 2; off + 3 < p.size();) {
                const size_t size = (size_t(p[off]) << 8) | p[off + 1];
                off += 2;
                if (size == 0) continue;
                note((p[off] >> 1) & 0x3f, true);
                off += size;
            }
        } else if (h != 50) {
            note(h, true);
        }
    }
    return k;
}

bool Pusher::GopCacheKeyed() {
    std::lock_guard lk(playersLock);
    return keyed_;
}

void Pusher::clearGopLocked() {
    gopCache.clear();
    gopFull_.clear();
    gopFullAt_.clear();
    gopPackets = gopBytes = 0;
    auFrame_ = 0;
}

void Pusher::dropGopFrontLocked(size_t n, size_t keepAudio) {
    size_t full = n < gopFullAt_.size() ? gopFullAt_[n] : gopFull_.size();
    // The audio-only frames right before frame n, the last keepAudio of them.
    const size_t audioFrom = n > 0 && n - 1 < gopFullAt_.size() ? gopFullAt_[n - 1] + 1 : 0;
    full = std::max(audioFrom, full - std::min(full, keepAudio));
    gopCache.erase(gopCache.begin(), gopCache.begin() + long(n));
    gopFull_.erase(gopFull_.begin(), gopFull_.begin() + long(full));
    gopFullAt_.erase(gopFullAt_.begin(), gopFullAt_.begin() + long(n));
    for (auto& i : gopFullAt_) i -= full;
}

void Pusher::admitAwaitingLocked(std::vector<std::shared_ptr<Player>>& admitted) {
    for (const auto& id : awaiting_)
        if (auto it = players.find(id); it != players.end()) admitted.push_back(it->second);
    awaiting_.clear();
    rebuildSnapshotLocked();
}

void Pusher::ingest(std::vector<RTPPackPtr>& packs) {
    // A key picture is known by its parameter sets or IDR slices, which
    // may come after its delimiter, SEI or other slices: the cache begins
    // at the first packet of the access unit (the packets of one RTP
    // timestamp) that holds one.
    const Codec codec = codecKind();
    const bool keyAware = codec != Codec::Unknown;
    bool anyVideo = false, allVideo = true, key = false, picture = false, haveTs = false;
    uint32_t ts = 0;
    bool anyAudio = false;
    for (const auto& pp : packs) {
        const auto& p = *pp;
        clock_->Note(p);
        if (p.Type.value != RTP_TYPE_VIDEO) {
            anyAudio = anyAudio || p.Type.value == RTP_TYPE_AUDIO;
            allVideo = false;
            continue;
        }
        anyVideo = true;
        // Without the cache only the counters need the frame's time and
        // whether it is a key picture: the packets up to its first slice
        // tell both.
        if (!gopCacheEnable && haveTs && (picture || !keyAware)) continue;
        std::optional<RTPInfo> rtp;
        std::array<uint8_t, 2048> flat;
        if (!p.Buffer.empty() || p.SlicedBuffers.empty()) {
            rtp = ParseRTP(p.Buffer);
        } else if (p.Len() <= flat.size()) {
            // A packet of pieces (a source fed from another protocol).
            size_t n = 0;
            p.ForEachPiece([&](std::span<const uint8_t> b) {
                std::copy(b.begin(), b.end(), flat.begin() + long(n));
                n += b.size();
            });
            rtp = ParseRTP(std::span<const uint8_t>(flat.data(), n));
        }
        if (!rtp) continue;
        if (!haveTs) ts = rtp->Timestamp;
        haveTs = true;
        if (keyAware) {
            const auto k = classifyPayload(rtp->Payload);
            key = key || k.key;
            picture = picture || k.picture;
        }
    }
    // The frame takes the packets; the batch keeps its room for the next one.
    auto frame = MakeRTPFrame(std::vector<RTPPackPtr>(std::make_move_iterator(packs.begin()),
                                                      std::make_move_iterator(packs.end())),
                              epoch_.load(std::memory_order_relaxed));
    if (auto* st = ingestStats_.load(std::memory_order_acquire)) st->OnFrame(frame->bytes, anyVideo, ts, key);
    RTPFramePtr cached;
    if (anyVideo && gopCacheEnable) {
        if (allVideo) {
            cached = frame;
        } else {
            std::vector<RTPPackPtr> part;
            for (const auto& p : frame->packs)
                if (p->Type.value == RTP_TYPE_VIDEO) part.push_back(p);
            cached = MakeRTPFrame(std::move(part), frame->epoch);
        }
    }
    std::shared_ptr<const Groups> snap;
    std::vector<std::shared_ptr<Player>> admitted;
    std::vector<RTPFramePtr> earlier;
    {
        std::lock_guard lk(playersLock);
        if (cached && !keyAware) {
            // Nothing tells a key picture here: the cache only stays bounded.
            gopCache.push_back(cached);
            gopFull_.push_back(frame);
            gopFullAt_.push_back(gopFull_.size() - 1);
            gopPackets += cached->packs.size();
            gopBytes += cached->bytes;
            if (gopPackets > GopCacheMaxPackets || gopBytes > GopCacheMaxBytes) clearGopLocked();
        } else if (cached) {
            if (!haveTs) ts = auTs_;  // nothing parsed: taken as part of the current picture
            if (!haveAu_ || ts != auTs_) {
                pictureBefore_ = pictureBefore_ || auPicture_;
                auPicture_ = auSpoilt_ = false;
                auTs_ = ts;
                haveAu_ = true;
                // Waiting for a key picture: only the one being received is held.
                if (overflowed_) clearGopLocked();
                auFrame_ = gopCache.size();
            }
            gopCache.push_back(cached);
            gopFull_.push_back(frame);
            gopFullAt_.push_back(gopFull_.size() - 1);
            gopPackets += cached->packs.size();
            gopBytes += cached->bytes;
            // Parameter sets sent as a picture of their own stay ahead of
            // the IDR picture that follows them.
            if (key && !auSpoilt_ && (!keyed_ || pictureBefore_)) {
                prevGopAudio_ = gopAudio_;
                gopAudio_ = false;
                dropGopFrontLocked(auFrame_, GopCacheLeadAudioFrames);
                gopPackets = gopBytes = 0;
                for (const auto& f : gopCache) {
                    gopPackets += f->packs.size();
                    gopBytes += f->bytes;
                }
                auFrame_ = 0;
                keyed_ = true;
                overflowed_ = false;
                pictureBefore_ = false;
                if (!awaiting_.empty()) {
                    earlier.assign(gopCache.begin(), gopCache.end() - 1);
                    admitAwaitingLocked(admitted);
                }
            }
            if (picture) auPicture_ = true;
            if (gopBytes > GopCacheMaxBytes || gopPackets > GopCacheMaxPackets) {
                // A joiner would get pictures without their key: nothing is
                // cached until the next key picture.
                clearGopLocked();
                keyed_ = false;
                overflowed_ = true;
                auSpoilt_ = true;
                pictureBefore_ = false;
            }
        }
        if (anyAudio) gopAudio_ = true;
        if (anyAudio && !anyVideo && gopCacheEnable && keyAware && keyed_ && !overflowed_ &&
            gopFull_.size() - gopCache.size() < GopCacheMaxAudioFrames)
            gopFull_.push_back(frame);
        // Players wait for a key picture only so long: a stream whose key
        // pictures this relay cannot tell (intra refresh) still plays.
        if (!awaiting_.empty() && std::chrono::steady_clock::now() - awaitingSince_ > MaxKeyWait) {
            admitAwaitingLocked(admitted);
            earlier.clear();
        }
        snap = snapshot;
    }
    for (const auto& p : admitted) {
        // Ahead of this frame on the player's loop: posted before it.
        if (earlier.empty()) break;
        Executor ex = p->GetExecutor();
        if (!ex || RunningIn(ex)) {
            p->QueueFrames(earlier);
        } else {
            asio::post(ex, [p, earlier] { p->QueueFrames(earlier); });
        }
    }
    if (snap->empty()) return;
    fanOut(frame, *snap);
    size_t n = 0;
    for (const auto& g : *snap) n += g.players->size();
    // One counter update per frame, not a source lookup per player.
    AddOutputBytes(static_cast<int64_t>(frame->bytes * n));
}

void Pusher::fanOut(const RTPFramePtr& frame, const Groups& groups) {
    for (const auto& g : groups) {
        if (!g.ex || RunningIn(g.ex)) {
            for (const auto& p : *g.players) p->QueueFrame(frame);
        } else {
            // One hand-off per loop; the players are then served on their
            // own thread, in the order the frames were posted.
            asio::post(g.ex, [players = g.players, frame] {
                for (const auto& p : *players) p->QueueFrame(frame);
            });
        }
    }
}

void Pusher::rebuildSnapshotLocked() {
    auto groups = std::make_shared<Groups>();
    std::map<const void*, std::vector<std::shared_ptr<Player>>> byLoop;
    std::map<const void*, Executor> exOf;
    for (const auto& [id, p] : players) {
        if (awaiting_.contains(id)) continue;
        Executor ex = p->GetExecutor();
        const void* key = LoopKey(ex);
        byLoop[key].push_back(p);
        exOf.emplace(key, ex);
    }
    for (auto& [key, list] : byLoop) {
        groups->push_back(Group{exOf[key],
                                std::make_shared<const std::vector<std::shared_ptr<Player>>>(std::move(list))});
    }
    snapshot = std::move(groups);
}

Pusher& Pusher::AddPlayer(const std::shared_ptr<Player>& player) {
    Executor ex = player->GetExecutor();
    if (ex && !RunningIn(ex)) {
        // Attached on its own loop: frames posted there after the attach
        // then run after the cache was handed over.
        asio::post(ex, [self = shared_from_this(), player] { self->attach(player); });
    } else {
        attach(player);
    }
    return *this;
}

void Pusher::attach(const std::shared_ptr<Player>& player) {
    const bool inlinePlayer = !player->GetExecutor();
    std::vector<RTPFramePtr> gop;
    bool attached = false;
    bool late = false;
    const bool keyAware = codecKind() != Codec::Unknown;
    {
        std::lock_guard lk(playersLock);
        // The source has stopped (its path is on its way out of the
        // registry): the player ends as the others did.
        late = ended_;
        // A cache emptied by an overflow has nothing a player could start
        // from: it waits for the next key picture.
        const bool await = !late && gopCacheEnable && overflowed_ && keyAware;
        if (gopCacheEnable && !late && !await) gop = player->WantsCachedAudio() ? gopFull_ : gopCache;
        // A player without a loop of its own is called from the fan-out's
        // thread: it gets the cache inside the lock, before any later frame.
        if (inlinePlayer && !gop.empty()) player->QueueFrames(gop);
        auto id = player->GetID();
        if (!late && !players.contains(id)) {
            players[id] = player;
            if (await) {
                if (awaiting_.empty()) awaitingSince_ = std::chrono::steady_clock::now();
                awaiting_.insert(id);
            }
            rebuildSnapshotLocked();
            Logger().Printf("player ID[%s] start, now player size[%d]", id, players.size());
            attached = true;
        }
    }
    // On the player's loop, in this same handler: any frame fanned out from
    // now on runs on this loop after it.
    if (!inlinePlayer && !gop.empty()) player->QueueFrames(gop);
    int64_t bytes = 0;
    for (const auto& f : gop) bytes += static_cast<int64_t>(f->bytes);
    if (bytes) AddOutputBytes(bytes);
    if (attached) player->Start();
    if (late) player->Stop();
}

Pusher& Pusher::RemovePlayer(const std::shared_ptr<Player>& player) {
    bool none;
    {
        std::lock_guard lk(playersLock);
        if (!players.empty()) {
            players.erase(player->GetID());
            awaiting_.erase(player->GetID());
            rebuildSnapshotLocked();
            Logger().Printf("%v end, now player size[%d]\n", player->String(), players.size());
        }
        none = players.empty();
    }
    // A stream-to-RTSP source lives only while it is watched.
    if (auto s = GetSource(); s && s->OnDemand() && none) {
        asio::post(s->GetExecutor(), [self = shared_from_this()] { self->Stop(); });
    }
    return *this;
}

void Pusher::ClearPlayer() {
    std::map<std::string, std::shared_ptr<Player>> old;
    {
        std::lock_guard lk(playersLock);
        // Only a source's end clears the players: a player attached later
        // is stopped too.
        ended_ = true;
        old.swap(players);
        awaiting_.clear();
        snapshot = std::make_shared<const Groups>();
    }
    for (auto& [id, p] : old) p->Stop();
}

std::map<std::string, std::shared_ptr<Player>> Pusher::GetPlayers() {
    std::lock_guard lk(playersLock);
    return players;
}

size_t Pusher::PlayerCount() {
    std::lock_guard lk(playersLock);
    return players.size();
}

bool Pusher::HasPlayer(const std::shared_ptr<Player>& player) {
    std::lock_guard lk(playersLock);
    return players.contains(player->GetID());
}

bool Pusher::AudioComes() {
    std::lock_guard lk(playersLock);
    return gopAudio_ || prevGopAudio_;
}

std::vector<RTPPackPtr> Pusher::GopCache() {
    std::lock_guard lk(playersLock);
    std::vector<RTPPackPtr> out;
    // After an overflow it holds only the picture being received, which
    // no player gets unless it is a key picture.
    if (overflowed_) return out;
    for (const auto& f : gopCache) out.insert(out.end(), f->packs.begin(), f->packs.end());
    return out;
}

bool Pusher::RebindSession(const std::shared_ptr<camrelay::Source>& session) {
    auto prev = GetSource();
    if (prev && prev->KeepsPath()) {
        Logger().Printf("call RebindSession[%s] to a Client-Pusher. got false", session->GetID());
        return false;
    }
    bind(session);
    {
        // The new sender's pictures owe nothing to the old one's.
        std::lock_guard lk(playersLock);
        clearGopLocked();
        keyed_ = overflowed_ = haveAu_ = auPicture_ = auSpoilt_ = pictureBefore_ = false;
        gopAudio_ = prevGopAudio_ = false;
        epoch_.fetch_add(1);
    }
    clock_->Reset();
    {
        // Its audio is its own: the feed is made anew (AudioFeed::Acquire
        // tells by the epoch), and a codec it cannot carry is named again.
        std::lock_guard lk(audioSlot_.mu);
        audioSlot_.refusalLogged = false;
    }
    codecStale = true;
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
