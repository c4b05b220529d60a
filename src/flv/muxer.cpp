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

Error FLVMuxer::MuxerPicture(std::span<const PacketPtr> nals) {
    if (nals.size() == 1) return Muxer(nals[0]);
    struct Unit {
        std::array<uint8_t, 4> len;
        std::vector<FrameSlice> slices;
    };
    std::vector<Unit> units;
    bool key = false;
    size_t dataLen = 5;
    uint32_t ts = 0;
    for (const auto& p : nals) {
        if (p == nullptr || p->Data.empty()) return ErrPacketEmpty;
        if (!p->IsVideo) {
            if (Error err = Muxer(p)) return err;
            continue;
        }
        if (!videoTag.AddHeaderToVideoTagData(*p, body)) continue;
        if (body.size() < 2 || body[0].Data.size() < 2 || body[0].Data[1] != 1) {
            // A sequence header: a tag of its own, now.
            const uint32_t t = p->TimeStamp;
            size_t n = 0;
            for (const auto& sl : body) n += sl.Data.size();
            if (n > MaxTagBodySize) continue;
            buf = {TAG_VIDEO, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), uint8_t(t >> 16), uint8_t(t >> 8),
                   uint8_t(t), uint8_t(t >> 24), 0, 0, 0};
            ctx->Copy(buf);
            for (const auto& sl : body) {
                if (videoTag.Owns(sl.Data))
                    ctx->Copy(sl.Data);
                else
                    ctx->Append(sl);
            }
            const uint32_t prev = uint32_t(n + headerLen);
            const uint8_t pts[4] = {uint8_t(prev >> 24), uint8_t(prev >> 16), uint8_t(prev >> 8), uint8_t(prev)};
            ctx->Copy(pts);
            body.clear();
            continue;
        }
        // body: the 5-byte AVC header, the 4-byte length, the NAL unit.
        key = key || body[0].Data[0] == 0x17;
        Unit u;
        std::copy_n(body[1].Data.begin(), 4, u.len.begin());
        u.slices.assign(body.begin() + 2, body.end());
        for (const auto& sl : u.slices) dataLen += sl.Data.size();
        dataLen += 4;
        ts = p->TimeStamp;
        units.push_back(std::move(u));
        body.clear();
    }
    if (units.empty() || dataLen > MaxTagBodySize) return Error();
    buf = {TAG_VIDEO, uint8_t(dataLen >> 16), uint8_t(dataLen >> 8), uint8_t(dataLen), uint8_t(ts >> 16),
           uint8_t(ts >> 8), uint8_t(ts), uint8_t(ts >> 24), 0, 0, 0};
    ctx->Copy(buf);
    const uint8_t avc[5] = {uint8_t(key ? 0x17 : 0x27), 0x01, 0x00, 0x00, 0x00};
    ctx->Copy(avc);
    for (const auto& u : units) {
        ctx->Copy(u.len);
        for (const auto& sl : u.slices) ctx->Append(sl);
    }
    const uint32_t prev = uint32_t(dataLen + headerLen);
    const uint8_t pts[4] = {uint8_t(prev >> 24), uint8_t(prev >> 16), uint8_t(prev >> 8), uint8_t(prev)};
    ctx->Copy(pts);
    return Error();
}

}  // namespace camrelay::flv
