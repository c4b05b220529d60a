#pragma once
// A log sink for tests that keeps every line.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/logger.hpp"
#include "util/text.hpp"

namespace camrelay::testing {

// Keeps every line; safe from the loop threads.
struct CaptureSink : LogInterface {
    void Print(const std::vector<TextValue>& v) override { add(SprintValues(v)); }
    void Printf(std::string_view f, const std::vector<TextValue>& v) override { add(SprintfValues(f, v)); }
    void Println(const std::vector<TextValue>& v) override { add(SprintlnValues(v)); }

    std::vector<std::string> Lines() {
        std::lock_guard lk(mu);
        return lines;
    }
    // Lines that contain `part`.
    size_t Count(std::string_view part) {
        std::lock_guard lk(mu);
        size_t n = 0;
        for (auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }

private:
    void add(std::string s) {
        std::lock_guard lk(mu);
        lines.push_back(std::move(s));
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

}  // namespace camrelay::testing
