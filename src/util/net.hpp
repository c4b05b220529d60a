#pragma once
// Small helpers shared by the listeners and the writers of the servers.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/error.hpp"
#include "util/logger.hpp"
#include "util/runtime.hpp"

namespace camrelay {

// Listens on "host:port" (an empty host: every address, both families
// where the host has IPv6; a bracketed IPv6 host is accepted), with texts
// as "listen tcp ADDR: ...".
Result<std::shared_ptr<boost::asio::ip::tcp::acceptor>> ListenTCP(const boost::asio::any_io_executor& ex,
                                                                  const std::string& addr);

// "a.b.c.d:port" or "[v6]:port"; an IPv4-mapped address in its IPv4 form.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// A failed call's message, lower-cased at its start like the other texts.
std::string SystemErrorText(const boost::system::error_code& ec);

// An accept loop's answer to a shortage of the host (out of descriptors,
// buffers or memory): the listener stays readable, so accepting again at
// once would spin. Each failure in a row waits longer (5 ms doubling up to
// a second), one line a minute at most says so, and the first accepted
// connection resets the pause.
class AcceptBackoff {
public:
    // `log` writes one line; `what` names the listener in it.
    AcceptBackoff(std::string what, std::function<void(const std::string&)> log)
        : what_(std::move(what)), log_(std::move(log)) {}
    // Logs (rate-limited) and waits before the next accept.
    Task<> Pause(const boost::system::error_code& ec);
    void Reset() { next_ = std::chrono::milliseconds(0); }
    // The pause the next failure waits.
    std::chrono::milliseconds Next() const;

    static constexpr std::chrono::milliseconds kFirst{5};
    static constexpr std::chrono::milliseconds kMax{1000};

private:
    std::string what_;
    std::function<void(const std::string&)> log_;
    std::chrono::milliseconds next_{0};
    LogLimiter limiter_;
};

// The accept loop of every TCP server: each connection, on the next loop
// of the pool, goes to `serve`. A connection that went before it was taken
// passes; any other failure waits (AcceptBackoff, `what` naming the
// listener in the line it gives `log`, the process log when none) and
// accepting goes on: a server ends with its listener only, whose close
// ends the loop with that failure.
Task<boost::system::error_code> AcceptLoop(boost::asio::ip::tcp::acceptor& acc, std::string what,
                                           const std::function<void(boost::asio::ip::tcp::socket)>& serve,
                                           std::function<void(const std::string&)> log = {});

// The current time as an HTTP Date value.
std::string HTTPDate();

// Sends what the socket takes now, without waiting: as many pieces per
// sendmsg as the kernel accepts (a composed asio write hands it far fewer).
// Returns the bytes sent; ec is set only on a real failure, not on a full
// socket buffer.
size_t SendNow(int fd, std::span<const boost::asio::const_buffer> bufs, boost::system::error_code& ec);

// The part of a gathered write that is still to go after some bytes left.
class BufferCursor {
public:
    BufferCursor(std::span<const boost::asio::const_buffer> bufs, size_t sent);
    // Counts n more bytes as sent.
    void Consume(size_t n);
    std::span<const boost::asio::const_buffer> Rest() const { return std::span(rest_).subspan(first_); }
    bool Done() const { return first_ == rest_.size(); }

private:
    std::vector<boost::asio::const_buffer> rest_;
    size_t first_ = 0;
};

// What a wait for room reports: the bytes it wrote itself, if any, and
// the error that ends the write.
struct RoomResult {
    size_t n = 0;
    boost::system::error_code ec;
};

// The rest of a gathered write of which the socket took `sent` bytes at
// once (SendNow): sent each time `wait(rest)` reports room. Asio's
// composed write would hand the kernel at most 16 pieces per call. Called
// only after a partial write, so that the usual write costs no coroutine.
template <class Wait>
Task<boost::system::error_code> WriteRestNow(int fd, std::span<const boost::asio::const_buffer> bufs, size_t sent,
                                             Wait wait) {
    boost::system::error_code ec;
    BufferCursor rest(bufs, sent);
    while (!rest.Done()) {
        RoomResult r = co_await wait(rest.Rest());
        if (r.ec) co_return r.ec;
        rest.Consume(r.n);
        if (!rest.Done()) rest.Consume(SendNow(fd, rest.Rest(), ec));
        if (ec) co_return ec;
    }
    co_return ec;
}

// Entries a writer's reused list keeps between writes: room grown beyond
// it by a burst (a player's first backlog) is given back instead of staying
// for the whole session.
inline constexpr size_t kKeepEntries = 256;

// Empties v, giving back its room when that is over `keep` elements.
template <class V>
void ClearKeeping(V& v, size_t keep = kKeepEntries) {
    if (v.capacity() > keep)
        V().swap(v);
    else
        v.clear();
}

}  // namespace camrelay
