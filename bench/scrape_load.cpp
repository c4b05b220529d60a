// Cost of one scrape with many cameras (not a test): registers N cameras
// whose pulls all fail (a closed port on loopback), lets them retry a few
// times, then times GET /metrics and GET /manage/stats, and measures the
// relay's own CPU time per scrape: its CPU time over a burst of scrapes
// less what it spends idle (the cameras' retries) in as long. For RTSP
// players' rate while the relay is scraped, see bench/run_fanout.sh
// (REGISTER=10000 SCRAPE=both).
//
//   scrape_load /path/to/camrelay [cameras=10000] [scrapes=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "api_client.hpp"

using namespace apibench;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// User and system CPU time of a process, in seconds (-1 when gone).
double cpuSeconds(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return -1;
    char buf[4096];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');
    if (!p) return -1;
    unsigned long long utime = 0, stime = 0;
    // After ") ": state and ten more fields, then utime and stime.
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <camrelay-binary> [cameras] [scrapes]\n", argv[0]);
        return 2;
    }
    const int cameras = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int scrapes = argc > 3 ? std::atoi(argv[3]) : 5;
    const std::string api = std::to_string(FreePort());
    // Nothing listens there: every pull fails at once and is retried.
    const std::string closed = std::to_string(FreePort());
    const pid_t child = SpawnRelay(argv[1], api);
    if (child < 0) return 1;
    auto stopChild = [&] { StopRelay(child); };

    asio::io_context ioc;
    tcp::socket s(ioc);
    const tcp::endpoint ep{asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(api))};
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        boost::system::error_code ec;
        s = tcp::socket(ioc);
        s.connect(ep, ec);
        up = !ec;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) {
        std::fprintf(stderr, "API does not answer\n");
        stopChild();
        return 1;
    }
    beast::flat_buffer buf;
    const std::string body = CameraList(cameras, "rtsp://admin:secret@127.0.0.1:" + closed + "/Streaming/Channels/101");
    auto add = DoRequest(s, buf, http::verb::post, "/manage/addipc", body);
    // Every camera has tried (and failed) a few times.
    std::this_thread::sleep_for(std::chrono::seconds(12));

    std::vector<double> metricsMs, statsMs;
    size_t metricsBytes = 0, statsBytes = 0;
    bool ok = add.result_int() == 200;
    for (int i = 0; i < scrapes; ++i) {
        auto t0 = Clock::now();
        auto m = DoRequest(s, buf, http::verb::get, "/metrics");
        metricsMs.push_back(ms(Clock::now() - t0));
        metricsBytes = m.body().size();
        t0 = Clock::now();
        auto st = DoRequest(s, buf, http::verb::get, "/manage/stats");
        statsMs.push_back(ms(Clock::now() - t0));
        statsBytes = st.body().size();
        ok = ok && m.result_int() == 200 && st.result_int() == 200;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    auto report = [](const char* what, std::vector<double> v, size_t bytes) {
        const double first = v.front();
        std::sort(v.begin(), v.end());
        std::printf("%s: %zu bytes; first %.1f ms, median %.1f ms, max %.1f ms over %zu\n", what, bytes, first,
                    v[v.size() / 2], v.back(), v.size());
    };
    // The relay's CPU time idle, then over a burst of scrapes.
    const int burst = 200;
    const auto idleFor = std::chrono::seconds(5);
    double c0 = cpuSeconds(child);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(idleFor);
    const double idleRate = (cpuSeconds(child) - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
    c0 = cpuSeconds(child);
    t0 = Clock::now();
    for (int i = 0; i < burst; ++i) ok = ok && DoRequest(s, buf, http::verb::get, "/metrics").result_int() == 200;
    const double burstS = std::chrono::duration<double>(Clock::now() - t0).count();
    const double perScrapeMs = ((cpuSeconds(child) - c0) - idleRate * burstS) * 1000 / burst;

    std::printf("cameras=%d\n", cameras);
    report("GET /metrics", metricsMs, metricsBytes);
    report("GET /manage/stats", statsMs, statsBytes);
    std::printf("relay CPU per GET /metrics: %.2f ms (over %d back to back, %.1f ms of CPU a second idle)\n",
                perScrapeMs, burst, idleRate * 1000);
    DoRequest(s, buf, http::verb::post, "/manage/delipc", R"({"list":["*"]})");
    stopChild();
    return ok ? 0 : 1;
}
