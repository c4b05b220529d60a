#pragma once
// Packets of H.264 NAL units for the FLV tests, each slice owning its bytes.
#include <cstdint>
#include <memory>
#include <vector>

#include "media/stream.hpp"

namespace camrelay::testing {

using Bytes = std::vector<uint8_t>;

// A NAL unit of `size` bytes with the given type; the body counts upwards.
inline Bytes Nal(uint8_t type, size_t size, uint8_t nri = 0x60) {
    Bytes b(size);
    if (size > 0) b[0] = uint8_t(nri | type);
    for (size_t i = 1; i < size; ++i) b[i] = uint8_t(i * 7 + type);
    return b;
}

inline FrameSlice OwnedSlice(Bytes b) {
    auto owner = std::make_shared<Bytes>(std::move(b));
    return FrameSlice{std::span<const uint8_t>(owner->data(), owner->size()), owner};
}

// A packet whose NAL unit is split into slices of the given sizes.
inline Packet Split(const Bytes& nal, std::vector<size_t> sizes, uint32_t ts = 0, bool video = true) {
    Packet p;
    p.IsVideo = video;
    p.TimeStamp = ts;
    size_t at = 0;
    for (size_t n : sizes) {
        p.Data.push_back(OwnedSlice(Bytes(nal.begin() + at, nal.begin() + at + n)));
        at += n;
    }
    return p;
}

inline Packet Whole(const Bytes& nal, uint32_t ts = 0) { return Split(nal, {nal.size()}, ts); }

inline Bytes Join(const std::vector<FrameSlice>& slices) {
    Bytes out;
    for (const auto& s : slices) out.insert(out.end(), s.Data.begin(), s.Data.end());
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes Be(uint64_t v, size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(v >> (8 * (n - 1 - i)));
    return out;
}

}  // namespace camrelay::testing
