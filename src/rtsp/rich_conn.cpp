#include "rtsp/rich_conn.hpp"

#include <cstring>

namespace camrelay {

namespace {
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
    : stream_(std::move(sock)), rbuf_(std::max<size_t>(readBuffer, 16)), timeout_(timeout) {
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
    size_t n = co_await stream_.async_read_some(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_),
                                                asio::use_awaitable);
    rend_ += n;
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

void RichConn::Close() {
    if (!open_.exchange(false)) return;
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ec;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        self->stream_.close();
    });
}

}  // namespace camrelay
