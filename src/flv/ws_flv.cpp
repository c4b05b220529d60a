#include "flv/ws_flv.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "flv/http_flv_server.hpp"
#include "flv/flv_viewer.hpp"
#include "metrics/stream_stats.hpp"
#include "util/async.hpp"
#include "util/net.hpp"

namespace camrelay::flv {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kOpBinary = 0x2;
constexpr uint8_t kOpClose = 0x8;
constexpr uint8_t kOpPing = 0x9;
constexpr uint8_t kOpPong = 0xA;

bool SendableCloseCode(uint16_t c) {
    return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1011) || (c >= 3000 && c <= 4999);
}

}  // namespace

size_t WsFrameHead(uint8_t opcode, uint64_t len, std::array<uint8_t, 10>& out) {
    out[0] = static_cast<uint8_t>(0x80 | opcode);
    if (len < 126) {
        out[1] = static_cast<uint8_t>(len);
        return 2;
    }
    if (len < 65536) {
        out[1] = 126;
        out[2] = static_cast<uint8_t>(len >> 8);
        out[3] = static_cast<uint8_t>(len);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
    return 10;
}

void WsViewerFrames::fail(std::vector<WsViewerEvent>& out) {
    done_ = true;
    out.push_back({WsViewerEvent::Kind::Fail, kWsProtocolError, {}});
}

void WsViewerFrames::complete(std::vector<WsViewerEvent>& out) {
    if (skipping_) {
        skipping_ = false;
        return;
    }
    switch (op_) {
        case kOpPing:
            if (!refused_) out.push_back({WsViewerEvent::Kind::Ping, 0, std::move(payload_)});
            break;
        case kOpPong:
            if (!refused_) out.push_back({WsViewerEvent::Kind::Pong, 0, {}});
            break;
        default: {  // close
            // A close the relay cannot echo is answered as a protocol error.
            uint16_t code = kWsNormal;
            if (payload_.size() == 1) code = kWsProtocolError;
            if (payload_.size() >= 2) {
                code = static_cast<uint16_t>(static_cast<uint8_t>(payload_[0]) << 8 | static_cast<uint8_t>(payload_[1]));
                if (!SendableCloseCode(code)) code = kWsProtocolError;
            }
            done_ = true;
            out.push_back({WsViewerEvent::Kind::Close, code, {}});
            break;
        }
    }
    payload_.clear();
}

bool WsViewerFrames::Feed(std::span<const uint8_t> in, std::vector<WsViewerEvent>& out) {
    while (!in.empty() && !done_) {
        if (inPayload_) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
            if (!skipping_) {
                const uint8_t* mask = &head_[headLen_ - 4];
                for (size_t i = 0; i < n; ++i) payload_.push_back(static_cast<char>(in[i] ^ mask[maskAt_++ & 3]));
            }
            in = in.subspan(n);
            left_ -= n;
            if (left_ == 0) {
                inPayload_ = false;
                headGot_ = 0;
                complete(out);
            }
            continue;
        }
        head_[headGot_++] = in[0];
        in = in.subspan(1);
        if (headGot_ == 2) {
            // No extension was agreed, so no reserved bit may be set; a
            // client masks every frame.
            if ((head_[0] & 0x70) != 0 || (head_[1] & 0x80) == 0) {
                fail(out);
                break;
            }
            const uint8_t len7 = head_[1] & 0x7f;
            headLen_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
        }
        if (headGot_ < headLen_) continue;
        op_ = head_[0] & 0x0f;
        const bool fin = (head_[0] & 0x80) != 0;
        uint64_t len = head_[1] & 0x7f;
        if (len >= 126) {
            len = 0;
            for (size_t i = 2; i < headLen_ - 4; ++i) len = len << 8 | head_[i];
        }
        if (op_ >= 0x8) {
            if (op_ > kOpPong || !fin || len > 125) {
                fail(out);
                break;
            }
        } else {
            if (op_ > kOpBinary) {
                fail(out);
                break;
            }
            // A viewer has nothing to say: no message is read, however
            // short (one announced too long is told so); its bytes are
            // passed over on the way to the viewer's close.
            if (!refused_) out.push_back({WsViewerEvent::Kind::Refuse, len > kWsReadMax ? kWsTooBig : kWsPolicy, {}});
            refused_ = true;
            skipping_ = true;
        }
        maskAt_ = 0;
        payload_.clear();
        left_ = len;
        if (len == 0) {
            headGot_ = 0;
            complete(out);
        } else {
            inPayload_ = true;
        }
    }
    return !done_;
}

namespace {

// The WebSocket side of one viewer after the handshake: its frames are
// read here, pongs and our pings go out in front of the next write of
// FLV, the quiet viewer is cut, and the close handshake ends it. The FLV
// itself is written by the viewer pipeline, one binary message per write.
class WsViewer {
public:
    WsViewer(HttpFlVServer& srv, tcp::socket& sock, Stream& stream)
        : srv_(srv), sock_(sock), stream_(stream), timer_(sock.get_executor()), lastHeard_(Clock::now()) {}

    Task<> Run() {
        Writer writer(*this);
        boost::system::error_code ec;
        sock_.non_blocking(true, ec);
        tasks_ = 2;
        Spawn(sock_.get_executor(), readLoop());
        Spawn(sock_.get_executor(), keepAlive());
        writeFailed_ = static_cast<bool>(co_await writer.Run(sock_.get_executor()));
        co_await closing();
        while (tasks_ != 0) co_await tasksEnded_.Wait();
    }

private:
    // The pipeline's writer with this viewer's framing.
    class Writer final : public FlvViewer {
    public:
        explicit Writer(WsViewer& ws) : FlvViewer(ws.sock_, ws.stream_), ws_(ws) {}

    private:
        void FrameBegin(size_t len, std::vector<asio::const_buffer>& iov) override { ws_.frameBegin(len, iov); }
        bool Stopped() const override { return FlvViewer::Stopped() || ws_.stopping(); }

        WsViewer& ws_;
    };

    bool stopping() const {
        return stop_ || readDone_ || cut_ || srv_.Stoped.load(std::memory_order_relaxed);
    }

    // Control frames waiting for the next write, then the head of `len`
    // bytes of FLV as one binary message.
    void frameBegin(size_t len, std::vector<asio::const_buffer>& iov) {
        control_.clear();
        std::array<uint8_t, 10> h{};
        if (pong_) {
            const size_t n = WsFrameHead(kOpPong, pongPayload_.size(), h);
            control_.append(reinterpret_cast<const char*>(h.data()), n);
            control_ += pongPayload_;
            pong_ = false;
        }
        if (ping_) {
            const size_t n = WsFrameHead(kOpPing, 0, h);
            control_.append(reinterpret_cast<const char*>(h.data()), n);
            ping_ = false;
        }
        if (!control_.empty()) iov.emplace_back(control_.data(), control_.size());
        if (len != 0) iov.emplace_back(dataHead_.data(), WsFrameHead(kOpBinary, len, dataHead_));
    }

    // The close handshake: our close frame (the viewer's own code echoed,
    // the reason of a refusal, or "going away" when the stream or the
    // server ends), then the viewer's close, for a while, when its frames
    // can still be read.
    Task<> closing() {
        if (!writeFailed_ && !cut_ && !peerGone_) {
            const uint16_t code = code_ != 0 ? code_ : kWsGoingAway;
            std::array<uint8_t, 10> h{};
            std::array<uint8_t, 12> frame{};
            const size_t n = WsFrameHead(kOpClose, 2, h);
            std::copy_n(h.begin(), n, frame.begin());
            frame[n] = static_cast<uint8_t>(code >> 8);
            frame[n + 1] = static_cast<uint8_t>(code);
            boost::system::error_code ec;
            std::array<asio::const_buffer, 1> b{asio::buffer(frame.data(), n + 2)};
            // A viewer whose window is full does not get to close cleanly.
            if (SendNow(sock_.native_handle(), b, ec) == n + 2 && !ec && !peerClosed_ && !unreadable_) {
                closeBy();
                while (!readDone_ && !cut_) co_await readEnded_.Wait();
            }
        }
        boost::system::error_code ec;
        sock_.cancel(ec);
        done_ = true;
        timer_.cancel();
    }

    // The closing handshake ends within its bound from now, or from when
    // it was bound before.
    void closeBy() {
        if (closeBy_ != Clock::time_point{}) return;
        closeBy_ = Clock::now() + kWsHandshakeTimeout;
        timer_.cancel();
    }

    Task<> readLoop() {
        std::array<uint8_t, 2048> buf;
        std::vector<WsViewerEvent> events;
        for (bool reading = true; reading;) {
            boost::system::error_code ec;
            const size_t n =
                co_await sock_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                peerGone_ = true;
                break;
            }
            lastHeard_ = Clock::now();
            pingOut_ = false;
            events.clear();
            reading = frames_.Feed(std::span(buf.data(), n), events);
            for (auto& e : events) {
                switch (e.kind) {
                    case WsViewerEvent::Kind::Ping:
                        pong_ = true;
                        pongPayload_ = std::move(e.payload);
                        stream_.FrameChan.Kick();
                        break;
                    case WsViewerEvent::Kind::Pong:
                        break;
                    case WsViewerEvent::Kind::Close:
                        peerClosed_ = true;
                        if (code_ == 0) code_ = e.code;
                        break;
                    case WsViewerEvent::Kind::Fail:
                        unreadable_ = true;
                        [[fallthrough]];
                    case WsViewerEvent::Kind::Refuse:
                        if (code_ == 0) code_ = e.code;
                        stop_ = true;
                        // Our close may wait behind a write the viewer
                        // does not take: the connection ends in any case.
                        closeBy();
                        stream_.FrameChan.Kick();
                        break;
                }
            }
        }
        readDone_ = true;
        readEnded_.Notify();
        stream_.FrameChan.Kick();
        taskEnded();
    }

    // Pings a quiet viewer after half the idle time and cuts it after the
    // whole; bounds the closing handshake too.
    Task<> keepAlive() {
        while (!done_) {
            const auto now = Clock::now();
            const bool silent = now - lastHeard_ >= kWsIdleTimeout;
            if (silent || (closeBy_ != Clock::time_point{} && now >= closeBy_)) {
                // A viewer that stopped reading hears no ping: it is cut
                // for falling behind.
                if (silent && closeBy_ == Clock::time_point{} && stream_.Viewer) stream_.Viewer->Cut();
                cut_ = true;
                boost::system::error_code ec;
                sock_.close(ec);
                readEnded_.Notify();
                stream_.FrameChan.Kick();
                break;
            }
            if (now - lastHeard_ >= kWsIdleTimeout / 2 && !pingOut_) {
                ping_ = true;
                pingOut_ = true;
                stream_.FrameChan.Kick();
            }
            auto next = lastHeard_ + (pingOut_ ? kWsIdleTimeout : kWsIdleTimeout / 2);
            if (closeBy_ != Clock::time_point{}) next = std::min(next, closeBy_);
            timer_.expires_at(next);
            boost::system::error_code ec;
            co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        taskEnded();
    }

    void taskEnded() {
        --tasks_;
        tasksEnded_.Notify();
    }

    HttpFlVServer& srv_;
    tcp::socket& sock_;
    Stream& stream_;
    asio::steady_timer timer_;
    WsViewerFrames frames_;
    Clock::time_point lastHeard_;
    Clock::time_point closeBy_{};
    int tasks_ = 0;
    AsyncEvent tasksEnded_;
    AsyncEvent readEnded_;
    bool writeFailed_ = false;  // the socket failed, or the muxer
    bool stop_ = false;         // the viewer was refused
    bool readDone_ = false;
    bool peerGone_ = false;    // its side of the connection ended or failed
    bool peerClosed_ = false;  // it sent its close
    bool unreadable_ = false;  // its frames cannot be read on
    bool cut_ = false;
    bool done_ = false;
    bool ping_ = false;     // ours, to go out
    bool pingOut_ = false;  // sent since the viewer was last heard
    bool pong_ = false;
    uint16_t code_ = 0;  // of our close frame
    std::string pongPayload_;
    std::string control_;  // control frames of the write under way
    std::array<uint8_t, 10> dataHead_{};
};

// A key is 16 random bytes in base64: 22 digits, the last with its low
// four bits clear, and "==". Beast's handshake checks only its length.
bool GoodKey(std::string_view k) {
    static constexpr std::string_view digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (k.size() != 24 || k.substr(22) != "==") return false;
    for (size_t i = 0; i < 22; ++i)
        if (digits.find(k[i]) == std::string_view::npos) return false;
    return digits.find(k[21]) % 16 == 0;
}

}  // namespace

Task<> ServeWsFlv(HttpFlVServer& srv, beast::tcp_stream& conn,
                  const beast::http::request<beast::http::string_body>& req, Stream& stream, std::string remote) {
    boost::system::error_code ec;
    if (!GoodKey(req[beast::http::field::sec_websocket_key])) {
        beast::http::response<beast::http::string_body> res{beast::http::status::bad_request, req.version()};
        res.set(beast::http::field::content_type, "text/plain; charset=utf-8");
        res.set(beast::http::field::sec_websocket_version, "13");
        res.body() = "invalid Sec-WebSocket-Key\n";
        res.keep_alive(false);
        res.prepare_payload();
        conn.expires_after(kWsHandshakeTimeout);
        co_await beast::http::async_write(conn, res, asio::redirect_error(asio::use_awaitable, ec));
        conn.expires_never();
        co_return;
    }
    {
        // Beast writes the answer: 101, or 426 with the version it speaks.
        websocket::stream<beast::tcp_stream&> ws(conn);
        websocket::stream_base::timeout to;
        to.handshake_timeout = kWsHandshakeTimeout;
        to.idle_timeout = websocket::stream_base::none();
        to.keep_alive_pings = false;
        ws.set_option(to);
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(beast::http::field::server, "camrelay"); }));
        co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
        conn.expires_never();
        if (ec) co_return;
    }
    // A viewer from its upgrade on: a refused request never played.
    if (stream.Viewer) stream.Viewer->Begin(metrics::ViewerProtocol::WsFlv, std::move(remote));
    // From here the frames are written beside the FLV writes on the socket
    // itself, so that a control frame never lands inside a message.
    WsViewer viewer(srv, conn.socket(), stream);
    co_await viewer.Run();
}

}  // namespace camrelay::flv
