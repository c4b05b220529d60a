#pragma once
// Fire-and-forget status posts to the managing platform.
#include <chrono>
#include <string>

#include "util/runtime.hpp"

namespace camrelay {

// POSTs `body` to `url` with "Connection: close" on a fresh connection; the
// whole exchange (connect, send, answer) must finish within `budget` of the
// start of the connection attempt. The answer and any error are ignored.
Task<> PostJSON(std::string url, std::string body,
                std::chrono::steady_clock::duration budget = std::chrono::seconds(3));

}  // namespace camrelay
