#pragma once
// AAC's AudioSpecificConfig and the FLV audio tag bodies (SoundFormat 10)
// that carry AAC in FLV files and RTMP audio messages.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace camrelay::audio {

struct AacConfig {
    int objectType = 0;  // 2: AAC-LC
    int sampleRate = 0;
    int channels = 0;
    // Samples per frame: 1024, or 960 when the GASpecificConfig says so.
    int frameLength = 1024;
};

// Reads the object type, sampling rate and channel configuration of an
// AudioSpecificConfig; none when it is cut short or names no rate.
std::optional<AacConfig> ParseAudioSpecificConfig(std::span<const uint8_t> asc);
// The two-byte AudioSpecificConfig (or five with an explicit rate).
std::vector<uint8_t> MakeAudioSpecificConfig(int objectType, int sampleRate, int channels);

// First byte of every AAC audio tag body: SoundFormat 10, and the fixed
// 44 kHz / 16-bit / stereo bits that FLV prescribes for AAC.
inline constexpr uint8_t FlvAacSoundByte = 0xAF;
// The AAC sequence header body: AF 00, then the AudioSpecificConfig.
std::vector<uint8_t> FlvAacSequenceHeader(std::span<const uint8_t> asc);
// The two bytes before a raw AAC frame: AF 01.
inline constexpr uint8_t FlvAacRawPrefix[2] = {FlvAacSoundByte, 0x01};

}  // namespace camrelay::audio
