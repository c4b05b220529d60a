/*
 * Queues whole frames for one viewer but trims the backlog packet by packet. Push appends, then
 * drops down to the limit or, without one, only reports overflow. skip_ counts the front frame's
 * dropped packets, which packets_ and bytes_ leave out, and it goes to the reader with the frames.
 */
#include "hub/player.hpp"

namespace camrelay {

RTPFramePtr FrameOfPacks(std::span<const RTPPackPtr> packs) {
    std::vector<RTPPackPtr> list;
    for (const auto& p : packs)
        if (p) list.push_back(p);
    if (list.empty()) return nullptr;
    return MakeRTPFrame(std::move(list));
}

FrameQueue::Added FrameQueue::Push(std::span<const RTPFramePtr> frames, int64_t limit, size_t maxBytes) {
    Added a;
    for (const auto& f : frames) {
        if (!f || f->packs.empty()) continue;
        frames_.push_back(f);
        packets_ += f->packs.size();
        bytes_ += f->bytes;
    }
    if (limit > 0) {
        // Part of a frame can go: with limit 10, 13 packets queued and 2 in the front frame, three
        // drops remove that frame and leave skip_ at 1 in a longer next one.
        while (packets_ > static_cast<size_t>(limit) || (bytes_ > maxBytes && packets_ > 0)) {
            dropOldest();
            ++a.dropped;
        }
    } else if (packets_ > PlayerSafetyMaxPackets || bytes_ > PlayerSafetyMaxBytes) {
        a.overflow = true;
    }
    return a;
}

void FrameQueue::dropOldest() {
    const auto& front = frames_.front();
    bytes_ -= front->packs[skip_]->Len();
    --packets_;
    if (++skip_ == front->packs.size()) {
        frames_.pop_front();
        skip_ = 0;
    }
}

void FrameQueue::TakeAll(std::vector<RTPFramePtr>& out, size_t& skip) {
    out.assign(std::make_move_iterator(frames_.begin()), std::make_move_iterator(frames_.end()));
    skip = skip_;
    Clear();
}

bool FrameQueue::PopFront(RTPFramePtr& f, size_t& skip) {
    if (frames_.empty()) return false;
    f = std::move(frames_.front());
    frames_.pop_front();
    skip = skip_;
    size_t bytes = f->bytes;
    // dropOldest already took the skipped packets off bytes_, so only the rest of the frame is
    // subtracted.
    for (size_t i = 0; i < skip_; ++i) bytes -= f->packs[i]->Len();
    packets_ -= f->packs.size() - skip_;
    bytes_ -= bytes;
    skip_ = 0;
    return true;
}

void FrameQueue::Clear() {
    frames_.clear();
    skip_ = packets_ = bytes_ = 0;
}

}  // namespace camrelay
