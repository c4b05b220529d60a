#pragma once
// Fire-and-forget status posts to the managing platform.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/runtime.hpp"

namespace camrelay {

// POSTs `body` to `url` with "Connection: close" on a fresh connection; the
// whole exchange (connect, send, answer) must finish within `budget` of the
// start of the connection attempt. True when it was answered with a 2xx
// status; nothing else is done with the answer.
Task<bool> PostJSON(std::string url, std::string body,
                std::chrono::steady_clock::duration budget = std::chrono::seconds(3));

// Why status posts to `url` cannot be made (only http:// with a host is
// supported), or "" when they can.
std::string CallbackURLProblem(const std::string& url);

// Delivers the status posts of each camera one at a time, in the order they
// were handed in, so that the platform ends with the camera's last state;
// the posts of different cameras run side by side. Handing in never waits.
class StatusPoster : public std::enable_shared_from_this<StatusPoster> {
public:
    static std::shared_ptr<StatusPoster> New(std::string url,
                                             std::chrono::steady_clock::duration budget = std::chrono::seconds(3),
                                             size_t maxPending = 64);
    // Queues a post for `camera`. Past maxPending waiting posts the oldest
    // waiting one is dropped: the last state always goes out.
    void Post(const std::string& camera, std::string body);
    // Blocks until every post handed in has been delivered or given up, or
    // until `deadline`; true when none is left. Not for a loop thread.
    bool WaitIdle(std::chrono::steady_clock::time_point deadline);

private:
    StatusPoster(std::string url, std::chrono::steady_clock::duration budget, size_t maxPending);
    static Task<> deliver(std::shared_ptr<StatusPoster> self, std::string camera);

    std::string url_;
    std::chrono::steady_clock::duration budget_;
    size_t maxPending_;
    std::mutex mu_;
    std::condition_variable idle_;  // pending_ became empty
    // A camera has an entry while its delivery task runs.
    std::unordered_map<std::string, std::deque<std::string>> pending_;
};

}  // namespace camrelay
