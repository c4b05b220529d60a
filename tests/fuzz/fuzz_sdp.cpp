// Session descriptions: announced by senders, answered to DESCRIBE by cameras.
#include <cstdint>
#include <string_view>

#include "rtp/sdp_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view sdp(reinterpret_cast<const char*>(data), size);
    auto d = camrelay::ParseSessionDescription(sdp);
    for (const auto& [kind, info] : d.Tracks) {
        if (kind != info.AVType || (kind != "audio" && kind != "video")) __builtin_trap();
        if (info.Config.size() > size) __builtin_trap();
    }
    for (const auto& m : d.Media)
        if (m.Type.size() + m.Control.size() + m.Codec.size() > size) __builtin_trap();
    return 0;
}
