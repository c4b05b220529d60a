#pragma once
// G.711 (A-law, µ-law) and Opus to AAC-LC with FFmpeg's libraries: the
// codec's libavcodec decoder, libswresample to the encoder's sample format
// (and rate, where they differ), and libavcodec's AAC encoder.
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/au_header.hpp"
#include "util/error.hpp"

namespace camrelay::audio {

// Whether Transcoder::Create takes this encoding name (upper case, as an
// rtpmap gives it).
bool Transcodable(const std::string& encoding);

// One stream's audio, packet by packet in arrival order, to AAC frames.
// Not safe for concurrent use.
class Transcoder {
public:
    // What Create makes of a stream, found without opening a codec: the
    // AAC it encodes (its rate, channels and AudioSpecificConfig). An
    // error where Create would fail for want of a decoder or encoder, or
    // for a bad clock rate.
    struct Output {
        int rate = 0;
        int channels = 0;
        std::vector<uint8_t> asc;
    };
    static Result<Output> Plan(const std::string& encoding, int clockRate, int channels);

    // For the encoding "PCMA", "PCMU" or "OPUS" at the RTP clock `clockRate`
    // with `channels` channels (Opus: 1 unless the stream says stereo).
    static Result<std::unique_ptr<Transcoder>> Create(const std::string& encoding, int clockRate, int channels);
    ~Transcoder();
    Transcoder(const Transcoder&) = delete;
    Transcoder& operator=(const Transcoder&) = delete;

    // Decodes the payload of one RTP packet and appends the AAC frames it
    // completes, each with the RTP time (in the input's clock) of its first
    // sample. A payload the decoder refuses is dropped with an error; the
    // stream goes on with the next.
    Error Push(std::span<const uint8_t> payload, uint32_t timestamp, std::vector<AacAu>& out);

    // The encoder's AudioSpecificConfig.
    const std::vector<uint8_t>& Asc() const { return asc_; }
    int SampleRate() const { return outRate_; }
    int Channels() const { return outChannels_; }

    struct Impl;

private:
    Transcoder() = default;
    Error encodeReady(std::vector<AacAu>& out);
    uint32_t tsOf(int64_t pos) const;

    std::unique_ptr<Impl> impl_;
    std::vector<uint8_t> asc_;
    int clockRate_ = 0;
    int outRate_ = 0;
    int outChannels_ = 0;
    // The input's timeline: the next expected RTP time, and where the
    // output's sample count meets the input's clock.
    bool started_ = false;
    uint32_t nextTs_ = 0;
    int64_t fed_ = 0;  // samples out of the resampler so far
    // Where each stretch of the output begins, and its RTP time.
    struct Anchor {
        int64_t pos;
        uint32_t ts;
    };
    std::deque<Anchor> anchors_;
};

}  // namespace camrelay::audio
