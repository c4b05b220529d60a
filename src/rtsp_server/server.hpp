#pragma once
// The RTSP listener and the registry of published paths.
#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "rtsp/rich_conn.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"

namespace camrelay {

class Pusher;
class Session;

constexpr size_t PusherEventQueueCapacity = 1024;

class Server : public std::enable_shared_from_this<Server> {
public:
    // Listens and accepts until stopped; an error only when the listener
    // cannot be set up.
    Task<Error> Start();
    void Stop();

    bool AddPusher(const std::shared_ptr<Pusher>& pusher);
    void RemovePusher(const std::shared_ptr<Pusher>& pusher);
    std::shared_ptr<Pusher> GetPusher(const std::string& path);
    std::map<std::string, std::shared_ptr<Pusher>> GetPushers();
    size_t GetPusherSize();
    std::pair<int, std::shared_ptr<Pusher>> TryAttachToPusher(const std::shared_ptr<Session>& session);

    Chan<std::shared_ptr<Pusher>>& ReadAddEvent() { return addPusherCh; }
    Chan<std::shared_ptr<Pusher>>& ReadRemoveREvent() { return removePusherCh; }

    // Paths that only their owner may publish (a registered camera's path);
    // an ANNOUNCE of one of them is refused like a taken path.
    void SetReservedPathCheck(std::function<bool(const std::string&)> f);
    bool IsReservedPath(const std::string& path);

    int64_t BoundPort() const { return boundPort_.load(); }

    camrelay::Logger Logger;
    int64_t TCPPort = 554;
    std::atomic<bool> Stoped{true};

private:
    friend std::shared_ptr<Server> GetServer();
    Server();
    void offerEvent(Chan<std::shared_ptr<Pusher>>& ch, const std::shared_ptr<Pusher>& pusher);

    std::shared_ptr<tcp::acceptor> TCPListener;
    std::mutex listenerMu;
    std::shared_mutex pushersLock;
    std::map<std::string, std::shared_ptr<Pusher>> pushers;
    Chan<std::shared_ptr<Pusher>> addPusherCh{PusherEventQueueCapacity};
    Chan<std::shared_ptr<Pusher>> removePusherCh{PusherEventQueueCapacity};
    std::mutex reservedMu;
    std::function<bool(const std::string&)> reserved_;
    std::atomic<int64_t> boundPort_{0};
};

// The process-wide server, created on first use from the RTSP settings.
std::shared_ptr<Server> GetServer();

}  // namespace camrelay
