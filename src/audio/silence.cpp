#include "audio/silence.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "audio/aac.hpp"
#include "audio/av_handles.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

namespace camrelay::audio {

namespace {

Error Failed(const std::string& what) { return Error("silent AAC frame: " + what); }

}  // namespace

Result<std::vector<uint8_t>> SilentAacFrame(std::span<const uint8_t> asc) {
    QuietAvLog();

    auto cfg = ParseAudioSpecificConfig(asc);
    if (!cfg) return Failed("unreadable AudioSpecificConfig");
    // The encoder makes AAC-LC frames of 1024 samples; an LC frame read
    // under another object type's config (SBR, parametric stereo) or
    // another frame length would not be silence of the right length.
    if (cfg->objectType != 2) return Failed("object type " + std::to_string(cfg->objectType) + " is not AAC-LC");
    if (cfg->frameLength != 1024) return Failed("960-sample frames");
    // Channel configurations 1 to 6 are as many channels; 7 is 7.1.
    if (cfg->channels < 1 || cfg->channels > 7) return Failed("channel configuration " + std::to_string(cfg->channels));
    const int channels = cfg->channels == 7 ? 8 : cfg->channels;

    const AVCodec* ec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (ec == nullptr) return Failed("libavcodec has no AAC encoder");
    std::unique_ptr<AVCodecContext, CodecCtxFree> enc(avcodec_alloc_context3(ec));
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    if (!enc || !frame || !pkt) return Failed("out of memory");
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->sample_rate = cfg->sampleRate;
    av_channel_layout_default(&enc->ch_layout, channels);
    enc->profile = FF_PROFILE_AAC_LOW;
    enc->bit_rate = int64_t(channels) * 32000;
    enc->time_base = AVRational{1, cfg->sampleRate};
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    enc->thread_count = 1;
    if (avcodec_open2(enc.get(), ec, nullptr) < 0)
        return Failed("the encoder takes no " + std::to_string(cfg->sampleRate) + " Hz, " + std::to_string(channels) +
                      " channels");
    // Its own config must say what the stream's does, or its frames would
    // be read as another layout.
    auto own = ParseAudioSpecificConfig(std::span<const uint8_t>(enc->extradata, size_t(enc->extradata_size)));
    if (!own || own->objectType != 2 || own->sampleRate != cfg->sampleRate || own->channels != cfg->channels)
        return Failed("the encoder's config differs from the stream's");

    // The first frames out carry the encoder's start; zeros coming on for
    // a few frames give the frame that every later one repeats.
    constexpr int kFrames = 4;
    std::vector<std::vector<uint8_t>> out;
    for (int k = 0; k <= kFrames; ++k) {
        int e;
        if (k < kFrames) {
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = cfg->sampleRate;
            frame->nb_samples = enc->frame_size;
            if (av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout) < 0 || av_frame_get_buffer(frame.get(), 0) < 0)
                return Failed("out of memory");
            for (int c = 0; c < channels; ++c)
                std::fill_n(reinterpret_cast<float*>(frame->extended_data[c]), frame->nb_samples, 0.0f);
            frame->pts = int64_t(k) * enc->frame_size;
            e = avcodec_send_frame(enc.get(), frame.get());
            av_frame_unref(frame.get());
        } else {
            e = avcodec_send_frame(enc.get(), nullptr);
        }
        if (e < 0) return Failed("encoding");
        while (avcodec_receive_packet(enc.get(), pkt.get()) == 0) {
            out.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt.get());
        }
    }
    // A frame well inside the run, before the flush's last.
    if (out.size() < 3) return Failed("the encoder gave too few frames");
    return std::move(out[out.size() / 2]);
}

}  // namespace camrelay::audio
