#pragma once
// The media sections of a camera's session description, as the pull client
// needs them to set up its tracks.
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace camrelay {

struct SDPMedia {
    std::string Type;     // "audio", "video", "application", ...
    std::string Control;  // value of the section's control attribute, empty when absent
    std::string Codec;    // encoding name the section's rtpmap gives its first format, empty when none
};

// Sections in the order of the description. Fails on an empty description
// and on a line that is not of the form "<letter>=<value>".
Result<std::vector<SDPMedia>> ParseSDPMedia(std::string_view sdp);

}  // namespace camrelay
