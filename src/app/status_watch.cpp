#include "app/status_watch.hpp"

namespace camrelay {

Task<> statusWatch(std::shared_ptr<IpcManage> reg) {
    auto& rt = Runtime::Get();
    Spawn(rt.Next(), [](std::shared_ptr<IpcManage> r) -> Task<> { co_await r->startWorker(); }(reg));
    Spawn(rt.Next(), [](std::shared_ptr<IpcManage> r) -> Task<> { co_await r->stopWorker(); }(reg));
    co_return;
}

}  // namespace camrelay
