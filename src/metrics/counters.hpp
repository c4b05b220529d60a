#pragma once
// Process-wide counters of the service shell: status posts and API requests.
#include <string_view>

#include "metrics/exposition.hpp"

namespace camrelay::metrics {

enum class CallbackResult { Ok, Failed, Dropped };
void CountCallback(CallbackResult r);

// `route` is the path of a known route, or "other".
void CountApiRequest(std::string_view route, unsigned code);

void WriteCallbacks(TextWriter& w);
void WriteApiRequests(TextWriter& w);

}  // namespace camrelay::metrics
