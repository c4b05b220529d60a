#pragma once
// A control connection with a per-call deadline on every read and write,
// and the buffered reading that both RTSP peers use. Everything but Close
// runs on the connection's own loop.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "util/async.hpp"
#include "util/runtime.hpp"

namespace camrelay {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// How long a stream source's data may pile up before it is read: at most
// 40 ms on top of a camera's own latency, for a read per picture (at 25 a
// second) instead of one per packet. Against 20 ms it takes a fifth off the
// CPU of every TCP viewer, whose writes follow the reads.
inline constexpr std::chrono::milliseconds kCameraReadCoalesce{40};

class RichConn : public std::enable_shared_from_this<RichConn> {
public:
    // timeout <= 0: no deadline. readBuffer: the most the buffered reader
    // grows to (a single interleaved frame may take it past that).
    RichConn(tcp::socket sock, std::chrono::nanoseconds timeout, size_t readBuffer);
    ~RichConn();

    void SetTimeout(std::chrono::nanoseconds t) { timeout_ = t; }
    std::chrono::nanoseconds Timeout() const { return timeout_; }
    // After a read that emptied the socket, the next one waits up to `d`
    // (the loop's shared tick) so that a burst arrives whole: a camera
    // writes one packet per call, and reading each alone costs a read and
    // an empty read per packet. 0: read at once. Only from the connection's
    // loop.
    void SetReadCoalesce(std::chrono::steady_clock::duration d);

    // Buffered reads; each failure (end of stream, deadline, close) throws
    // boost::system::system_error.
    Task<uint8_t> ReadByte();
    Task<> ReadFull(std::span<uint8_t> out);
    // One line up to "\n", returned without it; a line longer than maxLen
    // fails with "line too long".
    Task<std::string> ReadLine(size_t maxLen);
    // Bytes already buffered but not yet consumed.
    size_t Buffered() const { return rend_ - rpos_; }
    // What the read buffer holds from the heap (its capacity).
    size_t BufferBytes() const { return rbuf_.capacity(); }

    // Parsing in place: the buffered bytes (valid until the next read),
    // taking `n` of them, and one more read from the socket, after making
    // room for at least `want` buffered bytes.
    std::span<const uint8_t> Peek() const { return {rbuf_.data() + rpos_, rend_ - rpos_}; }
    void Consume(size_t n) { rpos_ += n; }
    Task<> Fill(size_t want = 1);

    // Writes all of bufs. What the socket takes at once leaves in one
    // sendmsg of every piece; only a rest waits for room, under the write
    // deadline. At most one Write at a time.
    Task<size_t> Write(std::span<const asio::const_buffer> bufs);
    Task<size_t> Write(asio::const_buffer buf) { co_return co_await Write(std::span<const asio::const_buffer>(&buf, 1)); }
    // Without waiting: the bytes of bufs that the socket takes now.
    size_t TrySend(std::span<const asio::const_buffer> bufs, boost::system::error_code& ec);

    // Closes the socket on its own loop; pending operations then fail.
    void Close();
    Executor GetExecutor() { return sock_.get_executor(); }
    const std::string& RemoteAddr() const { return remote_; }
    const std::string& LocalAddr() const { return local_; }

private:
    using Clock = std::chrono::steady_clock;
    static Clock::time_point CoarseNow();
    // Deadlines: a wait notes when it must be over; one timer per
    // connection looks at the notes now and then instead of being re-armed
    // for every read and write.
    void startWait(Clock::time_point& deadline);
    void watch(Clock::time_point at);
    void onWatch();
    [[noreturn]] void fail(const boost::system::error_code& ec) const;
    // n bytes read into a room of `room`; atTick: by the read that follows
    // a coalescing reader's tick.
    void took(size_t n, size_t room, bool atTick);
    // While reads wait for the tick, arrivals below the receive low-water
    // mark do not make the socket readable, so they wake nobody.
    void quietArrivals(bool on);

    tcp::socket sock_;
    asio::steady_timer watchdog_;
    Clock::time_point readDeadline_ = Clock::time_point::max();
    Clock::time_point writeDeadline_ = Clock::time_point::max();
    Clock::time_point watchAt_ = Clock::time_point::max();
    bool timedOut_ = false;

    // Grows toward rbufCap_ only while reads fill it: a player's connection
    // never needs more than a few requests' worth.
    std::vector<uint8_t> rbuf_;
    size_t rbufCap_;
    size_t rpos_ = 0, rend_ = 0;
    std::chrono::steady_clock::duration coalesce_{};
    LoopTick* tick_ = nullptr;
    bool drained_ = false;  // the last read took less than it had room for
    // Consecutive ticks whose read filled the buffer; so many grow it.
    static constexpr int kFullTicksToGrow = 3;
    int fullTicks_ = 0;
    bool quiet_ = false;    // SO_RCVLOWAT raised (see quietArrivals)
    std::chrono::nanoseconds timeout_;
    std::string remote_, local_;
    std::atomic<bool> open_{true};
};

}  // namespace camrelay
