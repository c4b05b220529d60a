#include "util/async.hpp"

namespace camrelay {

void AsyncEvent::Notify() {
    std::vector<Waiter> ws;
    {
        std::lock_guard lk(mu_);
        if (waiters_.empty()) {
            pending_ = true;
            return;
        }
        ws.swap(waiters_);
    }
    for (auto& w : ws) asio::post(w.ex, std::move(w.handler));
}

Task<> AsyncEvent::Wait() {
    Executor ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this, &ex](auto handler) {
            std::unique_lock lk(mu_);
            if (pending_) {
                pending_ = false;
                lk.unlock();
                asio::post(ex, std::move(handler));
                return;
            }
            waiters_.push_back(Waiter{ex, std::move(handler)});
        },
        asio::use_awaitable);
}

}  // namespace camrelay
