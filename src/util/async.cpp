#include "util/async.hpp"

namespace camrelay {

void AsyncEvent::Notify() {
    // The usual case is one waiter: it leaves without taking the vector's
    // storage along, so the next Wait does not allocate again.
    std::optional<Waiter> one;
    std::vector<Waiter> ws;
    {
        std::lock_guard lk(mu_);
        if (waiters_.empty()) {
            pending_ = true;
            return;
        }
        if (waiters_.size() == 1) {
            one.emplace(std::move(waiters_.front()));
            waiters_.clear();
        } else {
            ws.swap(waiters_);
        }
    }
    if (one) asio::post(one->ex, std::move(one->handler));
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
