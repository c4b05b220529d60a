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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CAMRELAY_PACK_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CAMRELAY_PACK_CACHE 0
#endif
#endif
#ifndef CAMRELAY_PACK_CACHE
#define CAMRELAY_PACK_CACHE 1
#endif

// Packets are made and freed by the tens of thousands a second, nearly all
// of a camera's few sizes, and a group of pictures is freed at once when
// the next key picture replaces it. glibc serves blocks over 1 KiB from its
// shared bins, not its per-thread cache: each thread keeps the packet
// blocks it freed, by size class, up to a bound, for the next packets it
// makes. (Not under the sanitizers, which must see every block come and go.)
class PackBlocks {
public:
    static void* Take(size_t n) {
#if CAMRELAY_PACK_CACHE
        const size_t c = classOf(n);
        if (c < kClasses) {
            State& s = state();
            if (Free* f = s.heads[c]) {
                s.heads[c] = f->next;
                s.bytes -= sizeOf(c);
                return f;
            }
            return ::operator new(sizeOf(c));
        }
#endif
        return ::operator new(n);
    }

    static size_t CachedBytes() {
#if CAMRELAY_PACK_CACHE
        return state().bytes;
#else
        return 0;
#endif
    }

    static void Give(void* p, [[maybe_unused]] size_t n) {
#if CAMRELAY_PACK_CACHE
        const size_t c = classOf(n);
        if (c < kClasses) {
            State& s = state();
            if (!s.closed && s.bytes + sizeOf(c) <= kMaxCachedBytes) {
                auto* f = static_cast<Free*>(p);
                f->next = s.heads[c];
                s.heads[c] = f;
                s.bytes += sizeOf(c);
                return;
            }
        }
#endif
        ::operator delete(p);
    }

private:
    static constexpr size_t kStep = 32;
    static constexpr size_t kClasses = 64;  // blocks up to 2 KiB
    [[maybe_unused]] static constexpr size_t kMaxCachedBytes = 4u << 20;  // a few groups of pictures
    static size_t classOf(size_t n) { return (n + kStep - 1) / kStep - 1; }
    static size_t sizeOf(size_t c) { return (c + 1) * kStep; }

    struct Free {
        Free* next;
    };
    struct State {
        Free* heads[kClasses] = {};
        size_t bytes = 0;
        bool closed = false;
        // A thread that ends gives its blocks back; packets it frees after
        // that go straight back too.
        ~State() {
            closed = true;
            for (auto*& h : heads)
                while (Free* f = h) {
                    h = f->next;
                    ::operator delete(f);
                }
            bytes = 0;
        }
    };
    static State& state() {
        thread_local State s;
        return s;
    }
};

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
        auto* block = static_cast<uint8_t*>(PackBlocks::Take(n * sizeof(T) + extra));
        *tail = block + n * sizeof(T);
        return reinterpret_cast<T*>(block);
    }
    void deallocate(T* p, size_t n) { PackBlocks::Give(p, n * sizeof(T) + extra); }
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

size_t PackBlockCacheBytes() { return PackBlocks::CachedBytes(); }

RTPPackPtr AllocRTPPack(int type, size_t n, uint8_t*& bytes) {
    uint8_t* tail = nullptr;
    auto p = std::allocate_shared<TailPack>(TailAllocator<TailPack>(n, &tail), type, &tail, n);
    bytes = tail;
    return p;
}

}  // namespace camrelay
