#pragma once
// The process's own figures, read from /proc at scrape time, named after the
// Prometheus client conventions.
#include <optional>
#include <string>
#include <string_view>

#include "metrics/exposition.hpp"

namespace camrelay::metrics {

struct ProcessFigures {
    double cpuSeconds = 0;        // user + system
    double residentBytes = 0;
    double openFds = 0;
    double maxFds = 0;            // soft limit
    double startTimeSeconds = 0;  // since the Unix epoch
    double threads = 0;
};

// Fields of /proc/<pid>/stat after the command name, which may itself hold
// blanks and parentheses; false when the text is not of that shape.
struct StatFields {
    unsigned long long utimeTicks = 0, stimeTicks = 0, startTicks = 0;
    long long threads = 0, rssPages = 0;
};
bool ParseProcStat(std::string_view text, StatFields& out);

std::optional<ProcessFigures> ReadProcessFigures();

std::string_view BuildVersion();

// process_* and camrelay_build_info, camrelay_threads.
void WriteProcess(TextWriter& w);

}  // namespace camrelay::metrics
