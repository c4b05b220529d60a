#include "util/runtime.hpp"

#include "util/logger.hpp"

#include <sched.h>

#include <algorithm>

namespace camrelay {

namespace {

// The cores this process may run on: a relay confined by taskset, a cpuset
// or systemd's CPUAffinity= runs one loop per core it has, not per core of
// the host.
size_t UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(size_t loops) {
    if (loops == 0) loops = UsableCores();
    for (size_t i = 0; i < loops; ++i) {
        loops_.push_back(std::make_unique<asio::io_context>(1));
        guards_.push_back(asio::make_work_guard(*loops_.back()));
        // A loop's reactor (epoll, eventfd and timerfd descriptors) is made at
        // the first timer or socket it serves; made here, the descriptor count
        // no longer grows when connections first reach a quiet loop, and a
        // descriptor shortage cannot hit a loop midway through a connection.
        asio::steady_timer warm(*loops_.back());
    }
}

Runtime::~Runtime() {
    Stop();
    Join();
}

Runtime& Runtime::Get() {
    static Runtime* rt = [] {
        auto* r = new Runtime();  // lives for the process; loops may still run at exit
        r->Start();
        return r;
    }();
    return *rt;
}

Executor Runtime::Next() {
    size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
    return loops_[i]->get_executor();
}

void Runtime::Start() {
    if (started_.exchange(true)) return;
    for (auto& l : loops_) {
        threads_.emplace_back([ctx = l.get()] {
            // An exception from a handler leaves run() early; calling it again resumes with the
            // remaining handlers.
            for (;;) {
                try {
                    ctx->run();
                    return;
                } catch (const std::exception& e) {
                    ProcessLogln("event loop error:", e.what());
                }
            }
        });
    }
}

void Runtime::Stop() {
    guards_.clear();
    for (auto& l : loops_) l->stop();
}

void Runtime::Join() {
    for (auto& t : threads_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    threads_.clear();
}

bool RunningIn(const Executor& ex) {
    if (!ex) return false;
    // target gives null for an executor that is not a plain io_context one, and the answer is then
    // false.
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
    return false;
}

const void* LoopKey(const Executor& ex) {
    if (!ex) return nullptr;
    return &asio::query(ex, asio::execution::context);
}

void Spawn(const Executor& ex, Task<> task) {
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            ProcessLogln("task failed:", ex.what());
        } catch (...) {
            ProcessLogln("task failed");
        }
    });
}

Task<> SleepFor(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    // A timer error lands in ec instead of being thrown.
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace camrelay
