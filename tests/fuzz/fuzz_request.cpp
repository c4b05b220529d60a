// RTSP request heads as a server session receives them.
#include <cstdint>
#include <string_view>

#include "rtsp/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view head(reinterpret_cast<const char*>(data), size);
    auto r = camrelay::NewRequest(head);
    if (r) {
        if (r->Version.substr(0, 4) != "RTSP" || r->Content != head) __builtin_trap();
        (void)r->String();
        (void)r->GetContentLength();
    }
    return 0;
}
