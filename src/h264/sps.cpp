#include "h264/sps.hpp"

#include "h264/sequence_parameter_set.hpp"

namespace camrelay::h264 {

Result<WidthHeight> GetWidthHeight(std::span<const uint8_t> sps) {
    if (sps.size() < 6) return ErrSPSFormat;

    size_t start = 0;
    if ((sps[0] & 0x1f) == 7)
        start = 1;  // NAL header (also taken for a bare profile_idc of 0x87)
    else if (sps[0] == 0 && sps[1] == 0 && sps[2] == 1)
        start = 4;
    else if (sps[0] == 0 && sps[1] == 0 && sps[2] == 0 && sps[3] == 1)
        start = 5;

    SequenceParameterSet s;
    s.ChromaFormatIDC = 1;  // 4:2:0 when the profile does not say
    if (Error e = s.UnmarshalBinary(sps.subspan(start))) return e;

    // Unsigned arithmetic wraps where garbage would overflow a signed one.
    const uint64_t f = s.FrameMbsOnlyFlag ? 1 : 2;
    uint64_t w = (s.PicWidthInMbsMinus1 + 1) * 16;
    uint64_t h = (s.PicHeightInMapUnitsMinus1 + 1) * 16 * f;
    if (s.FrameCroppingFlag) {
        uint64_t unitX = 1, unitY = f;
        if (s.ChromaFormatIDC == 1) {
            unitX = 2;
            unitY = 2 * f;
        } else if (s.ChromaFormatIDC == 2) {
            unitX = 2;
        }
        w -= unitX * (s.FrameCropLeftOffset + s.FrameCropRightOffset);
        h -= unitY * (s.FrameCropTopOffset + s.FrameCropBottomOffset);
    }
    return WidthHeight{int64_t(w), int64_t(h)};
}

}  // namespace camrelay::h264
