// Cost of a stream's FLV/RTMP audio: the making of its transcoder, then one second of camera audio per
// iteration, as the stream's one transcoder (or AAC depacketizer) sees it,
// packet by packet. The CPU time per iteration is the share of a core one
// stream costs (1000 us = 0.1%); "p99_call_us" and "max_call_us" are what
// one packet took (what an event loop is held for), read from the thread's
// own CPU clock so that a busy machine's preemption does not count (on a
// loaded machine the maximum still catches cache misses and interrupts: the
// 99th percentile is the figure to read).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <vector>

#include "audio/au_header.hpp"
#include "audio/transcoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

using namespace camrelay::audio;

namespace {

std::vector<int16_t> Tone(int rate, int seconds) {
    std::vector<int16_t> s(size_t(rate) * size_t(seconds));
    for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / rate));
    return s;
}

// A-law by the G.711 rule, as a camera's encoder makes it.
uint8_t ALaw(int16_t pcm) {
    int sign = (~pcm >> 8) & 0x80;
    int v = sign ? pcm : -pcm - 1;
    if (v < 0) v = 0x7FFF;
    int seg = 0;
    for (int t = v >> 8; t > 0 && seg < 7; t >>= 1) ++seg;
    const int mant = seg == 0 ? (v >> 4) & 0x0F : (v >> (seg + 3)) & 0x0F;
    return uint8_t(((seg << 4) | mant | sign) ^ 0x55);
}

template <class Step>
void RunSecond(benchmark::State& state, size_t packets, Step&& step) {
    auto cpuUs = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
    };
    std::vector<double> calls;
    for (auto _ : state) {
        for (size_t k = 0; k < packets; ++k) {
            const double t0 = cpuUs();
            step(k);
            calls.push_back(cpuUs() - t0);
        }
    }
    if (calls.empty()) return;
    std::sort(calls.begin(), calls.end());
    state.counters["p99_call_us"] = calls[calls.size() * 99 / 100];
    state.counters["max_call_us"] = calls.back();
}

// Making a stream's transcoder (decoder, resampler and AAC encoder
// opened), as the first FLV/RTMP viewer of a G.711 or Opus stream does:
// "max_us" is the longest of the makes; "first_us" the process's first (its
// static tables built), which runs before any other benchmark's.
void BM_TranscoderOpen(benchmark::State& state, const char* encoding, int rate) {
    auto wallUs = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
    };
    static double first = -1;
    double longest = 0;
    for (auto _ : state) {
        const double t0 = wallUs();
        auto t = Transcoder::Create(encoding, rate, 1);
        const double took = wallUs() - t0;
        if (first < 0) first = took;
        longest = std::max(longest, took);
        if (!t) {
            state.SkipWithError(t.error().String().c_str());
            return;
        }
        benchmark::DoNotOptimize(t->get());
    }
    state.counters["max_us"] = longest;
    state.counters["first_us"] = first;
}
BENCHMARK_CAPTURE(BM_TranscoderOpen, pcma, "PCMA", 8000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TranscoderOpen, opus, "OPUS", 48000)->Unit(benchmark::kMicrosecond);

// 8 kHz mono G.711 in 20 ms packets: the common surveillance camera.
void BM_G711StreamSecond(benchmark::State& state) {
    const auto tone = Tone(8000, 1);
    std::vector<uint8_t> alaw(tone.size());
    std::transform(tone.begin(), tone.end(), alaw.begin(), ALaw);
    auto t = Transcoder::Create("PCMA", 8000, 1);
    if (!t) {
        state.SkipWithError(t.error().String().c_str());
        return;
    }
    std::vector<AacAu> out;
    uint32_t ts = 0;
    RunSecond(state, 50, [&](size_t k) {
        out.clear();
        (void)(*t)->Push(std::span(alaw).subspan(k * 160, 160), ts, out);
        ts += 160;
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_G711StreamSecond)->Unit(benchmark::kMicrosecond);

// 48 kHz mono Opus in 20 ms packets, to AAC at 48 kHz.
void BM_OpusStreamSecond(benchmark::State& state) {
    const AVCodec* oc = avcodec_find_encoder_by_name("libopus");
    if (oc == nullptr) {
        state.SkipWithError("no libopus encoder");
        return;
    }
    AVCodecContext* e = avcodec_alloc_context3(oc);
    e->sample_rate = 48000;
    e->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&e->ch_layout, 1);
    e->bit_rate = 32000;
    if (avcodec_open2(e, oc, nullptr) < 0) {
        state.SkipWithError("libopus did not open");
        return;
    }
    const auto tone = Tone(48000, 1);
    std::vector<std::vector<uint8_t>> packets;
    AVFrame* f = av_frame_alloc();
    AVPacket* p = av_packet_alloc();
    for (size_t at = 0; at + 960 <= tone.size(); at += 960) {
        f->format = AV_SAMPLE_FMT_S16;
        f->sample_rate = 48000;
        f->nb_samples = 960;
        av_channel_layout_default(&f->ch_layout, 1);
        (void)av_frame_get_buffer(f, 0);
        std::copy_n(tone.begin() + long(at), 960, reinterpret_cast<int16_t*>(f->data[0]));
        (void)avcodec_send_frame(e, f);
        av_frame_unref(f);
        while (avcodec_receive_packet(e, p) == 0) {
            packets.emplace_back(p->data, p->data + p->size);
            av_packet_unref(p);
        }
    }
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&e);
    auto t = Transcoder::Create("OPUS", 48000, 1);
    if (!t) {
        state.SkipWithError(t.error().String().c_str());
        return;
    }
    std::vector<AacAu> out;
    uint32_t ts = 0;
    RunSecond(state, packets.size(), [&](size_t k) {
        out.clear();
        (void)(*t)->Push(packets[k], ts, out);
        ts += 960;
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_OpusStreamSecond)->Unit(benchmark::kMicrosecond);

// AAC passed through: 44.1 kHz frames of ~370 bytes, one AU per packet
// (AAC-hbr headers), some 43 packets a second.
void BM_AacPassThroughSecond(benchmark::State& state) {
    std::vector<uint8_t> payload{0x00, 0x10, uint8_t(370 >> 5), uint8_t((370 & 0x1F) << 3)};
    payload.resize(payload.size() + 370, 0x21);
    AacDepacketizer d(AuHeaderConfig{13, 3, 3});
    std::vector<AacAu> out;
    uint32_t ts = 0;
    uint16_t seq = 0;
    RunSecond(state, 43, [&](size_t) {
        out.clear();
        (void)d.Push(payload, ts, seq++, true, out);
        ts += 1024;
        benchmark::DoNotOptimize(out.data());
    });
}
BENCHMARK(BM_AacPassThroughSecond)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
