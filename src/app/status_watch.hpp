#pragma once
// The tasks that keep the camera registry moving: the start and stop
// workers of the registry. The online/offline watchers of the RTSP server's
// events join them here.
#include <memory>

#include "app/ipc_manage.hpp"
#include "util/runtime.hpp"

namespace camrelay {

// Starts the workers of reg on the event-loop pool and returns.
Task<> statusWatch(std::shared_ptr<IpcManage> reg);

}  // namespace camrelay
