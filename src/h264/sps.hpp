#pragma once
// Picture size from an H.264 sequence parameter set.
#include <cstdint>
#include <span>

#include "util/error.hpp"

namespace camrelay::h264 {

inline const Error ErrSPSFormat{std::string("sps format err")};

struct WidthHeight {
    int64_t W = 0;
    int64_t H = 0;
};

// Width and height in luma samples, cropping applied. `sps` may begin with
// the NAL header byte, with a 3- or 4-byte start code and the header, or
// with profile_idc. Fails with ErrSPSFormat under 6 bytes and with the
// parser's error otherwise. Garbage crop offsets can give sizes of 0 or below.
Result<WidthHeight> GetWidthHeight(std::span<const uint8_t> sps);

}  // namespace camrelay::h264
