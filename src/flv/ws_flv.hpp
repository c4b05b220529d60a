#pragma once
// WebSocket-FLV: the HTTP-FLV answer carried in binary WebSocket messages
// on the same port, for browsers that play many streams from one relay
// (a page holds only a few HTTP/1.1 connections per host).
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "media/stream.hpp"
#include "util/runtime.hpp"

namespace camrelay::flv {

class HttpFlVServer;

// A viewer sends nothing but control frames (at most 125 bytes each); any
// longer message is refused before it is read.
inline constexpr size_t kWsReadMax = 4096;
// The opening and the closing handshakes must finish within this.
inline constexpr std::chrono::seconds kWsHandshakeTimeout{10};
// A viewer from which nothing (not even the pong to our ping) has come
// this long is cut: one that stops reading stops answering pings too.
inline constexpr std::chrono::seconds kWsIdleTimeout{20};

// Answers an upgrade request for a stream that exists: the handshake (or
// the refusal Beast writes for a bad one), then the stream's FLV bytes in
// binary messages until the stream ends, the viewer leaves or misbehaves,
// or the server stops. The caller closes the stream afterwards.
Task<> ServeWsFlv(HttpFlVServer& srv, boost::beast::tcp_stream& conn,
                  const boost::beast::http::request<boost::beast::http::string_body>& req, Stream& stream);

}  // namespace camrelay::flv
