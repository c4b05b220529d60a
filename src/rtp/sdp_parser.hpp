#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// Lenient line reader: keyed by "audio" / "video"; never fails, skips what
// it does not understand and reads malformed numbers as 0.
std::map<std::string, SDPInfo> ParseSDP(std::string_view sdpRaw);

// Decoders that keep what was decoded before the first fault, as senders'
// parameters have always been read.
std::vector<uint8_t> DecodeHexPrefix(std::string_view s);
std::vector<uint8_t> DecodeBase64Prefix(std::string_view s);

}  // namespace camrelay
