/*
 * Spawns up to four tasks sharing one registry and awaits none of them.
 */
#include "app/status_watch.hpp"

#include "app/camera_watch.hpp"

namespace camrelay {

Task<> statusWatch(std::shared_ptr<IpcManage> reg) {
    auto& rt = Runtime::Get();
    // Passed as a parameter, not captured, so the coroutine frame keeps the registry alive after
    // the lambda is gone.
    Spawn(rt.Next(), [](std::shared_ptr<IpcManage> r) -> Task<> { co_await r->startWorker(); }(reg));
    Spawn(rt.Next(), [](std::shared_ptr<IpcManage> r) -> Task<> { co_await r->stopWorker(); }(reg));
    // Checked only once: a server set later gets no watchers.
    if (auto server = GetRtspServer()) {
        Spawn(rt.Next(), onlineWatcher(reg, server));
        Spawn(rt.Next(), offlineWatcher(reg, server));
    }
    co_return;
}

}  // namespace camrelay
