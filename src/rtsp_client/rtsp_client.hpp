#pragma once
// The pull client: fetches one stream from an RTSP source (a camera) over
// one TCP control connection, with RTP interleaved in it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/source.hpp"
#include "rtp/rtp_pack.hpp"
#include "rtsp/configs.hpp"
#include "rtsp/interleaved.hpp"
#include "rtsp/response.hpp"
#include "rtsp/response_reader.hpp"
#include "rtsp/rich_conn.hpp"
#include "rtsp/trans_type.hpp"
#include "rtsp/udp_server.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"
#include "util/runtime.hpp"

namespace camrelay {

// The source of its path's pusher; a camera's path stays its pull's.
class RTSPClient : public std::enable_shared_from_this<RTSPClient>, public UDPServerOwner, public BasicSource {
public:
    using HeaderMap = std::map<std::string, std::string>;

    // Besides a source's fields: URL is the pull URL as given, credentials
    // included (never log it, use String()); RTPHandles are called on the
    // read task, StopHandles by the first Stop.
    std::string Status;
    std::string CustomPath;
    // CSeq of the last request sent.
    int Seq = 0;
    camrelay::TransType TransType;
    int64_t OptionIntervalMillis = 0;
    std::string Agent;
    // Receives media over UDP (TransType UDP), made by the negotiation.
    std::shared_ptr<class UDPServer> UDPServer;

    RTSPClient() = default;
    RTSPClient(const RTSPClient&) = delete;
    RTSPClient& operator=(const RTSPClient&) = delete;

    // "client[<pull URL without user name and password>]"
    std::string String() const override;

    // Sends one request to `path`; `headers` receives User-Agent (and
    // Authorization once a challenge was accepted). Without needResp only
    // the error of writing is returned.
    Task<ResponseResult> RequestWithPath(std::string method, std::string path, HeaderMap& headers, bool needResp);
    // Sends to the pull URL and reads the response.
    Task<ResponseResult> Request(std::string method, HeaderMap& headers);
    // Sends to the pull URL without reading a response.
    Task<Error> RequestNoResp(std::string method, HeaderMap& headers);

    // For a 401 response: the Authorization value answering its challenge
    // (remembered for later requests), or empty. Digest when offered, else
    // Basic when offered and the URL carries credentials.
    Result<std::string> checkAuth(std::string_view method, const Response& resp);

    // Connects (timeout 0: the `timeout` setting, in milliseconds), runs
    // OPTIONS, DESCRIBE, SETUP and PLAY, then starts reading media on the
    // caller's executor. The timeout also bounds every later read and write.
    Task<Error> Start(std::chrono::nanoseconds timeout);
    // Start on an already connected socket (no connect step); the socket
    // must belong to the executor the caller runs on.
    Task<Error> StartOnConn(tcp::socket sock, std::chrono::nanoseconds timeout);
    // Uses an already connected socket for requests, without negotiating
    // (same executor rule as StartOnConn).
    void AttachConn(tcp::socket sock, std::chrono::nanoseconds timeout);

    // Why the last Start failed, in an operator's words: the refused
    // request with the answer's status line ("DESCRIBE: 401
    // Unauthorized"), else the error ("dial tcp 10.0.0.5:554: i/o
    // timeout"). Empty while nothing failed.
    std::string FailReason() const;

    // Stops once: runs the stop handlers, then closes the connection on its
    // own loop. Safe from any thread and more than once.
    void Stop() override;

    std::shared_ptr<RichConn> GetConn() const;

    // UDP owner hooks: the UDP server's packets reach RTPHandles on the
    // control connection's loop, as the interleaved ones do.
    void HandleRTP(const RTPPackPtr& pack) override;
    void AddInputBytes(int64_t n) override { InBytes.fetch_add(n, std::memory_order_relaxed); }
    const camrelay::Logger& GetLogger() const override { return BasicSource::GetLogger(); }
    Executor GetExecutor() const override;

    // Source of a pusher.
    // The custom path when one is set, else the pull URL's.
    std::string GetPath() const override { return CustomPath.empty() ? Path : CustomPath; }
    std::string GetURL() const override;
    std::string GetTransType() const override { return TransType.String(); }
    bool KeepsPath() const override { return true; }

private:
    friend Result<std::shared_ptr<RTSPClient>> NewRTSPClient(std::string, int64_t, std::string,
                                                             std::shared_ptr<const RtspContext>);
    // The settings and log sink it was made with.
    std::shared_ptr<const RtspContext> context_;

    Error setConn(std::shared_ptr<RichConn> conn);
    // Closes the connection and the UDP receiver a failed start took.
    void release();
    std::string basicAuth();
    Error failed(Error err);
    Task<Error> negotiate();
    Task<ResponseResult> requestAnswering(std::string method, std::string path, HeaderMap headers);
    std::string requestURI() const;
    void startStreaming(std::shared_ptr<RichConn> conn);
    // The tasks hold `self` so that the client outlives them.
    Task<> readLoop(std::shared_ptr<RTSPClient> self, std::shared_ptr<RichConn> conn);
    Task<bool> readMessage(RichConn& conn, uint8_t first);
    void onFrame(int channel, std::span<const uint8_t> bytes, std::chrono::steady_clock::time_point& lastStats);
    Task<> keepaliveLoop(std::shared_ptr<RTSPClient> self, Executor ex);
    void diagnose(const RTPPack& pack, std::chrono::steady_clock::time_point& lastStats);

    bool debugLogEnable = false;
    uint16_t lastRtpSN = 0;
    std::string authLine;
    // "Basic <credentials>", once a camera offered only Basic.
    std::string basicAuthValue_;
    // "<METHOD>: <status line without version>" of the last answer read.
    std::string lastStatus_;
    std::string failReason_;
    // The Session id of the last SETUP answer, without its parameters.
    std::string sessionID_;
    // Video on 0-1 and audio on 2-3, whatever order the description has.
    InterleavedChannels channels_{.aRTPChannel = 2, .aRTPControlChannel = 3, .vRTPChannel = 0, .vRTPControlChannel = 1};

    mutable std::mutex mu_;
    // The control connection; none before negotiation and after Stop.
    std::shared_ptr<RichConn> Conn;
    std::shared_ptr<asio::steady_timer> keepaliveTimer_;
};

// The URL a DESCRIBE answer's controls are relative to, and the one PLAY
// goes to: its Content-Base, else its Content-Location, else the URL the
// DESCRIBE was sent to.
std::string ControlBaseURL(const Response& describe, std::string_view requestURL);
// The SETUP URI of a track: an absolute control as it is, a relative one
// appended to `base` with one "/" between.
std::string TrackURL(std::string_view base, std::string_view control);

// Makes a client for `url` (user info allowed). optionIntervalMillis <= 0
// means no keepalive. Where the stream is published is its pusher's
// business, not the client's. It reads its settings and logs through
// `context`, the process-wide records as they are now when none is given.
Result<std::shared_ptr<RTSPClient>> NewRTSPClient(std::string url, int64_t optionIntervalMillis, std::string agent,
                                                  std::shared_ptr<const RtspContext> context = nullptr);

}  // namespace camrelay
