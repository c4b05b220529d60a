#include "rtsp/rich_conn.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace camrelay {

namespace {
constexpr size_t kInitialReadBuffer = 4096;

std::string EndpointText(const tcp::socket& s, bool remote) {
    boost::system::error_code ec;
    auto ep = remote ? s.remote_endpoint(ec) : s.local_endpoint(ec);
    if (ec) return "";
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}
}  // namespace

RichConn::RichConn(tcp::socket sock, std::chrono::nanoseconds timeout, size_t readBuffer)
    : stream_(std::move(sock)),
      rbuf_(std::min(std::max<size_t>(readBuffer, 16), kInitialReadBuffer)),
      rbufCap_(std::max<size_t>(readBuffer, 16)),
      timeout_(timeout) {
    remote_ = EndpointText(stream_.socket(), true);
    local_ = EndpointText(stream_.socket(), false);
}

void RichConn::arm() {
    if (timeout_.count() > 0)
        stream_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout_));
    else
        stream_.expires_never();
}

Task<> RichConn::fill() {
    if (rpos_ == rend_) rpos_ = rend_ = 0;
    if (rend_ == rbuf_.size()) {
        std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
        rend_ -= rpos_;
        rpos_ = 0;
    }
    arm();
    const size_t room = rbuf_.size() - rend_;
    size_t n = co_await stream_.async_read_some(asio::buffer(rbuf_.data() + rend_, room), asio::use_awaitable);
    rend_ += n;
    // A full read means more is waiting: take bigger bites next time.
    if (n == room && rbuf_.size() < rbufCap_) rbuf_.resize(std::min(rbufCap_, rbuf_.size() * 2));
}

Task<uint8_t> RichConn::ReadByte() {
    if (rpos_ == rend_) co_await fill();
    co_return rbuf_[rpos_++];
}

Task<> RichConn::ReadFull(std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
        if (rpos_ == rend_) {
            size_t want = out.size() - got;
            if (want >= rbuf_.size()) {
                // Large reads go straight into the caller's memory.
                arm();
                got += co_await stream_.async_read_some(asio::buffer(out.data() + got, want), asio::use_awaitable);
                continue;
            }
            co_await fill();
        }
        size_t n = std::min(out.size() - got, rend_ - rpos_);
        std::memcpy(out.data() + got, rbuf_.data() + rpos_, n);
        rpos_ += n;
        got += n;
    }
}

Task<std::string> RichConn::ReadLine(size_t maxLen) {
    std::string line;
    for (;;) {
        if (rpos_ == rend_) co_await fill();
        auto* begin = rbuf_.data() + rpos_;
        auto* nl = static_cast<uint8_t*>(std::memchr(begin, '\n', rend_ - rpos_));
        size_t take = nl ? static_cast<size_t>(nl - begin) : rend_ - rpos_;
        if (line.size() + take > maxLen)
            throw boost::system::system_error(asio::error::message_size, "line too long");
        line.append(reinterpret_cast<const char*>(begin), take);
        rpos_ += take;
        if (nl) {
            ++rpos_;
            co_return line;
        }
    }
}

size_t RichConn::sendNow(std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) {
    const int fd = stream_.socket().native_handle();
    iovec iov[IOV_MAX];
    size_t done = 0, i = 0;
    while (i < bufs.size()) {
        size_t n = 0, want = 0, j = i;
        for (; j < bufs.size() && n < IOV_MAX; ++j) {
            if (bufs[j].size() == 0) continue;
            iov[n].iov_base = const_cast<void*>(bufs[j].data());
            iov[n].iov_len = bufs[j].size();
            want += bufs[j].size();
            ++n;
        }
        if (n == 0) break;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        ssize_t r;
        do {
            r = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
            return done;
        }
        done += static_cast<size_t>(r);
        if (static_cast<size_t>(r) < want) return done;  // the socket buffer is full
        i = j;
    }
    return done;
}

Task<size_t> RichConn::Write(std::span<const asio::const_buffer> bufs) {
    const size_t total = asio::buffer_size(bufs);
    if (total == 0) co_return 0;
    // Straight to the socket: asio's composed write would hand the kernel
    // at most 16 pieces per call and go through its operation machinery
    // each time.
    boost::system::error_code ec;
    size_t done = sendNow(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    if (done == total) co_return done;
    // The rest waits for room, under the deadline; whatever room there is
    // then is filled with as many pieces as the kernel takes.
    std::vector<asio::const_buffer> rest;
    size_t skip = done;
    for (const auto& b : bufs) {
        if (skip >= b.size()) {
            skip -= b.size();
            continue;
        }
        rest.push_back(b + skip);
        skip = 0;
    }
    size_t first = 0;
    auto consume = [&](size_t n) {
        done += n;
        while (first < rest.size() && n >= rest[first].size()) n -= rest[first++].size();
        if (n > 0) rest[first] += n;
    };
    while (done < total) {
        arm();
        consume(co_await stream_.async_write_some(std::span(rest).subspan(first), asio::use_awaitable));
        if (done < total) consume(sendNow(std::span(rest).subspan(first), ec));
        if (ec) throw boost::system::system_error(ec);
    }
    co_return done;
}

void RichConn::Close() {
    if (!open_.exchange(false)) return;
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ec;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        self->stream_.close();
    });
}

}  // namespace camrelay
