#pragma once
// The event-loop pool: one io_context per thread. A connection and the tasks
// that own it live on one loop, so its state needs no strand; other loops
// reach it by posting.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace camrelay {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
public:
    explicit Runtime(size_t loops = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process-wide pool (one loop per core), created on first use.
    static Runtime& Get();

    // Next loop, round robin.
    Executor Next();
    size_t Size() const { return loops_.size(); }

    // Starts one thread per loop (idempotent); the loops run until Stop.
    void Start();
    void Stop();
    void Join();

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> started_{false};
};

// Whether the calling thread is running `ex`'s event loop right now.
bool RunningIn(const Executor& ex);
// Identifies the event loop behind an executor (one value per io_context).
const void* LoopKey(const Executor& ex);

// Runs a task detached on the given executor; an escaping exception is
// logged to the process log instead of ending the process.
void Spawn(const Executor& ex, Task<> task);

// Suspends the calling task for d without blocking its loop.
Task<> SleepFor(std::chrono::steady_clock::duration d);

}  // namespace camrelay
