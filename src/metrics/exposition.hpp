#pragma once
// The Prometheus text exposition format (version 0.0.4): families with their
// HELP and TYPE lines, samples with escaped label values.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace camrelay::metrics {

inline constexpr std::string_view TextContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the format quotes it: backslash, double quote and line
// feed escaped; everything else (UTF-8 included) kept.
std::string EscapeLabelValue(std::string_view v);
// A HELP text: backslash and line feed escaped (quotes stay).
std::string EscapeHelp(std::string_view v);
// A sample value: integers without a fraction, others in the shortest form
// that reads back the same, and NaN, +Inf, -Inf.
std::string FormatValue(double v);

using Label = std::pair<std::string_view, std::string_view>;

class TextWriter {
public:
    enum class Type { Counter, Gauge, Untyped };

    // Starts a family: its HELP and TYPE lines. Every sample of the family
    // must follow before the next family starts.
    void Family(std::string_view name, Type type, std::string_view help);
    void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
    void Sample(std::string_view name, double value) { Sample(name, {}, value); }
    // For integer counters that may pass 2^53.
    void Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);

    const std::string& Text() const { return out_; }
    std::string Take() { return std::move(out_); }
    void Reserve(size_t n) { out_.reserve(n); }

private:
    void head(std::string_view name, std::initializer_list<Label> labels);
    std::string out_;
};

}  // namespace camrelay::metrics
