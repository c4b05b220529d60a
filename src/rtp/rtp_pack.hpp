#pragma once
// One RTP or RTCP packet as it travels from a source to every player. It is
// created once and then shared read-only; nobody copies or changes it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/once_slot.hpp"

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

// The bytes of a packet: either its own vector, or a view of bytes that
// live in the same allocation as the packet (see MakeRTPPack).
class PackBytes {
public:
    PackBytes() = default;
    PackBytes(std::vector<uint8_t> v) : own_(std::move(v)), data_(own_.data()), size_(own_.size()) {}
    // A copy owns its bytes; a move keeps what the source pointed at.
    PackBytes(const PackBytes& o) : PackBytes(std::vector<uint8_t>(o.begin(), o.end())) {}
    PackBytes& operator=(const PackBytes& o) { return *this = std::vector<uint8_t>(o.begin(), o.end()); }
    PackBytes(PackBytes&& o) noexcept : own_(std::move(o.own_)), data_(o.data_), size_(o.size_) {
        o.data_ = nullptr;
        o.size_ = 0;
    }
    PackBytes& operator=(PackBytes&& o) noexcept {
        own_ = std::move(o.own_);
        data_ = o.data_;
        size_ = o.size_;
        o.data_ = nullptr;
        o.size_ = 0;
        return *this;
    }
    PackBytes& operator=(std::vector<uint8_t> v) {
        own_ = std::move(v);
        data_ = own_.data();
        size_ = own_.size();
        return *this;
    }
    // A view of `n` bytes at `p` that outlive this object.
    static PackBytes View(const uint8_t* p, size_t n) {
        PackBytes b;
        b.data_ = p;
        b.size_ = n;
        return b;
    }

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }
    uint8_t operator[](size_t i) const { return data_[i]; }
    operator std::span<const uint8_t>() const { return {data_, size_}; }
    operator std::vector<uint8_t>() const { return {begin(), end()}; }

private:
    std::vector<uint8_t> own_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

struct RTPPack {
    RTPType Type;
    // The complete packet, header included (the usual form).
    PackBytes Buffer;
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

// A packet of `n` bytes whose bytes share one allocation with the packet
// and its reference count; `bytes` receives where to write them (before the
// packet is shared).
RTPPackPtr AllocRTPPack(int type, size_t n, uint8_t*& bytes);

// The bytes of freed packet blocks that the calling thread keeps for its
// next packets (0 where the sanitizers keep no cache). For the memory bench.
size_t PackBlockCacheBytes();

// A packet holding a copy of `bytes`, in one allocation.
inline RTPPackPtr MakeRTPPack(int type, std::span<const uint8_t> bytes) {
    uint8_t* dst = nullptr;
    auto p = AllocRTPPack(type, bytes.size(), dst);
    if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
    return p;
}
inline RTPPackPtr MakeRTPPack(int type, std::vector<uint8_t> bytes) {
    auto p = std::make_shared<RTPPack>();
    p->Type = RTPType{type};
    p->Buffer = std::move(bytes);
    return p;
}

// The packets of one video frame (same timestamp, up to the marker bit), or
// one audio or control packet, in source order. Made once by the pusher and
// shared read-only by every player's queue and the GOP cache.
struct RTPFrame {
    std::vector<RTPPackPtr> packs;
    size_t bytes = 0;  // sum of the packets' Len()
    // The pusher's source epoch when the frame was made (Pusher::SourceEpoch);
    // 0 for a frame that tells none.
    uint32_t epoch = 0;

    // What its consumers derive from the frame once for all of them (the
    // FLV and RTMP viewers' NAL units); it keeps nothing of the frame alive.
    OnceSlot Derived;
};
using RTPFramePtr = std::shared_ptr<const RTPFrame>;

inline RTPFramePtr MakeRTPFrame(std::vector<RTPPackPtr> packs, uint32_t epoch = 0) {
    auto f = std::make_shared<RTPFrame>();
    f->epoch = epoch;
    for (const auto& p : packs) f->bytes += p->Len();
    f->packs = std::move(packs);
    return f;
}

}  // namespace camrelay
