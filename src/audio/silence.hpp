#pragma once
// A silent AAC frame for a stream's AudioSpecificConfig: what its FLV/RTMP
// viewers get in place of audio that stopped coming, since a browser
// player's time stops at the end of its buffered audio.
#include <cstdint>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace camrelay::audio {

// One raw AAC frame of 1024 samples of silence that a decoder set up with
// `asc` reads, made by libavcodec's AAC encoder from zero samples at the
// config's rate and channels. An error for a config the encoder cannot
// match (another object type than AAC-LC, 960-sample frames, a rate or a
// channel configuration it does not take). Opening the encoder may take a
// millisecond: not for an event loop.
Result<std::vector<uint8_t>> SilentAacFrame(std::span<const uint8_t> asc);

}  // namespace camrelay::audio
