/*
 * Gathers bytes for one write as an ordered list of pieces, each either an offset into the batch's
 * own storage or a pointer to bytes held elsewhere. Append chooses between the two by size, and
 * Clear must wait until the write is done, as it releases the owners.
 */
#include "flv/write_batch.hpp"

#include <algorithm>

namespace camrelay::flv {

void WriteBatch::Copy(std::span<const uint8_t> b) {
    if (b.empty()) return;
    const size_t off = copied_.size();
    copied_.insert(copied_.end(), b.begin(), b.end());
    size_ += b.size();
    // Merges only when the last piece is a copied one ending where these bytes begin. After a view
    // a new piece is needed, or the bytes would be sent ahead of that view.
    if (!pieces_.empty() && pieces_.back().ptr == nullptr && pieces_.back().off + pieces_.back().len == off) {
        pieces_.back().len += b.size();
        return;
    }
    pieces_.push_back(Piece{nullptr, off, b.size()});
}

void WriteBatch::View(std::span<const uint8_t> b, std::shared_ptr<const void> owner) {
    if (b.empty()) return;
    if (owner) owners_.push_back(std::move(owner));
    pieces_.push_back(Piece{b.data(), 0, b.size()});
    size_ += b.size();
}

void WriteBatch::Append(const FrameSlice& s) {
    if (s.Data.size() <= kCopyMax)
        Copy(s.Data);
    else
        View(s.Data, s.owner);
}

void WriteBatch::Clear() {
    copied_.clear();
    pieces_.clear();
    owners_.clear();
    size_ = 0;
}

std::vector<uint8_t> WriteBatch::Bytes() const {
    std::vector<uint8_t> out;
    out.reserve(size_);
    ForEachBuffer([&](std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); });
    return out;
}

}  // namespace camrelay::flv
