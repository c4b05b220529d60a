#include "rtsp_server/server.hpp"

#include "rtsp/configs.hpp"
#include "hub/pusher.hpp"
#include "rtsp_server/session.hpp"
#include "util/net.hpp"

namespace camrelay {

Server::Server() : Logger(NewRTSPLogger("[RTSP]")), TCPPort(GetConfigs().GetPort()) {}

std::shared_ptr<Server> GetServer() {
    static std::shared_ptr<Server> s(new Server());
    return s;
}

namespace {
// ":port" on all interfaces: dual-stack where the host has IPv6.
Result<std::shared_ptr<tcp::acceptor>> Listen(const Executor& ex, int64_t port) {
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
    const int64_t networkBuffer = GetConfigs().GetNetworkBuffer();
    auto self = shared_from_this();
    AcceptBackoff backoff("rtsp server", [this](const std::string& line) { Logger.Println("", line); });
    while (!Stoped) {
        auto [ec, sock] = co_await listener->async_accept(Runtime::Get().Next(), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (Stoped) break;
            // Out of descriptors: give the system a moment instead of
            // spinning, and say so once a minute rather than every time.
            if (ec == asio::error::connection_aborted) continue;
            co_await backoff.Pause(ec);
            continue;
        }
        backoff.Reset();
        boost::system::error_code oec;
        sock.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(networkBuffer)), oec);
        if (oec) Logger.Printf("rtsp server conn set read buffer error, %v", oec.message());
        oec = {};
        sock.set_option(asio::socket_base::send_buffer_size(static_cast<int>(networkBuffer)), oec);
        if (oec) Logger.Printf("rtsp server conn set write buffer error, %v", oec.message());
        auto session = Session::NewSession(self, std::move(sock));
        session->Start();
    }
    co_return Error();
}

void Server::Stop() {
    Logger.Println("", "rtsp server stop on", TCPPort);
    Stoped = true;
    std::shared_ptr<tcp::acceptor> l;
    {
        std::lock_guard lk(listenerMu);
        l.swap(TCPListener);
    }
    if (l) {
        asio::dispatch(l->get_executor(), [l] {
            boost::system::error_code ec;
            l->close(ec);
        });
    }
    {
        std::unique_lock lk(pushersLock);
        pushers.clear();
    }
    addPusherCh.Close();
    removePusherCh.Close();
}

bool Server::AddPusher(const std::shared_ptr<Pusher>& pusher) {
    bool added = false;
    {
        std::unique_lock lk(pushersLock);
        auto path = pusher->Path();
        if (!pushers.contains(path)) {
            pushers[path] = pusher;
            added = true;
            Logger.Printf("%v start, now pusher size[%d]", pusher->String(), pushers.size());
        }
    }
    if (!added) return false;
    pusher->Start();
    offerEvent(addPusherCh, pusher);
    return true;
}

void Server::RemovePusher(const std::shared_ptr<Pusher>& pusher) {
    bool removed = false;
    {
        std::unique_lock lk(pushersLock);
        auto it = pushers.find(pusher->Path());
        if (it != pushers.end() && it->second->ID() == pusher->ID()) {
            auto text = it->second->String();
            pushers.erase(it);
            removed = true;
            Logger.Printf("%v end, now pusher size[%d]\n", text, pushers.size());
        }
    }
    if (removed) offerEvent(removePusherCh, pusher);
}

// A dropped event would leave a camera's status wrong for good, or a camera
// that stopped never pulled again, so a burst beyond the queue waits on a
// task of its own. Each pusher raises at most one add and one remove event,
// which bounds what can wait.
void Server::offerEvent(Chan<std::shared_ptr<Pusher>>& ch, const std::shared_ptr<Pusher>& pusher) {
    if (ch.TrySend(pusher) || ch.Closed()) return;
    const bool add = &ch == &addPusherCh;
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<Server> self, bool add, std::shared_ptr<Pusher> p) -> Task<> {
        co_await (add ? self->addPusherCh : self->removePusherCh).Send(std::move(p));
    }(shared_from_this(), add, pusher));
}

std::shared_ptr<Pusher> Server::GetPusher(const std::string& path) {
    std::shared_lock lk(pushersLock);
    auto it = pushers.find(path);
    return it == pushers.end() ? nullptr : it->second;
}

std::map<std::string, std::shared_ptr<Pusher>> Server::GetPushers() {
    std::shared_lock lk(pushersLock);
    return pushers;
}

size_t Server::GetPusherSize() {
    std::shared_lock lk(pushersLock);
    return pushers.size();
}

std::pair<int, std::shared_ptr<Pusher>> Server::TryAttachToPusher(const std::shared_ptr<Session>& session) {
    std::unique_lock lk(pushersLock);
    auto it = pushers.find(session->Path);
    if (it == pushers.end()) return {0, nullptr};
    auto pusher = it->second;
    if (pusher->RebindSession(session)) {
        session->Logger.Printf("Attached to a pusher");
        return {1, pusher};
    }
    return {-1, nullptr};
}

void Server::SetReservedPathCheck(std::function<bool(const std::string&)> f) {
    std::lock_guard lk(reservedMu);
    reserved_ = std::move(f);
}

bool Server::IsReservedPath(const std::string& path) {
    std::function<bool(const std::string&)> f;
    {
        std::lock_guard lk(reservedMu);
        f = reserved_;
    }
    return f && f(path);
}

}  // namespace camrelay
