#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace camrelay {

// An RTSP request as read by a server session.
struct Request {
    std::string Method;
    std::string URL;
    std::string Version;
    // Names exactly as sent (lookups are case-sensitive); a repeated name
    // keeps its last value.
    std::map<std::string, std::string> Header;
    // The text the request was parsed from.
    std::string Content;
    // Filled in by the session after reading Content-Length bytes.
    std::string Body;

    std::string String() const;
    // Content-Length as a number; 0 when absent or not a decimal integer
    // (a negative value is returned as is).
    int64_t GetContentLength() const;
};

// Parses a request head; nothing when the first line is not an RTSP
// request line (logged when its third word is not an RTSP version).
std::optional<Request> NewRequest(std::string_view head);

}  // namespace camrelay
