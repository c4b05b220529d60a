/*
 * Accepts RTSP connections on a TCP port and turns each one into a session sharing the server's
 * registry and context. Start binds the acceptor and publishes it under listenerMu, then stays in
 * the accept loop; Stop takes the acceptor out under the same lock, has it closed on its own
 * executor and closes the registry. A process-wide default server sits behind a second mutex and
 * is made on first use unless one was installed before.
 */
#include "rtsp_server/server.hpp"

#include "rtsp/configs.hpp"
#include "rtsp_server/session.hpp"
#include "util/net.hpp"

namespace camrelay {

// Logger is declared before context_, so context->Log is read before the pointer is moved from;
// keep the members in that order.
Server::Server(std::shared_ptr<PathRegistry> registry, int64_t port, std::shared_ptr<const RtspContext> context)
    : Logger(context->Log, "[RTSP]"), TCPPort(port), registry_(std::move(registry)), context_(std::move(context)) {}

std::shared_ptr<Server> Server::New(std::shared_ptr<PathRegistry> registry, int64_t port,
                                    std::shared_ptr<const RtspContext> context) {
    return std::shared_ptr<Server>(new Server(std::move(registry), port, std::move(context)));
}

namespace {
std::mutex defaultMu;
std::shared_ptr<Server>& defaultServer() {
    static std::shared_ptr<Server> s;
    return s;
}
}  // namespace

std::shared_ptr<Server> GetServer() {
    // Held through creation as well, so that two first callers get the same server.
    std::lock_guard lk(defaultMu);
    auto& s = defaultServer();
    if (!s) s = Server::New(PathRegistry::New(), GetConfigs().GetPort(), CurrentRtspContext());
    return s;
}

void SetDefaultServer(std::shared_ptr<Server> server) {
    std::lock_guard lk(defaultMu);
    defaultServer() = std::move(server);
}

namespace {
// ":port" on all interfaces: dual-stack where the host has IPv6.
Result<std::shared_ptr<tcp::acceptor>> Listen(const Executor& ex, int64_t port) {
    // Port 0 passes: the system then picks a free port, and BoundPort() tells which.
    if (port < 0 || port > 65535) return Error(Sprintf("listen tcp: address %d: invalid port", port));
    return ListenTCP(ex, Sprintf(":%d", port));
}
}  // namespace

Task<Error> Server::Start() {
    auto ex = co_await asio::this_coro::executor;
    auto acc = Listen(ex, TCPPort);
    if (!acc) co_return acc.error();
    {
        std::lock_guard lk(listenerMu);
        TCPListener = *acc;
    }
    auto listener = *acc;
    boundPort_ = listener->local_endpoint().port();
    Stoped = false;
    Logger.Println("", "rtsp server start on", TCPPort);
    const int64_t networkBuffer = context_->Settings.GetNetworkBuffer();
    // The server lives while it accepts.
    auto self = shared_from_this();
    // Captures a plain this; the self held by this coroutine keeps it valid.
    auto serve = [this, networkBuffer](tcp::socket sock) {
        boost::system::error_code oec;
        sock.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(networkBuffer)), oec);
        // A refused buffer size is only logged, and the connection is still served.
        if (oec) Logger.Printf("rtsp server conn set read buffer error, %v", oec.message());
        oec = {};
        sock.set_option(asio::socket_base::send_buffer_size(static_cast<int>(networkBuffer)), oec);
        if (oec) Logger.Printf("rtsp server conn set write buffer error, %v", oec.message());
        auto session = Session::NewSession(registry_, std::move(sock), context_);
        session->Start();
    };
    co_await AcceptLoop(*listener, "rtsp server", serve, [this](const std::string& line) { Logger.Println("", line); });
    co_return Error();
}

void Server::Stop() {
    Logger.Println("", "rtsp server stop on", TCPPort);
    Stoped = true;
    std::shared_ptr<tcp::acceptor> l;
    {
        std::lock_guard lk(listenerMu);
        // Leaves the member null, so a second Stop has nothing to close.
        l.swap(TCPListener);
    }
    if (l) {
        // An acceptor must not be closed while its loop uses it, so the close runs there; the
        // captured pointer keeps it alive until then.
        asio::dispatch(l->get_executor(), [l] {
            boost::system::error_code ec;
            l->close(ec);
        });
    }
    registry_->Close();
}

}  // namespace camrelay
