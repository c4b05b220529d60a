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

// The NAL type of a unit (its first byte's low 5 bits), -1 for none.
inline int NalTypeOf(const Packet& p) {
    if (p.Data.empty() || p.Data.front().Data.empty()) return -1;
    return p.Data.front().Data[0] & 0x1f;
}
// A slice of a coded picture (NAL types 1 to 5): what makes a video tag or
// message worth a player's decoding; other units only travel with one.
inline bool IsPictureUnit(const Packet& p) {
    const int t = NalTypeOf(p);
    return t >= 1 && t <= 5;
}

// The one video tag body of a picture sent as several NAL units (players
// take a tag for a whole picture): the 5-byte AVC header, then each unit's
// 4-byte length and slices, gathered from the bodies a VideoTag made for
// the units. Storage is reused from picture to picture; NAL payload is only
// referenced.
class PictureBody {
public:
    // Whether a VideoTag body is a coded unit (not a sequence header, which
    // is a tag of its own).
    static bool IsCodedUnit(std::span<const FrameSlice> body);

    // Adds a coded unit's body, of the picture at `time`.
    void Add(std::span<const FrameSlice> unitBody, uint32_t time);
    bool Empty() const { return lens_.empty(); }
    uint32_t Time() const { return time_; }
    // The 5-byte AVC header of the picture's tag body.
    std::span<const uint8_t> Header() const { return header_; }
    // Bytes of the body.
    size_t Size() const { return size_; }
    // Calls f with each slice in order. The AVC header and the lengths have
    // no owner and change with the next picture: f copies them.
    template <class F>
    void ForEachSlice(F&& f) const {
        f(FrameSlice{std::span<const uint8_t>(header_), nullptr});
        size_t from = 0;
        for (size_t i = 0; i < lens_.size(); ++i) {
            f(FrameSlice{std::span<const uint8_t>(lens_[i]), nullptr});
            for (; from < ends_[i]; ++from) f(slices_[from]);
        }
    }
    // Starts the next picture; the payload's owners are let go.
    void Clear();

private:
    std::array<uint8_t, 5> header_{0x27, 0x01, 0x00, 0x00, 0x00};
    std::vector<std::array<uint8_t, 4>> lens_;
    std::vector<size_t> ends_;  // where each unit's slices end in slices_
    std::vector<FrameSlice> slices_;
    uint32_t time_ = 0;
    size_t size_ = 5;
};

}  // namespace camrelay::flv
