// Digest challenges from cameras and credentials from players.
#include <cstdint>
#include <string_view>

#include "rtsp/configs.hpp"
#include "rtsp/digest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // First line: pull URL; the rest: the header value.
    size_t nl = text.find('\n');
    std::string_view url = nl == std::string_view::npos ? "rtsp://u:p@h/a" : text.substr(0, nl);
    std::string_view value = nl == std::string_view::npos ? text : text.substr(nl + 1);
    (void)camrelay::DigestAuth(value, "DESCRIBE", url);
    camrelay::DefaultAuthInterface auth;
    (void)camrelay::CheckAuth(value, "SETUP", "nonce", &auth);
    if (auto v = camrelay::FindDigestParam(value, "nonce")) {
        if (v->data() < value.data() || v->data() + v->size() > value.data() + value.size()) __builtin_trap();
    }
    return 0;
}
