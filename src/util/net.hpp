#pragma once
// Small helpers shared by the listeners and the writers of the servers.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/error.hpp"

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

}  // namespace camrelay
