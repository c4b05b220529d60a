#pragma once
// One accepted RTSP control connection: a sender that publishes a path or a
// player of a published path.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hub/source.hpp"
#include "rtp/rtp_pack.hpp"
#include "rtp/sdp_parser.hpp"
#include "rtsp_server/player.hpp"
#include "rtsp/request.hpp"
#include "rtsp/response.hpp"
#include "rtsp/interleaved.hpp"
#include "rtsp/configs.hpp"
#include "rtsp/rich_conn.hpp"
#include "rtsp/trans_type.hpp"
#include "rtsp_server/udp_client.hpp"
#include "rtsp/udp_server.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"

namespace camrelay {

class Pusher;
class PathRegistry;

enum SessionTypeValue : int { SESSION_TYPE_PUSHER = 0, SESSEION_TYPE_PLAYER = 1 };
std::string SessionTypeString(int t);

// A session also owns the UDP sides of its media: the receiving server of a
// sender, the sending client toward a player. A sender's session is the
// source of its path's pusher.
class Session : public std::enable_shared_from_this<Session>,
                public UDPServerOwner,
                public UDPClientOwner,
                public BasicSource,
                public PlayerSession {
public:
    // A session over an accepted connection, publishing and playing the
    // paths of `registry`, with the server's settings and collaborators.
    static std::shared_ptr<Session> NewSession(const std::shared_ptr<PathRegistry>& registry, tcp::socket conn,
                                               std::shared_ptr<const RtspContext> context);

    // The read loop; spawned on the connection's own loop.
    void Start();
    Task<> Run();
    void Stop() override;
    std::string String() const override;

    // The connection's write side: responses and the player's interleaved
    // media. Used on the session's loop.
    InterleavedWriter& Writer() override { return *writer_; }

    // What its player uses.
    bool DebugLog() const override { return debugLogEnable; }
    bool OverUDP() const override { return TransType == TRANS_TYPE_UDP; }
    camrelay::UDPClient* UDP() const override { return UDPClient.get(); }
    PlayerSettings GetPlayerSettings() const override;

    Executor GetExecutor() const override { return executor_; }

    // UDP owner hooks.
    void HandleRTP(const RTPPackPtr& pack) override;
    void AddInputBytes(int64_t n) override { InBytes.fetch_add(n, std::memory_order_relaxed); }
    std::string RemoteAddr() const override { return remote_; }

    // Source of a pusher. What the player and the UDP owners ask as well
    // is answered for all of them here, by the source's accessors.
    std::string GetID() const override { return BasicSource::GetID(); }
    const camrelay::Logger& GetLogger() const override { return BasicSource::GetLogger(); }
    bool IsStoped() const override { return BasicSource::IsStoped(); }
    void AddOutputBytes(int64_t n) override { BasicSource::AddOutputBytes(n); }
    void AddStopHandler(StopHandler h) override { BasicSource::AddStopHandler(std::move(h)); }
    std::string GetTransType() const override { return TransTypeString(TransType); }

    // A connection that is neither playing nor publishing is closed when it
    // has not completed a request for this long.
    static constexpr std::chrono::seconds IdleTimeout{30};
    // A publisher (from its ANNOUNCE on) that sends no RTP for this long is
    // closed, freeing its path and UDP ports.
    static constexpr std::chrono::seconds MediaTimeout{30};
    // A UDP player with no request (keepalive) for this long is closed:
    // RTSP's default session timeout, which clients keep alive within.
    static constexpr std::chrono::seconds PlayerTimeout{60};

private:
    // The published paths: looked up, announced and taken over here.
    std::shared_ptr<PathRegistry> Registry;
    std::shared_ptr<const RtspContext> context_;
    int TransType = TRANS_TYPE_TCP;
    bool debugLogEnable = false;
    std::shared_ptr<camrelay::Pusher> Pusher;
    // Sending side of a player over UDP; touched on the session's loop only.
    std::shared_ptr<camrelay::UDPClient> UDPClient;

    Session() = default;
    void onInterleaved(int channel, std::span<const uint8_t> bytes);
    Task<> idleWatch();

    // One request: authorization, the method's handler, the reply, then
    // what the method does once its answer is out.
    Task<> handleRequest(Request req);
    // False when the request is refused; the response then carries a
    // fresh Digest challenge.
    bool authorize(const Request& req, Response& res);
    struct MethodHandler {
        void (Session::*handle)(const Request&, Response&) = nullptr;
        // Runs after the reply was written; true when the request ended the
        // session.
        bool (Session::*afterReply)(const Response&) = nullptr;
    };
    // The handler of a method; methods without one are answered 200 only.
    static const MethodHandler* handlerOf(const std::string& method);
    void handleOptions(const Request& req, Response& res);
    void handleAnnounce(const Request& req, Response& res);
    void handleDescribe(const Request& req, Response& res);
    void handleSetup(const Request& req, Response& res);
    void handlePlay(const Request& req, Response& res);
    void handlePause(const Request& req, Response& res);
    void handleRecord(const Request& req, Response& res);
    // ANNOUNCE and DESCRIBE: the session's role and path from the request's
    // URL; false when the URL is refused (res then says so).
    bool takeRole(int type, const Request& req, Response& res);
    bool playAfterReply(const Response& res);
    bool recordAfterReply(const Response& res);
    bool teardownAfterReply(const Response& res);
    // A player session answered 200 to PLAY: attached to its pusher the
    // first time, resumed after.
    void play();
    // ANNOUNCE made this session its path's publisher.
    void announced();
    void doStop();

    std::shared_ptr<RichConn> Conn;
    int Type = SESSION_TYPE_PUSHER;
    std::map<std::string, SDPInfo> SDPMap;
    bool authorizationEnable = false;
    std::string nonce;
    bool closeOld = false;
    int64_t Timeout = 0;
    std::shared_ptr<camrelay::Player> Player;
    // What the registry found for the path of the DESCRIBE being handled,
    // looked up before its handler runs: the lookup may wait for a pull.
    std::shared_ptr<camrelay::Pusher> described_;

    Executor executor_;
    // Set up with the connection; the player writes through it too.
    std::optional<InterleavedWriter> writer_;
    bool playing_ = false, publishing_ = false, announced_ = false;
    // RTP packets received as a publisher; counted and watched on the
    // session's loop, where interleaved and UDP packets arrive.
    uint64_t mediaCount_ = 0, mediaCountSeen_ = 0;
    std::chrono::steady_clock::time_point lastMediaAt_;
    static constexpr std::chrono::seconds kMediaCheckInterval{5};
    std::chrono::steady_clock::time_point lastRequestAt_;
    std::shared_ptr<asio::steady_timer> idleTimer_;
    std::string remote_;
    std::chrono::steady_clock::time_point lastRecvLog_{};
    LogLimiter unknownChannelLog_;
    // The receiving server this session made for its pusher (the one it
    // announced, or took over); stopped with the session: a pusher taken
    // over keeps none of the old sender's ports.
    std::shared_ptr<camrelay::UDPServer> udpServer_;
    const camrelay::Pusher* udpServerFor_ = nullptr;
};

}  // namespace camrelay
