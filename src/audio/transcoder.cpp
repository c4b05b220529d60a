/*
 * Turns compressed audio packets into AAC frames: a packet is decoded, resampled to the encoder's
 * format and queued, and the encoder takes fixed-size frames from the queue. Plan settles the
 * output's rate, channels and config, and Create builds on its answer, so the two agree. Times are
 * kept apart from the samples: fed_, encodedPos and the anchors' positions all count output
 * samples, and tsOf maps such a position back to the input's RTP clock. Push must set an anchor
 * before encodeReady can stamp a frame.
 */
#include "audio/transcoder.hpp"

#include "audio/aac.hpp"
#include "audio/av_handles.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace camrelay::audio {

namespace {

// A timestamp further than this from the one the last packet leads to
// starts the output's timeline afresh (lost packets, a paused sender).
constexpr int64_t kMaxDriftMs = 60;

struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoFree {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

std::string AvError(const char* what, int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return std::string("transcoder: ") + what + ": " + buf;
}

// The AAC encoder's sampling rates.
bool AacRate(int r) {
    for (int a : {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000})
        if (a == r) return true;
    return false;
}

}  // namespace

// Holds the FFmpeg objects, which keeps that library's types out of the header. They live as long
// as the Transcoder, and the frames and packets are reused from call to call.
struct Transcoder::Impl {
    std::unique_ptr<AVCodecContext, CodecCtxFree> dec, enc;
    std::unique_ptr<SwrContext, SwrFree> swr;
    // The input that swr was built for. Push compares each decoded frame with these three and
    // rebuilds the resampler when one differs.
    int swrInChannels = 0;
    int swrInRate = 0;
    int swrInFormat = -1;
    // Evens out the sizes: decoded packets seldom fill exactly one encoder frame, so the rest
    // waits here.
    std::unique_ptr<AVAudioFifo, FifoFree> fifo;
    std::unique_ptr<AVFrame, FrameFree> decoded, resampled, toEncode;
    std::unique_ptr<AVPacket, PacketFree> in, out;
    // Output samples handed to the encoder so far, which is also the pts of the next frame.
    int64_t encodedPos = 0;
};

bool Transcodable(const std::string& encoding) {
    return encoding == "PCMA" || encoding == "PCMU" || encoding == "OPUS";
}

namespace {

// Must know the same names as Transcodable, or a stream accepted there would fail here.
Result<AVCodecID> DecoderOf(const std::string& encoding) {
    if (encoding == "PCMA") return AV_CODEC_ID_PCM_ALAW;
    if (encoding == "PCMU") return AV_CODEC_ID_PCM_MULAW;
    if (encoding == "OPUS") return AV_CODEC_ID_OPUS;
    return Error("transcoder: no decoder for " + encoding);
}

}  // namespace

Result<Transcoder::Output> Transcoder::Plan(const std::string& encoding, int clockRate, int channels) {
    auto id = DecoderOf(encoding);
    if (!id) return id.error();
    // Also keeps zero away from Push, which divides by the decoder's rate; for G.711 that is this
    // clock.
    if (clockRate <= 0 || clockRate > 192000) return Error("transcoder: bad clock rate");
    if (avcodec_find_decoder(*id) == nullptr) return Error("transcoder: libavcodec has no decoder for " + encoding);
    if (avcodec_find_encoder(AV_CODEC_ID_AAC) == nullptr) return Error("transcoder: libavcodec has no AAC encoder");
    Output o;
    // The output is mono or stereo: 0 becomes 1, and 6 becomes 2.
    o.channels = channels < 1 ? 1 : channels > 2 ? 2 : channels;
    // Opus always decodes at 48 kHz, whatever the stream was made at.
    const int decRate = *id == AV_CODEC_ID_OPUS ? 48000 : clockRate;
    // 8000 stays 8000, while a rate the encoder lacks, such as 7000, is resampled to 48000.
    o.rate = AacRate(decRate) ? decRate : 48000;
    // The plain two-byte form rather than the encoder's, which adds an
    // extension saying that there is no SBR: players that know only the
    // plain form are spared it.
    o.asc = MakeAudioSpecificConfig(2, o.rate, o.channels);
    return o;
}

Result<std::unique_ptr<Transcoder>> Transcoder::Create(const std::string& encoding, int clockRate, int channels) {
    QuietAvLog();

    auto plan = Plan(encoding, clockRate, channels);
    if (!plan) return plan.error();
    // Can be dereferenced unchecked, since Plan has already failed for an encoding without a
    // decoder.
    const AVCodecID id = *DecoderOf(encoding);
    // From here on the count is the clamped one, so decoder, encoder and queue share it.
    channels = plan->channels;

    std::unique_ptr<Transcoder> t(new Transcoder());
    t->impl_ = std::make_unique<Impl>();
    auto& m = *t->impl_;
    t->clockRate_ = clockRate;

    const AVCodec* dc = avcodec_find_decoder(id);
    const AVCodec* ec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (dc == nullptr) return Error("transcoder: libavcodec has no decoder for " + encoding);
    if (ec == nullptr) return Error("transcoder: libavcodec has no AAC encoder");
    m.dec.reset(avcodec_alloc_context3(dc));
    m.enc.reset(avcodec_alloc_context3(ec));
    if (!m.dec || !m.enc) return Error("transcoder: out of memory");
    // Opus always decodes at 48 kHz, whatever the stream was made at.
    const int decRate = id == AV_CODEC_ID_OPUS ? 48000 : clockRate;
    // G.711 payloads carry neither rate nor channel count, so the decoder has to be told both
    // before it is opened.
    m.dec->sample_rate = decRate;
    av_channel_layout_default(&m.dec->ch_layout, channels);
    m.dec->thread_count = 1;
    if (int e = avcodec_open2(m.dec.get(), dc, nullptr); e < 0) return Error(AvError("decoder", e));

    t->outChannels_ = channels;
    t->outRate_ = plan->rate;
    m.enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m.enc->sample_rate = t->outRate_;
    av_channel_layout_default(&m.enc->ch_layout, channels);
    m.enc->profile = FF_PROFILE_AAC_LOW;
    // Bits per second grow with rate and channels: mono at 8000 Hz gets 24000, stereo at 48000 Hz
    // gets 128000.
    m.enc->bit_rate = int64_t(channels) * (t->outRate_ <= 8000 ? 24000 : t->outRate_ <= 16000 ? 32000 : 64000);
    m.enc->time_base = AVRational{1, t->outRate_};
    m.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    m.enc->thread_count = 1;
    // The fast coder costs a fraction of the default search, at a quality
    // that camera microphones do not tell apart.
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "aac_coder", "fast", 0);
    const int opened = avcodec_open2(m.enc.get(), ec, &opts);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed whether or
    // not opening worked.
    av_dict_free(&opts);
    if (opened < 0) return Error(AvError("encoder", opened));
    t->asc_ = std::move(plan->asc);

    // frame_size is known only once the encoder is open, so the queue is made after that. Four
    // frames is a starting capacity; the FIFO grows when a write needs more.
    m.fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, m.enc->frame_size * 4));
    m.decoded.reset(av_frame_alloc());
    m.resampled.reset(av_frame_alloc());
    m.toEncode.reset(av_frame_alloc());
    m.in.reset(av_packet_alloc());
    m.out.reset(av_packet_alloc());
    if (!m.fifo || !m.decoded || !m.resampled || !m.toEncode || !m.in || !m.out)
        return Error("transcoder: out of memory");
    return t;
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Transcoder::~Transcoder() = default;

// Maps an output position to RTP time by its distance from its anchor, scaled from output rate to
// input clock. With an anchor at position 0 and time 5000, both rates 8000, position 2048 gives
// 7048 and -1024 gives 3976. The sum wraps modulo 2^32 as RTP time does. There must be at least
// one anchor.
uint32_t Transcoder::tsOf(int64_t pos) const {
    // The stretch the sample belongs to; the encoder's delay puts the
    // first frame's start before the first stretch.
    const Anchor* a = &anchors_.front();
    // Positions rise strictly, so the last match is the nearest anchor at or before `pos`.
    for (const auto& x : anchors_)
        if (x.pos <= pos) a = &x;
    return a->ts + uint32_t(int64_t((pos - a->pos) * clockRate_ / outRate_));
}

Error Transcoder::Push(std::span<const uint8_t> payload, uint32_t timestamp, std::vector<AacAu>& out) {
    auto& m = *impl_;
    // No samples and no error; the timeline stays as it was.
    if (payload.empty()) return Error();
    // The unsigned difference read as signed survives the wrap: from 4294967200 to 64 is 160
    // ticks. At 8000 Hz the limit is 480 ticks, so that packet continues the stretch.
    if (!started_ || std::abs(int64_t(int32_t(timestamp - nextTs_))) > int64_t(clockRate_) * kMaxDriftMs / 1000) {
        // What was fed so far keeps its times; this packet's samples
        // start a new stretch at its own time.
        started_ = true;
        // If no samples came since the last anchor, the new one replaces it, which keeps positions
        // distinct.
        if (!anchors_.empty() && anchors_.back().pos == fed_) anchors_.pop_back();
        anchors_.push_back(Anchor{fed_, timestamp});
        // Stretches that no frame still waiting in the encoder or the
        // queue begins in are let go.
        const int64_t oldest = impl_->encodedPos - 4 * int64_t(impl_->enc->frame_size);
        while (anchors_.size() > 1 && anchors_[1].pos <= oldest) anchors_.pop_front();
    }
    // Copied into a packet buffer because libavcodec's decoders may read some padding beyond the
    // data, which `payload` does not promise.
    if (int e = av_new_packet(m.in.get(), int(payload.size())); e < 0) return Error(AvError("packet", e));
    std::copy(payload.begin(), payload.end(), m.in->data);
    int e = avcodec_send_packet(m.dec.get(), m.in.get());
    av_packet_unref(m.in.get());
    // nextTs_ is not moved on here, so the next packet is measured against the time this one was
    // expected at.
    if (e < 0) return Error(AvError("decoding", e));
    int64_t inSamples = 0;
    for (;;) {
        e = avcodec_receive_frame(m.dec.get(), m.decoded.get());
        // EAGAIN is the normal end: the decoder wants another packet.
        if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) break;
        if (e < 0) return Error(AvError("decoding", e));
        AVFrame* f = m.decoded.get();
        inSamples += f->nb_samples;
        if (!m.swr || m.swrInChannels != f->ch_layout.nb_channels || m.swrInRate != f->sample_rate ||
            m.swrInFormat != f->format) {
            SwrContext* s = nullptr;
            if (int r = swr_alloc_set_opts2(&s, &m.enc->ch_layout, AV_SAMPLE_FMT_FLTP, outRate_, &f->ch_layout,
                                            AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
                r < 0) {
                av_frame_unref(f);
                return Error(AvError("resampler", r));
            }
            // Owned before swr_init, so a failure frees it; swr is then null and the next frame
            // tries again.
            m.swr.reset(s);
            if (int r = swr_init(s); r < 0) {
                m.swr.reset();
                av_frame_unref(f);
                return Error(AvError("resampler", r));
            }
            m.swrInChannels = f->ch_layout.nb_channels;
            m.swrInRate = f->sample_rate;
            m.swrInFormat = f->format;
        }
        AVFrame* r = m.resampled.get();
        r->format = AV_SAMPLE_FMT_FLTP;
        r->sample_rate = outRate_;
        av_channel_layout_copy(&r->ch_layout, &m.enc->ch_layout);
        // An upper bound that sizes the buffer; swr_convert returns the count really written, and
        // only that enters the queue and fed_.
        r->nb_samples = swr_get_out_samples(m.swr.get(), f->nb_samples);
        if (r->nb_samples <= 0 || av_frame_get_buffer(r, 0) < 0) {
            av_frame_unref(f);
            av_frame_unref(r);
            continue;
        }
        const int n = swr_convert(m.swr.get(), r->extended_data, r->nb_samples,
                                  const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
        if (n > 0) {
            av_audio_fifo_write(m.fifo.get(), reinterpret_cast<void**>(r->extended_data), n);
            fed_ += n;
        }
        av_frame_unref(f);
        av_frame_unref(r);
    }
    const int decRate = m.dec->sample_rate > 0 ? m.dec->sample_rate : clockRate_;
    // Counts decoded samples, not resampled ones, so samples held back in the resampler do not
    // shift the expected time. 160 samples at 8000 Hz move an 8000 Hz clock on by 160.
    nextTs_ = timestamp + uint32_t(inSamples * clockRate_ / decRate);
    return encodeReady(out);
}

// Encodes whole frames only and leaves the remainder for the next Push. With 160-sample packets
// and 1024-sample frames, the seventh packet brings the queue to 1120, and 96 stay. On an error,
// frames already appended to `out` remain there.
Error Transcoder::encodeReady(std::vector<AacAu>& out) {
    auto& m = *impl_;
    const int frameSize = m.enc->frame_size;
    while (av_audio_fifo_size(m.fifo.get()) >= frameSize) {
        AVFrame* f = m.toEncode.get();
        f->format = AV_SAMPLE_FMT_FLTP;
        f->sample_rate = outRate_;
        f->nb_samples = frameSize;
        av_channel_layout_copy(&f->ch_layout, &m.enc->ch_layout);
        if (int e = av_frame_get_buffer(f, 0); e < 0) return Error(AvError("frame", e));
        av_audio_fifo_read(m.fifo.get(), reinterpret_cast<void**>(f->extended_data), frameSize);
        f->pts = m.encodedPos;
        // Advanced before sending, because the samples have left the queue even if the encoder
        // refuses them.
        m.encodedPos += frameSize;
        int e = avcodec_send_frame(m.enc.get(), f);
        av_frame_unref(f);
        if (e < 0) return Error(AvError("encoding", e));
        for (;;) {
            e = avcodec_receive_packet(m.enc.get(), m.out.get());
            if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) break;
            if (e < 0) return Error(AvError("encoding", e));
            AVPacket* p = m.out.get();
            // The encoder's pts includes its delay, so the first may be negative; tsOf allows for
            // that. The bytes are copied since the packet is reused.
            out.push_back(AacAu{std::vector<uint8_t>(p->data, p->data + p->size), tsOf(p->pts)});
            av_packet_unref(p);
        }
    }
    return Error();
}

}  // namespace camrelay::audio
