/*
 * Reads the process's CPU, memory, thread, descriptor and start time figures from /proc and system
 * calls, and writes them as metrics. WriteProcess asks ReadProcessFigures for a fresh set on each
 * call, which in turn parses /proc/self/stat and combines it with the boot time, since the kernel
 * gives the start time relative to boot. Nothing is cached between calls.
 */
#include "metrics/process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <type_traits>

namespace camrelay::metrics {

namespace {

// Reads to the end of the stream rather than by file size, because /proc files report a size of
// zero. A file that cannot be opened gives an empty string, which ParseProcStat rejects.
std::string readFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The boot time from /proc/stat ("btime <seconds>").
std::optional<double> bootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    double v = 0;
    while (in >> key) {
        if (key == "btime" && (in >> v)) return v;
        // Skips the rest of the line, so that key is matched only against the first word of each
        // line.
        in.ignore(1 << 20, '\n');
    }
    return std::nullopt;
}

double countFds() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 0;
    double n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    // The directory being listed holds one of them.
    return n > 0 ? n - 1 : 0;
}

}  // namespace

// Cuts at the last ')' because the command name may contain one: "7 (a) b) S 1" leaves "S 1".
// Field n of the line is then f[n - 3], so utime, the 14th, is f[11] and rss, the 24th, is f[21].
// On false, out may already be partly filled.
bool ParseProcStat(std::string_view text, StatFields& out) {
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return false;
    std::istringstream in(std::string(text.substr(close + 1)));
    // Fields from the third ("state") on; utime is the 14th of the line.
    std::string f[22];
    for (auto& s : f)
        if (!(in >> s)) return false;
    char* end = nullptr;
    auto num = [&](const std::string& s, auto& dst) {
        dst = static_cast<std::remove_reference_t<decltype(dst)>>(std::strtoll(s.c_str(), &end, 10));
        return end && *end == '\0';
    };
    return num(f[11], out.utimeTicks) && num(f[12], out.stimeTicks) && num(f[17], out.threads) &&
           num(f[19], out.startTicks) && num(f[21], out.rssPages);
}

std::optional<ProcessFigures> ReadProcessFigures() {
    StatFields st;
    if (!ParseProcStat(readFile("/proc/self/stat"), st)) return std::nullopt;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    ProcessFigures p;
    // Ticks become seconds: 250 ticks at 100 per second are 2.5.
    p.cpuSeconds = static_cast<double>(st.utimeTicks + st.stimeTicks) / tick;
    p.residentBytes = static_cast<double>(st.rssPages) * page;
    p.threads = static_cast<double>(st.threads);
    // Without a boot time the start time stays 0 and the other figures are still returned.
    if (auto bt = bootTime()) p.startTimeSeconds = *bt + static_cast<double>(st.startTicks) / tick;
    p.openFds = countFds();
    rlimit rl{};
    // An unlimited soft limit is reported as 0, the same as a failed call.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
        p.maxFds = rl.rlim_cur == RLIM_INFINITY ? 0 : static_cast<double>(rl.rlim_cur);
    return p;
}

std::string_view BuildVersion() {
#ifdef CAMRELAY_VERSION
    return CAMRELAY_VERSION;
#else
    return "unknown";
#endif
}

void WriteProcess(TextWriter& w) {
    using T = TextWriter::Type;
    // If the stat file cannot be parsed, these families are left out altogether instead of being
    // written as zeros; the build info below is still written.
    if (auto p = ReadProcessFigures()) {
        w.Family("process_cpu_seconds_total", T::Counter, "Total user and system CPU time spent in seconds.");
        w.Sample("process_cpu_seconds_total", p->cpuSeconds);
        w.Family("process_resident_memory_bytes", T::Gauge, "Resident memory size in bytes.");
        w.Sample("process_resident_memory_bytes", p->residentBytes);
        w.Family("process_open_fds", T::Gauge, "Number of open file descriptors.");
        w.Sample("process_open_fds", p->openFds);
        w.Family("process_max_fds", T::Gauge, "Maximum number of open file descriptors.");
        w.Sample("process_max_fds", p->maxFds);
        w.Family("process_start_time_seconds", T::Gauge, "Start time of the process since unix epoch in seconds.");
        w.Sample("process_start_time_seconds", p->startTimeSeconds);
        w.Family("camrelay_threads", T::Gauge, "Threads of the process.");
        w.Sample("camrelay_threads", p->threads);
    }
    w.Family("camrelay_build_info", T::Gauge, "The relay's version; always 1.");
    // The value is written as 1.0 because a plain 1 would be ambiguous between the double and
    // uint64_t overloads.
    w.Sample("camrelay_build_info", {{"version", BuildVersion()}}, 1.0);
}

}  // namespace camrelay::metrics
