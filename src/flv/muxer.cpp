#include "flv/muxer.hpp"

namespace camrelay::flv {

std::unique_ptr<FLVMuxer> NewFLVMuxer(WriteBatch& ctx, bool hasVideo, bool hasAudio) {
    if (!hasVideo && !hasAudio) return nullptr;
    return std::make_unique<FLVMuxer>(ctx, hasVideo, hasAudio);
}

FLVMuxer::FLVMuxer(WriteBatch& c, bool hasVideo, bool hasAudio) : ctx(&c) {
    const uint8_t flags = uint8_t((hasAudio ? 0x04 : 0) | (hasVideo ? 0x01 : 0));
    flvHeader = {'F', 'L', 'V', 0x01, flags, 0x00, 0x00, 0x00, 0x09};
    ctx->Copy(flvHeader);
    const uint8_t previousTagSize0[4] = {0, 0, 0, 0};
    ctx->Copy(previousTagSize0);
}

Error FLVMuxer::Muxer(const Packet* p) {
    if (p == nullptr || p->Data.empty()) return ErrPacketEmpty;

    size_t dataLen = 0;
    if (p->IsVideo) {
        if (!videoTag.AddHeaderToVideoTagData(*p, body)) return Error();
    } else {
        body = p->Data;
    }
    for (const auto& s : body) dataLen += s.Data.size();
    // A 24-bit DataSize cannot describe more; writing it anyway would lose
    // the player's place in the stream for good.
    if (dataLen > MaxTagBodySize) return Error();

    const uint32_t ts = p->TimeStamp;
    buf = {p->IsVideo ? TAG_VIDEO : TAG_AUDIO,
           uint8_t(dataLen >> 16), uint8_t(dataLen >> 8), uint8_t(dataLen),
           uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), uint8_t(ts >> 24),
           0, 0, 0};
    ctx->Copy(buf);
    for (const auto& s : body) {
        if (videoTag.Owns(s.Data))
            ctx->Copy(s.Data);  // overwritten by the next packet
        else
            ctx->Append(s);
    }
    const uint32_t previousTagSize = uint32_t(dataLen + headerLen);
    buf[0] = uint8_t(previousTagSize >> 24);
    buf[1] = uint8_t(previousTagSize >> 16);
    buf[2] = uint8_t(previousTagSize >> 8);
    buf[3] = uint8_t(previousTagSize);
    ctx->Copy(std::span<const uint8_t>(buf.data(), 4));
    body.clear();
    return Error();
}

}  // namespace camrelay::flv
