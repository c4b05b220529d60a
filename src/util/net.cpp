/*
 * Opens TCP listeners, accepts connections from them and sends gathered writes without blocking.
 * AcceptLoop passes each new socket to its callback and leaves failures that need a wait to
 * AcceptBackoff, whose pause grows until a connection is accepted. SendNow returns how many bytes
 * the kernel took, and BufferCursor turns such a count into the pieces still to be sent. Failures
 * come back as error codes or Result texts, and the remaining functions give the text forms used
 * in logs and replies.
 */
#include "util/net.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <fmt/format.h>

#include "util/logger.hpp"

namespace camrelay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Opens, binds and listens on ep; on failure the acceptor is closed again
// and ec says why.
bool OpenAcceptor(tcp::acceptor& acc, const tcp::endpoint& ep, bool dualStack, boost::system::error_code& ec) {
    ec = {};
    acc.open(ep.protocol(), ec);
    if (ec) return false;
    // Both options have to be set before bind, because they decide which addresses the bind claims
    // and whether it conflicts with old connections on the port.
    if (dualStack) acc.set_option(asio::ip::v6_only(false), ec);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // A separate code for the close keeps the bind or listen failure in ec. The acceptor must
        // end up closed, since ListenTCP may open the same object again for IPv4.
        boost::system::error_code ignored;
        acc.close(ignored);
        return false;
    }
    return true;
}

}  // namespace

Result<std::shared_ptr<tcp::acceptor>> ListenTCP(const asio::any_io_executor& ex, const std::string& addr) {
    // The last colon separates the port, so "[::1]:8554" gives "[::1]" and "8554" despite the
    // colons inside the address.
    const size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return Error("listen tcp " + addr + ": address " + addr + ": missing port in address");
    std::string host = addr.substr(0, colon);
    const std::string portText = addr.substr(colon + 1);
    int port = -1;
    auto [end, ec0] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // Comparing end with the text's end refuses "80x", and the range check refuses "-1", which
    // does parse as a number. Port 0 passes and lets the kernel choose one.
    if (ec0 != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535)
        return Error("listen tcp " + addr + ": address " + portText + ": invalid port");
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    boost::system::error_code ec;
    auto acc = std::make_shared<tcp::acceptor>(ex);
    const auto p = static_cast<unsigned short>(port);
    if (host.empty()) {
        if (OpenAcceptor(*acc, tcp::endpoint(tcp::v6(), p), true, ec)) return acc;
        // IPv4 alone is the fallback for a host without IPv6. A port already in use is reported
        // instead, because a listener on one family only could hide the conflict.
        if (ec != asio::error::address_in_use && OpenAcceptor(*acc, tcp::endpoint(tcp::v4(), p), false, ec))
            return acc;
    } else {
        // Only literal addresses are read here; no name is resolved, so "localhost:80" ends in the
        // error below.
        auto ip = asio::ip::make_address(host, ec);
        if (ec) return Error("listen tcp " + addr + ": lookup " + host + ": no such host");
        if (OpenAcceptor(*acc, tcp::endpoint(ip, p), false, ec)) return acc;
    }
    if (ec == asio::error::address_in_use) return Error("listen tcp " + addr + ": bind: address already in use");
    return Error("listen tcp " + addr + ": " + ec.message());
}

std::string EndpointText(const tcp::endpoint& ep) {
    auto addr = ep.address();
    // A dual-stack listener sees IPv4 peers as "::ffff:a.b.c.d"; unmapping them gives the same
    // text as an IPv4 socket would.
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
    return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string SystemErrorText(const boost::system::error_code& ec) {
    std::string m = ec.message();
    // A capital followed by another capital is taken for an abbreviation and kept; "Connection
    // refused" becomes "connection refused".
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z')))
        m[0] = static_cast<char>(m[0] - 'A' + 'a');
    return m;
}

std::string HTTPDate() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills the caller's own tm, so loops on several threads can format dates at the same
    // time.
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// ec is written only on failure and never cleared, so the caller passes it in empty. A failure in
// a later round still returns the bytes that earlier rounds sent.
size_t SendNow(int fd, std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) {
    if (fd < 0) {
        ec = asio::error::bad_descriptor;
        return 0;
    }
    iovec iov[IOV_MAX];
    size_t done = 0, i = 0;
    while (i < bufs.size()) {
        // One round gathers the pieces from i up to j, skipping empty ones; want is their total,
        // against which the kernel's count is checked.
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
            // MSG_DONTWAIT keeps the call from blocking whatever the descriptor's mode, and
            // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the
            // process.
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

// With pieces of 100, 50 and 80 bytes and sent = 120, the first is dropped, the second keeps its
// last 30 bytes and the third stays whole. Empty pieces are dropped too. Only pointers are kept,
// so the caller's memory must outlive the cursor.
BufferCursor::BufferCursor(std::span<const asio::const_buffer> bufs, size_t sent) {
    for (const auto& b : bufs) {
        if (sent >= b.size()) {
            sent -= b.size();
            continue;
        }
        rest_.push_back(b + sent);
        sent = 0;
    }
}

// A piece used up exactly is stepped over, so Done turns true as soon as the last byte is counted.
void BufferCursor::Consume(size_t n) {
    while (first_ < rest_.size() && n >= rest_[first_].size()) n -= rest_[first_++].size();
    if (n > 0 && first_ < rest_.size()) rest_[first_] += n;
}

// acc and serve are held by reference across every suspension, so both must outlive the loop.
Task<boost::system::error_code> AcceptLoop(boost::asio::ip::tcp::acceptor& acc, std::string what,
                                           const std::function<void(boost::asio::ip::tcp::socket)>& serve,
                                           std::function<void(const std::string&)> log) {
    if (!log) log = [](const std::string& line) { ProcessLog(line); };
    AcceptBackoff backoff(std::move(what), std::move(log));
    for (;;) {
        // The new socket is bound to the pool's next loop, while this coroutine, and so the call
        // to serve, stays on its own. Errors arrive as values rather than exceptions.
        auto [ec, sock] = co_await acc.async_accept(Runtime::Get().Next(), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acc.is_open()) co_return ec;
            if (ec == asio::error::connection_aborted) continue;
            // A shortage of the host passes once descriptors or memory are
            // free again; Linux also reports a pending connection's network
            // failure here, which passes at once.
            co_await backoff.Pause(ec);
            continue;
        }
        backoff.Reset();
        // An exception from serve would leave the coroutine and end accepting for this listener.
        serve(std::move(sock));
    }
}

// Gives 5, 10, 20 and so on to 640 ms, then 1000, because doubling 640 passes kMax. Nothing is
// stored here; Pause does that.
std::chrono::milliseconds AcceptBackoff::Next() const {
    return next_.count() == 0 ? kFirst : std::min(next_ * 2, kMax);
}

Task<> AcceptBackoff::Pause(const boost::system::error_code& ec) {
    next_ = Next();
    uint64_t held = 0;
    if (log_ && limiter_.Allow(held)) {
        // The text names kMax rather than the current pause, so it also covers the longer pauses
        // whose lines are held back.
        std::string line = fmt::format("{} accept error: {}; accepting again after a pause of up to {} ms", what_,
                                       SystemErrorText(ec), kMax.count());
        log_(line + LogLimiter::HeldNote(held));
    }
    co_await SleepFor(next_);
}

}  // namespace camrelay
