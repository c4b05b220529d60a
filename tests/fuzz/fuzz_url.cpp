// Camera URLs: parsing must not crash and no text form may carry user info;
// the redacted forms are stable and only ever hide parameter values.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    std::string redacted = camrelay::RedactedURL(raw);
    (void)camrelay::RedactURLsInText(raw);
    (void)camrelay::RedactRTSPMessage(raw);
    auto u = camrelay::ParseURL(raw);
    if (!u) return 0;
    std::string text = u->String();
    // Without a parameter there is nothing but user info to hide.
    if (text.find('=') == std::string::npos && redacted != text) __builtin_trap();
    if (camrelay::RedactedURL(text) != redacted || camrelay::RedactedURL(redacted) != redacted) __builtin_trap();
    auto again = camrelay::ParseURL(text);
    if (!again) __builtin_trap();
    if (again->HasUser || again->String() != text) __builtin_trap();
    return 0;
}
