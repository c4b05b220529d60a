#include "rtsp/other2rtsp.hpp"

#include "rtsp/configs.hpp"

namespace camrelay {

Result<std::shared_ptr<Pusher>> GetPuserFromOther(const std::string&) {
    if (!GetInterfaces().GetModlesInterface()) return Error("No ModlesInterface set");
    return Error("stream conversion from other protocols is not available");
}

}  // namespace camrelay
