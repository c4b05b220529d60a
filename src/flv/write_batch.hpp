#pragma once
// Bytes gathered for one vectored write to a peer.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "media/stream.hpp"

namespace camrelay::flv {

// Collects the pieces of several tags so that a writer sends them with one
// gathered write. Small pieces (tag headers, length fields, the header
// buffers of a VideoTag that are overwritten on its next call) are copied
// into the batch's own storage, where neighbours merge into one buffer;
// payload is kept as a view whose owner the batch holds until Clear.
// A view without an owner must outlive the write.
class WriteBatch {
public:
    // Pieces up to this size are copied rather than viewed.
    static constexpr size_t kCopyMax = 64;

    void Copy(std::span<const uint8_t> b);
    void View(std::span<const uint8_t> b, std::shared_ptr<const void> owner);
    // A slice is copied when small, else viewed with its owner kept.
    void Append(const FrameSlice& s);

    // The buffers in order, for a vectored write; valid until the next
    // change of the batch.
    template <class F>
    void ForEachBuffer(F&& f) const {
        for (const auto& p : pieces_)
            f(std::span<const uint8_t>(p.ptr != nullptr ? p.ptr : copied_.data() + p.off, p.len));
    }

    size_t Size() const { return size_; }
    size_t BufferCount() const { return pieces_.size(); }
    bool Empty() const { return size_ == 0; }
    // Forgets the pieces and drops the owners; storage is kept for reuse.
    void Clear();
    // All bytes in one buffer (tests and diagnostics).
    std::vector<uint8_t> Bytes() const;

private:
    // A copied piece lives at `off` in copied_ (ptr null): its address is
    // resolved only when read, since copied_ may move as it grows.
    struct Piece {
        const uint8_t* ptr;
        size_t off;
        size_t len;
    };
    std::vector<uint8_t> copied_;
    std::vector<Piece> pieces_;
    std::vector<std::shared_ptr<const void>> owners_;
    size_t size_ = 0;
};

}  // namespace camrelay::flv
