/*
 * Writes timestamped lines to standard error. The time is taken before the lock, so lines from
 * several threads can come out slightly out of time order.
 */
#include "util/plog.hpp"

#include <ctime>
#include <mutex>
#include <unistd.h>

namespace camrelay {

std::string LocalTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

void ProcessLog(std::string_view text) {
    static std::mutex mu;
    std::string line = LocalTimestamp();
    line += ' ';
    line += text;
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard lk(mu);
    // One write per line so that concurrent lines never mix.
    size_t off = 0;
    // A partial write is continued under the same lock; an error drops the rest.
    while (off < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
}

}  // namespace camrelay
