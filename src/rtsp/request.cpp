#include "rtsp/request.hpp"

#include <vector>

#include "util/logger.hpp"
#include "util/textparse.hpp"
#include "util/url.hpp"

namespace camrelay {

namespace {

// White space in the request grammar: tab, line feed, form feed, carriage return, blank.
bool IsRESpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Each run of white space counts as one separator, and the last piece is added even when empty, so
// the result has at least one element. The pieces are views into s.
std::vector<std::string_view> SplitWords(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    size_t i = 0;
    while (i < s.size()) {
        if (IsRESpace(s[i])) {
            size_t j = i;
            while (j < s.size() && IsRESpace(s[j])) ++j;
            out.push_back(s.substr(start, i - start));
            start = i = j;
        } else {
            ++i;
        }
    }
    out.push_back(s.substr(start));
    return out;
}

// Splits once at the first ":" followed by at least one white space
// character; the separator swallows the whole run of white space.
bool SplitHeader(std::string_view line, std::string_view& name, std::string_view& value) {
    // Later colons stay in the value: "Session: a:b" gives "Session" and "a:b".
    for (size_t i = 0; i + 1 < line.size(); ++i) {
        if (line[i] != ':' || !IsRESpace(line[i + 1])) continue;
        size_t j = i + 1;
        while (j < line.size() && IsRESpace(line[j])) ++j;
        name = line.substr(0, i);
        value = line.substr(j);
        return true;
    }
    return false;
}

}  // namespace

std::optional<Request> NewRequest(std::string_view head) {
    auto lines = SplitText(TrimSpace(head), "\r\n");
    auto words = SplitWords(TrimSpace(lines[0]));
    if (words.size() < 3) return std::nullopt;
    // Only four characters are compared, so RTSP/1.0 and RTSP/2.0 both pass.
    if (words[2].substr(0, 4) != "RTSP") {
        ProcessLogf("invalid rtsp request, line[0] %s", RedactURLsInText(lines[0]));
        return std::nullopt;
    }
    Request r;
    r.Method = words[0];
    r.URL = words[1];
    r.Version = words[2];
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view name, value;
        if (SplitHeader(TrimSpace(lines[i]), name, value)) r.Header[std::string(name)] = std::string(value);
    }
    r.Content = head;
    return r;
}

// Headers come out in the map's sorted order, not as received.
std::string Request::String() const {
    std::string s = Method + " " + URL + " " + Version + "\r\n";
    for (const auto& [k, v] : Header) s += k + ": " + v + "\r\n";
    s += "\r\n";
    s += Body;
    return s;
}

int64_t Request::GetContentLength() const {
    auto it = Header.find("Content-Length");
    if (it == Header.end()) return 0;
    return AtoiOrZero(it->second);
}

}  // namespace camrelay
