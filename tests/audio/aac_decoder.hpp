#pragma once
// libavcodec's AAC decoder set up with a stream's AudioSpecificConfig, as a
// player reads the frames after the sequence header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/av_handles.hpp"

namespace camrelay::audio::testing {

class AacDecoder {
public:
    explicit AacDecoder(const std::vector<uint8_t>& asc) {
        const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_AAC);
        ctx_.reset(avcodec_alloc_context3(c));
        ctx_->extradata = static_cast<uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::copy(asc.begin(), asc.end(), ctx_->extradata);
        ctx_->extradata_size = int(asc.size());
        EXPECT_EQ(avcodec_open2(ctx_.get(), c, nullptr), 0);
    }

    // Decodes one raw frame; each decoded frame goes to `onFrame`. False
    // when the decoder refused the frame.
    template <typename F>
    bool Feed(std::span<const uint8_t> bytes, F&& onFrame) {
        av_new_packet(pkt_.get(), int(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), pkt_->data);
        const bool ok = avcodec_send_packet(ctx_.get(), pkt_.get()) >= 0;
        av_packet_unref(pkt_.get());
        while (avcodec_receive_frame(ctx_.get(), frame_.get()) == 0) {
            onFrame(*frame_);
            av_frame_unref(frame_.get());
        }
        return ok;
    }

private:
    CodecCtxPtr ctx_;
    AvPacketPtr pkt_{av_packet_alloc()};
    FramePtr frame_{av_frame_alloc()};
};

}  // namespace camrelay::audio::testing
