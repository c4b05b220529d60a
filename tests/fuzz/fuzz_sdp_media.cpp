// The DESCRIBE body of a camera.
#include <cstdint>
#include <string_view>

#include "rtsp/sdp_media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view sdp(reinterpret_cast<const char*>(data), size);
    auto r = camrelay::ParseSDPMedia(sdp);
    if (r) {
        // The bound applies to each entry by itself: in a 100-byte body its three strings may
        // total at most 100 bytes.
        for (const auto& m : *r)
            if (m.Type.size() + m.Control.size() + m.Codec.size() > size) __builtin_trap();
    }
    return 0;
}
