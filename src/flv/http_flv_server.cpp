#include "flv/http_flv_server.hpp"

#include <array>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "flv/muxer.hpp"
#include "flv/write_batch.hpp"
#include "util/net.hpp"
#include "util/plog.hpp"

namespace camrelay::flv {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Tags gathered into one write before it leaves (a viewer's backlog).
constexpr size_t MaxWriteBytes = 1 << 20;

// One connection: requests one after another, each answered by handleLive.
class LiveConn {
public:
    LiveConn(HttpFlVServer& srv, std::shared_ptr<Modles> m, tcp::socket s)
        : srv_(srv), m_(std::move(m)), sock_(std::move(s)) {}

    Task<> Run() {
        boost::system::error_code ec;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(MaxRequestHead);
            parser.body_limit(MaxRequestBody);
            co_await http::async_read(sock_, buf_, parser, asio::redirect_error(asio::use_awaitable, ec));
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
            auto req = parser.release();
            if (!co_await handleLive(req)) break;
        }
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
        co_await http::async_write(sock_, res, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec && keep;
    }

    // Answers one request; true when the connection may carry another.
    Task<bool> handleLive(const http::request<http::string_body>& r) {
        const bool keep = r.keep_alive();
        auto route = RouteLive(std::string_view(r.target().data(), r.target().size()));
        if (route.status != 200) co_return co_await reply(http::status::bad_request, r.version(), keep, route.text);
        MediaInfo info;
        info.IsLive = true;
        info.StreamID = route.id;
        info.Vcodec = CODEC_H264;
        info.Acodec = 6;
        info.ISNeedTranscode = false;
        info.Speed = 0;
        auto stream = m_->GetStreamOn(info, sock_.get_executor());
        if (!stream) co_return co_await reply(http::status::not_found, r.version(), keep, "Not Found");

        const bool chunked = r.version() >= 11;
        std::string head = r.version() >= 11 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
        head += "Access-Control-Allow-Origin: *\r\nContent-Type: application/octet-stream\r\nDate: " + HTTPDate() +
                "\r\n";
        head += chunked ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n";
        head += "\r\n";

        bool ended = false;  // the producer closed the stream
        boost::system::error_code ec;
        sock_.non_blocking(true, ec);
        ec = {};
        if (r.method() == http::verb::head) {
            // No body goes with a HEAD answer: the first write of it fails.
            co_await asio::async_write(sock_, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        } else {
            WriteBatch batch;
            auto muxer = NewFLVMuxer(batch, stream->HasVideo, stream->HasAudio);
            bool first = true;
            std::vector<PacketPtr> picture;
            std::array<char, 16> chunkHead{};
            static constexpr char crlf[] = "\r\n";
            std::vector<asio::const_buffer> iov;
            while (muxer && !srv_.Stoped.load(std::memory_order_relaxed)) {
                // Everything queued goes into one gathered write, the NAL
                // units of one picture in one tag. A picture's units arrive
                // together; the last one queued is completed by the next
                // packet or by an empty queue.
                bool failed = false;
                while (!failed && batch.Size() < MaxWriteBytes) {
                    auto p = stream->FrameChan.TryRecv();
                    if (!p) break;
                    if (!*p) continue;
                    if (!picture.empty() && picture.back()->TimeStamp != (*p)->TimeStamp) {
                        failed = static_cast<bool>(muxer->MuxerPicture(picture));
                        picture.clear();
                    }
                    picture.push_back(std::move(*p));
                }
                if (!failed && !picture.empty()) {
                    failed = static_cast<bool>(muxer->MuxerPicture(picture));
                    picture.clear();
                }
                if (failed) break;
                if (batch.Empty()) {
                    auto p = co_await stream->FrameChan.Recv();
                    if (!p) {
                        ended = true;
                        break;
                    }
                    if (*p) picture.push_back(std::move(*p));
                    continue;
                }
                iov.clear();
                if (first) iov.emplace_back(head.data(), head.size());
                if (chunked) {
                    int n = std::snprintf(chunkHead.data(), chunkHead.size(), "%zx\r\n", batch.Size());
                    iov.emplace_back(chunkHead.data(), size_t(n));
                }
                batch.ForEachBuffer([&](std::span<const uint8_t> b) { iov.emplace_back(b.data(), b.size()); });
                if (chunked) iov.emplace_back(crlf, 2);
                // What the socket takes now leaves at once; only the rest
                // waits for room.
                const size_t sent = SendNow(sock_.native_handle(), iov, ec);
                if (!ec && sent < asio::buffer_size(iov))
                    ec = co_await WriteRestNow(sock_.native_handle(), iov, sent, [this](auto) -> Task<RoomResult> {
                        RoomResult r;
                        co_await sock_.async_wait(tcp::socket::wait_write,
                                                  asio::redirect_error(asio::use_awaitable, r.ec));
                        co_return r;
                    });
                batch.Clear();
                ClearKeeping(iov);
                first = false;
                if (ec) break;
            }
        }
        stream->Close();
        ProcessLogln("handleLive exit");
        if (!ended || ec || !chunked || r.method() == http::verb::head) co_return false;
        // The producer ended the body: the last chunk closes it cleanly.
        co_await asio::async_write(sock_, asio::buffer("0\r\n\r\n", 5), asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec && keep;
    }

    HttpFlVServer& srv_;
    std::shared_ptr<Modles> m_;
    tcp::socket sock_;
    beast::flat_buffer buf_;
};

}  // namespace

LiveRoute RouteLive(std::string_view target) {
    auto id = StreamID(target);
    if (!id.ok()) return LiveRoute{400, "", "invalid path"};
    return LiveRoute{200, *id, ""};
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
            auto backoff = std::chrono::milliseconds(0);
            for (;;) {
                boost::system::error_code ec;
                Executor ex = Runtime::Get().Next();
                tcp::socket sock =
                    co_await acc->async_accept(ex, asio::redirect_error(asio::use_awaitable, ec));
                if (ec) {
                    if (ec == asio::error::operation_aborted || !acc->is_open() || self->Stoped.load())
                        co_return Error(SystemErrorText(ec));
                    // Out of descriptors and the like pass; wait and go on.
                    backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                                   : std::min(backoff * 2, std::chrono::milliseconds(1000));
                    co_await SleepFor(backoff);
                    continue;
                }
                backoff = std::chrono::milliseconds(0);
                sock.set_option(tcp::no_delay(true), ec);
                sock.set_option(asio::socket_base::keep_alive(true), ec);
                Spawn(ex, self->serveConn(std::move(sock)));
            }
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
