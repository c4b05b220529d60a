#include "flv/http_flv_server.hpp"

#include <array>
#include <utility>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/pct_string_view.hpp>

#include "flv/flv_viewer.hpp"
#include "flv/ws_flv.hpp"
#include "metrics/stream_stats.hpp"
#include "util/net.hpp"
#include "util/logger.hpp"

namespace camrelay::flv {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// "<size in hex>\r\n" into `out`; returns its length.
size_t ChunkSizeLine(size_t n, std::array<char, 20>& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t digits = 1;
    for (size_t v = n >> 4; v != 0; v >>= 4) ++digits;
    for (size_t i = digits; i-- > 0; n >>= 4) out[i] = kHex[n & 15];
    out[digits] = '\r';
    out[digits + 1] = '\n';
    return digits + 2;
}

// The endless body of one answer: the response head goes with the first
// write, and every write is one chunk for an HTTP/1.1 client.
class LiveBody : public FlvViewer {
public:
    LiveBody(HttpFlVServer& srv, tcp::socket& sock, Stream& stream, std::string head, bool chunked)
        : FlvViewer(sock, stream), srv_(srv), head_(std::move(head)), chunked_(chunked) {}

private:
    void FrameBegin(size_t len, std::vector<asio::const_buffer>& iov) override {
        if (first_) iov.emplace_back(head_.data(), head_.size());
        first_ = false;
        if (chunked_) iov.emplace_back(chunkHead_.data(), ChunkSizeLine(len, chunkHead_));
    }
    void FrameEnd(std::vector<asio::const_buffer>& iov) override {
        if (chunked_) iov.emplace_back(kCrlf, 2);
    }
    bool Stopped() const override { return FlvViewer::Stopped() || srv_.Stoped.load(std::memory_order_relaxed); }

    static constexpr char kCrlf[] = "\r\n";
    HttpFlVServer& srv_;
    std::string head_;
    bool chunked_;
    bool first_ = true;
    std::array<char, 20> chunkHead_{};
};

// One connection: requests one after another, each answered by handleLive.
// Until a request is whole the connection is on a deadline, so that idle
// or half-sent requests cannot hold descriptors for ever; a viewer whose
// body flows is not.
class LiveConn {
public:
    LiveConn(HttpFlVServer& srv, std::shared_ptr<Modles> m, tcp::socket s)
        : srv_(srv), m_(std::move(m)), stream_(std::move(s)) {}

    Task<> Run() {
        boost::system::error_code ec;
        bool first = true;
        for (;;) {
            if (!first && buf_.size() == 0) {
                // Idle between kept-alive requests until the next one begins.
                stream_.expires_after(kLiveIdleTimeout);
                size_t n = co_await stream_.async_read_some(buf_.prepare(4096),
                                                            asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                buf_.commit(n);
            }
            first = false;
            stream_.expires_after(kLiveRequestTimeout);
            http::request_parser<http::string_body> parser;
            parser.header_limit(MaxRequestHead);
            parser.body_limit(MaxRequestBody);
            co_await http::async_read(stream_, buf_, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == http::error::header_limit) {
                    co_await reply(http::status::request_header_fields_too_large, 11, false,
                                   "431 Request Header Fields Too Large");
                } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message) {
                    co_await reply(http::status::bad_request, 11, false, "400 Bad Request");
                }
                break;
            }
            stream_.expires_never();
            auto req = parser.release();
            if (!co_await handleLive(req)) break;
        }
        stream_.expires_never();
        sock_.shutdown(tcp::socket::shutdown_send, ec);
        sock_.close(ec);
    }

private:
    // An error answer in the HTTP layer's plain-text form; true when the
    // connection may go on.
    Task<bool> reply(http::status st, unsigned version, bool keep, std::string text) {
        http::response<http::string_body> res{st, version};
        res.set(http::field::date, HTTPDate());
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set("X-Content-Type-Options", "nosniff");
        res.body() = std::move(text) + "\n";
        res.keep_alive(keep);
        res.prepare_payload();
        boost::system::error_code ec;
        // A client that does not read its error answer is not waited for.
        stream_.expires_after(kLiveIdleTimeout);
        co_await http::async_write(stream_, res, asio::redirect_error(asio::use_awaitable, ec));
        stream_.expires_never();
        co_return !ec && keep;
    }

    std::string remoteText() const {
        boost::system::error_code ec;
        auto remote = sock_.remote_endpoint(ec);
        return ec ? std::string() : EndpointText(remote);
    }

    // Answers one request; true when the connection may carry another.
    Task<bool> handleLive(const http::request<http::string_body>& r) {
        const bool keep = r.keep_alive();
        auto route = RouteLive(std::string_view(r.target().data(), r.target().size()));
        if (route.status != 200) co_return co_await reply(http::status::bad_request, r.version(), keep, route.text);
        auto stream = co_await m_->FindStreamOn(LiveH264(route.id, ViewerAcodec), sock_.get_executor());
        if (!stream) co_return co_await reply(http::status::not_found, r.version(), keep, "Not Found");
        if (beast::websocket::is_upgrade(r)) {
            co_await ServeWsFlv(srv_, stream_, r, *stream, remoteText());
            stream->Close();
            if (stream->Viewer) stream->Viewer->End();
            ProcessLogln("handleLive exit");
            co_return false;
        }

        const bool chunked = r.version() >= 11;
        std::string head = r.version() >= 11 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
        head += "Access-Control-Allow-Origin: *\r\nContent-Type: application/octet-stream\r\nDate: " + HTTPDate() +
                "\r\n";
        head += chunked ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n";
        head += "\r\n";

        bool ended = false;  // the producer closed the stream
        bool failed = false;
        boost::system::error_code ec;
        sock_.non_blocking(true, ec);
        ec = {};
        if (r.method() == http::verb::head) {
            // No body goes with a HEAD answer: the first write of it fails.
            co_await asio::async_write(sock_, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        } else {
            if (stream->Viewer) stream->Viewer->Begin(metrics::ViewerProtocol::Flv, remoteText());
            LiveBody body(srv_, sock_, *stream, std::move(head), chunked);
            failed = static_cast<bool>(co_await body.Run(sock_.get_executor()));
            ended = body.Ended();
        }
        stream->Close();
        if (stream->Viewer) stream->Viewer->End();
        ProcessLogln("handleLive exit");
        if (!ended || failed || ec || !chunked || r.method() == http::verb::head) co_return false;
        // The producer ended the body: the last chunk closes it cleanly.
        co_await asio::async_write(sock_, asio::buffer("0\r\n\r\n", 5), asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec && keep;
    }

    HttpFlVServer& srv_;
    std::shared_ptr<Modles> m_;
    beast::tcp_stream stream_;
    tcp::socket& sock_ = stream_.socket();
    beast::flat_buffer buf_;
};

}  // namespace

LiveRoute RouteLive(std::string_view target) {
    auto id = StreamID(target);
    if (!id.ok()) return LiveRoute{400, "", "invalid path"};
    // The relay writes a camera's URL as its whole id then ".flv", and an id
    // may hold dots (cam.1): a last segment with more dots before its ".flv"
    // names all that precedes the ".flv".
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    std::string_view seg = path.substr(path.rfind('/') + 1);
    constexpr std::string_view kExt = ".flv";
    if (seg.ends_with(kExt) && seg.size() > id->size() + kExt.size() && seg.starts_with(*id) && seg[id->size()] == '.')
        id = std::string(seg.substr(0, seg.size() - kExt.size()));
    // Paths are published under their decoded form (a camera's raw id, a
    // sender's decoded URL path); the URLs the relay gives out escape them.
    auto pct = boost::urls::make_pct_string_view(*id);
    if (!pct) return LiveRoute{400, "", "invalid path"};
    return LiveRoute{200, pct->decode(), ""};
}

std::shared_ptr<HttpFlVServer> NewHttpFlvServer(std::string addr, std::shared_ptr<Modles> modles) {
    return std::make_shared<HttpFlVServer>(std::move(addr), std::move(modles));
}

Task<Error> HttpFlVServer::Start() {
    auto self = shared_from_this();
    auto l = ListenTCP(Runtime::Get().Next(), addr);
    if (!l.ok()) co_return l.error();
    auto acc = *l;
    {
        std::lock_guard lk(listenMu);
        listen = acc;
    }
    boost::system::error_code ec;
    auto local = acc->local_endpoint(ec);
    port_ = local.port();
    ProcessLogln("httpFlv server start on ", EndpointText(local));
    // Accept on the listener's own loop; each connection gets a loop of the pool.
    co_return co_await asio::co_spawn(
        acc->get_executor(),
        [self, acc]() -> Task<Error> {
            auto serve = [&self](tcp::socket sock) {
                boost::system::error_code ignored;
                sock.set_option(tcp::no_delay(true), ignored);
                sock.set_option(asio::socket_base::keep_alive(true), ignored);
                auto ex = sock.get_executor();
                Spawn(ex, self->serveConn(std::move(sock)));
            };
            co_return Error(SystemErrorText(co_await AcceptLoop(*acc, "httpflv server", serve)));
        },
        asio::use_awaitable);
}

Task<> HttpFlVServer::serveConn(tcp::socket sock) {
    auto self = shared_from_this();
    LiveConn conn(*this, m, std::move(sock));
    co_await conn.Run();
}

void HttpFlVServer::Stop() {
    if (Stoped.exchange(true)) return;
    CloseListener();
}

void HttpFlVServer::CloseListener() {
    std::shared_ptr<tcp::acceptor> acc;
    {
        std::lock_guard lk(listenMu);
        acc = listen;
    }
    if (!acc) return;
    asio::post(acc->get_executor(), [acc] {
        boost::system::error_code ec;
        acc->close(ec);
    });
}

}  // namespace camrelay::flv
