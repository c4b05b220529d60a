#pragma once
// One published stream: queues its source's RTP, keeps the current group of
// pictures and fans every packet out to the attached players.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "media/stream.hpp"
#include "metrics/stream_stats.hpp"
#include "rtp/rtp_pack.hpp"
#include "hub/player.hpp"
#include "hub/source.hpp"
#include "hub/stream_clock.hpp"
#include "util/async.hpp"
#include "util/runtime.hpp"
#include "util/logger.hpp"

namespace camrelay {

class FrameBatcher;

// The media path of one stream, top to bottom:
//   source read task (pull client or publishing session, on its own loop)
//     -> RTP handler -> FrameBatcher::Add      packets of one frame collect
//     -> Pusher::ingest                        one RTPFrame per batch; GOP cache
//     -> per event loop: Player::QueueFrame    one post per loop, direct on ours
//     -> the player's queue and gathered write (player.cpp)
// Nothing between the socket and the batch locks or crosses threads; the
// fan-out takes the players lock once per frame.
class Pusher : public std::enable_shared_from_this<Pusher> {
public:
    // One constructor per kind of source, all made alike: the source says
    // how it hands its packets over.
    // Around a publishing session; a later sender may take it over.
    static std::shared_ptr<Pusher> NewPusher(const std::shared_ptr<camrelay::Source>& session);
    // Around a pull client.
    static std::shared_ptr<Pusher> NewClientPusher(const std::shared_ptr<camrelay::Source>& client);
    // Around a source fed from another protocol; runs on the source's loop.
    static std::shared_ptr<Pusher> NewOther2RTSPSourcePusher(const std::shared_ptr<camrelay::Source>& source);

    // Source accessors.
    std::string SDPRaw() const;
    bool Stoped() const;
    std::string ID() const;
    const camrelay::Logger& Logger() const;
    std::string VCodec() const;
    // Whether the video is H.264 (the codec's name in any case), known once
    // the source has described its stream.
    bool IsH264() { return codecKind() == Codec::H264; }
    std::string ACodec() const;
    std::string AControl() const;
    std::string VControl() const;
    std::string URL() const;
    std::string Source() const { return URL(); }
    std::string Path() const;
    std::string TransType() const;
    int64_t InBytes() const;
    int64_t OutBytes() const;
    void AddOutputBytes(int64_t n);
    std::chrono::system_clock::time_point StartAt() const;
    std::string String() const;

    // For a source outside the pusher's loop (the sources of the pusher
    // hand their packets over inline, on their own loop): the packet is
    // posted to the pusher's loop, or held until Start when there is none.
    Pusher& QueueRTP(const RTPPackPtr& pack);
    // Binds the pusher to its source's event loop; packets queued before are
    // then handed on.
    void Start();
    void Stop();
    // The loop the source reads on (none before Start for a source without one).
    Executor GetExecutor() const;

    // Attaches on the player's own loop: when called elsewhere, the attach
    // (and the GOP hand-over) is posted there and HasPlayer turns true then.
    Pusher& AddPlayer(const std::shared_ptr<Player>& player);
    Pusher& RemovePlayer(const std::shared_ptr<Player>& player);
    void ClearPlayer();
    std::map<std::string, std::shared_ptr<Player>> GetPlayers();
    size_t PlayerCount();
    bool HasPlayer(const std::shared_ptr<Player>& player);

    // A new sender takes the path over: players stay, the cache restarts,
    // the previous sender is stopped. Refused when the source keeps its path.
    bool RebindSession(const std::shared_ptr<camrelay::Source>& session);

    bool shouldSequenceStart(std::span<const uint8_t> payload);
    // What one video payload holds: the start of a key picture (a parameter
    // set, or the first piece of an IDR/IRAP slice), and coded picture data.
    struct PayloadKinds {
        bool key = false;
        bool picture = false;
    };
    PayloadKinds classifyPayload(std::span<const uint8_t> payload);
    // Whether the cache now begins at a key picture (false before the
    // first, after a takeover and while waiting for one after an overflow).
    bool GopCacheKeyed();
    // Changes when a new sender takes over the path: consumers that keep
    // a clock of their own go on from where they were.
    uint32_t SourceEpoch() const { return epoch_.load(); }
    // The cached packets, oldest first.
    std::vector<RTPPackPtr> GopCache();
    bool SpsPpsInSTAPaPack() const { return spsppsInSTAPaPack.load(); }

    std::shared_ptr<camrelay::Source> GetSource() const;
    // A player begins to play: a source that feeds only while watched starts.
    void StartFeed();
    // Before Start only (on by default; the RTSP server applies its
    // setting to the pushers of its senders).
    void SetGopCacheEnable(bool on) { gopCacheEnable = on; }

    // The audio's RTP clock on the video's (for FLV/RTMP audio).
    const std::shared_ptr<StreamClock>& Clock() const { return clock_; }
    // Where the stream's audio feed for FLV/RTMP viewers lives while any
    // of them holds it (hub/audio_feed.hpp).
    struct AudioFeedSlot {
        std::mutex mu;
        std::weak_ptr<void> feed;
        bool refusalLogged = false;  // the codec that cannot be carried was named, for this sender
    };
    AudioFeedSlot& AudioSlot() { return audioSlot_; }
    // The sender's audio comes: some came since the last key picture or
    // between the two before. Else a viewer told of audio would wait for it.
    bool AudioComes();
    // The figures of the path, from Start on (null before).
    std::shared_ptr<metrics::StreamStats> Stats() const;

private:
    friend class FrameBatcher;
    friend class PathRegistry;
    Pusher();
    static std::shared_ptr<Pusher> make(const std::shared_ptr<camrelay::Source>& source);
    void bind(const std::shared_ptr<camrelay::Source>& source);
    void onSourceStopped(const std::shared_ptr<camrelay::Source>& source);
    // What registering the pusher asks of its end: to leave the registry.
    void setLeave(std::function<void()> leave);
    // Hands a batch still open (units without the marker) to the players.
    void flushQueued();
    // A completed batch from the source: cached when video, then fanned out.
    void ingest(std::vector<RTPPackPtr>& packs);
    void attach(const std::shared_ptr<Player>& player);

    // The players of one event loop (or, with no loop, called inline).
    struct Group {
        Executor ex;
        std::shared_ptr<const std::vector<std::shared_ptr<Player>>> players;
    };
    using Groups = std::vector<Group>;
    static void fanOut(const RTPFramePtr& frame, const Groups& groups);
    void rebuildSnapshotLocked();

    mutable std::mutex sourceMu;
    std::shared_ptr<camrelay::Source> source_;
    std::shared_ptr<FrameBatcher> sourceBatcher_;
    Executor ex_;
    // Run when its source ends: the pusher leaves where it is registered.
    std::function<void()> leave_;

    // Guards the player map, its per-loop snapshot and the GOP cache, so
    // that a player joins exactly between two frames.
    mutable std::mutex playersLock;
    std::map<std::string, std::shared_ptr<Player>> players;
    std::shared_ptr<const Groups> snapshot;
    std::vector<RTPFramePtr> gopCache;
    size_t gopPackets = 0, gopBytes = 0;
    // The cache as the access units of the video come in (under
    // playersLock, since a takeover moves the ingest to another loop).
    bool keyed_ = false;         // the cache begins with a key picture
    bool overflowed_ = false;    // it overflowed: nothing until a key picture
    bool haveAu_ = false;        // auTs_ is the picture being received
    uint32_t auTs_ = 0;          // its RTP timestamp
    size_t auFrame_ = 0;         // where it begins in gopCache
    bool auPicture_ = false;     // it holds coded picture data
    bool auSpoilt_ = false;      // its start was lost to an overflow
    bool pictureBefore_ = false; // the cache holds an earlier picture
    // Attached, but fed only from the next key picture on: the cache had
    // none to give them. Not in the snapshot meanwhile.
    std::set<std::string> awaiting_;
    std::chrono::steady_clock::time_point awaitingSince_{};
    // Set once the source stopped: a player attached later is stopped.
    bool ended_ = false;
    void clearGopLocked();
    // The first n frames of the cache go, with what came among them but
    // the last keepAudio audio frames right before frame n.
    void dropGopFrontLocked(size_t n, size_t keepAudio = 0);
    // The frames of the cache's span as they came, audio among them, for
    // the players that want it (WantsCachedAudio); where each frame of
    // gopCache lies in it.
    std::vector<RTPFramePtr> gopFull_;
    std::vector<size_t> gopFullAt_;
    std::shared_ptr<StreamClock> clock_ = std::make_shared<StreamClock>();
    AudioFeedSlot audioSlot_;
    // Audio came since the last key picture; between the two before it
    // (or before the first). Under playersLock.
    bool gopAudio_ = false;
    bool prevGopAudio_ = false;
    // The players waiting for a key picture join the fan-out; what the
    // cache holds before the current frame goes to them first.
    void admitAwaitingLocked(std::vector<std::shared_ptr<Player>>& admitted);
    std::atomic<uint32_t> epoch_{1};

    bool gopCacheEnable = true;
    std::atomic<bool> spsppsInSTAPaPack{false};
    // The video codec as the ingest sees it; re-read after a rebind.
    enum class Codec { Unknown, H264, H265 };
    Codec codecKind();
    std::atomic<bool> codecStale{true};
    std::atomic<Codec> codec_{Codec::Unknown};

    // QueueRTP: a batcher on the pusher's loop, and what came before Start.
    std::shared_ptr<FrameBatcher> queued_;
    std::mutex pendingMu;
    std::vector<RTPPackPtr> pending_;
    bool started = false;  // under sourceMu
    std::shared_ptr<metrics::StreamStats> stats_;  // under sourceMu
    std::atomic<metrics::StreamStats*> ingestStats_{nullptr};
};

}  // namespace camrelay
