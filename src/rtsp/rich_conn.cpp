#include "rtsp/rich_conn.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "util/net.hpp"

namespace camrelay {

namespace {
constexpr size_t kInitialReadBuffer = 4096;

std::string EndpointText(const tcp::socket& s, bool remote) {
    boost::system::error_code ec;
    auto ep = remote ? s.remote_endpoint(ec) : s.local_endpoint(ec);
    return ec ? "" : camrelay::EndpointText(ep);
}
}  // namespace

// The buffer starts small and may grow to the cap: a readBuffer of 65536 starts at 4096 bytes, one
// of 4 is raised to 16 for both. The endpoint texts are taken now because a closed socket can no
// longer tell them.
RichConn::RichConn(tcp::socket sock, std::chrono::nanoseconds timeout, size_t readBuffer)
    : sock_(std::move(sock)),
      watchdog_(sock_.get_executor()),
      rbuf_(std::min(std::max<size_t>(readBuffer, 16), kInitialReadBuffer)),
      rbufCap_(std::max<size_t>(readBuffer, 16)),
      timeout_(timeout) {
    remote_ = EndpointText(sock_, true);
    local_ = EndpointText(sock_, false);
}

RichConn::~RichConn() = default;

// Deadlines are seconds long: the coarse clock (no clock source read) does.
RichConn::Clock::time_point RichConn::CoarseNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return Clock::time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

void RichConn::fail(const boost::system::error_code& ec) const {
    // After a timeout the pending operation fails only because onWatch closed the socket, so ec
    // would hide the real cause.
    if (timedOut_) throw boost::system::system_error(beast::error::timeout);
    throw boost::system::system_error(ec);
}

void RichConn::startWait(Clock::time_point& deadline) {
    if (timeout_.count() <= 0) {
        deadline = Clock::time_point::max();
        return;
    }
    deadline = CoarseNow() + std::chrono::duration_cast<Clock::duration>(timeout_);
    // The timer is touched only when it would fire too late. With a 10 s timeout, a read at 0 s
    // arms it for 10 s; a read at 3 s has its deadline at 13 s and leaves it alone, and onWatch
    // re-arms it for 13 s.
    if (deadline < watchAt_) watch(deadline);
}

void RichConn::watch(Clock::time_point at) {
    watchAt_ = at;
    watchdog_.expires_at(at);
    // The weak pointer keeps a pending wait from holding the connection alive; the object must be
    // owned by a shared_ptr.
    watchdog_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;  // re-armed or closed
        if (auto self = weak.lock()) self->onWatch();
    });
}

void RichConn::onWatch() {
    // Nothing is armed from here on; the next startWait with a deadline must see that and set the
    // timer again.
    watchAt_ = Clock::time_point::max();
    const auto now = Clock::now();
    if (readDeadline_ <= now || writeDeadline_ <= now) {
        // As a deadline always did: the connection is closed, and what
        // waits on it fails with a timeout.
        timedOut_ = true;
        open_ = false;
        boost::system::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
        return;
    }
    const auto next = std::min(readDeadline_, writeDeadline_);
    if (next != Clock::time_point::max()) watch(next);
}

void RichConn::SetReadCoalesce(std::chrono::steady_clock::duration d) {
    coalesce_ = d;
    // Without a tick, Fill reads at once.
    tick_ = d.count() > 0 ? &LoopTick::Of(sock_.get_executor()) : nullptr;
}

Task<> RichConn::Fill(size_t want) {
    const size_t have = rend_ - rpos_;
    if (have == 0) rpos_ = rend_ = 0;
    want = std::max(want, have + 1);
    // Room for what a read may bring: what is left (at most a frame) moves
    // to the front once less than half the buffer is free behind it. Tiny
    // rooms would mean more reads and a buffer grown for nothing.
    if (rpos_ > 0 && (rbuf_.size() - rend_ < rbuf_.size() / 2 || rbuf_.size() - rpos_ < want)) {
        std::memmove(rbuf_.data(), rbuf_.data() + rpos_, have);
        rend_ = have;
        rpos_ = 0;
    }
    // One frame larger than the configured reader still fits whole.
    if (rbuf_.size() < want) rbuf_.resize(want);
    const size_t room = rbuf_.size() - rend_;
    if (tick_ && drained_) {
        // The loop registers the socket edge-triggered: without this every
        // packet arriving meanwhile would wake it for nothing.
        quietArrivals(true);
        co_await tick_->Next(coalesce_);
        // What piled up is taken without waiting.
        const ssize_t n = ::recv(sock_.native_handle(), rbuf_.data() + rend_, room, MSG_DONTWAIT);
        if (n > 0) {
            took(size_t(n), room, true);
            co_return;
        }
        if (n == 0) fail(asio::error::eof);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            fail(boost::system::error_code(errno, boost::system::system_category()));
    }
    // A wait for the socket: any byte must wake it.
    quietArrivals(false);
    startWait(readDeadline_);
    auto [ec, n] =
        co_await sock_.async_read_some(asio::buffer(rbuf_.data() + rend_, room), asio::as_tuple(asio::use_awaitable));
    readDeadline_ = Clock::time_point::max();
    if (ec) fail(ec);
    took(n, room, false);
}

void RichConn::took(size_t n, size_t room, bool atTick) {
    rend_ += n;
    drained_ = n < room;
    const bool full = n == room && room >= rbuf_.size() / 2;
    if (tick_) {
        // A coalescing reader's buffer is kept to what a tick brings at
        // the source's rate: a key picture's burst, once a group of
        // pictures, is taken in a few bites instead of holding a buffer
        // several times larger for every camera. Only a rate that fills it
        // at tick after tick grows it.
        if (!atTick) return;
        fullTicks_ = full ? fullTicks_ + 1 : 0;
        if (fullTicks_ < kFullTicksToGrow) return;
        fullTicks_ = 0;
    } else if (!full) {
        return;
    }
    // Reads keep filling most of the buffer: take bigger bites from now on.
    if (rbuf_.size() < rbufCap_) rbuf_.resize(std::min(rbufCap_, rbuf_.size() * 2));
}

void RichConn::quietArrivals(bool on) {
    if (on == quiet_) return;
    int lowat = 1;
    if (on) {
        // A quarter of the receive buffer: the kernel neither grows the
        // buffer for it nor holds back a wake when data presses on it.
        int buf = 0;
        socklen_t len = sizeof buf;
        if (::getsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVBUF, &buf, &len) != 0) return;
        lowat = std::max(1, buf / 4);
    }
    if (::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat) == 0) quiet_ = on;
}

Task<uint8_t> RichConn::ReadByte() {
    if (rpos_ == rend_) co_await Fill();
    co_return rbuf_[rpos_++];
}

Task<> RichConn::ReadFull(std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
        if (rpos_ == rend_) {
            size_t want = out.size() - got;
            // The buffer is empty here, so bypassing it keeps the bytes in order. With 500 bytes
            // buffered and a 4096-byte buffer, a request for 10000 copies 500 and reads directly
            // until fewer than 4096 are missing.
            if (want >= rbuf_.size()) {
                // Large reads go straight into the caller's memory.
                startWait(readDeadline_);
                auto [ec, n] = co_await sock_.async_read_some(asio::buffer(out.data() + got, want),
                                                              asio::as_tuple(asio::use_awaitable));
                readDeadline_ = Clock::time_point::max();
                if (ec) fail(ec);
                got += n;
                continue;
            }
            co_await Fill();
        }
        size_t n = std::min(out.size() - got, rend_ - rpos_);
        std::memcpy(out.data() + got, rbuf_.data() + rpos_, n);
        rpos_ += n;
        got += n;
    }
}

// The line feed is consumed but not returned, while a carriage return before it stays. A line of
// exactly maxLen bytes passes.
Task<std::string> RichConn::ReadLine(size_t maxLen) {
    std::string line;
    for (;;) {
        if (rpos_ == rend_) co_await Fill();
        auto* begin = rbuf_.data() + rpos_;
        auto* nl = static_cast<uint8_t*>(std::memchr(begin, '\n', rend_ - rpos_));
        size_t take = nl ? static_cast<size_t>(nl - begin) : rend_ - rpos_;
        if (line.size() + take > maxLen)
            throw boost::system::system_error(asio::error::message_size, "line too long");
        // Copied before the next Fill, which reuses the buffer; this lets a line span several
        // reads.
        line.append(reinterpret_cast<const char*>(begin), take);
        rpos_ += take;
        if (nl) {
            ++rpos_;
            co_return line;
        }
    }
}

size_t RichConn::TrySend(std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) {
    return SendNow(sock_.native_handle(), bufs, ec);
}

Task<size_t> RichConn::Write(std::span<const asio::const_buffer> bufs) {
    const size_t total = asio::buffer_size(bufs);
    if (total == 0) co_return 0;
    // What the socket takes leaves at once; the rest waits for room under
    // the write deadline.
    boost::system::error_code ec;
    const size_t sent = TrySend(bufs, ec);
    if (!ec && sent < total)
        ec = co_await WriteRestNow(sock_.native_handle(), bufs, sent,
                                   [this](std::span<const asio::const_buffer>) -> Task<RoomResult> {
                                       // Each wait for room gets a fresh deadline, so a long write
                                       // may outlast the timeout as long as room keeps appearing.
                                       // The error is returned, not thrown, so that fail below can
                                       // turn it into a timeout.
                                       RoomResult r;
                                       startWait(writeDeadline_);
                                       co_await sock_.async_wait(tcp::socket::wait_write,
                                                                 asio::redirect_error(asio::use_awaitable, r.ec));
                                       writeDeadline_ = Clock::time_point::max();
                                       co_return r;
                                   });
    if (ec) fail(ec);
    co_return total;
}

void RichConn::Close() {
    // Only the first call goes on, and none does after a timeout has closed the socket.
    if (!open_.exchange(false)) return;
    // Socket and timer are touched on their own executor, and self keeps the connection alive
    // until that has run.
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ec;
        self->sock_.shutdown(tcp::socket::shutdown_both, ec);
        self->sock_.close(ec);
        self->watchdog_.cancel();
    });
}

}  // namespace camrelay
