#pragma once
// Buffered reading and batched writing over a transport. The first failure
// of each direction sticks: every later call of that direction fails with it.
//
// Writing never copies a payload handed over as a view: Write copies small
// owned bytes (chunk headers) into the batch, WriteView queues a view and
// keeps its owner alive until the batch has left. Flush sends the whole
// batch with one gathered write.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rtmp/transport.hpp"
#include "util/async.hpp"
#include "util/error.hpp"

namespace camrelay::rtmp {

// Owned bytes a batch may gather before its writer is cut off: a writer that
// never flushes must not grow without bound.
inline constexpr size_t kMaxUnsentOwnedBytes = 32u << 20;
// The write error of a writer cut off so.
const Error& ErrUnsentOverBound();

class ReadWriter {
public:
    // bufSize: the reader's buffer (at least 16 bytes); the same size bounds
    // the owned bytes the reading side lets wait before it flushes them.
    ReadWriter(Transport& t, size_t bufSize);
    ReadWriter(const ReadWriter&) = delete;
    ReadWriter& operator=(const ReadWriter&) = delete;

    // Exactly p.size() bytes.
    Task<Error> Read(std::span<uint8_t> p);
    // n (1 to 4) bytes into a value, most or least significant first; 0 on
    // failure, which is then in ReadError.
    Task<uint32_t> ReadUintBE(int n);
    Task<uint32_t> ReadUintLE(int n);
    // The next n bytes (n at most the buffer size) without consuming them;
    // empty on failure.
    Task<std::span<const uint8_t>> Peek(size_t n);
    // Consumes n bytes of a successful Peek.
    void Skip(size_t n);
    const Error& ReadError() const { return readError_; }

    Error Write(std::span<const uint8_t> p);
    Error WriteView(std::span<const uint8_t> p, const std::shared_ptr<const void>& owner);
    Error WriteUintBE(uint32_t v, int n);
    Error WriteUintLE(uint32_t v, int n);
    // Sends everything written so far. Flushes run one at a time, in order;
    // writes made while one is under way leave with the next.
    Task<Error> Flush();
    // Sends what is written now, when no flush is under way, as far as the
    // transport takes it without waiting; true when nothing is left. The
    // rest leaves with the next Flush.
    bool FlushNow();
    const Error& WriteError() const { return writeError_; }

    // Bytes waiting for a flush: owned ones, and all of them.
    size_t BufferedOwned() const { return pending_.arena.size(); }
    size_t Buffered() const { return pending_.bytes; }
    size_t BufferSize() const { return rbuf_.size(); }

private:
    struct Batch {
        struct Piece {
            const uint8_t* ext;  // nullptr: bytes of the arena from off
            size_t off, len;
        };
        std::vector<uint8_t> arena;
        std::vector<Piece> pieces;
        std::vector<std::shared_ptr<const void>> owners;
        size_t bytes = 0;
        void clear();
    };

    // At least n bytes buffered (n <= buffer size), false on failure.
    Task<bool> ensure(size_t n);
    Task<uint32_t> readUint(int n, bool bigEndian);
    bool failWrite(Error e);
    // The batch's buffers in iov_, less its first `skip` bytes (sent already).
    void fillIov(const Batch& b, size_t skip);

    Transport& t_;
    std::vector<uint8_t> rbuf_;
    size_t rpos_ = 0, rend_ = 0;
    Error readError_, writeError_;
    Batch pending_, inflight_;
    std::vector<asio::const_buffer> iov_;
    AsyncMutex flushMu_;
    bool flushing_ = false;  // a Flush is writing (the connection's loop only)
    size_t sentAhead_ = 0;   // bytes at the front of pending_ that FlushNow sent
};

}  // namespace camrelay::rtmp
