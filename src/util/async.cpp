#include "util/async.hpp"

namespace camrelay {

namespace {
// Runs the waiter's handler on the waiter's loop. Posted as a plain function
// (whose executor is that loop), not as the type-erased handler itself:
// asio would otherwise wrap it with a work guard on its associated executor,
// queried through the type erasure, on every wake-up.
template <class W>
void wake(W& w) {
    asio::post(w.ex, [h = std::move(w.handler)]() mutable { std::move(h)(); });
}
}  // namespace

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
    if (one) wake(*one);
    for (auto& w : ws) wake(w);
}

void AsyncEvent::NotifyHere() {
    std::optional<Waiter> one;
    {
        std::lock_guard lk(mu_);
        if (waiters_.size() == 1 && RunningIn(waiters_.front().ex)) {
            one.emplace(std::move(waiters_.front()));
            waiters_.clear();
        }
    }
    if (!one) return Notify();
    // The loop's own waiter: no trip through the loop's queue.
    std::move(one->handler)();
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

namespace camrelay {

asio::execution_context::id LoopTick::id;

LoopTick& LoopTick::Of(const Executor& ex) {
    return asio::use_service<LoopTick>(asio::query(ex, asio::execution::context));
}

Task<> LoopTick::Next(std::chrono::steady_clock::duration period) {
    Tick* t = nullptr;
    for (auto& k : ticks_)
        if (k->period == period) t = k.get();
    if (t == nullptr) {
        ticks_.push_back(std::make_unique<Tick>(Tick{period, asio::steady_timer(co_await asio::this_coro::executor)}));
        t = ticks_.back().get();
    }
    // Armed by whoever comes first after a tick; later waiters share it.
    // Re-arming a timer whose waiters have not run yet sends them off
    // early, which is harmless.
    const auto now = std::chrono::steady_clock::now();
    if (t->timer.expiry() <= now) t->timer.expires_at(now + period);
    boost::system::error_code ec;
    co_await t->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace camrelay
