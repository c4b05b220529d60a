#pragma once
// What the viewer load generators share: the server process's CPU and
// memory from /proc, and the measured window with its one-line report.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace loadbench {

// utime + stime of the process, in seconds.
inline double CpuSeconds(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto rp = s.rfind(')');
    if (rp == std::string::npos) return -1;
    std::istringstream ss(s.substr(rp + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    // Fields after the name start at 3 (state); utime is 14, stime 15.
    for (int i = 3; i <= 15 && ss >> field; ++i) {
        if (i == 14) ut = std::stoull(field);
        if (i == 15) st = std::stoull(field);
    }
    return double(ut + st) / double(::sysconf(_SC_CLK_TCK));
}

inline double StatusKB(int pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1);
    return -1;
}

inline double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// With LOAD_PROFILE=<file> in the environment, `perf record` samples the
// server (call graphs, 499 Hz) for exactly the measured window, so that the
// script can tell the server's own work from what loopback makes it do on
// the players' behalf. Returns the recorder's pid, or -1.
inline pid_t StartProfile(int pid, double window) {
    const char* out = std::getenv("LOAD_PROFILE");
    if (!out || !*out || pid <= 0) return -1;
    const std::string pidText = std::to_string(pid), secs = std::to_string(window);
    const char* argv[] = {"perf", "record", "-q", "-F", "499", "-g", "-p", pidText.c_str(), "-o", out,
                          "--", "sleep", secs.c_str(), nullptr};
    pid_t child = -1;
    if (::posix_spawnp(&child, "perf", nullptr, nullptr, const_cast<char* const*>(argv), ::environ) != 0) {
        std::fprintf(stderr, "LOAD_PROFILE: cannot start perf\n");
        return -1;
    }
    return child;
}

inline void WaitProfile(pid_t child) {
    if (child <= 0) return;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

struct LoadParams {
    int n = 0;
    double window = 0;
    int pid = 0;
    double expectedBps = 0;
};

// Starts the players on threads of `perThread` each, waits for them to play,
// measures one window and prints the report line. Player needs `bytes`,
// `firstKeyUs`, `failed` and `why`, and may count `lost` packets (then full
// rate also means none lost in the window); run(players, from, to,
// rampStart) plays a share of them until stopAll. `extra` ends the line's
// fields.
template <class Player, class Run>
int MeasureLoad(const LoadParams& cfg, size_t kPlayersPerThread, std::atomic<int>& playing,
                std::atomic<int>& failedCount, std::atomic<bool>& stopAll, Run RunThread,
                const std::string& extra = "") {
    constexpr bool countsLoss = requires(Player p) { p.lost.load(); };
    auto lostOf = [](const Player& p) -> uint64_t {
        if constexpr (countsLoss)
            return p.lost.load();
        else
            return 0;
    };
    using Clock = std::chrono::steady_clock;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }

    const double rssIdleKB = cfg.pid ? StatusKB(cfg.pid, "VmRSS") : -1;
    std::vector<std::unique_ptr<Player>> players;
    for (int i = 0; i < cfg.n; ++i) players.push_back(std::make_unique<Player>());
    const size_t threads = (players.size() + kPlayersPerThread - 1) / kPlayersPerThread;
    const auto rampStart = Clock::now();
    std::vector<std::thread> ts;
    for (size_t t = 0; t < threads; ++t) {
        size_t from = t * players.size() / threads, to = (t + 1) * players.size() / threads;
        ts.emplace_back(RunThread, &players, from, to, rampStart);
    }
    // Everyone plays (or has failed), bounded in time.
    const auto rampDeadline = rampStart + std::chrono::seconds(60);
    while (playing.load() + failedCount.load() < cfg.n && Clock::now() < rampDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double rampS = std::chrono::duration<double>(Clock::now() - rampStart).count();
    // Let the GOP hand-over and the first backlogs settle.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    std::vector<uint64_t> b0(players.size()), l0(players.size());
    rusage ru0{}, ru1{};
    ::getrusage(RUSAGE_SELF, &ru0);
    const pid_t profiler = StartProfile(cfg.pid, cfg.window);
    const double cpu0 = cfg.pid ? CpuSeconds(cfg.pid) : 0;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < players.size(); ++i) {
        b0[i] = players[i]->bytes.load();
        l0[i] = lostOf(*players[i]);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(cfg.window));
    std::vector<uint64_t> b1(players.size()), l1(players.size());
    for (size_t i = 0; i < players.size(); ++i) {
        b1[i] = players[i]->bytes.load();
        l1[i] = lostOf(*players[i]);
    }
    const auto t1 = Clock::now();
    const double cpu1 = cfg.pid ? CpuSeconds(cfg.pid) : 0;
    ::getrusage(RUSAGE_SELF, &ru1);
    const double rssKB = cfg.pid ? StatusKB(cfg.pid, "VmRSS") : -1;
    const double hwmKB = cfg.pid ? StatusKB(cfg.pid, "VmHWM") : -1;
    const int playingAtEnd = playing.load();
    stopAll = true;
    for (auto& t : ts) t.join();
    WaitProfile(profiler);

    const double secs = std::chrono::duration<double>(t1 - t0).count();
    uint64_t total = 0;
    std::vector<double> rates, keys;
    for (size_t i = 0; i < players.size(); ++i) {
        uint64_t d = b1[i] - b0[i];
        total += d;
        rates.push_back(double(d) * 8 / secs);
        if (auto k = players[i]->firstKeyUs.load(); k >= 0) keys.push_back(double(k) / 1000.0);
    }
    // Without the sender's rate, the best player stands for it.
    const double ref = cfg.expectedBps > 0 ? cfg.expectedBps : Percentile(rates, 1.0);
    int full = 0;
    uint64_t lostTotal = 0;
    int withGaps = 0;
    for (size_t i = 0; i < players.size(); ++i) {
        const uint64_t lost = l1[i] - l0[i];
        lostTotal += lost;
        if (lost) ++withGaps;
        if (ref > 0 && rates[i] >= 0.95 * ref && !lost) ++full;
    }
    std::string fields = extra;
    if (countsLoss)
        fields = " lost_pkts=" + std::to_string(lostTotal) + " players_with_gaps=" + std::to_string(withGaps) + fields;
    const double cpu = cpu1 - cpu0;
    const double gb = double(total) / 1e9;
    auto tv = [](const timeval& a) { return double(a.tv_sec) + double(a.tv_usec) / 1e6; };
    const double clientCpu = tv(ru1.ru_utime) + tv(ru1.ru_stime) - tv(ru0.ru_utime) - tv(ru0.ru_stime);
    std::string failure;
    for (auto& p : players)
        if (p->failed) {
            failure = " first_failure=\"" + p->why + "\"";
            break;
        }

    std::printf(
        "N=%d playing=%d failed=%d ramp_s=%.1f window_s=%.1f bytes=%llu agg_Mbps=%.1f "
        "ref_Mbps=%.3f min_Mbps=%.3f p50_Mbps=%.3f cpu_s=%.2f cpu_s_per_GB=%.2f client_cpu_s=%.2f "
        "rss_MB=%.1f rss_idle_MB=%.1f hwm_MB=%.1f KB_per_player=%.1f full_rate_pct=%.1f "
        "key_ms_p50=%.1f key_ms_p95=%.1f key_ms_max=%.1f keys=%zu%s%s\n",
        cfg.n, playingAtEnd, failedCount.load(), rampS, secs, static_cast<unsigned long long>(total),
        double(total) * 8 / secs / 1e6, ref / 1e6, Percentile(rates, 0) / 1e6,
        Percentile(rates, 0.5) / 1e6, cpu, gb > 0 ? cpu / gb : -1, clientCpu, rssKB / 1024, rssIdleKB / 1024,
        hwmKB / 1024, rssKB >= 0 ? (rssKB - rssIdleKB) / cfg.n : -1, 100.0 * full / cfg.n, Percentile(keys, 0.5),
        Percentile(keys, 0.95), Percentile(keys, 1.0), keys.size(), fields.c_str(),
        failure.c_str());
    return 0;
}

}  // namespace loadbench
