#pragma once
// Waiting in a test for what other threads bring about.
#include <chrono>
#include <functional>
#include <thread>

namespace camrelay::testing {

// Polls `cond` every few milliseconds for up to `limit`.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

}  // namespace camrelay::testing
