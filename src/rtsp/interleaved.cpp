#include "rtsp/interleaved.hpp"

#include "util/net.hpp"

namespace camrelay {

std::optional<InterleavedFrame> PeekInterleaved(std::span<const uint8_t> in, size_t& need) {
    if (in.size() < kInterleavedHeaderBytes) {
        need = kInterleavedHeaderBytes;
        return std::nullopt;
    }
    const size_t len = size_t(in[2]) << 8 | in[3];
    need = kInterleavedHeaderBytes + len;
    if (in.size() < need) return std::nullopt;
    return InterleavedFrame{in[1], in.subspan(kInterleavedHeaderBytes, len)};
}

std::optional<int> InterleavedChannels::TypeOf(int channel) const {
    if (channel == aRTPChannel) return RTP_TYPE_AUDIO;
    if (channel == aRTPControlChannel) return RTP_TYPE_AUDIOCONTROL;
    if (channel == vRTPChannel) return RTP_TYPE_VIDEO;
    if (channel == vRTPControlChannel) return RTP_TYPE_VIDEOCONTROL;
    return std::nullopt;
}

std::optional<int> InterleavedChannels::ChannelOf(int type) const {
    switch (type) {
        case RTP_TYPE_AUDIO: return aRTPChannel;
        case RTP_TYPE_VIDEO: return vRTPChannel;
        case RTP_TYPE_AUDIOCONTROL: return aRTPControlChannel;
        case RTP_TYPE_VIDEOCONTROL: return vRTPControlChannel;
        default: return std::nullopt;
    }
}

Task<bool> InterleavedWriter::WriteText(const std::string& text) {
    auto conn = conn_;
    co_await lock_.Lock();
    bool ok = true;
    try {
        co_await conn->Write(asio::buffer(text));
    } catch (const std::exception&) {
        ok = false;
    }
    lock_.Unlock();
    co_return ok;
}

Error InterleavedWriter::Frame(std::span<const RTPFramePtr> frames, size_t skip) {
    size_t count = 0;
    for (size_t i = 0; i < frames.size(); ++i) count += frames[i]->packs.size() - (i == 0 ? skip : 0);
    if (hdrs_.size() < count) hdrs_.resize(count);
    iov_.clear();
    total_ = sent_ = 0;
    size_t h = 0;
    Error bad;
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& packs = frames[i]->packs;
        for (size_t k = i == 0 ? skip : 0; k < packs.size(); ++k) {
            const RTPPack& pack = *packs[k];
            auto channel = Channels.ChannelOf(pack.Type.value);
            if (!channel) {
                if (!bad) bad = Errorf("session tcp send rtp got unkown pack type[%v]", pack.Type);
                continue;
            }
            const size_t len = pack.Len();
            auto& hdr = hdrs_[h++];
            hdr = MakeInterleavedHeader(*channel, len);
            iov_.emplace_back(hdr.data(), hdr.size());
            pack.ForEachPiece([&](std::span<const uint8_t> piece) { iov_.emplace_back(piece.data(), piece.size()); });
            total_ += len + kInterleavedHeaderBytes;
            lastType_ = pack.Type.value;
        }
    }
    return bad;
}

bool InterleavedWriter::SendNow(boost::system::error_code& ec) {
    sent_ = conn_->TrySend(iov_, ec);
    return !ec && sent_ == total_;
}

Task<> InterleavedWriter::SendRest() {
    auto conn = conn_;
    BufferCursor rest(iov_, sent_);
    co_await conn->Write(rest.Rest());
    sent_ = total_;
}

void InterleavedWriter::ClearBatch() {
    total_ = sent_ = 0;
    ClearKeeping(iov_);
    ClearKeeping(hdrs_);
}

}  // namespace camrelay
