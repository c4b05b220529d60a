#pragma once
#include <memory>
#include <string>

#include "util/error.hpp"

namespace camrelay {

class Pusher;

// A pusher fed from another protocol's stream provider, for a DESCRIBE of
// a path that no RTSP source publishes.
Result<std::shared_ptr<Pusher>> GetPuserFromOther(const std::string& streamID);

}  // namespace camrelay
