#pragma once
// Small async primitives that suspend a coroutine instead of blocking a loop
// thread. All of them may be used from any thread; a waiter resumes on its
// own executor.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>

#include "util/runtime.hpp"

namespace camrelay {

// Auto-reset event. Notify wakes every waiter; with nobody waiting it is
// remembered, so a Wait that comes just after a Notify does not sleep.
class AsyncEvent {
public:
    AsyncEvent() = default;
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;

    void Notify();
    // As Notify, but a waiter of the loop running this call resumes right
    // here, before NotifyHere returns, instead of at the loop's next turn.
    // Only for a caller that holds no lock and whose state the waiter may
    // see and change.
    void NotifyHere();
    Task<> Wait();

private:
    std::mutex mu_;
    bool pending_ = false;
    struct Waiter {
        Executor ex;
        asio::any_completion_handler<void()> handler;
    };
    std::vector<Waiter> waiters_;
};

// Bounded FIFO with close. Send waits while full and answers false once
// closed; Recv drains what is queued after a close, then yields nullopt.
template <class T>
class Chan {
public:
    explicit Chan(size_t capacity) : cap_(capacity) {}
    Chan(const Chan&) = delete;
    Chan& operator=(const Chan&) = delete;

    Task<bool> Send(T v) {
        for (;;) {
            {
                std::unique_lock lk(mu_);
                if (closed_) co_return false;
                if (q_.size() < cap_) {
                    q_.push_back(std::move(v));
                    lk.unlock();
                    notEmpty_.Notify();
                    co_return true;
                }
            }
            co_await notFull_.Wait();
        }
    }

    // Offers without waiting: false when full or closed (the value is dropped).
    bool TrySend(T v) {
        {
            std::lock_guard lk(mu_);
            if (closed_ || q_.size() >= cap_) return false;
            q_.push_back(std::move(v));
        }
        notEmpty_.Notify();
        return true;
    }

    Task<std::optional<T>> Recv() {
        for (;;) {
            if (auto v = TryRecv()) co_return v;
            {
                std::lock_guard lk(mu_);
                if (q_.empty() && closed_) co_return std::nullopt;
            }
            co_await notEmpty_.Wait();
        }
    }

    // Queues the front of `vs` as far as there is room, under one lock and
    // without waking the receiver: a producer that hands over several
    // values wakes it once, with WakeReceiverHere, when all are in. How
    // many were taken (none once closed).
    size_t TryPutSome(std::span<T> vs) {
        std::lock_guard lk(mu_);
        if (closed_) return 0;
        const size_t n = std::min(vs.size(), cap_ - std::min(cap_, q_.size()));
        for (size_t i = 0; i < n; ++i) q_.push_back(vs[i]);
        return n;
    }
    void WakeReceiverHere() { notEmpty_.NotifyHere(); }
    // Returns once something is queued or the channel is closed, or after a
    // Kick; it may also return early, so the caller looks again.
    Task<> WaitReady() {
        {
            std::lock_guard lk(mu_);
            if (!q_.empty() || closed_) co_return;
        }
        co_await notEmpty_.Wait();
    }
    // Wakes the receiver in WaitReady (or Recv, which looks and waits again).
    void Kick() { notEmpty_.Notify(); }

    // Moves up to `max` queued values to the end of `out` under one lock;
    // how many.
    size_t TryRecvSome(std::vector<T>& out, size_t max) {
        size_t n;
        {
            std::lock_guard lk(mu_);
            n = std::min(max, q_.size());
            for (size_t i = 0; i < n; ++i) {
                out.push_back(std::move(q_.front()));
                q_.pop_front();
            }
        }
        if (n != 0) notFull_.Notify();
        return n;
    }

    std::optional<T> TryRecv() {
        std::optional<T> v;
        {
            std::lock_guard lk(mu_);
            if (q_.empty()) return v;
            v.emplace(std::move(q_.front()));
            q_.pop_front();
        }
        notFull_.Notify();
        return v;
    }

    void Close() {
        {
            std::lock_guard lk(mu_);
            if (closed_) return;
            closed_ = true;
        }
        notEmpty_.Notify();
        notFull_.Notify();
    }

    bool Closed() {
        std::lock_guard lk(mu_);
        return closed_;
    }
    size_t Size() {
        std::lock_guard lk(mu_);
        return q_.size();
    }
    size_t Capacity() const { return cap_; }

private:
    std::mutex mu_;
    std::deque<T> q_;
    size_t cap_;
    bool closed_ = false;
    AsyncEvent notEmpty_, notFull_;
};

}  // namespace camrelay

namespace camrelay {

// A mutex for coroutines: a waiting task suspends instead of blocking.
class AsyncMutex {
public:
    Task<> Lock() {
        for (;;) {
            {
                std::lock_guard lk(mu_);
                if (!locked_) {
                    locked_ = true;
                    co_return;
                }
            }
            co_await ev_.Wait();
        }
    }
    void Unlock() {
        {
            std::lock_guard lk(mu_);
            locked_ = false;
        }
        ev_.Notify();
    }

private:
    std::mutex mu_;
    bool locked_ = false;
    AsyncEvent ev_;
};

}  // namespace camrelay

namespace camrelay {

// A mutex for the tasks of one event loop: every call comes from that loop's
// thread, so it needs no atomic operation. Unlock hands the lock straight to
// the oldest waiter.
class LoopMutex {
public:
    bool TryLock() {
        if (locked_) return false;
        locked_ = true;
        return true;
    }
    Task<> Lock() {
        if (TryLock()) co_return;
        Executor ex = co_await asio::this_coro::executor;
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
            [this, &ex](auto handler) { waiters_.push_back(Waiter{ex, std::move(handler)}); }, asio::use_awaitable);
    }
    void Unlock() {
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        auto w = std::move(waiters_.front());
        waiters_.erase(waiters_.begin());
        asio::post(w.ex, [h = std::move(w.handler)]() mutable { std::move(h)(); });
    }
    bool Locked() const { return locked_; }

private:
    struct Waiter {
        Executor ex;
        asio::any_completion_handler<void()> handler;
    };
    bool locked_ = false;
    std::vector<Waiter> waiters_;  // rarely more than one
};

}  // namespace camrelay

namespace camrelay {

// Timers per event loop that its tasks wait on together, one for each
// period asked for. A reader that lets a socket's data pile up for a
// moment, or a writer that lets pictures gather, costs no timer of its own,
// and the loop wakes once per tick for all of them.
class LoopTick : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit LoopTick(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    // The ticks of the loop behind ex.
    static LoopTick& Of(const Executor& ex);
    // Resumes at the loop's next tick of `period`. The first waiter after
    // such a tick sets it `period` ahead; later ones with the same period
    // share it. Only from a task of this tick's loop.
    Task<> Next(std::chrono::steady_clock::duration period);

private:
    struct Tick {
        std::chrono::steady_clock::duration period;
        asio::steady_timer timer;
    };
    void shutdown() override { ticks_.clear(); }
    // A loop's tasks ask for one or two periods: a list is enough.
    std::vector<std::unique_ptr<Tick>> ticks_;
};

}  // namespace camrelay
