#pragma once
// What the viewer load generators share: the server process's CPU and
// memory from /proc, and the measured window with its one-line report.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// --- Latency stamps ---------------------------------------------------------
// latency_sender puts its CLOCK_MONOTONIC send time into every slice NAL
// unit, right after the NAL header: a byte with first_mb_in_slice = 0, a
// 4-byte mark, then the time in nanoseconds, 7 bits per byte with the top
// bit set. No byte of it is zero, so no start code and no emulation
// prevention can form inside it, and every output carries it untouched.
inline constexpr uint8_t kStampMark[] = {0x88, 'L', 'T', 'S', '1'};
inline constexpr size_t kStampTimeBytes = 10;
inline constexpr size_t kStampBytes = sizeof kStampMark + kStampTimeBytes;

inline int64_t MonotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void PutStamp(uint8_t* out, int64_t ns) {
    std::memcpy(out, kStampMark, sizeof kStampMark);
    auto v = static_cast<uint64_t>(ns);
    for (size_t i = 0; i < kStampTimeBytes; ++i, v >>= 7) out[sizeof kStampMark + i] = uint8_t(0x80 | (v & 0x7f));
}

// The send time of the first stamp in p[0, n), or -1. Viewers look only
// into the first bytes of each packet or tag, where the stamp of a
// picture's slice sits behind at most the headers and parameter sets.
inline int64_t FindStamp(const uint8_t* p, size_t n) {
    if (n < kStampBytes) return -1;
    const uint8_t* end = p + n - kStampBytes + 1;
    for (const uint8_t* q = p; q < end; ++q) {
        q = static_cast<const uint8_t*>(std::memchr(q, kStampMark[0], size_t(end - q)));
        if (!q) return -1;
        if (std::memcmp(q, kStampMark, sizeof kStampMark) != 0) continue;
        uint64_t v = 0;
        for (size_t i = kStampTimeBytes; i-- > 0;) {
            const uint8_t b = q[sizeof kStampMark + i];
            if (!(b & 0x80)) return -1;
            v = (v << 7) | (b & 0x7f);
        }
        return static_cast<int64_t>(v);
    }
    return -1;
}

// Delays of the stamped pictures read inside the measured window: 10 us
// steps up to 100 ms, 1 ms steps up to 10 s. Lock-free, shared by the
// players' threads.
class LatencyHistogram {
public:
    void Add(int64_t ns) {
        if (ns < 0) ns = 0;
        const int64_t us = ns / 1000;
        size_t b = us < kFineEndUs ? size_t(us / kFineUs)
                                   : kFine + size_t(std::min<int64_t>((us - kFineEndUs) / kCoarseUs, kCoarse - 1));
        buckets_[b].fetch_add(1, std::memory_order_relaxed);
        count_.fetch_add(1, std::memory_order_relaxed);
        for (int64_t m = max_.load(std::memory_order_relaxed); ns > m && !max_.compare_exchange_weak(m, ns);) {
        }
    }
    uint64_t Count() const { return count_.load(); }
    double MaxMs() const { return double(max_.load()) / 1e6; }
    // The upper edge of the bucket that holds the q-quantile, in ms.
    double QuantileMs(double q) const {
        const uint64_t n = Count();
        if (n == 0) return -1;
        const auto rank = static_cast<uint64_t>(q * double(n - 1)) + 1;
        uint64_t seen = 0;
        for (size_t b = 0; b < buckets_.size(); ++b) {
            seen += buckets_[b].load(std::memory_order_relaxed);
            if (seen >= rank)
                return b < kFine ? double((int64_t(b) + 1) * kFineUs) / 1000
                                 : double(kFineEndUs + (int64_t(b - kFine) + 1) * kCoarseUs) / 1000;
        }
        return MaxMs();
    }

private:
    static constexpr int64_t kFineUs = 10, kFineEndUs = 100000, kCoarseUs = 1000;
    static constexpr size_t kFine = kFineEndUs / kFineUs, kCoarse = 9900;
    std::array<std::atomic<uint64_t>, kFine + kCoarse> buckets_{};
    std::atomic<uint64_t> count_{0};
    std::atomic<int64_t> max_{0};
};

inline LatencyHistogram latencies;
inline std::atomic<bool> latencyWindow{false};

// A player that has read this many units without a stamp stops looking:
// a stream from another sender costs the viewer nothing more.
inline constexpr uint32_t kStampPatience = 500;

// Per player: looks for a stamp in the first bytes of one packet, tag or
// message and notes its delay if the window is open.
struct StampWatch {
    bool seen = false;
    uint32_t misses = 0;
    int64_t last = -1;
    bool Active() const { return seen || misses < kStampPatience; }
    void Look(const uint8_t* p, size_t n) {
        if (!Active()) return;
        const int64_t sent = FindStamp(p, n);
        if (sent < 0) {
            if (!seen) ++misses;
            return;
        }
        seen = true;
        // A picture's slices, or its units sent again, count once.
        if (sent == last) return;
        last = sent;
        if (latencyWindow.load(std::memory_order_relaxed)) latencies.Add(MonotonicNs() - sent);
    }
};

// Viewers per epoll thread of a load tool: `fallback`, or
// LOAD_PLAYERS_PER_THREAD. The latency mode spreads its viewers over
// threads so that one thread's turn through hundreds of sockets does not
// add to the delay they measure.
inline size_t PlayersPerThread(size_t fallback) {
    if (const char* v = std::getenv("LOAD_PLAYERS_PER_THREAD"))
        if (const long n = std::strtol(v, nullptr, 10); n > 0) return size_t(n);
    return fallback;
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
    latencyWindow = true;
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
    latencyWindow = false;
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
    if (const uint64_t stamped = latencies.Count()) {
        char lat[160];
        std::snprintf(lat, sizeof lat, " lat_n=%llu lat_p50_ms=%.2f lat_p99_ms=%.2f lat_max_ms=%.2f",
                      static_cast<unsigned long long>(stamped), latencies.QuantileMs(0.5), latencies.QuantileMs(0.99),
                      latencies.MaxMs());
        fields += lat;
    }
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
