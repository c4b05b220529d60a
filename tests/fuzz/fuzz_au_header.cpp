// RTP mpeg4-generic payloads into the AAC depacketizer, under each AU
// header layout the first bytes choose: no read past a payload, and every
// AU it hands out within the bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "audio/au_header.hpp"
#include "length_prefixed.hpp"

using namespace camrelay::audio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    AuHeaderConfig cfg;
    cfg.sizeLength = 1 + data[0] % 16;
    cfg.indexLength = data[1] % 5;
    cfg.indexDeltaLength = (data[1] >> 4) % 5;
    cfg.ctsDeltaLength = (data[2] & 1) ? data[2] >> 3 : 0;
    cfg.dtsDeltaLength = (data[2] & 2) ? data[3] >> 3 : 0;
    cfg.randomAccessIndication = (data[2] & 4) != 0;
    cfg.streamStateIndication = data[3] & 3;
    cfg.auxiliaryDataSizeLength = (data[3] & 4) ? 8 : 0;
    AacDepacketizer d(cfg);
    std::vector<AacAu> out;
    uint16_t seq = 0;
    ForEachLengthPrefixed(std::span<const uint8_t>(data + 4, size - 4), [&](std::span<const uint8_t> p) {
        // Each record: marker and timestamp in its first byte, then the payload.
        if (p.empty()) return;
        const bool marker = (p[0] & 1) != 0;
        const uint32_t ts = uint32_t(p[0] >> 1) * 1024;
        out.clear();
        (void)d.Push(p.subspan(1), ts, seq++, marker, out);
        for (const auto& au : out) {
            if (au.bytes.empty() || au.bytes.size() > MaxAuSize) std::abort();
        }
    });
    return 0;
}
