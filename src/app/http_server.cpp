/*
 * Accepts TCP connections and serves HTTP requests on each one in a coroutine of its own. Listen
 * binds the socket and builds the server; Serve then accepts and spawns one session per
 * connection. A session loops over requests: read the head, settle an Expect header, read the
 * body, pass the request to the router, write the answer. The stream's timer is set anew for each
 * phase, so idling, receiving and writing have separate limits. Malformed or oversized requests
 * get a short error answer and end the connection.
 */
#include "app/http_server.hpp"

#include <array>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "util/net.hpp"
#include "util/logger.hpp"

namespace camrelay {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Matches by category, so every error of Beast's HTTP parser counts except the two that mean the
// peer stopped sending. header_limit and body_limit share that category, so callers must test for
// them first.
bool isParseError(const boost::system::error_code& ec) {
    return ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Completes an answer just before it is written. The version goes first because keep_alive chooses
// the Connection header by it, and prepare_payload derives the length from the body, which must be
// final by now.
void finish(HttpResponse& res, unsigned version, bool keepAlive) {
    res.version(version);
    res.set(http::field::date, HTTPDate());
    res.keep_alive(keepAlive);
    res.prepare_payload();
}

}  // namespace

HttpServer::HttpServer(tcp::acceptor acc, std::shared_ptr<Router> router, Limits limits)
    : acceptor_(std::move(acc)), router_(std::move(router)), limits_(limits) {
    boost::system::error_code ec;
    // Asks the socket instead of taking Listen's argument: for port 0 the system picks the port.
    port_ = acceptor_.local_endpoint(ec).port();
}

Result<std::shared_ptr<HttpServer>> HttpServer::Listen(int64_t port, std::shared_ptr<Router> router,
                                                       Limits limits) {
    // Checked before the cast to 16 bits, which would turn 65536 into 0 and bind an arbitrary
    // port.
    if (port < 0 || port > 65535) return Errorf("listen tcp: address %d: invalid port", port);
    const std::string addr = ":" + std::to_string(port);
    tcp::acceptor acc(Runtime::Get().Next());
    boost::system::error_code ec;
    auto p = static_cast<uint16_t>(port);
    // Both families on one socket when the host has IPv6, else IPv4 only.
    tcp::endpoint ep(asio::ip::address_v6::any(), p);
    acc.open(ep.protocol(), ec);
    if (!ec) {
        acc.set_option(asio::ip::v6_only(false), ec);
    } else {
        ep = tcp::endpoint(asio::ip::address_v4::any(), p);
        acc.open(ep.protocol(), ec);
        if (ec) return Errorf("listen tcp %s: socket: %s", addr, SystemErrorText(ec));
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) return Errorf("listen tcp %s: bind: %s", addr, SystemErrorText(ec));
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("listen tcp %s: listen: %s", addr, SystemErrorText(ec));
    return std::shared_ptr<HttpServer>(new HttpServer(std::move(acc), std::move(router), limits));
}

void HttpServer::Close() {
    // Posted to the acceptor's executor, where Serve uses it, because an acceptor must not be used
    // from two threads at once. The captured pointer keeps the server alive until the handler has
    // run.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ec;
        self->acceptor_.close(ec);
    });
}

Task<Error> HttpServer::Serve() {
    auto self = shared_from_this();
    auto ec = co_await AcceptLoop(acceptor_, "http:", [&self](tcp::socket sock) {
        auto ex = sock.get_executor();
        // Pointer and socket are passed as parameters because the coroutine frame keeps those;
        // captures would die with the temporary lambda.
        Spawn(ex, [](std::shared_ptr<HttpServer> s, tcp::socket sk) -> Task<> {
            co_await s->session(std::move(sk));
        }(self, std::move(sock)));
    });
    co_return Error(SystemErrorText(ec));
}

Task<> HttpServer::session(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    boost::system::error_code ec;
    // Failures land in ec instead of being thrown. The awaits share it and overwrite it, so it has
    // to be read before the next one.
    auto token = asio::redirect_error(asio::use_awaitable, ec);

    // Answers with a plain status and closes. The rest of the request is
    // still arriving: drain it for a moment so that the close does not
    // reset the connection before the client has read the answer.
    auto fail = [&](http::status st, std::string body) -> Task<> {
        HttpResponse res{st, 11};
        if (!body.empty()) {
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.body() = std::move(body);
        }
        finish(res, 11, false);
        co_await http::async_write(stream, res, token);
        if (ec) co_return;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.expires_after(std::chrono::milliseconds(500));
        std::array<char, 16384> sink;
        size_t drained = 0;
        // Bounded twice: one 500 ms deadline covers the whole loop, and with the default maxBody
        // of 4 MiB it ends once 8 MiB are read.
        while (drained < limits_.maxBody * 2) {
            size_t n = co_await stream.async_read_some(asio::buffer(sink), token);
            if (ec) break;
            drained += n;
        }
    };

    bool first = true;
    for (;;) {
        // Bytes left in buf belong to a request the client sent ahead, so the idle wait is skipped
        // for them.
        if (!first && buf.size() == 0) {
            // Idle between kept-alive requests until the next one begins.
            stream.expires_after(limits_.idleTimeout);
            size_t n = co_await stream.async_read_some(buf.prepare(4096), token);
            if (ec) break;
            buf.commit(n);
        }
        first = false;
        stream.expires_after(limits_.requestTimeout);
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits_.maxHeader));
        parser.body_limit(limits_.maxBody);
        co_await http::async_read_header(stream, buf, parser, token);
        if (ec) {
            if (ec == http::error::header_limit) {
                co_await fail(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
            } else if (ec == http::error::body_limit) {
                co_await fail(http::status::payload_too_large, "");
            } else if (isParseError(ec)) {
                co_await fail(http::status::bad_request, "400 Bad Request");
            }
            break;
        }
        // Set when the body is left unread: the client may still send it, and its bytes could then
        // not be told from a new request.
        bool closeAfter = false;
        if (!parser.is_done()) {
            auto& head = parser.get();
            if (beast::iequals(head[http::field::expect], "100-continue")) {
                if (router_->Accepts(head.method(), head.target())) {
                    http::response<http::empty_body> cont{http::status::continue_, 11};
                    co_await http::async_write(stream, cont, token);
                    if (ec) break;
                } else {
                    // The client holds the body back; answer without it.
                    closeAfter = true;
                }
            }
            if (!closeAfter) {
                co_await http::async_read(stream, buf, parser, token);
                if (ec) {
                    if (ec == http::error::body_limit) {
                        co_await fail(http::status::payload_too_large, "");
                    } else if (isParseError(ec) || ec == http::error::partial_message) {
                        // A body cut short by the end of the stream is as bad
                        // as a malformed one; the client can still read.
                        co_await fail(http::status::bad_request, "400 Bad Request");
                    }
                    break;
                }
            }
        }
        HttpRequest req = parser.release();
        // The handler runs without a deadline, so the receive limit cannot cut off a slow answer.
        stream.expires_never();
        HttpResponse res = co_await router_->Serve(req);
        bool keep = req.keep_alive() && !closeAfter;
        finish(res, req.version(), keep);
        stream.expires_after(limits_.writeTimeout);
        co_await http::async_write(stream, res, token);
        if (ec || !keep) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
}

}  // namespace camrelay
