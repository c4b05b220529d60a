#pragma once
// The pull that fetches one camera's stream and publishes it on the RTSP
// server. The supervisor only sees this interface; the factory is
// replaceable so that the RTSP pull can be plugged in (and faked in tests).
#include <functional>
#include <memory>
#include <string>

#include "util/error.hpp"
#include "util/runtime.hpp"

namespace camrelay {

class Pusher;

class Pull {
public:
    virtual ~Pull() = default;
    // Connects and starts streaming; on success the stream is published.
    // A failed Start leaves nothing running; its error says why in an
    // operator's words ("401 Unauthorized", "dial tcp ...: connection
    // refused").
    virtual Task<Error> Start(int idleTimeoutSeconds) = 0;
    // Stops the pull; acts once, never blocks.
    virtual void Stop() = 0;
    virtual bool Stoped() const = 0;
    // Whether `pusher` is the one this pull publishes its stream through.
    virtual bool Publishes(const Pusher& pusher) const = 0;
};

using PullFactory = std::function<Result<std::shared_ptr<Pull>>(
    const std::string& url, const std::string& dstPath, const std::string& agent, int transType,
    int heartbeatInterval)>;

// Creates a pull through the installed factory.
Result<std::shared_ptr<Pull>> NewPull(const std::string& url, const std::string& dstPath,
                                      const std::string& agent, int transType, int heartbeatInterval);

// Installs the factory; an empty one restores the default, which fails.
void SetPullFactory(PullFactory f);

}  // namespace camrelay
