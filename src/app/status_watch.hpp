#pragma once
// The tasks that keep the camera registry moving: the start and stop
// workers of the registry, and the online/offline watchers of the path
// registry's events.
#include <memory>

#include "app/ipc_manage.hpp"
#include "util/runtime.hpp"

namespace camrelay {

class PathRegistry;

// Starts the workers of reg on the event-loop pool, and the watchers of
// `paths` when given, and returns.
Task<> statusWatch(std::shared_ptr<IpcManage> reg, std::shared_ptr<PathRegistry> paths = nullptr);

}  // namespace camrelay
