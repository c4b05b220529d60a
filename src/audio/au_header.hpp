#pragma once
// AAC access units out of RTP mpeg4-generic payloads (RFC 3640): the AU
// header section, several AUs in one packet, and AUs fragmented over
// several packets.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace camrelay::audio {

// The fmtp parameters that shape the AU header section. Lengths in bits.
struct AuHeaderConfig {
    int sizeLength = 0;
    int indexLength = 0;
    int indexDeltaLength = 0;
    int ctsDeltaLength = 0;
    int dtsDeltaLength = 0;
    bool randomAccessIndication = false;
    int streamStateIndication = 0;
    int auxiliaryDataSizeLength = 0;

    // Whether every field fits what the parser reads (AU-size present,
    // no field wider than 32 bits).
    bool Valid() const;
    // Whether packets carry an AU header section at all.
    bool HasHeaders() const;
};

// Largest AU taken: 13-bit sizes (AAC-hbr) describe up to 8191 bytes; a
// longer one is no AAC frame.
inline constexpr size_t MaxAuSize = 8191;
// AU headers one packet may carry.
inline constexpr size_t MaxAusPerPacket = 128;

struct AuHeader {
    uint32_t size = 0;
    // The AU's place after the first of the packet: 0 for the first, then
    // 1 + its index delta more than the one before.
    uint32_t index = 0;
};

// The AU headers of one payload and where the AUs begin.
struct AuHeaders {
    std::vector<AuHeader> headers;
    size_t dataOffset = 0;
};

// Reads the AU header section (and skips the auxiliary section) of `payload`.
// Fails, without reading past the payload, when a length runs past it or
// there are more than MaxAusPerPacket headers.
Result<AuHeaders> ParseAuHeaders(std::span<const uint8_t> payload, const AuHeaderConfig& cfg);

// One AAC frame, without any transport header, and its RTP time.
struct AacAu {
    std::vector<uint8_t> bytes;
    uint32_t timestamp = 0;
};

// Turns the payloads of one stream's packets, in arrival order, into whole
// AUs. An AU fragmented over packets is put together while its packets come
// in sequence with one timestamp; a gap drops it. A packet whose headers
// are bad, or whose AUs run past its end, is dropped whole.
class AacDepacketizer {
public:
    explicit AacDepacketizer(AuHeaderConfig cfg, uint32_t samplesPerFrame = 1024)
        : cfg_(cfg), frameTicks_(samplesPerFrame) {}

    // Appends the AUs that `payload` completes to `out`; an error means the
    // packet was dropped.
    Error Push(std::span<const uint8_t> payload, uint32_t timestamp, uint16_t seq, bool marker,
               std::vector<AacAu>& out);

private:
    void dropFragment() {
        frag_.clear();
        fragSize_ = 0;
    }

    AuHeaderConfig cfg_;
    uint32_t frameTicks_;
    // The AU being put together.
    std::vector<uint8_t> frag_;
    size_t fragSize_ = 0;
    uint32_t fragTs_ = 0;
    uint16_t fragSeq_ = 0;
};

}  // namespace camrelay::audio
