#pragma once
// A control connection with a per-call deadline on every read and write,
// and the buffered reading that both RTSP peers use.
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

class RichConn : public std::enable_shared_from_this<RichConn> {
public:
    // timeout <= 0: no deadline. readBuffer: size of the buffered reader.
    RichConn(tcp::socket sock, std::chrono::nanoseconds timeout, size_t readBuffer);

    void SetTimeout(std::chrono::nanoseconds t) { timeout_ = t; }
    std::chrono::nanoseconds Timeout() const { return timeout_; }

    // Buffered reads; each failure (end of stream, deadline, close) throws
    // boost::system::system_error.
    Task<uint8_t> ReadByte();
    Task<> ReadFull(std::span<uint8_t> out);
    // One line up to "\n", returned without it; a line longer than maxLen
    // fails with "line too long".
    Task<std::string> ReadLine(size_t maxLen);
    // Bytes already buffered but not yet consumed.
    size_t Buffered() const { return rend_ - rpos_; }

    // One gathered write of the whole sequence, under the write deadline.
    template <class ConstBufferSequence>
    Task<size_t> Write(const ConstBufferSequence& bufs) {
        arm();
        size_t n = co_await asio::async_write(stream_, bufs, asio::use_awaitable);
        co_return n;
    }

    // Closes the socket on its own loop; pending operations then fail.
    void Close();
    bool IsOpen() const { return open_.load(); }
    Executor GetExecutor() { return stream_.get_executor(); }
    const std::string& RemoteAddr() const { return remote_; }
    const std::string& LocalAddr() const { return local_; }
    tcp::socket& Socket() { return stream_.socket(); }

private:
    void arm();
    Task<> fill();

    beast::tcp_stream stream_;
    std::vector<uint8_t> rbuf_;
    size_t rpos_ = 0, rend_ = 0;
    std::chrono::nanoseconds timeout_;
    std::string remote_, local_;
    std::atomic<bool> open_{true};
};

}  // namespace camrelay
