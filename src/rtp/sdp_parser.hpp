#pragma once
// The one reader of session descriptions: a sender's ANNOUNCE, a camera's
// DESCRIBE answer, a pusher's SDP for its sink.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace camrelay {

// One audio or video section of a session description announced by a sender.
struct SDPInfo {
    std::string AVType;
    std::string Codec;
    int TimeScale = 0;
    std::string Control;
    int Rtpmap = 0;
    std::vector<uint8_t> Config;
    std::vector<std::vector<uint8_t>> SpropParameterSets;
    int PayloadType = 0;
    int SizeLength = 0;
    int IndexLength = 0;
    std::string Y;
};

// One media section as the pull client sets up its tracks from it, and
// its first format as the FLV/RTMP audio reads it.
struct SDPMedia {
    std::string Type;     // "audio", "video", "application", ...
    std::string Control;  // value of the section's control attribute, empty when absent
    std::string Codec;    // encoding name the section's rtpmap gives its first format, empty when none
    // The first format of the m= line; -1 when it is no number.
    int PayloadType = -1;
    // The rtpmap's clock rate and channels for it (channels 1 when not given).
    int ClockRate = 0;
    int Channels = 1;
    // Its fmtp parameters, the names in lower case.
    std::map<std::string, std::string> Fmtp;

    // The encoding in upper case: the rtpmap's, else that of a static
    // payload type (0 PCMU, 8 PCMA, both at 8000 Hz); empty when unknown.
    std::string Encoding() const;
    // The rtpmap's clock rate, else that of a static payload type.
    int Rate() const;
    // An fmtp parameter as a number; `otherwise` when absent or not a number.
    int Param(const std::string& name, int otherwise = 0) const;
};

// A description read in one pass, in the two forms its readers need.
struct SessionDescription {
    // Keyed by "audio" / "video", leniently: a later section of a kind
    // replaces an earlier one, and the attributes of a section of another
    // kind still apply to the audio or video section before it.
    std::map<std::string, SDPInfo> Tracks;
    // Every media section, in the order of the description.
    std::vector<SDPMedia> Media;
    // An empty description, or a line that is not "<letter>=<value>".
    Error Fault;
};
SessionDescription ParseSessionDescription(std::string_view sdp);

// The lenient form: never fails, skips what it does not understand and
// reads malformed numbers as 0.
std::map<std::string, SDPInfo> ParseSDP(std::string_view sdpRaw);

// The sections in order; fails on an empty description and on a line that
// is not of the form "<letter>=<value>".
Result<std::vector<SDPMedia>> ParseSDPMedia(std::string_view sdp);

// The first audio section, when its first format names an encoding.
std::optional<SDPMedia> FirstAudio(std::string_view sdp);

// Decoders that keep what was decoded before the first fault, as senders'
// parameters have always been read.
std::vector<uint8_t> DecodeHexPrefix(std::string_view s);
std::vector<uint8_t> DecodeBase64Prefix(std::string_view s);

}  // namespace camrelay
