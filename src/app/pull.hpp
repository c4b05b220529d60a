#pragma once
// The pull that fetches one camera's stream and publishes it on the RTSP
// server. The supervisor only sees this interface; each camera registry is
// given its factory, so that the RTSP pull can be plugged in (and faked in
// tests).
#include <functional>
#include <memory>
#include <mutex>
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

// The factory shared by a camera registry and its records; settable at any
// time. Without one every pull attempt fails.
class PullMaker {
public:
    void Set(PullFactory f);
    Result<std::shared_ptr<Pull>> New(const std::string& url, const std::string& dstPath, const std::string& agent,
                                      int transType, int heartbeatInterval) const;

private:
    mutable std::mutex mu_;
    PullFactory f_;
};

}  // namespace camrelay
