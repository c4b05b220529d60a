/*
 * Carries an RTMP connection's bytes over a TCP socket, under one deadline kept for both
 * directions. A write first goes straight to the socket's descriptor, and only what is left over
 * waits on the stream. The stream learns of the deadline through arm(), so it runs before each
 * waiting operation, while direct sends compare the clock themselves.
 */
#include "rtmp/transport.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <vector>

#include <boost/beast/core/error.hpp>

#include "util/net.hpp"

namespace camrelay::rtmp {

namespace {
std::string EndpointText(const tcp::socket& s, bool remote) {
    boost::system::error_code ec;
    auto ep = remote ? s.remote_endpoint(ec) : s.local_endpoint(ec);
    if (ec) return "";
    auto addr = ep.address();
    // An IPv4 peer on an IPv6 socket shows up as ::ffff:a.b.c.d; unwrapped, it reads a.b.c.d:port
    // without brackets.
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}
}  // namespace

Error IOError(const boost::system::error_code& ec) {
    namespace aerr = boost::asio::error;
    if (ec == aerr::eof) return Error("EOF");
    // The first comes from the stream's own timer, the second from the system's TCP timeout.
    if (ec == boost::beast::error::timeout || ec == aerr::timed_out) return Error("i/o timeout");
    if (ec == aerr::operation_aborted || ec == aerr::bad_descriptor)
        return Error("use of closed network connection");
    return Error(ec.message());
}

TcpTransport::TcpTransport(tcp::socket s) : stream_(std::move(s)) {
    // Both texts are taken now because a closed socket can no longer name its endpoints; a failed
    // lookup leaves an empty string.
    remote_ = EndpointText(stream_.socket(), true);
    local_ = EndpointText(stream_.socket(), false);
}

void TcpTransport::arm() {
    // The deadline is absolute: a peer that trickles bytes does not get a
    // fresh allowance per read.
    if (deadline_ == kNoDeadline)
        stream_.expires_never();
    else
        stream_.expires_at(deadline_);
}

Task<IoResult> TcpTransport::ReadSome(std::span<uint8_t> buf) {
    IoResult r;
    arm();
    r.n = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                           asio::redirect_error(asio::use_awaitable, r.ec));
    co_return r;
}

Task<boost::system::error_code> TcpTransport::WriteAll(std::span<const asio::const_buffer> bufs) {
    boost::system::error_code ec;
    const size_t total = asio::buffer_size(bufs);
    // Nothing to write succeeds even when the deadline has passed.
    if (total == 0) co_return ec;
    // The direct send bypasses the stream's timer, so an expired deadline must be caught here.
    if (deadline_ != kNoDeadline && std::chrono::steady_clock::now() >= deadline_)
        co_return boost::beast::error::timeout;
    const int fd = stream_.socket().native_handle();
    const size_t sent = SendNow(fd, bufs, ec);
    if (ec || sent == total) co_return ec;
    // The wait writes what it can itself, under the stream's deadline.
    co_return co_await WriteRestNow(fd, bufs, sent, [this](std::span<const asio::const_buffer> rest) -> Task<RoomResult> {
        RoomResult r;
        // Armed on each call, so a deadline changed between two waits counts for the next.
        arm();
        r.n = co_await stream_.async_write_some(rest, asio::redirect_error(asio::use_awaitable, r.ec));
        co_return r;
    });
}

size_t TcpTransport::TrySendNow(std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) {
    if (deadline_ != kNoDeadline && std::chrono::steady_clock::now() >= deadline_) {
        ec = boost::beast::error::timeout;
        return 0;
    }
    return SendNow(stream_.socket().native_handle(), bufs, ec);
}

void TcpTransport::Close() {
    boost::system::error_code ec;
    // A failed shutdown, as when the peer has already gone, is ignored so that the close still
    // follows.
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
}

}  // namespace camrelay::rtmp
