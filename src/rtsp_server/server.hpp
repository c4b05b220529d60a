#pragma once
// The RTSP listener: every accepted connection becomes a session over the
// registry of published paths.
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "hub/registry.hpp"
#include "rtsp/configs.hpp"
#include "rtsp/rich_conn.hpp"
#include "util/async.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"

namespace camrelay {

class Session;

class Server : public std::enable_shared_from_this<Server> {
public:
    // A stopped server listening on `port` (once started) whose sessions
    // publish and play through `registry`, with `context`'s settings and
    // collaborators.
    static std::shared_ptr<Server> New(std::shared_ptr<PathRegistry> registry, int64_t port,
                                       std::shared_ptr<const RtspContext> context);

    // Listens and accepts until stopped; an error only when the listener
    // cannot be set up.
    Task<Error> Start();
    // Stops accepting and empties the registry.
    void Stop();

    const std::shared_ptr<PathRegistry>& Registry() const { return registry_; }
    const std::shared_ptr<const RtspContext>& Context() const { return context_; }

    int64_t BoundPort() const { return boundPort_.load(); }

    camrelay::Logger Logger;
    int64_t TCPPort = 554;
    std::atomic<bool> Stoped{true};

private:
    Server(std::shared_ptr<PathRegistry> registry, int64_t port, std::shared_ptr<const RtspContext> context);

    std::shared_ptr<PathRegistry> registry_;
    std::shared_ptr<const RtspContext> context_;
    std::shared_ptr<tcp::acceptor> TCPListener;
    std::mutex listenerMu;
    std::atomic<int64_t> boundPort_{0};
};

// The process's server: the one start-up installed, else one made on first
// use from the process-wide RTSP settings, with a registry of its own.
std::shared_ptr<Server> GetServer();
// Installed by start-up before anything asks for the server.
void SetDefaultServer(std::shared_ptr<Server> server);

}  // namespace camrelay
