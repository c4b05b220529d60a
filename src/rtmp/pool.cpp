#include "rtmp/pool.hpp"

namespace camrelay::rtmp {

PoolView Pool::Get(size_t size) {
    if (size > maxpoolsize) {
        // Only the message itself: the shared block stays as it is.
        std::shared_ptr<uint8_t[]> own(new uint8_t[size]);
        return {std::span<uint8_t>(own.get(), size), own};
    }
    if (!buf || cap_ - pos < size) {
        // Not zero-filled: every byte handed out is written before it is read,
        // and untouched pages cost no memory.
        buf.reset(new uint8_t[maxpoolsize]);
        cap_ = maxpoolsize;
        pos = 0;
    }
    PoolView v{std::span<uint8_t>(buf.get() + pos, size), buf};
    pos += size;
    return v;
}

}  // namespace camrelay::rtmp
