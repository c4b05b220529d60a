/*
 * Keeps one process-wide pull factory behind a mutex and creates pulls through it.
 */
#include "app/pull.hpp"

#include <mutex>

namespace camrelay {

namespace {

std::mutex factoryMu;

PullFactory& factory() {
    static PullFactory f;
    return f;
}

}  // namespace

Result<std::shared_ptr<Pull>> NewPull(const std::string& url, const std::string& dstPath,
                                      const std::string& agent, int transType, int heartbeatInterval) {
    PullFactory f;
    {
        std::lock_guard lk(factoryMu);
        // Copied so that the factory runs without the lock: a slow one holds up nobody, and one
        // that calls SetPullFactory does not deadlock.
        f = factory();
    }
    if (!f) return Error("RTSP pull not available");
    return f(url, dstPath, agent, transType, heartbeatInterval);
}

void SetPullFactory(PullFactory f) {
    std::lock_guard lk(factoryMu);
    factory() = std::move(f);
}

}  // namespace camrelay
