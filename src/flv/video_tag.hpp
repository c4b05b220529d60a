#pragma once
// AVC video tag bodies (FLV video tags and RTMP video messages) from H.264
// NAL units, without copying NAL payload.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "media/stream.hpp"

namespace camrelay::flv {

// Tag types, shared with the RTMP message types.
inline constexpr uint8_t TAG_AUDIO = 8;
inline constexpr uint8_t TAG_VIDEO = 9;
inline constexpr uint8_t TAG_SCRIPTDATAAMF0 = 18;
inline constexpr uint8_t TAG_SCRIPTDATAAMF3 = 15;

// Largest body a 24-bit tag or message length can describe.
inline constexpr size_t MaxTagBodySize = 0xFFFFFF;

// Turns the NAL units of one stream into video tag bodies: remembers the
// last SPS, makes the AVC sequence header when the PPS after it arrives,
// and puts the 5-byte AVC header and a 4-byte length before every other
// NAL unit. SEI is never passed on, nor anything before the first sequence
// header.
//
// A body is a list of slices: views into this object's header buffers
// (with no owner) and the packet's own slices. The header buffers are
// overwritten by the next call, so a body must be written out, or its
// header bytes copied (see Owns), before the next packet is given.
// One VideoTag serves one output stream on one task.
class VideoTag {
public:
    VideoTag() = default;

    // True when `body` now holds a complete tag body for `p` (replacing what
    // it held); false when the packet is dropped (it may be remembered) and
    // `body` is untouched. `body` must not be p's own slice list.
    bool AddHeaderToVideoTagData(const Packet& p, std::vector<FrameSlice>& body);
    // The same, replacing p's own slice list with the body.
    bool AddHeaderToVideoTagData(Packet& p);

    // Whether `b` lies in this object's header buffers, i.e. changes on the
    // next call.
    bool Owns(std::span<const uint8_t> b) const;

private:
    std::array<uint8_t, 11> spsPPSHeader{0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0x00, 0xFF, 0xFF, 0xE1};
    std::array<uint8_t, 5> videoHeader{0x17, 0x01, 0x00, 0x00, 0x00};
    bool waitPPS = false;
    bool spsPPSIsSend = false;
    // The slices of the remembered SPS; they keep its bytes alive.
    std::vector<FrameSlice> spsPPSTagData;
    std::array<uint8_t, 2> spsLen{};
    std::array<uint8_t, 1> ppsCnt{1};
    std::array<uint8_t, 2> ppsLen{};
    std::array<uint8_t, 4> videoLen{};
};

VideoTag NewVideoTag();

}  // namespace camrelay::flv
