/*
 * Buffers reads from the transport and gathers outgoing bytes into a batch for one gathered write.
 * Write copies its bytes into pending_, while WriteView only refers to them there. Flush swaps
 * that batch into inflight_ and waits for the send; FlushNow sends from pending_ directly and
 * counts in sentAhead_ what has left. The first error in each direction is kept and makes later
 * reads or writes fail.
 */
#include "rtmp/read_writer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/net.hpp"
#include "util/text.hpp"

namespace camrelay::rtmp {

namespace {
// Header bytes kept between flushes.
constexpr size_t kKeepArena = 64 * 1024;
}  // namespace

// Releases the owners, so it may run only when the transport no longer needs the pieces.
void ReadWriter::Batch::clear() {
    ClearKeeping(arena, kKeepArena);
    ClearKeeping(pieces);
    ClearKeeping(owners);
    bytes = 0;
}

// The minimum keeps room for the up to four bytes readUint asks of ensure.
ReadWriter::ReadWriter(Transport& t, size_t bufSize) : t_(t), rbuf_(std::max<size_t>(bufSize, 16)) {}

// Makes n unread bytes contiguous at rpos_; n must not exceed the buffer, or the loop could never
// finish. With rpos_ 10, rend_ 12 and n 4 the two unread bytes move to the front and reading goes
// on until rend_ is at least 4.
Task<bool> ReadWriter::ensure(size_t n) {
    if (readError_) co_return false;
    if (rend_ - rpos_ >= n) co_return true;
    if (rpos_ > 0) {
        std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
        rend_ -= rpos_;
        rpos_ = 0;
    }
    while (rend_ < n) {
        auto r = co_await t_.ReadSome(std::span(rbuf_).subspan(rend_));
        if (r.ec) {
            readError_ = IOError(r.ec);
            co_return false;
        }
        rend_ += r.n;
    }
    co_return true;
}

Task<Error> ReadWriter::Read(std::span<uint8_t> p) {
    if (readError_) co_return readError_;
    size_t got = std::min(p.size(), rend_ - rpos_);
    if (got > 0) std::memcpy(p.data(), rbuf_.data() + rpos_, got);
    rpos_ += got;
    while (got < p.size()) {
        const size_t want = p.size() - got;
        IoResult r;
        if (want >= rbuf_.size()) {
            // Large reads go straight into the caller's memory.
            r = co_await t_.ReadSome(p.subspan(got));
            if (!r.ec) got += r.n;
        } else {
            // The buffered bytes were copied out before this point, so the reset loses none. If 10
            // are wanted and 50 arrive, 40 stay for the next read.
            rpos_ = rend_ = 0;
            r = co_await t_.ReadSome(rbuf_);
            if (!r.ec) {
                rend_ = r.n;
                size_t take = std::min(want, rend_);
                std::memcpy(p.data() + got, rbuf_.data(), take);
                rpos_ = take;
                got += take;
            }
        }
        if (r.ec) {
            readError_ = (got > 0 && r.ec == asio::error::eof) ? Error("unexpected EOF") : IOError(r.ec);
            co_return readError_;
        }
    }
    co_return Error();
}

// A failed read also gives 0; the kept error then fails the next Read. The bytes 01 02 03 give
// 66051 big-endian and 197121 little-endian.
Task<uint32_t> ReadWriter::readUint(int n, bool bigEndian) {
    if (n < 1 || n > 4) co_return 0;
    const bool ok = co_await ensure(static_cast<size_t>(n));
    if (!ok) co_return 0;
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t b = rbuf_[rpos_ + i];
        if (bigEndian)
            v = (v << 8) | b;
        else
            v |= b << (8 * i);
    }
    rpos_ += static_cast<size_t>(n);
    co_return v;
}

Task<uint32_t> ReadWriter::ReadUintBE(int n) { return readUint(n, true); }
Task<uint32_t> ReadWriter::ReadUintLE(int n) { return readUint(n, false); }

// The bytes are not consumed, and the view holds only until the next read, which may move or
// refill the buffer.
Task<std::span<const uint8_t>> ReadWriter::Peek(size_t n) {
    if (n > rbuf_.size()) co_return std::span<const uint8_t>();
    // (g++ 12 mishandles co_await inside || and ?:.)
    const bool ok = co_await ensure(n);
    if (!ok) co_return std::span<const uint8_t>();
    co_return std::span<const uint8_t>(rbuf_.data() + rpos_, n);
}

void ReadWriter::Skip(size_t n) { rpos_ += std::min(n, rend_ - rpos_); }

const Error& ErrUnsentOverBound() {
    static const Error e = Errorf("rtmp: unsent data over %d bytes", kMaxUnsentOwnedBytes);
    return e;
}

bool ReadWriter::failWrite(Error e) {
    writeError_ = std::move(e);
    pending_.clear();
    sentAhead_ = 0;
    return false;
}

Error ReadWriter::Write(std::span<const uint8_t> p) {
    if (writeError_) return writeError_;
    if (p.empty()) return Error();
    auto& b = pending_;
    if (b.arena.size() + p.size() > kMaxUnsentOwnedBytes) {
        failWrite(ErrUnsentOverBound());
        return writeError_;
    }
    // Owned pieces keep an offset, not a pointer, because the arena may move as it grows. After 12
    // bytes at offset 0, another 4 start at 12 and make one piece of 16.
    const size_t off = b.arena.size();
    b.arena.insert(b.arena.end(), p.begin(), p.end());
    // Owned bytes that follow owned bytes extend the same piece.
    if (!b.pieces.empty() && !b.pieces.back().ext && b.pieces.back().off + b.pieces.back().len == off)
        b.pieces.back().len += p.size();
    else
        b.pieces.push_back({nullptr, off, p.size()});
    b.bytes += p.size();
    return Error();
}

Error ReadWriter::WriteView(std::span<const uint8_t> p, const std::shared_ptr<const void>& owner) {
    if (!owner) return Write(p);
    if (writeError_) return writeError_;
    if (p.empty()) return Error();
    auto& b = pending_;
    // A view that continues the previous one in memory extends it.
    if (!b.pieces.empty() && b.pieces.back().ext && b.pieces.back().ext + b.pieces.back().len == p.data())
        b.pieces.back().len += p.size();
    else
        b.pieces.push_back({p.data(), 0, p.size()});
    // Checked apart from the merge, as bytes adjacent in memory can have different owners and each
    // must be held until the send is over.
    if (b.owners.empty() || b.owners.back() != owner) b.owners.push_back(owner);
    b.bytes += p.size();
    return Error();
}

Error ReadWriter::WriteUintBE(uint32_t v, int n) {
    uint8_t b[4];
    n = std::clamp(n, 1, 4);
    for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    return Write(std::span<const uint8_t>(b, static_cast<size_t>(n)));
}

Error ReadWriter::WriteUintLE(uint32_t v, int n) {
    uint8_t b[4];
    n = std::clamp(n, 1, 4);
    for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return Write(std::span<const uint8_t>(b, static_cast<size_t>(n)));
}

Task<Error> ReadWriter::Flush() {
    co_await flushMu_.Lock();
    flushing_ = true;
    struct Unlock {
        ReadWriter& rw;
        ~Unlock() {
            rw.flushing_ = false;
            rw.flushMu_.Unlock();
        }
    } unlock{*this};
    if (writeError_) {
        pending_.clear();
        co_return writeError_;
    }
    if (pending_.bytes == 0) co_return Error();
    // Writes made during the wait go to the other batch, so the arena that iov_ points into can't
    // move. sentAhead_ belongs to the batch now in flight and restarts at 0.
    std::swap(pending_, inflight_);
    fillIov(inflight_, std::exchange(sentAhead_, 0));
    auto ec = co_await t_.WriteAll(iov_);
    ClearKeeping(iov_);
    inflight_.clear();
    if (ec) failWrite(IOError(ec));
    co_return writeError_;
}

// Refuses while a Flush runs, as its bytes could overtake that batch. If 600 of 1000 bytes leave,
// the batch stays whole, sentAhead_ is 600 and the next send starts there.
bool ReadWriter::FlushNow() {
    if (flushing_ || writeError_) return false;
    if (pending_.bytes == 0) return true;
    fillIov(pending_, sentAhead_);
    boost::system::error_code ec;
    const size_t n = t_.TrySendNow(iov_, ec);
    ClearKeeping(iov_);
    if (ec) {
        failWrite(IOError(ec));
        return false;
    }
    sentAhead_ += n;
    if (sentAhead_ < pending_.bytes) return false;
    pending_.clear();
    sentAhead_ = 0;
    return true;
}

// Leaves out what was already sent: with pieces of 12 and 1000 bytes and skip 600, the first is
// passed over and the second starts at 588 with 412 left.
void ReadWriter::fillIov(const Batch& b, size_t skip) {
    iov_.clear();
    iov_.reserve(b.pieces.size());
    for (const auto& p : b.pieces) {
        const uint8_t* at = p.ext ? p.ext : b.arena.data() + p.off;
        if (skip >= p.len) {
            skip -= p.len;
            continue;
        }
        iov_.emplace_back(at + skip, p.len - skip);
        skip = 0;
    }
}

}  // namespace camrelay::rtmp
