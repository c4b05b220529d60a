#pragma once
// One RTP or RTCP packet as it travels from a source to every player. It is
// created once and then shared read-only; nobody copies or changes it.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace camrelay {

enum RTPTypeValue : int {
    RTP_TYPE_AUDIO = 0,
    RTP_TYPE_VIDEO = 1,
    RTP_TYPE_AUDIOCONTROL = 2,
    RTP_TYPE_VIDEOCONTROL = 3,
};

struct RTPType {
    int value = 0;
    std::string String() const;
    bool operator==(const RTPType&) const = default;
};

struct RTPPack {
    RTPType Type;
    // The complete packet, header included (the usual form).
    std::vector<uint8_t> Buffer;
    // Alternative form, used only when Buffer is empty: consecutive pieces,
    // kept alive by `owners`.
    std::vector<std::span<const uint8_t>> SlicedBuffers;
    std::vector<std::shared_ptr<const void>> owners;

    size_t Len() const {
        if (!Buffer.empty() || SlicedBuffers.empty()) return Buffer.size();
        size_t n = 0;
        for (auto s : SlicedBuffers) n += s.size();
        return n;
    }
    // The packet's pieces in order (one span for the single-buffer form).
    template <class F>
    void ForEachPiece(F&& f) const {
        if (!Buffer.empty() || SlicedBuffers.empty()) {
            f(std::span<const uint8_t>(Buffer));
        } else {
            for (auto s : SlicedBuffers) f(s);
        }
    }
};
using RTPPackPtr = std::shared_ptr<const RTPPack>;

inline RTPPackPtr MakeRTPPack(int type, std::vector<uint8_t> bytes) {
    auto p = std::make_shared<RTPPack>();
    p->Type = RTPType{type};
    p->Buffer = std::move(bytes);
    return p;
}

}  // namespace camrelay
