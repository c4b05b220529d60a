#include "flv/http_flv_server.hpp"

#include <array>
#include <utility>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "flv/muxer.hpp"
#include "flv/write_batch.hpp"
#include "metrics/stream_stats.hpp"
#include "util/net.hpp"
#include "util/plog.hpp"

namespace camrelay::flv {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Tags gathered into one write before it leaves (a viewer's backlog).
constexpr size_t MaxWriteBytes = 1 << 20;
// Units one picture holds at most: a producer that never ends its
// pictures cannot make a viewer hold its units without bound.
constexpr size_t MaxPictureUnits = 4096;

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

// The endless body of one answer: tags of everything queued, each time in
// one gathered write. When the stream is fed from this connection's loop,
// a picture is written as soon as it is queued (Drain) until the first key
// frame has left; after that the task writes at the loop's merge tick. The
// task also finishes writes the socket did not take at once and notices
// the end.
class LiveBody {
public:
    LiveBody(HttpFlVServer& srv, tcp::socket& sock, Stream& stream, std::string head, bool chunked)
        : srv_(srv), sock_(sock), stream_(stream), head_(std::move(head)), chunked_(chunked) {
        muxer_ = NewFLVMuxer(batch_, stream.HasVideo, stream.HasAudio);
        if (muxer_ && stream.FeedLoop != nullptr && stream.FeedLoop == LoopKey(sock.get_executor()))
            stream_.Drain = [this] { drain(); };
    }
    ~LiveBody() { stream_.Drain = nullptr; }
    LiveBody(const LiveBody&) = delete;
    LiveBody& operator=(const LiveBody&) = delete;

    Task<> Run() {
        while (muxer_ && !failed_ && !ec && !srv_.Stoped.load(std::memory_order_relaxed)) {
            if (sent_ != kNothingSent) {
                // What the socket did not take at once.
                ec = co_await WriteRestNow(sock_.native_handle(), iov_, sent_, [this](auto) -> Task<RoomResult> {
                    RoomResult r;
                    co_await sock_.async_wait(tcp::socket::wait_write,
                                              asio::redirect_error(asio::use_awaitable, r.ec));
                    co_return r;
                });
                done();
                if (ec) break;
                continue;
            }
            if (merge_.TakeHold()) co_await merge_.Tick(sock_.get_executor());
            if (!fill()) break;
            if (!batch_.Empty()) {
                send();
                if (ec) break;
                continue;
            }
            if (stream_.FrameChan.Closed() && stream_.FrameChan.Size() == 0) {
                ended = true;
                break;
            }
            co_await stream_.FrameChan.WaitReady();
            merge_.Woken(stream_);
        }
        stream_.Drain = nullptr;
    }

    bool ended = false;  // the producer closed the stream
    boost::system::error_code ec;

private:
    static constexpr size_t kNothingSent = size_t(-1);
    // Packets taken from the queue at a time, under one lock; the batch's
    // byte limit is checked between takes.
    static constexpr size_t kTakeAtOnce = 32;

    // A picture was queued on this loop: written now unless the task is
    // finishing a write, after which it takes the queue along, or writes
    // are merged, when the task writes it at the tick.
    void drain() {
        if (failed_ || sent_ != kNothingSent || ec) return;
        if (srv_.Stoped.load(std::memory_order_relaxed)) {
            stream_.FrameChan.Kick();  // the task ends the answer
            return;
        }
        if (merge_.Defer(stream_)) return;
        if (!fill()) {
            stream_.FrameChan.Kick();
            return;
        }
        if (batch_.Empty()) return;
        send();
        if (ec || sent_ != kNothingSent) stream_.FrameChan.Kick();
    }

    // Muxes what is queued (up to the write limit) into the batch; false
    // when the muxer failed. A picture is one tag: it is muxed once a unit
    // of another time comes, or its producer marks its end; one the pass
    // ends in is kept for the next unless it is known whole.
    bool fill() {
        while (batch_.Size() < MaxWriteBytes) {
            taken_.clear();
            if (stream_.FrameChan.TryRecvSome(taken_, kTakeAtOnce) == 0) break;
            for (auto& p : taken_) {
                if (!p) continue;
                merge_.Took(*p);
                if (!picture_.empty() && picture_.back()->TimeStamp != p->TimeStamp) {
                    if (muxPicture()) return false;
                }
                const bool ends = stream_.MarksPictureEnds && p->PictureEnd;
                picture_.push_back(std::move(p));
                if ((ends || picture_.size() >= MaxPictureUnits) && muxPicture()) return false;
            }
        }
        ClearKeeping(taken_);
        if (picture_.empty() || stream_.MarksPictureEnds || stream_.FrameChan.Size() != 0) return true;
        return !muxPicture();
    }

    bool muxPicture() {
        failed_ = static_cast<bool>(muxer_->MuxerPicture(picture_));
        picture_.clear();
        return failed_;
    }

    // Sends the batch as far as the socket takes it; what is left stays in
    // iov_ from sent_ on for the task.
    void send() {
        iov_.clear();
        if (first_) iov_.emplace_back(head_.data(), head_.size());
        if (chunked_) {
            iov_.emplace_back(chunkHead_.data(), ChunkSizeLine(batch_.Size(), chunkHead_));
        }
        batch_.ForEachBuffer([&](std::span<const uint8_t> b) { iov_.emplace_back(b.data(), b.size()); });
        if (chunked_) iov_.emplace_back(kCrlf, 2);
        first_ = false;
        if (stream_.Viewer) stream_.Viewer->AddSent(asio::buffer_size(iov_));
        const size_t sent = SendNow(sock_.native_handle(), iov_, ec);
        if (!ec && sent < asio::buffer_size(iov_)) {
            sent_ = sent;
            return;
        }
        done();
    }

    void done() {
        sent_ = kNothingSent;
        batch_.Clear();
        ClearKeeping(iov_);
    }

    static constexpr char kCrlf[] = "\r\n";
    HttpFlVServer& srv_;
    tcp::socket& sock_;
    Stream& stream_;
    std::string head_;
    bool chunked_;
    bool first_ = true;
    bool failed_ = false;  // the muxer refused a picture
    WriteMerge merge_;
    size_t sent_ = kNothingSent;
    WriteBatch batch_;
    std::unique_ptr<FLVMuxer> muxer_;
    std::vector<PacketPtr> picture_;
    std::vector<PacketPtr> taken_;  // from the queue, not yet muxed
    std::array<char, 20> chunkHead_{};
    std::vector<asio::const_buffer> iov_;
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
            if (stream->Viewer) {
                boost::system::error_code rec;
                auto remote = sock_.remote_endpoint(rec);
                stream->Viewer->Begin(metrics::ViewerProtocol::Flv, rec ? std::string() : EndpointText(remote));
            }
            LiveBody body(srv_, sock_, *stream, std::move(head), chunked);
            co_await body.Run();
            ended = body.ended;
            ec = body.ec;
        }
        stream->Close();
        if (stream->Viewer) stream->Viewer->End();
        ProcessLogln("handleLive exit");
        if (!ended || ec || !chunked || r.method() == http::verb::head) co_return false;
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
            AcceptBackoff backoff("httpflv server", [](const std::string& line) { ProcessLog(line); });
            for (;;) {
                boost::system::error_code ec;
                Executor ex = Runtime::Get().Next();
                tcp::socket sock =
                    co_await acc->async_accept(ex, asio::redirect_error(asio::use_awaitable, ec));
                if (ec) {
                    if (ec == asio::error::operation_aborted || !acc->is_open() || self->Stoped.load())
                        co_return Error(SystemErrorText(ec));
                    if (ec == asio::error::connection_aborted) continue;
                    // Out of descriptors and the like pass; wait and go on.
                    co_await backoff.Pause(ec);
                    continue;
                }
                backoff.Reset();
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
