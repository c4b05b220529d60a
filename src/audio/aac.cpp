/*
 * Converts between AudioSpecificConfig bytes and their fields, and wraps such a config as an FLV
 * sequence header. Parsing and building share one rate table, whose positions are the index values
 * on the wire.
 */
#include "audio/aac.hpp"

#include <array>

namespace camrelay::audio {

namespace {
// The order is fixed by the format: index 4 means 44100. Reordering would break both directions.
constexpr std::array<int, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
}

// For example, 12 10 reads as 00010 0100 0010 0: object type 2, rate index 4 (44100), 2 channels
// and 1024-sample frames.
std::optional<AacConfig> ParseAudioSpecificConfig(std::span<const uint8_t> asc) {
    if (asc.size() < 2) return std::nullopt;
    AacConfig c;
    size_t bit = 0;
    // Does no bounds check itself, so each call must be covered by left() or by the size check
    // above.
    auto read = [&](int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++bit) v = (v << 1) | ((asc[bit >> 3] >> (7 - (bit & 7))) & 1u);
        return v;
    };
    auto left = [&] { return asc.size() * 8 - bit; };
    c.objectType = int(read(5));
    // 31 is an escape: six more bits are added to 32.
    if (c.objectType == 31) {
        if (left() < 6) return std::nullopt;
        c.objectType = 32 + int(read(6));
    }
    if (left() < 4) return std::nullopt;
    const uint32_t index = read(4);
    // 15 announces an explicit 24-bit rate; 13 and 14 have no rate and are refused.
    if (index == 15) {
        if (left() < 24) return std::nullopt;
        c.sampleRate = int(read(24));
    } else if (index < kRates.size()) {
        c.sampleRate = kRates[index];
    } else {
        return std::nullopt;
    }
    if (left() < 4) return std::nullopt;
    c.channels = int(read(4));
    if (c.sampleRate <= 0) return std::nullopt;
    // The object types whose config goes on with a GASpecificConfig.
    const int t = c.objectType;
    const bool ga = (t >= 1 && t <= 4) || t == 6 || t == 7 || t == 17 || (t >= 19 && t <= 23);
    if (ga && left() >= 1 && read(1) == 1) c.frameLength = 960;
    return c;
}

std::vector<uint8_t> MakeAudioSpecificConfig(int objectType, int sampleRate, int channels) {
    // Stays 15, the explicit-rate form, unless the table has the rate.
    uint32_t index = 15;
    for (size_t i = 0; i < kRates.size(); ++i)
        if (kRates[i] == sampleRate) index = uint32_t(i);
    std::vector<uint8_t> out;
    uint64_t bits = 0;
    int n = 0;
    // Appends the low w bits of v, highest first. The longest config is 5+4+24+4+3 = 40 bits, so
    // 64 are enough.
    auto put = [&](uint32_t v, int w) {
        bits = (bits << w) | (v & ((1u << w) - 1));
        n += w;
    };
    put(uint32_t(objectType), 5);
    put(index, 4);
    if (index == 15) put(uint32_t(sampleRate), 24);
    put(uint32_t(channels), 4);
    put(0, 3);  // GASpecificConfig: 1024-sample frames, no core coder, no extension
    while (n % 8) put(0, 1);
    for (int i = n - 8; i >= 0; i -= 8) out.push_back(uint8_t(bits >> i));
    return out;
}

std::vector<uint8_t> FlvAacSequenceHeader(std::span<const uint8_t> asc) {
    std::vector<uint8_t> out{FlvAacSoundByte, 0x00};
    out.insert(out.end(), asc.begin(), asc.end());
    return out;
}

}  // namespace camrelay::audio
