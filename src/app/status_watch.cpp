/*
 * Launches the registry's two workers, and both watchers if there is a path registry, as separate
 * pool tasks, then finishes without waiting for them.
 */
#include "app/status_watch.hpp"

#include "app/camera_watch.hpp"

namespace camrelay {

Task<> statusWatch(std::shared_ptr<IpcManage> reg, std::shared_ptr<PathRegistry> paths) {
    auto& rt = Runtime::Get();
    Spawn(rt.Next(), [](std::shared_ptr<IpcManage> r) -> Task<> { co_await r->startWorker(); }(reg));
    Spawn(rt.Next(), [](std::shared_ptr<IpcManage> r) -> Task<> { co_await r->stopWorker(); }(reg));
    if (paths) {
        Spawn(rt.Next(), onlineWatcher(reg, paths));
        Spawn(rt.Next(), offlineWatcher(reg, paths));
    }
    co_return;
}

}  // namespace camrelay
