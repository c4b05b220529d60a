#pragma once
// The process log: standard error, each line led by the local date and time.
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace camrelay {

// "YYYY/MM/DD HH:MM:SS" in local time.
std::string LocalTimestamp();

// Writes one line "YYYY/MM/DD HH:MM:SS <text>" to standard error.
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

}  // namespace camrelay
