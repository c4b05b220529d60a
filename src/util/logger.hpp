#pragma once
// The two log streams. The process log: standard error, each line led by
// the local date and time; the service shell and the FLV/RTMP side write
// there. The prefixed logger of the RTSP side: owner prefix, local time and
// the calling file and line in front of every entry, handed to a pluggable
// sink (by default standard output).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.hpp"

namespace camrelay {

class LogInterface {
public:
    virtual ~LogInterface() = default;
    virtual void Print(const std::vector<TextValue>& values) = 0;
    virtual void Printf(std::string_view format, const std::vector<TextValue>& values) = 0;
    virtual void Println(const std::vector<TextValue>& values) = 0;
};

// Plain line writer on standard output; adds no prefix or time of its own.
class StdoutLogSink : public LogInterface {
public:
    void Print(const std::vector<TextValue>& values) override;
    void Printf(std::string_view format, const std::vector<TextValue>& values) override;
    void Println(const std::vector<TextValue>& values) override;
};

// "YYYY/MM/DD HH:MM:SS" in local time.
std::string LocalTimestamp();

// Writes a finished line with one write under one lock, so that lines of
// concurrent tasks never mix.
void WriteLine(int fd, std::string_view line);
void WriteStdoutLine(std::string_view line);

// Writes one line "YYYY/MM/DD HH:MM:SS <text>" to the process log.
void ProcessLog(std::string_view text);

// Items separated by single blanks, as the service shell writes them.
template <class... A>
void ProcessLogln(const A&... items) {
    std::vector<TextValue> v{ToTextValue(items)...};
    std::string line = SprintlnValues(v);
    line.pop_back();
    ProcessLog(line);
}

template <class... A>
void ProcessLogf(std::string_view format, const A&... args) {
    ProcessLog(Sprintf(format, args...));
}

struct FileLineResult {
    std::string file;
    unsigned line;
};
// Short file name and line of a call site ("???" and 0 when unknown).
FileLineResult FileLine(const std::source_location& loc);
std::string ShortFileName(std::string_view path);

// First logged value, carrying the call site of the logging call.
struct LogFirst {
    TextValue value;
    std::source_location loc;
    template <class T>
    LogFirst(const T& v, std::source_location l = std::source_location::current())
        : value(ToTextValue(v)), loc(l) {}
};

struct LogFormat {
    std::string_view format;
    std::source_location loc;
    template <class S>
        requires std::convertible_to<const S&, std::string_view>
    LogFormat(const S& f, std::source_location l = std::source_location::current())
        : format(f), loc(l) {}
};

// Lets a line that keeps recurring (an accept failing for lack of
// descriptors, a socket error) through at most once per interval, and
// counts the ones held back, so that a fault cannot flood the log.
class LogLimiter {
public:
    explicit LogLimiter(std::chrono::steady_clock::duration every = std::chrono::minutes(1)) : every_(every) {}
    // True when a line may be written now; `held` then tells how many were
    // held back since the last one.
    bool Allow(uint64_t& held) { return Allow(std::chrono::steady_clock::now(), held); }
    bool Allow(std::chrono::steady_clock::time_point now, uint64_t& held);
    // What a line allowed after `held` were held back ends with: nothing,
    // or " (N more since the last line)".
    static std::string HeldNote(uint64_t held);

private:
    std::mutex mu_;
    std::chrono::steady_clock::duration every_;
    std::chrono::steady_clock::time_point last_{};
    bool any_ = false;
    uint64_t held_ = 0;
};

// A peer's text (a request body, an SDP) as it goes into the log: its first
// `max` bytes, and how much was left out.
inline constexpr size_t kMaxLoggedBody = 4096;
std::string CutForLog(std::string_view text, size_t max = kMaxLoggedBody);

class Logger {
public:
    Logger() = default;
    Logger(std::shared_ptr<LogInterface> sink, std::string prefix)
        : _loger(std::move(sink)), _prefix(std::move(prefix)) {}

    const std::string& Prefix() const { return _prefix; }

    void Println(std::source_location loc = std::source_location::current()) const {
        emit(false, loc, {});
    }
    template <class... A>
    void Println(LogFirst first, const A&... rest) const {
        emit(false, first.loc, {first.value, ToTextValue(rest)...});
    }
    template <class... A>
    void Print(LogFirst first, const A&... rest) const {
        emit(true, first.loc, {first.value, ToTextValue(rest)...});
    }
    template <class... A>
    void Printf(LogFormat f, const A&... args) const {
        emit(false, f.loc, {ToTextValue(Sprintf(f.format, args...))});
    }

private:
    void emit(bool print, const std::source_location& loc, std::vector<TextValue> values) const;

    std::shared_ptr<LogInterface> _loger;
    std::string _prefix;
};

}  // namespace camrelay
