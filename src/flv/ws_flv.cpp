#include "flv/ws_flv.hpp"

#include <utility>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "flv/http_flv_server.hpp"
#include "flv/muxer.hpp"
#include "flv/write_batch.hpp"
#include "util/async.hpp"
#include "util/net.hpp"

namespace camrelay::flv {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Ws = websocket::stream<beast::tcp_stream&>;

namespace {

// Tags gathered into one message at most (a viewer's backlog).
constexpr size_t MaxMessageBytes = 1 << 20;
// Units one picture holds at most, as for HTTP-FLV.
constexpr size_t MaxPictureUnits = 4096;
constexpr size_t kTakeAtOnce = 32;

class WsViewer {
public:
    WsViewer(HttpFlVServer& srv, Ws& ws, Stream& stream) : srv_(srv), ws_(ws), stream_(stream) {}

    Task<> Run() {
        muxer_ = NewFLVMuxer(batch_, stream_.HasVideo, stream_.HasAudio);
        if (!muxer_) co_return;
        Spawn(ws_.get_executor(), readLoop());
        co_await writeLoop();
        if (ws_.is_open() && !writeFailed_) {
            // The close handshake, bounded by the handshake timeout; the
            // read loop sees its end.
            const auto code = refusal_ != websocket::close_code::none ? refusal_ : websocket::close_code::going_away;
            boost::system::error_code ec;
            co_await ws_.async_close(code, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!readDone_) {
            // A failed write leaves the socket unusable: its close ends the read.
            boost::system::error_code ec;
            beast::get_lowest_layer(ws_).socket().close(ec);
        }
        while (!readDone_) co_await readEnded_.Wait();
    }

private:
    bool stopping() const {
        return readDone_ || refusal_ != websocket::close_code::none || srv_.Stoped.load(std::memory_order_relaxed);
    }

    Task<> writeLoop() {
        while (!failed_ && !stopping()) {
            if (merge_.TakeHold()) co_await merge_.Tick(ws_.get_executor());
            if (stopping()) break;
            if (!fill()) break;
            if (!batch_.Empty()) {
                iov_.clear();
                batch_.ForEachBuffer(
                    [&](std::span<const uint8_t> b) { iov_.emplace_back(b.data(), b.size()); });
                boost::system::error_code ec;
                // One write of the batch is one binary message.
                co_await ws_.async_write(iov_, asio::redirect_error(asio::use_awaitable, ec));
                batch_.Clear();
                ClearKeeping(iov_);
                if (ec) {
                    writeFailed_ = true;
                    break;
                }
                continue;
            }
            if (stream_.FrameChan.Closed() && stream_.FrameChan.Size() == 0) break;
            co_await stream_.FrameChan.WaitReady();
            merge_.Woken(stream_);
        }
    }

    // Control frames are answered by the stream itself while a read is
    // pending; a data message is not something a viewer sends.
    Task<> readLoop() {
        beast::flat_buffer b;
        for (;;) {
            boost::system::error_code ec;
            b.clear();
            co_await ws_.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            refusal_ = websocket::close_code::policy_error;
            break;
        }
        readDone_ = true;
        readEnded_.Notify();
        stream_.FrameChan.Kick();
    }

    // As the HTTP-FLV body: muxes what is queued into the batch, one tag
    // per picture; false when the muxer failed.
    bool fill() {
        while (batch_.Size() < MaxMessageBytes) {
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

    HttpFlVServer& srv_;
    Ws& ws_;
    Stream& stream_;
    bool failed_ = false;
    bool writeFailed_ = false;
    bool readDone_ = false;
    websocket::close_code refusal_ = websocket::close_code::none;
    AsyncEvent readEnded_;
    WriteMerge merge_;
    WriteBatch batch_;
    std::unique_ptr<FLVMuxer> muxer_;
    std::vector<PacketPtr> picture_;
    std::vector<PacketPtr> taken_;
    std::vector<asio::const_buffer> iov_;
};

}  // namespace

Task<> ServeWsFlv(HttpFlVServer& srv, beast::tcp_stream& conn,
                  const beast::http::request<beast::http::string_body>& req, Stream& stream) {
    Ws ws(conn);
    websocket::stream_base::timeout to;
    to.handshake_timeout = kWsHandshakeTimeout;
    to.idle_timeout = kWsIdleTimeout;
    to.keep_alive_pings = true;
    ws.set_option(to);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(beast::http::field::server, "camrelay");
    }));
    ws.read_message_max(kWsReadMax);
    ws.auto_fragment(false);
    ws.binary(true);
    conn.expires_never();
    boost::system::error_code ec;
    // A bad key or version is answered by the stream (400, or 426 with the
    // version it speaks) and ends here.
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    WsViewer viewer(srv, ws, stream);
    co_await viewer.Run();
}

}  // namespace camrelay::flv
