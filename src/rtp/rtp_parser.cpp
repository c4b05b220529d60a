/*
 * Splits one RTP packet into header fields and a payload view, moving a front offset past the
 * optional parts and an end mark before the padding; a part whose stated length does not fit is
 * left in the payload instead of failing the packet.
 */
#include "rtp/rtp_parser.hpp"

namespace camrelay {

std::optional<RTPInfo> ParseRTP(std::span<const uint8_t> b) {
    if (b.size() < static_cast<size_t>(RTP_FIXED_HEADER_LENGTH)) return std::nullopt;
    RTPInfo info;
    info.Version = b[0] >> 6;
    info.Padding = (b[0] & 0x20) != 0;
    info.Extension = (b[0] & 0x10) != 0;
    info.CSRCCnt = b[0] & 0x0f;
    info.Marker = (b[1] & 0x80) != 0;
    info.PayloadType = b[1] & 0x7f;
    info.SequenceNumber = (b[2] << 8) | b[3];
    info.Timestamp = (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
    info.SSRC = (uint32_t(b[8]) << 24) | (uint32_t(b[9]) << 16) | (uint32_t(b[10]) << 8) | b[11];

    size_t offset = RTP_FIXED_HEADER_LENGTH;
    size_t end = b.size();
    if (end - offset >= 4 * size_t(info.CSRCCnt)) offset += 4 * size_t(info.CSRCCnt);
    if (info.Extension && end - offset >= 4) {
        size_t words = (size_t(b[offset + 2]) << 8) | b[offset + 3];
        // An extension that overruns the packet costs only its 4-byte head: with 20 bytes left and
        // 10 words claimed, 16 < 40, so offset moves by 4.
        if (end - (offset + 4) >= 4 * words)
            offset += 4 + 4 * words;
        else
            offset += 4;
    }
    if (info.Padding && end - offset > 0) {
        size_t pad = b[end - 1];
        if (end - offset >= pad) end -= pad;
    }
    if (end <= offset) return std::nullopt;
    info.Payload = b.subspan(offset, end - offset);
    info.PayloadOffset = static_cast<int>(offset);
    return info;
}

}  // namespace camrelay
