#pragma once
// HTTP/1.1 server for the management API: one task per connection on the
// event-loop pool, keep-alive, bounded request heads and bodies.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "app/router.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace camrelay {

class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    struct Limits {
        size_t maxHeader = 64 * 1024;        // larger heads: 431
        size_t maxBody = 4 * 1024 * 1024;    // larger bodies: 413
        // A connection that has not delivered a whole request (head and
        // body) this long after it opened, or after the first byte of a
        // later request, is closed.
        std::chrono::steady_clock::duration requestTimeout = std::chrono::seconds(10);
        // A kept-alive connection with no request begun this long is closed.
        std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
        // Writing one answer may take this long.
        std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(60);
    };

    // Binds ":port" on all addresses (IPv6 and IPv4). The error text names
    // the address, as "listen tcp :1088: bind: address already in use".
    static Result<std::shared_ptr<HttpServer>> Listen(int64_t port, std::shared_ptr<Router> router,
                                                      Limits limits);
    static Result<std::shared_ptr<HttpServer>> Listen(int64_t port, std::shared_ptr<Router> router) {
        return Listen(port, std::move(router), Limits{});
    }

    uint16_t Port() const { return port_; }
    // The loop that owns the listener; Serve runs there.
    Executor GetExecutor() { return acceptor_.get_executor(); }
    // Accepts until the listener fails or is closed; returns that error.
    // Must run on GetExecutor().
    Task<Error> Serve();
    // Closes the listener; open connections run on until their peers leave.
    void Close();

private:
    HttpServer(asio::ip::tcp::acceptor acc, std::shared_ptr<Router> router, Limits limits);
    Task<> session(asio::ip::tcp::socket sock);

    asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<Router> router_;
    Limits limits_;
    uint16_t port_ = 0;
};

}  // namespace camrelay
