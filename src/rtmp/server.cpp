/*
 * Accepts RTMP connections and joins each player to one stream. Start opens the listener and stays
 * in Serve, whose accept loop spawns handleConn on the new connection's own executor. handleConn
 * takes the handshake, then the commands, and only then looks the stream up under the names from
 * PlayNames; the VirWriter it starts outlives it. Start and Stop share the listener under
 * listenMu.
 */
#include "rtmp/server.hpp"

#include <cerrno>
#include <optional>

#include <boost/url/pct_string_view.hpp>

#include "metrics/stream_stats.hpp"
#include "rtmp/conn_server.hpp"
#include "rtmp/vir_writer.hpp"
#include "util/net.hpp"
#include "util/logger.hpp"

namespace camrelay::rtmp {

// With a last segment "cam%2E1.flv" the whole gives "cam.1.flv" and comes first; the cut is made
// before decoding, so "cam%2E1" gives "cam.1" second.
std::vector<std::string> PlayNames(const std::string& url) {
    std::vector<std::string> out;
    auto first = StreamID(url);
    if (!first) return out;
    auto decoded = [](std::string_view s) -> std::optional<std::string> {
        auto pct = boost::urls::make_pct_string_view(s);
        // A malformed escape drops only this candidate; the other may still be used.
        if (!pct) return std::nullopt;
        return pct->decode();
    };
    std::string_view seg(url);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the segment.
    seg = seg.substr(seg.rfind('/') + 1);
    if (auto whole = decoded(seg); whole && !whole->empty()) out.push_back(std::move(*whole));
    // A segment without a dot or escape yields the same text twice; it is listed once.
    if (auto cut = decoded(*first); cut && (out.empty() || *cut != out.front())) out.push_back(std::move(*cut));
    return out;
}

std::shared_ptr<Server> Server::NewRtmpServer(std::string addr, std::shared_ptr<Modles> m) {
    return std::shared_ptr<Server>(new Server(std::move(addr), std::move(m)));
}

Task<Error> Server::Start() {
    auto ex = co_await asio::this_coro::executor;
    auto l = ListenTCP(ex, addr);
    if (!l) co_return l.error();
    auto listener = *l;
    {
        std::lock_guard lk(listenMu);
        listen = listener;
    }
    boost::system::error_code ec;
    auto ep = listener->local_endpoint(ec);
    // Read back from the socket, so that a port of 0 in addr shows as the one the system chose.
    boundPort_ = ep.port();
    ProcessLogln("rtmp server start on ", EndpointText(ep));
    co_return co_await Serve(listener);
}

Task<Error> Server::Serve(std::shared_ptr<tcp::acceptor> listener) {
    auto self = shared_from_this();
    try {
        auto ec = co_await AcceptLoop(*listener, "rtmp server", [&self](tcp::socket sock) {
            auto conn = Conn::NewConn(std::move(sock), 4096);
            ProcessLogln("new client, connect remote:", conn->RemoteAddr(), "local:", conn->LocalAddr());
            // Server and connection go in as parameters, which the coroutine frame keeps; captures
            // would die with the temporary lambda while the coroutine still runs.
            Spawn(conn->GetExecutor(), [](std::shared_ptr<Server> s, std::shared_ptr<Conn> c) -> Task<> {
                (void)co_await s->handleConn(std::move(c));
            }(self, conn));
        });
        co_return IOError(ec);
    } catch (const std::exception& e) {
        ProcessLogln("rtmp serve panic: " + std::string(e.what()));
        co_return Error(std::string("rtmp serve panic: ") + e.what());
    }
}

void Server::Stop() {
    // Only the first call gets past here.
    if (Stoped.exchange(true)) return;
    std::shared_ptr<tcp::acceptor> l;
    {
        std::lock_guard lk(listenMu);
        l = listen;
    }
    if (!l) return;
    // The acceptor is not safe for concurrent use, so it is closed on its own executor; the
    // captured pointer keeps it alive until then.
    asio::dispatch(l->get_executor(), [l] {
        boost::system::error_code ec;
        l->close(ec);
    });
}

Task<Error> Server::handleConn(std::shared_ptr<Conn> conn) {
    try {
        if (Error e = co_await conn->HandshakeServer()) {
            conn->Close();
            ProcessLogln("handleConn HandshakeServer err:", e.String());
            co_return e;
        }
        auto connServer = ConnServer::NewConnServer(conn);
        if (Error e = co_await connServer->ReadMsg()) {
            conn->Close();
            ProcessLogln("handleConn read msg err:", e.String());
            co_return e;
        }
        ProcessLogf("handleConn: IsPublisher=%v", connServer->IsPublisher());
        if (connServer->IsPublisher()) {
            ProcessLogln("Is Publisher, not support");
            conn->Close();
            co_return Error();
        }
        const auto names = PlayNames(connServer->ConnInfo.TcUrl + "/" + connServer->PublishInfo.Name);
        if (names.empty()) {
            ProcessLogln("invalid url path");
            conn->Close();
            co_return Error();
        }
        // The stream is fed on this connection's loop, where its writer runs.
        std::shared_ptr<Stream> media;
        // Stops at the first name that finds a stream; a null m ends as "Not Found".
        for (size_t i = 0; m && !media && i < names.size(); ++i)
            media = co_await m->FindStreamOn(LiveH264(names[i], ViewerAcodec), conn->GetExecutor());
        if (!media) {
            ProcessLogln("Not Found");
            conn->Close();
            co_return Error();
        }
        // Begin comes before the writer exists, because the writer's Close calls End.
        if (media->Viewer) media->Viewer->Begin(metrics::ViewerProtocol::Rtmp, conn->RemoteAddr());
        // The writer's spawned tasks hold it, so returning here leaves the connection open and
        // playing.
        auto writer = VirWriter::NewVirWriter(connServer, media, conn->GetExecutor());
        ProcessLog("new player: " + writer->Info().String() + "\n");
        co_return Error();
    } catch (const std::exception& e) {
        conn->Close();
        ProcessLogln("handleConn failed:", e.what());
        co_return Error(e.what());
    }
}

}  // namespace camrelay::rtmp
