#pragma once
// The byte pipe under an RTMP connection: a TCP socket in service, a memory
// script in tests. Every operation runs on the transport's own loop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "util/error.hpp"
#include "util/runtime.hpp"

namespace camrelay::rtmp {

using tcp = asio::ip::tcp;
using Deadline = std::chrono::steady_clock::time_point;
// No deadline.
inline constexpr Deadline kNoDeadline{};

struct IoResult {
    boost::system::error_code ec;
    size_t n = 0;
};

class Transport {
public:
    virtual ~Transport() = default;
    // At least one byte, or an error (end of stream, deadline, close).
    virtual Task<IoResult> ReadSome(std::span<uint8_t> buf) = 0;
    // All of bufs, gathered; an error otherwise.
    virtual Task<boost::system::error_code> WriteAll(std::span<const asio::const_buffer> bufs) = 0;
    // What of bufs the peer takes now, without waiting; ec only on a real
    // failure. A transport that cannot tell takes nothing.
    virtual size_t TrySendNow(std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) {
        (void)bufs, (void)ec;
        return 0;
    }
    // One absolute deadline for reads and writes; kNoDeadline clears it.
    virtual void SetDeadline(Deadline d) = 0;
    virtual void Close() = 0;
    virtual std::string RemoteAddr() const = 0;
    virtual std::string LocalAddr() const = 0;
    virtual Executor GetExecutor() = 0;
};

class TcpTransport : public Transport {
public:
    explicit TcpTransport(tcp::socket s);

    Task<IoResult> ReadSome(std::span<uint8_t> buf) override;
    Task<boost::system::error_code> WriteAll(std::span<const asio::const_buffer> bufs) override;
    size_t TrySendNow(std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) override;
    void SetDeadline(Deadline d) override { deadline_ = d; }
    void Close() override;
    std::string RemoteAddr() const override { return remote_; }
    std::string LocalAddr() const override { return local_; }
    Executor GetExecutor() override { return stream_.get_executor(); }

private:
    void arm();

    boost::beast::tcp_stream stream_;
    Deadline deadline_ = kNoDeadline;
    std::string remote_, local_;
};

// The text a failed read or write is reported with.
Error IOError(const boost::system::error_code& ec);

}  // namespace camrelay::rtmp
