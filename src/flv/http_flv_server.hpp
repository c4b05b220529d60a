#pragma once
// Live H.264 as HTTP-FLV: every request path names a stream; the answer is
// one endless FLV body fed from the stream provider.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "media/stream.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace camrelay::flv {

class HttpFlVServer : public std::enable_shared_from_this<HttpFlVServer> {
public:
    HttpFlVServer(std::string addr, std::shared_ptr<Modles> modles) : addr(std::move(addr)), m(std::move(modles)) {}

    // Listens on addr (":" and a port: every address) and serves until the
    // listener fails or is closed; returns that error, or the listen error.
    Task<Error> Start();
    // Marks the server stopped and closes the listener; running answers end
    // after their next packet.
    void Stop();
    // Closes the listener alone: running answers go on until their streams
    // end, and then end cleanly (the service's orderly stop).
    void CloseListener();

    // The port actually bound (0 before Start has listened).
    uint16_t Port() const { return port_.load(); }

    std::atomic<bool> Stoped{false};

private:
    Task<> serveConn(asio::ip::tcp::socket sock);

    std::string addr;
    std::shared_ptr<Modles> m;
    std::mutex listenMu;
    std::shared_ptr<asio::ip::tcp::acceptor> listen;
    std::atomic<uint16_t> port_{0};
};

// A connection that has not sent a whole request this long after it opened
// (or after the first byte of a later one) is closed, as is one idle this
// long between requests. A viewer being served has no deadline.
inline constexpr std::chrono::seconds kLiveRequestTimeout{10};
inline constexpr std::chrono::seconds kLiveIdleTimeout{60};

// Limits of a request: an FLV request carries nothing more.
inline constexpr uint32_t MaxRequestHead = 64 * 1024;
inline constexpr uint64_t MaxRequestBody = 1 << 20;

// The stream a request target names (its last path segment up to a ".",
// or up to its ".flv" when more dots come before that, percent-decoded), or
// the error answer (400 with its text) when it names none.
struct LiveRoute {
    int status = 200;
    std::string id;    // when status is 200
    std::string text;  // the error text otherwise
};
LiveRoute RouteLive(std::string_view target);

std::shared_ptr<HttpFlVServer> NewHttpFlvServer(std::string addr, std::shared_ptr<Modles> modles);

}  // namespace camrelay::flv
