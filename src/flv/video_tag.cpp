/*
 * Turns H.264 NAL units into slice lists that form FLV video tag bodies, and merges the bodies of
 * one picture's units into a single one. An SPS is only stored; the PPS after it releases the
 * sequence header, and until that has happened once all other units are dropped. Each body mixes
 * views of the VideoTag's own header arrays with the packet's slices, so PictureBody copies the
 * length bytes at once and keeps payload slices by reference.
 */
#include "flv/video_tag.hpp"

#include <algorithm>
#include <functional>

namespace camrelay::flv {

namespace {

constexpr uint8_t NAL_SEI = 6;
constexpr uint8_t NAL_SPS = 7;
constexpr uint8_t NAL_PPS = 8;
constexpr uint8_t NAL_IDR = 5;

// SPS and PPS lengths in the sequence header are 16-bit fields.
constexpr size_t MaxParameterSetSize = 0xFFFF;

size_t frameLenOf(const Packet& p) {
    size_t n = 0;
    for (const auto& s : p.Data) n += s.Data.size();
    return n;
}

// Byte i of the NAL unit, wherever the slice boundaries fall.
uint8_t byteAt(const Packet& p, size_t i) {
    // With slices of 1 and 3 bytes, i = 2 skips the first slice, becomes 1 and picks the second
    // byte of the second slice. Past the end the result is 0, so callers check the unit's length
    // first.
    for (const auto& s : p.Data) {
        if (i < s.Data.size()) return s.Data[i];
        i -= s.Data.size();
    }
    return 0;
}

template <size_t N>
FrameSlice view(const std::array<uint8_t, N>& a) {
    return FrameSlice{std::span<const uint8_t>(a.data(), a.size()), nullptr};
}

}  // namespace

VideoTag NewVideoTag() { return VideoTag(); }

bool VideoTag::Owns(std::span<const uint8_t> b) const {
    // Tests the address range of the whole object, which contains every header array; payload
    // bytes live elsewhere. std::less is used because it orders pointers into unrelated objects,
    // where the built-in < gives no dependable answer.
    const auto* self = reinterpret_cast<const uint8_t*>(this);
    std::less<const uint8_t*> lt;
    return !lt(b.data(), self) && !lt(self + sizeof(*this), b.data() + b.size());
}

bool VideoTag::AddHeaderToVideoTagData(const Packet& p, std::vector<FrameSlice>& body) {
    // Without a first byte there is no NAL header to go by.
    if (p.Data.empty() || p.Data.front().Data.empty()) return false;
    const size_t frameLen = frameLenOf(p);
    // The low five bits are the unit type: 0x67 gives 7 (SPS), 0x65 gives 5 (IDR).
    const uint8_t type = p.Data.front().Data[0] & 0x1F;

    switch (type) {
        case NAL_SPS: {
            // Profile, compatibility and level are bytes 1 to 3, which a
            // fragmented SPS may carry in later slices. An SPS without them,
            // or too long for its length field, cannot make a header.
            if (frameLen < 4 || frameLen > MaxParameterSetSize) return false;
            spsPPSHeader[6] = byteAt(p, 1);
            spsPPSHeader[7] = byteAt(p, 2);
            spsPPSHeader[8] = byteAt(p, 3);
            spsLen = {uint8_t(frameLen >> 8), uint8_t(frameLen)};
            // Replaces an SPS that was still waiting, so the next PPS is paired with the latest
            // one.
            spsPPSTagData = p.Data;
            waitPPS = true;
            return false;
        }
        case NAL_PPS: {
            if (!waitPPS) {
                spsPPSTagData.clear();
                return false;
            }
            // Returns before waitPPS is cleared, so a later PPS of valid length can still complete
            // the stored SPS.
            if (frameLen > MaxParameterSetSize) return false;
            waitPPS = false;
            ppsLen = {uint8_t(frameLen >> 8), uint8_t(frameLen)};
            body.clear();
            body.reserve(spsPPSTagData.size() + p.Data.size() + 4);
            body.push_back(view(spsPPSHeader));
            body.push_back(view(spsLen));
            body.insert(body.end(), spsPPSTagData.begin(), spsPPSTagData.end());
            body.push_back(view(ppsCnt));
            body.push_back(view(ppsLen));
            body.insert(body.end(), p.Data.begin(), p.Data.end());
            spsPPSIsSend = true;
            return true;
        }
        case NAL_SEI:
            return false;
        default: {
            if (!spsPPSIsSend) return false;
            // Nine bytes of header and length precede the unit, so the largest one accepted is
            // 16777215 - 9 = 16777206 bytes.
            if (frameLen > MaxTagBodySize - videoHeader.size() - videoLen.size()) return false;
            // The high four bits are the frame type (1 key, 2 inter) and the low four the codec, 7
            // for AVC. Only an IDR unit is marked as key.
            videoHeader[0] = type == NAL_IDR ? 0x17 : 0x27;
            videoLen = {uint8_t(frameLen >> 24), uint8_t(frameLen >> 16), uint8_t(frameLen >> 8), uint8_t(frameLen)};
            body.clear();
            body.reserve(p.Data.size() + 2);
            body.push_back(view(videoHeader));
            body.push_back(view(videoLen));
            body.insert(body.end(), p.Data.begin(), p.Data.end());
            return true;
        }
    }
}

bool VideoTag::AddHeaderToVideoTagData(Packet& p) {
    std::vector<FrameSlice> body;
    if (!AddHeaderToVideoTagData(p, body)) return false;
    p.Data = std::move(body);
    return true;
}

bool PictureBody::IsCodedUnit(std::span<const FrameSlice> body) {
    // Byte 1 is the AVC packet type: 1 for NAL units, 0 for a sequence header. Three slices are
    // the least a unit needs: header, length and payload.
    return body.size() >= 3 && body[0].Data.size() >= 2 && body[0].Data[1] == 1;
}

// Expects a body that IsCodedUnit accepts, since the first two slices are read unchecked. One IDR
// unit marks the whole picture as key. Units of 100 and 50 bytes bring size_ to 5 + 104 + 54 =
// 163.
void PictureBody::Add(std::span<const FrameSlice> unitBody, uint32_t time) {
    // unitBody: the 5-byte AVC header, the 4-byte length, the NAL unit.
    if (unitBody[0].Data[0] == 0x17) header_[0] = 0x17;
    auto& len = lens_.emplace_back();
    // Copied now, because the VideoTag overwrites its length array for the next unit.
    std::copy_n(unitBody[1].Data.begin(), len.size(), len.begin());
    size_ += len.size();
    for (const auto& sl : unitBody.subspan(2)) {
        slices_.push_back(sl);
        size_ += sl.Data.size();
    }
    ends_.push_back(slices_.size());
    time_ = time;
}

void PictureBody::Clear() {
    header_[0] = 0x27;
    lens_.clear();
    ends_.clear();
    slices_.clear();
    // An empty picture still counts its 5-byte AVC header.
    size_ = 5;
}

}  // namespace camrelay::flv
