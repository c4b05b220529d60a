/*
 * Counts callback results in three lock-free atomics and API requests in a mutex-guarded map, both
 * shared by the whole process, and prints the totals as Prometheus text. Counting may go on from
 * other threads while a scrape is being written.
 */
#include "metrics/counters.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace camrelay::metrics {

namespace {

// Indexed by the value of CallbackResult, so the size, the enum's order and names in
// WriteCallbacks must change together.
std::atomic<uint64_t> callbacks[3];

struct Api {
    std::mutex mu;
    // Routes are the few known paths, codes the few the API answers.
    std::map<std::pair<std::string, unsigned>, uint64_t> counts;
};

Api& api() {
    // Never freed, so a request counted during static destruction still finds a live mutex and
    // map.
    static Api* a = new Api();
    return *a;
}

}  // namespace

void CountCallback(CallbackResult r) { callbacks[static_cast<int>(r)].fetch_add(1, std::memory_order_relaxed); }

void CountApiRequest(std::string_view route, unsigned code) {
    auto& a = api();
    std::lock_guard lk(a.mu);
    ++a.counts[{std::string(route), code}];
}

void WriteCallbacks(TextWriter& w) {
    w.Family("camrelay_callback_posts_total", TextWriter::Type::Counter,
             "Status posts to the callback URL by result: ok (answered 2xx), failed (no answer or another "
             "status), dropped (superseded before it could be sent).");
    static constexpr std::string_view names[] = {"ok", "failed", "dropped"};
    for (int i = 0; i < 3; ++i)
        w.Sample("camrelay_callback_posts_total", {{"result", names[i]}}, callbacks[i].load(std::memory_order_relaxed));
}

void WriteApiRequests(TextWriter& w) {
    w.Family("camrelay_api_requests_total", TextWriter::Type::Counter,
             "Management API requests by route (\"other\" for unknown paths) and status code.");
    // Copied under the lock and formatted after it, so a scrape does not hold up CountApiRequest
    // while text is built.
    std::map<std::pair<std::string, unsigned>, uint64_t> counts;
    {
        auto& a = api();
        std::lock_guard lk(a.mu);
        counts = a.counts;
    }
    for (const auto& [key, n] : counts) {
        const std::string code = std::to_string(key.second);
        w.Sample("camrelay_api_requests_total", {{"route", key.first}, {"code", code}}, n);
    }
}

}  // namespace camrelay::metrics
