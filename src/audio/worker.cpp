/*
 * Runs posted jobs one after another on a single background thread shared by the whole process.
 * Post queues a job under the mutex and wakes the thread, which takes jobs from the front and runs
 * them with the mutex released.
 */
#include "audio/worker.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace camrelay::audio {

namespace {

class Worker {
public:
    // Jobs still waiting are discarded, but one already running is finished, since join waits for
    // it.
    ~Worker() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
            jobs_.clear();
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    bool Post(std::function<void()> job) {
        {
            std::lock_guard lk(mu_);
            // The job being run has left the queue and does not count towards the limit.
            if (stop_ || jobs_.size() >= kWorkerQueue) return false;
            jobs_.push_back(std::move(job));
            // Started by the first job: a process without FLV/RTMP audio has none.
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        cv_.notify_one();
        return true;
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
            if (stop_) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            job();
            // Destroys the job's captures before the mutex is retaken, so their destructors may
            // post jobs without deadlock.
            job = nullptr;
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

Worker& TheWorker() {
    // Built on first use; the language makes that initialisation thread-safe.
    static Worker w;
    return w;
}

}  // namespace

bool RunOffLoop(std::function<void()> job) { return TheWorker().Post(std::move(job)); }

}  // namespace camrelay::audio
