// Session descriptions announced by senders.
#include <cstdint>
#include <string_view>

#include "rtp/sdp_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view sdp(reinterpret_cast<const char*>(data), size);
    auto m = camrelay::ParseSDP(sdp);
    for (const auto& [kind, info] : m) {
        // Each entry repeats its map key in AVType, and no kind besides audio and video may
        // appear.
        if (kind != info.AVType || (kind != "audio" && kind != "video")) __builtin_trap();
        // Config may not outgrow the text it came from.
        if (info.Config.size() > size) __builtin_trap();
    }
    return 0;
}
