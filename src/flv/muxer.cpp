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
    if (p->IsVideo) {
        if (!videoTag.AddHeaderToVideoTagData(*p, body)) return Error();
    } else {
        body = p->Data;
    }
    writeBody(p->IsVideo ? TAG_VIDEO : TAG_AUDIO, p->TimeStamp);
    return Error();
}

Error FLVMuxer::MuxerPicture(std::span<const PacketPtr> nals) {
    if (nals.size() == 1) {
        // A lone unit that is neither a picture nor a parameter set would
        // be a tag without a picture.
        const auto& p = nals[0];
        const int t = p ? NalTypeOf(*p) : -1;
        if (p && p->IsVideo && t != 7 && t != 8 && !IsPictureUnit(*p))
            return p->Data.empty() ? ErrPacketEmpty : Error();
        return Muxer(p);
    }
    picture.Clear();
    bool slices = false;
    for (const auto& p : nals) {
        if (p == nullptr || p->Data.empty()) return ErrPacketEmpty;
        if (!p->IsVideo) {
            if (Error err = Muxer(p)) return err;
            continue;
        }
        if (!videoTag.AddHeaderToVideoTagData(*p, body)) continue;
        if (!PictureBody::IsCodedUnit(body)) {
            // A sequence header: a tag of its own, now.
            writeBody(TAG_VIDEO, p->TimeStamp);
            continue;
        }
        picture.Add(body, p->TimeStamp);
        slices = slices || IsPictureUnit(*p);
        body.clear();
    }
    // Units without a picture (a delimiter, say) travel only inside one.
    if (slices && picture.Size() <= MaxTagBodySize) {
        writeTagHeader(TAG_VIDEO, picture.Size(), picture.Time());
        picture.ForEachSlice([&](const FrameSlice& sl) { ctx->Append(sl); });
        writePreviousTagSize(picture.Size());
    }
    picture.Clear();
    return Error();
}

void FLVMuxer::writeBody(uint8_t type, uint32_t ts) {
    size_t dataLen = 0;
    for (const auto& s : body) dataLen += s.Data.size();
    // A 24-bit DataSize cannot describe more; writing it anyway would lose
    // the player's place in the stream for good.
    if (dataLen <= MaxTagBodySize) {
        writeTagHeader(type, dataLen, ts);
        for (const auto& s : body) {
            if (videoTag.Owns(s.Data))
                ctx->Copy(s.Data);  // overwritten by the next packet
            else
                ctx->Append(s);
        }
        writePreviousTagSize(dataLen);
    }
    body.clear();
}

void FLVMuxer::writeTagHeader(uint8_t type, size_t dataLen, uint32_t ts) {
    buf = {type,
           uint8_t(dataLen >> 16), uint8_t(dataLen >> 8), uint8_t(dataLen),
           uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), uint8_t(ts >> 24),
           0, 0, 0};
    ctx->Copy(buf);
}

void FLVMuxer::writePreviousTagSize(size_t dataLen) {
    const uint32_t size = uint32_t(dataLen + headerLen);
    const uint8_t b[4] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    ctx->Copy(b);
}

}  // namespace camrelay::flv
