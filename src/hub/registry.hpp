#pragma once
// The registry of published paths: one pusher per path, with the events of
// its coming and going for whoever follows the streams (the camera status).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "util/async.hpp"
#include "util/logger.hpp"

namespace camrelay {

class Pusher;
class Source;

// Brings up a pusher for a path that nothing publishes here, when it knows
// how (a relay of a cluster pulls a camera from the relay that owns it):
// the pusher, registered under the path by then, or null. It bounds its own
// wait.
using PathResolver = std::function<Task<std::shared_ptr<Pusher>>(std::string path)>;

constexpr size_t PusherEventQueueCapacity = 1024;

class PathRegistry : public std::enable_shared_from_this<PathRegistry> {
public:
    static std::shared_ptr<PathRegistry> New();

    // Registers the pusher under its path unless the path is taken; a
    // registered pusher is started and announced.
    bool AddPusher(const std::shared_ptr<Pusher>& pusher);
    // Only the pusher registered under its path, by identity.
    void RemovePusher(const std::shared_ptr<Pusher>& pusher);
    std::shared_ptr<Pusher> GetPusher(const std::string& path);
    // A viewer's lookup: the pusher of the path, or, when nothing publishes
    // it, what the resolver brings up (null without one).
    Task<std::shared_ptr<Pusher>> FindPusher(std::string path);
    void SetPathResolver(PathResolver r);
    // A copy: later changes do not show in it.
    std::map<std::string, std::shared_ptr<Pusher>> GetPushers();
    size_t GetPusherSize();
    // A new sender for the session's path: 0 and none when nothing is
    // published there, 1 and the pusher when it took the sender over, -1
    // when it refused.
    std::pair<int, std::shared_ptr<Pusher>> TryAttachToPusher(const std::shared_ptr<Source>& session);

    Chan<std::shared_ptr<Pusher>>& ReadAddEvent() { return addPusherCh; }
    Chan<std::shared_ptr<Pusher>>& ReadRemoveREvent() { return removePusherCh; }

    // Paths that only their owner may publish (a registered camera's path);
    // an ANNOUNCE of one of them is refused like a taken path.
    void SetReservedPathCheck(std::function<bool(const std::string&)> f);
    bool IsReservedPath(const std::string& path);

    // Empties the registry (the pushers go on) and closes both event queues.
    void Close();

    camrelay::Logger Logger;

private:
    PathRegistry();
    void offerEvent(bool add, const std::shared_ptr<Pusher>& pusher);

    std::shared_mutex pushersLock;
    std::map<std::string, std::shared_ptr<Pusher>> pushers;
    Chan<std::shared_ptr<Pusher>> addPusherCh{PusherEventQueueCapacity};
    Chan<std::shared_ptr<Pusher>> removePusherCh{PusherEventQueueCapacity};
    std::mutex reservedMu;
    std::function<bool(const std::string&)> reserved_;
    PathResolver resolver_;  // under reservedMu
};

}  // namespace camrelay
