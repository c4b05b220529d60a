#pragma once
#include <cstdint>
#include <optional>
#include <span>

namespace camrelay {

inline constexpr int RTP_FIXED_HEADER_LENGTH = 12;

// The fixed header of one RTP packet and where its payload lies.
struct RTPInfo {
    int Version = 0;
    bool Padding = false;
    bool Extension = false;
    int CSRCCnt = 0;
    bool Marker = false;
    int PayloadType = 0;
    int SequenceNumber = 0;
    uint32_t Timestamp = 0;
    uint32_t SSRC = 0;
    // A view into the parsed bytes, valid as long as they are.
    std::span<const uint8_t> Payload;
    int PayloadOffset = 0;
};

// Reads the header of one RTP packet. Lengths that would run past the end
// are not trusted; nothing is returned for a packet shorter than the fixed
// header or without payload.
std::optional<RTPInfo> ParseRTP(std::span<const uint8_t> rtpBytes);

}  // namespace camrelay
