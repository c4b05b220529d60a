#pragma once
// The audio track of a session description, as the FLV/RTMP audio needs it.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace camrelay::audio {

struct AudioTrack {
    std::string encoding;  // the rtpmap's encoding name in upper case: "MPEG4-GENERIC", "PCMA", ...
    int payloadType = -1;
    int clockRate = 0;
    int channels = 1;
    std::map<std::string, std::string> fmtp;  // format parameters, names in lower case

    // The parameter as a number; `otherwise` when absent or not a number.
    int Param(const std::string& name, int otherwise = 0) const;
};

// The first audio section's first format; none without one. The static
// payload types of G.711 (0 PCMU, 8 PCMA) need no rtpmap.
std::optional<AudioTrack> FindAudioTrack(std::string_view sdp);

}  // namespace camrelay::audio
