#include "util/logger.hpp"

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

void WriteLine(int fd, std::string_view line) {
    static std::mutex mu;
    std::lock_guard lk(mu);
    size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::write(fd, line.data() + off, line.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
}

void WriteStdoutLine(std::string_view line) { WriteLine(STDOUT_FILENO, line); }

void ProcessLog(std::string_view text) {
    std::string line = LocalTimestamp();
    line += ' ';
    line += text;
    if (line.back() != '\n') line += '\n';
    WriteLine(STDERR_FILENO, line);
}

void StdoutLogSink::Print(const std::vector<TextValue>& values) {
    std::string s = SprintValues(values);
    if (s.empty() || s.back() != '\n') s += '\n';
    WriteStdoutLine(s);
}

void StdoutLogSink::Printf(std::string_view format, const std::vector<TextValue>& values) {
    std::string s = SprintfValues(format, values);
    if (s.empty() || s.back() != '\n') s += '\n';
    WriteStdoutLine(s);
}

void StdoutLogSink::Println(const std::vector<TextValue>& values) {
    WriteStdoutLine(SprintlnValues(values));
}

bool LogLimiter::Allow(std::chrono::steady_clock::time_point now, uint64_t& held) {
    std::lock_guard lk(mu_);
    // any_ lets the first call through, as last_ has no meaning yet. A refused call leaves the
    // caller's held untouched.
    if (any_ && now - last_ < every_) {
        ++held_;
        return false;
    }
    any_ = true;
    last_ = now;
    held = held_;
    held_ = 0;
    return true;
}

std::string LogLimiter::HeldNote(uint64_t held) {
    return held > 0 ? fmt::format(" ({} more since the last line)", held) : std::string();
}

std::string CutForLog(std::string_view text, size_t max) {
    if (text.size() <= max) return std::string(text);
    return fmt::format("{}\n... ({} more bytes not logged)", text.substr(0, max), text.size() - max);
}

std::string ShortFileName(std::string_view path) {
    std::string_view s = path;
    // The search stops at index 1, so a slash at the very start is kept. The name is then cut at
    // its first dot: "src/util/net.test.cpp" gives "net".
    for (size_t i = s.size(); i-- > 1;) {
        if (s[i] == '/') {
            s = s.substr(i + 1);
            break;
        }
    }
    if (auto dot = s.find('.'); dot != std::string_view::npos) s = s.substr(0, dot);
    return std::string(s);
}

FileLineResult FileLine(const std::source_location& loc) {
    const char* f = loc.file_name();
    if (f == nullptr || *f == '\0') return {"???", 0};
    return {ShortFileName(f), static_cast<unsigned>(loc.line())};
}

void Logger::emit(bool print, const std::source_location& loc, std::vector<TextValue> values) const {
    // A default-built Logger has no sink and drops its entries.
    if (!_loger) return;
    auto fl = FileLine(loc);
    std::vector<TextValue> all;
    all.reserve(values.size() + 3);
    all.push_back({_prefix, true});
    all.push_back({LocalTimestamp(), true});
    all.push_back({fmt::format("{}:{}:", fl.file, fl.line), true});
    for (auto& v : values) all.push_back(std::move(v));
    if (print)
        _loger->Print(all);
    else
        _loger->Println(all);
}

}  // namespace camrelay
