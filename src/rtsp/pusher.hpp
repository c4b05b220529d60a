#pragma once
// One published stream: queues its source's RTP, keeps the current group of
// pictures and fans every packet out to the attached players.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "rtp/rtp_pack.hpp"
#include "rtsp/player.hpp"
#include "util/async.hpp"
#include "util/logger.hpp"

namespace camrelay {

class Session;
class RTSPClient;
class Server;

// The third source kind; it plugs in with the stream-to-RTSP conversion.
class Other2RTSPSource {
public:
    virtual ~Other2RTSPSource() = default;
};

class Pusher : public std::enable_shared_from_this<Pusher> {
public:
    static std::shared_ptr<Pusher> NewPusher(const std::shared_ptr<camrelay::Session>& session);
    static std::shared_ptr<Pusher> NewClientPusher(const std::shared_ptr<camrelay::RTSPClient>& client);

    // Source accessors.
    std::shared_ptr<camrelay::Server> Server() const;
    std::string SDPRaw() const;
    bool Stoped() const;
    std::string ID() const;
    const camrelay::Logger& Logger() const;
    std::string VCodec() const;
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

    Pusher& QueueRTP(const RTPPackPtr& pack);
    // The draining loop; returns at once after spawning it on its own task.
    void Start();
    void Stop();

    Pusher& BroadcastRTP(const RTPPackPtr& pack);
    Pusher& AddPlayer(const std::shared_ptr<Player>& player);
    Pusher& RemovePlayer(const std::shared_ptr<Player>& player);
    void ClearPlayer();
    std::map<std::string, std::shared_ptr<Player>> GetPlayers();
    bool HasPlayer(const std::shared_ptr<Player>& player);

    bool RebindSession(const std::shared_ptr<camrelay::Session>& session);
    bool RebindClient(const std::shared_ptr<camrelay::RTSPClient>& client);

    bool shouldSequenceStart(std::span<const uint8_t> payload);
    std::vector<RTPPackPtr> GopCache();
    bool SpsPpsInSTAPaPack() const { return spsppsInSTAPaPack; }

    std::shared_ptr<camrelay::Session> GetSession() const;
    std::shared_ptr<camrelay::RTSPClient> GetRTSPClient() const;

    // Receiving side for a session source sending over UDP.
    std::shared_ptr<void> UDPServer;

private:
    Pusher();
    void bindSession(const std::shared_ptr<camrelay::Session>& session);
    void onSourceStopped();
    Task<> drain();
    // Caches and hands a batch (in order) to every player.
    void flush(std::vector<RTPPackPtr>& batch);
    void updateGopLocked(const RTPPackPtr& pack);
    static bool shouldFlushAfter(const RTPPackPtr& pack);

    mutable std::mutex sourceMu;
    std::shared_ptr<camrelay::Session> session_;
    std::shared_ptr<camrelay::RTSPClient> client_;
    std::shared_ptr<camrelay::Other2RTSPSource> other_;

    // Guards the player map, its snapshot and the GOP cache, so that a
    // player joins exactly between two broadcast batches.
    mutable std::mutex playersLock;
    std::map<std::string, std::shared_ptr<Player>> players;
    std::shared_ptr<const std::vector<std::shared_ptr<Player>>> snapshot;
    std::vector<RTPPackPtr> gopCache;

    bool gopCacheEnable = true;
    bool spsppsInSTAPaPack = false;
    // The video codec as the draining task sees it; re-read after a rebind.
    enum class Codec { Unknown, H264, H265 };
    Codec codecKind();
    std::atomic<bool> codecStale{true};
    Codec codec_ = Codec::Unknown;

    std::mutex queueMu;
    AsyncEvent cond;
    std::vector<RTPPackPtr> queue;
    std::atomic<bool> started{false};
};

}  // namespace camrelay
