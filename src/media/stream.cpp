#include "media/stream.hpp"

#include <cstddef>
#include <new>

namespace camrelay {

namespace {

// Spent packets and control blocks of one thread, at most kCached each.
// Trivially destructible, so that a packet let go during the thread's exit
// finds out that the cache is gone.
constexpr size_t kCached = 1024;
constexpr size_t kBlockSize = 64;
struct PacketCache {
    Packet* packets[kCached];
    size_t nPackets = 0;
    void* blocks[kCached];
    size_t nBlocks = 0;
    bool gone = false;
};
thread_local PacketCache cache;
struct CacheEnd {
    ~CacheEnd() {
        for (size_t i = 0; i < cache.nPackets; ++i) delete cache.packets[i];
        for (size_t i = 0; i < cache.nBlocks; ++i) ::operator delete(cache.blocks[i]);
        cache.nPackets = cache.nBlocks = 0;
        cache.gone = true;
    }
};
thread_local CacheEnd cacheEnd;

// This thread's cache. The first use registers its clean-up with the
// thread, also on a thread that only lets packets go.
PacketCache& Local() {
    (void)cacheEnd;
    return cache;
}

// Control blocks of cached packets, all of one size: shared_ptr asks for
// one block at a time.
template <class T>
struct BlockAlloc {
    using value_type = T;
    BlockAlloc() = default;
    template <class U>
    BlockAlloc(const BlockAlloc<U>&) {}
    T* allocate(size_t) {
        static_assert(sizeof(T) <= kBlockSize && alignof(T) <= alignof(std::max_align_t));
        PacketCache& c = Local();
        if (c.nBlocks > 0) return static_cast<T*>(c.blocks[--c.nBlocks]);
        return static_cast<T*>(::operator new(kBlockSize));
    }
    void deallocate(T* p, size_t) {
        PacketCache& c = Local();
        if (!c.gone && c.nBlocks < kCached) {
            c.blocks[c.nBlocks++] = p;
            return;
        }
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const BlockAlloc<U>&) const {
        return true;
    }
};

struct Recycle {
    void operator()(Packet* p) const {
        PacketCache& c = Local();
        if (c.gone || c.nPackets == kCached) {
            delete p;
            return;
        }
        // Emptied now: the bytes it pointed to must not wait for its reuse.
        p->Data.clear();
        p->Shared.reset();
        p->IsVideo = false;
        p->TimeStamp = 0;
        p->PictureEnd = false;
        c.packets[c.nPackets++] = p;
    }
};

}  // namespace

std::shared_ptr<Packet> NewCachedPacket() {
    PacketCache& c = Local();
    Packet* p = c.nPackets > 0 ? c.packets[--c.nPackets] : new Packet();
    // Should the control block fail, the constructor hands p to Recycle.
    return std::shared_ptr<Packet>(p, Recycle{}, BlockAlloc<Packet>{});
}

size_t Packet::Size() const {
    size_t n = 0;
    for (const auto& s : Data) n += s.Data.size();
    return n;
}

std::vector<uint8_t> Packet::Bytes() const {
    std::vector<uint8_t> out;
    out.reserve(Size());
    for (const auto& s : Data) out.insert(out.end(), s.Data.begin(), s.Data.end());
    return out;
}

size_t Stream::Offer(std::span<PacketPtr> ps, bool handOver) {
    const size_t put = FrameChan.TryPutSome(ps);
    // A full or closed queue: the consumer must see what it holds.
    if (!handOver && put == ps.size()) return put;
    if (Drain)
        Drain();
    else
        FrameChan.WakeReceiverHere();
    return put;
}

size_t Stream::Take(std::vector<PacketPtr>& out, size_t max) {
    size_t n = FrameChan.TryRecvSome(out, max);
    if (Source && n < max) n += Source->Pull(out, max - n);
    return n;
}

MediaInfo LiveStream(std::string id, CodecType vcodec, CodecType acodec) {
    MediaInfo m;
    m.IsLive = true;
    m.StreamID = std::move(id);
    m.Vcodec = vcodec;
    m.Acodec = acodec;
    return m;
}

// Behaves as the leftmost match of ".*/([^.]+)\.*[^.]*" (where "." of ".*"
// stops at a line feed): within the first line that has a "/" followed by a
// character other than ".", the last such "/" wins, and the capture runs to
// the next ".".
Result<std::string> StreamID(std::string_view s) {
    size_t lineStart = 0;
    while (lineStart <= s.size()) {
        size_t lineEnd = s.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = s.size();
        for (size_t p = lineEnd; p-- > lineStart;) {
            if (s[p] == '/' && p + 1 < s.size() && s[p + 1] != '.') {
                size_t end = s.find('.', p + 1);
                if (end == std::string_view::npos) end = s.size();
                return std::string(s.substr(p + 1, end - p - 1));
            }
        }
        if (lineEnd == s.size()) break;
        lineStart = lineEnd + 1;
    }
    return Error("url format err");
}

}  // namespace camrelay
