/*
 * Holds a replaceable pull factory behind a mutex and makes pulls through a copy of it.
 */
#include "app/pull.hpp"

namespace camrelay {

void PullMaker::Set(PullFactory f) {
    std::lock_guard lk(mu_);
    f_ = std::move(f);
}

Result<std::shared_ptr<Pull>> PullMaker::New(const std::string& url, const std::string& dstPath,
                                             const std::string& agent, int transType, int heartbeatInterval) const {
    PullFactory f;
    {
        std::lock_guard lk(mu_);
        // Copied so that the factory runs outside the lock and cannot hold up Set.
        f = f_;
    }
    if (!f) return Error("RTSP pull not available");
    return f(url, dstPath, agent, transType, heartbeatInterval);
}

}  // namespace camrelay
