#include "rtp/rtp_pack.hpp"

#include <new>

namespace camrelay {

std::string RTPType::String() const {
    switch (value) {
        case RTP_TYPE_AUDIO: return "audio";
        case RTP_TYPE_VIDEO: return "video";
        case RTP_TYPE_AUDIOCONTROL: return "audio control";
        case RTP_TYPE_VIDEOCONTROL: return "video control";
        default: return "unknow";
    }
}

namespace {

// Allocates what allocate_shared asks for plus `extra` bytes behind it, and
// tells where those bytes start. allocate_shared allocates once, before it
// constructs the packet, so the packet can point at its own tail.
template <class T>
struct TailAllocator {
    using value_type = T;
    size_t extra;
    uint8_t** tail;

    TailAllocator(size_t e, uint8_t** t) : extra(e), tail(t) {}
    template <class U>
    TailAllocator(const TailAllocator<U>& o) : extra(o.extra), tail(o.tail) {}

    T* allocate(size_t n) {
        auto* block = static_cast<uint8_t*>(::operator new(n * sizeof(T) + extra));
        *tail = block + n * sizeof(T);
        return reinterpret_cast<T*>(block);
    }
    void deallocate(T* p, size_t) { ::operator delete(p); }
    template <class U>
    bool operator==(const TailAllocator<U>& o) const {
        return extra == o.extra;
    }
};

struct TailPack : RTPPack {
    TailPack(int type, uint8_t* const* tail, size_t n) {
        Type = RTPType{type};
        Buffer = PackBytes::View(*tail, n);
    }
};

}  // namespace

RTPPackPtr AllocRTPPack(int type, size_t n, uint8_t*& bytes) {
    uint8_t* tail = nullptr;
    auto p = std::allocate_shared<TailPack>(TailAllocator<TailPack>(n, &tail), type, &tail, n);
    bytes = tail;
    return p;
}

}  // namespace camrelay
