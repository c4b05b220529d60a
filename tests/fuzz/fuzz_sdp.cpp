// Session descriptions: announced by senders, answered to DESCRIBE by cameras.
#include <cstdint>
#include <string_view>

#include "rtp/sdp_parser.hpp"

// A trap marks a broken parser rule; input that yields no tracks or media passes straight through
// the loops.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view sdp(reinterpret_cast<const char*>(data), size);
    auto d = camrelay::ParseSessionDescription(sdp);
    for (const auto& [kind, info] : d.Tracks) {
        if (kind != info.AVType || (kind != "audio" && kind != "video")) __builtin_trap();
        // Config is drawn from the description, so it can never outgrow the input.
        if (info.Config.size() > size) __builtin_trap();
    }
    for (const auto& m : d.Media) {
        if (m.Type.size() + m.Control.size() + m.Codec.size() > size) __builtin_trap();
        // RTP payload types have 7 bits, hence 127; a line without a channel count, like
        // H264/90000, must still give at least 1.
        if (m.PayloadType > 127 || m.Channels < 1) __builtin_trap();
        for (const auto& [k, v] : m.Fmtp)
            if (k.size() + v.size() > size) __builtin_trap();
    }
    // The audio track as the FLV/RTMP audio reads it.
    if (auto a = camrelay::FirstAudio(sdp)) {
        // A returned track must name its encoding, even for static types such as 0, which need no
        // rtpmap.
        if (a->Type != "audio" || a->PayloadType < 0 || a->Encoding().empty()) __builtin_trap();
        (void)a->Rate();
        (void)a->Param("sizelength");
    }
    return 0;
}
