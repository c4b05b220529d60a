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
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

int freePort() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

http::response<http::string_body> doRequest(tcp::socket& s, beast::flat_buffer& buf, http::verb m,
                                            const std::string& target, std::string body = {}) {
    http::request<http::string_body> req{m, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (m == http::verb::post) {
        req.set(http::field::content_type, "application/json");
        req.body() = std::move(body);
        req.prepare_payload();
    }
    http::write(s, req);
    http::response_parser<http::string_body> p;
    p.body_limit(512 << 20);
    http::read(s, buf, p);
    return p.release();
}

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
    const std::string api = std::to_string(freePort());
    // Nothing listens there: every pull fails at once and is retried.
    const std::string closed = std::to_string(freePort());
    std::vector<std::string> a = {argv[1],   "-APIPort", api, "-RtspPort", std::to_string(freePort()),
                                  "-FlvPort", std::to_string(freePort()), "-RtmpPort", std::to_string(freePort())};
    std::vector<char*> av;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    if (posix_spawn(&child, argv[1], &fa, nullptr, av.data(), environ) != 0) {
        std::perror("posix_spawn");
        return 1;
    }
    posix_spawn_file_actions_destroy(&fa);
    auto stopChild = [&] {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    };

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
    std::string body = R"({"list":[)";
    for (int i = 0; i < cameras; ++i) {
        if (i) body += ',';
        body += R"({"id":"bench-)" + std::to_string(i) + R"(","rtspurl":"rtsp://admin:secret@127.0.0.1:)" + closed +
                R"(/Streaming/Channels/101"})";
    }
    body += "]}";
    auto add = doRequest(s, buf, http::verb::post, "/manage/addipc", body);
    // Every camera has tried (and failed) a few times.
    std::this_thread::sleep_for(std::chrono::seconds(12));

    std::vector<double> metricsMs, statsMs;
    size_t metricsBytes = 0, statsBytes = 0;
    bool ok = add.result_int() == 200;
    for (int i = 0; i < scrapes; ++i) {
        auto t0 = Clock::now();
        auto m = doRequest(s, buf, http::verb::get, "/metrics");
        metricsMs.push_back(ms(Clock::now() - t0));
        metricsBytes = m.body().size();
        t0 = Clock::now();
        auto st = doRequest(s, buf, http::verb::get, "/manage/stats");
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
    for (int i = 0; i < burst; ++i) ok = ok && doRequest(s, buf, http::verb::get, "/metrics").result_int() == 200;
    const double burstS = std::chrono::duration<double>(Clock::now() - t0).count();
    const double perScrapeMs = ((cpuSeconds(child) - c0) - idleRate * burstS) * 1000 / burst;

    std::printf("cameras=%d\n", cameras);
    report("GET /metrics", metricsMs, metricsBytes);
    report("GET /manage/stats", statsMs, statsBytes);
    std::printf("relay CPU per GET /metrics: %.2f ms (over %d back to back, %.1f ms of CPU a second idle)\n",
                perScrapeMs, burst, idleRate * 1000);
    doRequest(s, buf, http::verb::post, "/manage/delipc", R"({"list":["*"]})");
    stopChild();
    return ok ? 0 : 1;
}
