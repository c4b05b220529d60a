#pragma once
// Re-publishes a remote RTSP stream under a path of the registry.
#include <memory>
#include <string>

#include "util/error.hpp"
#include "util/logger.hpp"
#include "util/runtime.hpp"

namespace camrelay {

class Pusher;
class PathRegistry;
class RTSPClient;

class RtspPull {
public:
    // agent empty: "Kestrana"; transType 0 TCP, 1 UDP; heartbeatInterval in
    // seconds, 0 or less for no keepalive. The stream is published in
    // `registry`.
    static Result<std::shared_ptr<RtspPull>> NewRtspPull(const std::string& pullUrl, const std::string& DstPath,
                                                        const std::string& agent, int transType,
                                                        int heartbeatInterval,
                                                        std::shared_ptr<PathRegistry> registry);

    Task<Error> Start(int idleTimeout);
    void Stop();
    bool Stoped() const;

    const std::shared_ptr<Pusher>& GetPusher() const { return pusher; }
    const std::shared_ptr<RTSPClient>& GetClient() const { return rtspClient; }

private:
    camrelay::Logger logger;
    std::shared_ptr<PathRegistry> registry;
    std::shared_ptr<Pusher> pusher;
    std::shared_ptr<RTSPClient> rtspClient;
};

}  // namespace camrelay
