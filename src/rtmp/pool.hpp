#pragma once
// Bump allocator for incoming message payloads: views are carved from large
// blocks instead of one allocation per message. A block is never reused; it
// lives while any view into it does.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace camrelay::rtmp {

inline constexpr size_t maxpoolsize = 512000;

struct PoolView {
    std::span<uint8_t> data;
    std::shared_ptr<const void> owner;
};

class Pool {
public:
    // A request larger than a block gets a block of its own.
    PoolView Get(size_t size);

private:
    size_t pos = 0;
    std::shared_ptr<uint8_t[]> buf;
    size_t cap_ = 0;
};

}  // namespace camrelay::rtmp
