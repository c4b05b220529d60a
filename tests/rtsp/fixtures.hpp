#pragma once
// Loopback socket pairs and sessions for tests of the server side.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "rtsp_server/server.hpp"
#include "rtsp_server/session.hpp"
#include "support/wait_for.hpp"
#include "util/runtime.hpp"

namespace camrelay::testing {

// A connected pair: `server` lives on a loop of the global runtime (as an
// accepted connection would), `client` is a plain blocking socket for the test.
struct SocketPair {
    asio::io_context clientCtx;
    tcp::socket client{clientCtx};
    tcp::socket server{Runtime::Get().Next()};

    SocketPair() {
        asio::io_context ctx;
        tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client.connect(acc.local_endpoint());
        tcp::socket s(ctx);
        acc.accept(s);
        server.assign(tcp::v4(), s.release());
    }
};

// A session over the process's server's registry, with its settings, or
// with `context` when given.
inline std::shared_ptr<Session> MakeSession(SocketPair& sp, std::string path = "/test",
                                            std::shared_ptr<const RtspContext> context = nullptr) {
    auto s = Session::NewSession(GetServer()->Registry(), std::move(sp.server),
                                 context ? std::move(context) : GetServer()->Context());
    s->Path = path;
    return s;
}

// The process's settings and collaborators with `change` made to a copy.
inline std::shared_ptr<const RtspContext> ContextWith(const std::function<void(RtspContext&)>& change) {
    auto c = std::make_shared<RtspContext>(*GetServer()->Context());
    change(*c);
    return c;
}

// An RTP packet: version 2, payload type 96, given marker, sequence number,
// timestamp and payload.
inline RTPPackPtr Rtp(int type, uint16_t seq, uint32_t ts, bool marker, std::vector<uint8_t> payload) {
    std::vector<uint8_t> b = {0x80, uint8_t((marker ? 0x80 : 0) | 96), uint8_t(seq >> 8), uint8_t(seq),
                              uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts),
                              0, 0, 0, 1};
    b.insert(b.end(), payload.begin(), payload.end());
    return MakeRTPPack(type, std::move(b));
}

inline uint16_t SeqOf(const RTPPackPtr& p) { return uint16_t((p->Buffer[2] << 8) | p->Buffer[3]); }

// An H.264 STAP-A payload aggregating `units`, each behind its 16-bit size.
inline std::vector<uint8_t> StapA(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> v{0x78};
    for (const auto& u : units) {
        v.push_back(uint8_t(u.size() >> 8));
        v.push_back(uint8_t(u.size()));
        v.insert(v.end(), u.begin(), u.end());
    }
    return v;
}

}  // namespace camrelay::testing

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

namespace camrelay::testing {

// Starts the process-wide server once, on a free port; returns the port.
inline int StartedServerPort() {
    static int port = [] {
        auto srv = GetServer();
        srv->TCPPort = 0;
        Spawn(Runtime::Get().Next(), [](std::shared_ptr<Server> s) -> Task<> {
            Error err = co_await s->Start();
            if (err) std::fprintf(stderr, "server start failed: %s\n", err.String().c_str());
        }(srv));
        WaitFor([&] { return srv->BoundPort() != 0; });
        return static_cast<int>(srv->BoundPort());
    }();
    return port;
}

// A server of a test's own on a free port, over `registry`, with `context`
// (for a setting the test needs); stopped with the object, which closes
// the registry too and lets go of its events.
struct TestServer {
    std::shared_ptr<Server> srv;
    int port = 0;
    TestServer(std::shared_ptr<PathRegistry> registry, std::shared_ptr<const RtspContext> context)
        : srv(Server::New(std::move(registry), 0, std::move(context))) {
        Spawn(Runtime::Get().Next(), [](std::shared_ptr<Server> s) -> Task<> {
            Error err = co_await s->Start();
            if (err) std::fprintf(stderr, "server start failed: %s\n", err.String().c_str());
        }(srv));
        WaitFor([&] { return srv->BoundPort() != 0; });
        port = static_cast<int>(srv->BoundPort());
    }
    ~TestServer() {
        srv->Stop();
        // Nobody watches a test's registry: the pushers its events hold
        // (with their sessions, which hold the registry) would outlive it.
        auto& reg = *srv->Registry();
        while (reg.ReadAddEvent().TryRecv()) {
        }
        while (reg.ReadRemoveREvent().TryRecv()) {
        }
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
};

struct RawResponse {
    int code = 0;
    std::string reason;
    std::map<std::string, std::string> headers;
    std::string body;
};

// A scripted RTSP peer over a blocking loopback socket with a receive
// time limit, so that a test never hangs.
class RawRtsp {
public:
    explicit RawRtsp(int port, int timeoutMs = 3000) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawRtsp() { Close(); }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool Connected() const { return connected_; }

    void Send(std::string_view s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    void SendInterleaved(uint8_t channel, const std::vector<uint8_t>& pkt) {
        std::string f = {'$', static_cast<char>(channel), static_cast<char>(pkt.size() >> 8),
                         static_cast<char>(pkt.size() & 0xff)};
        f.append(pkt.begin(), pkt.end());
        Send(f);
    }
    std::string Request(const std::string& method, const std::string& url, int cseq,
                        const std::map<std::string, std::string>& headers = {}, const std::string& body = "") {
        std::string r = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
        for (auto& [k, v] : headers) r += k + ": " + v + "\r\n";
        if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        r += "\r\n" + body;
        return r;
    }
    // Reads one response, skipping interleaved frames; nullopt when closed or timed out.
    std::optional<RawResponse> ReadResponse() {
        for (;;) {
            auto c = byte();
            if (!c) return std::nullopt;
            if (*c == '$') {
                if (!skipFrame()) return std::nullopt;
                continue;
            }
            std::string line(1, static_cast<char>(*c));
            if (!readLine(line)) return std::nullopt;
            RawResponse r;
            auto sp1 = line.find(' ');
            auto sp2 = line.find(' ', sp1 + 1);
            if (sp1 == std::string::npos) return std::nullopt;
            r.code = std::atoi(line.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
            r.reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
            for (;;) {
                std::string h;
                if (!readLine(h)) return std::nullopt;
                if (h.empty()) break;
                auto colon = h.find(": ");
                if (colon != std::string::npos) r.headers[h.substr(0, colon)] = h.substr(colon + 2);
            }
            if (auto it = r.headers.find("Content-Length"); it != r.headers.end()) {
                size_t n = std::stoul(it->second);
                while (r.body.size() < n) {
                    auto b = byte();
                    if (!b) return std::nullopt;
                    r.body += static_cast<char>(*b);
                }
            }
            return r;
        }
    }
    // Reads one interleaved frame; nullopt when closed or timed out.
    std::optional<std::pair<int, std::vector<uint8_t>>> ReadFrame() {
        auto c = byte();
        if (!c || *c != '$') return std::nullopt;
        auto ch = byte(), hi = byte(), lo = byte();
        if (!ch || !hi || !lo) return std::nullopt;
        size_t n = (size_t(*hi) << 8) | *lo;
        std::vector<uint8_t> data;
        while (data.size() < n) {
            auto b = byte();
            if (!b) return std::nullopt;
            data.push_back(*b);
        }
        return std::make_pair(int(*ch), std::move(data));
    }
    // True when the server closed the connection (EOF within the time limit).
    bool ClosedByPeer() {
        for (;;) {
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0) return false;
        }
    }

private:
    std::optional<uint8_t> byte() {
        if (pos_ == len_) {
            ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
            if (n <= 0) return std::nullopt;
            pos_ = 0;
            len_ = static_cast<size_t>(n);
        }
        return static_cast<uint8_t>(buf_[pos_++]);
    }
    bool readLine(std::string& out) {
        for (;;) {
            auto b = byte();
            if (!b) return false;
            if (*b == '\n') {
                if (!out.empty() && out.back() == '\r') out.pop_back();
                return true;
            }
            out += static_cast<char>(*b);
        }
    }
    bool skipFrame() {
        auto ch = byte(), hi = byte(), lo = byte();
        if (!ch || !hi || !lo) return false;
        size_t n = (size_t(*hi) << 8) | *lo;
        for (size_t i = 0; i < n; ++i)
            if (!byte()) return false;
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    char buf_[8192];
    size_t pos_ = 0, len_ = 0;
};

inline const char* kTestSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\na=control:streamid=1\r\n";

// Raw bytes of an RTP packet (see Rtp()).
inline std::vector<uint8_t> RtpBytes(uint16_t seq, uint32_t ts, bool marker, std::vector<uint8_t> payload) {
    return Rtp(RTP_TYPE_VIDEO, seq, ts, marker, std::move(payload))->Buffer;
}

}  // namespace camrelay::testing
