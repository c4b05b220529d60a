#pragma once
// WebSocket-FLV: the HTTP-FLV answer carried in binary WebSocket messages
// on the same port, for browsers that play many streams from one relay
// (a page holds only a few HTTP/1.1 connections per host).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "media/stream.hpp"
#include "util/runtime.hpp"

namespace camrelay::flv {

class HttpFlVServer;

// A viewer sends nothing but control frames (at most 125 bytes each); a
// frame announced longer than this is refused before it is read.
inline constexpr size_t kWsReadMax = 4096;
// The opening and the closing handshakes must finish within this.
inline constexpr std::chrono::seconds kWsHandshakeTimeout{10};
// A viewer from which nothing (not even the pong to our ping, sent after
// half of it) has come this long is cut: one that stops reading stops
// answering pings too.
inline constexpr std::chrono::seconds kWsIdleTimeout{20};

// Close codes the relay sends.
inline constexpr uint16_t kWsNormal = 1000;
inline constexpr uint16_t kWsGoingAway = 1001;
inline constexpr uint16_t kWsProtocolError = 1002;
inline constexpr uint16_t kWsPolicy = 1008;
inline constexpr uint16_t kWsTooBig = 1009;

// The head of an unmasked frame from the server, FIN set; its length.
size_t WsFrameHead(uint8_t opcode, uint64_t payloadLen, std::array<uint8_t, 10>& out);

// What a viewer's frames ask of the relay.
struct WsViewerEvent {
    // Refuse: a message the relay does not take, in frames it can still
    // read, so that the viewer's answer to our close can be waited for.
    // Fail: frames that cannot be read on; nothing more is.
    enum class Kind { Ping, Pong, Close, Refuse, Fail };
    Kind kind;
    uint16_t code = 0;    // Close: the code to answer with; Refuse, Fail: the code to close with
    std::string payload;  // Ping: what the pong carries back
};

// Reads the frames a viewer sends, as they come in pieces. Control frames
// are taken; a data message (one announced over kWsReadMax told so) is
// refused at its head, before its payload is read, and from then on the
// viewer's frames are skipped up to its close. An unmasked frame or a
// broken one fails the connection. After a Close or a Fail nothing more is
// read.
class WsViewerFrames {
public:
    // False once a Close or a Fail has been given.
    bool Feed(std::span<const uint8_t> in, std::vector<WsViewerEvent>& out);

private:
    void fail(std::vector<WsViewerEvent>& out);
    void complete(std::vector<WsViewerEvent>& out);

    std::array<uint8_t, 14> head_{};
    size_t headGot_ = 0;
    size_t headLen_ = 2;
    bool inPayload_ = false;
    uint8_t op_ = 0;
    uint64_t left_ = 0;
    size_t maskAt_ = 0;
    std::string payload_;
    bool refused_ = false;  // a message was refused: only the close is looked for
    bool skipping_ = false;  // the payload under way is not kept
    bool done_ = false;
};

// Answers an upgrade request for a stream that exists: the handshake (or
// the refusal of a bad one), then the stream's FLV bytes in binary
// messages until the stream ends, the viewer leaves or misbehaves, or the
// server stops. The stream's viewer begins playing (from `remote`) once
// upgraded; the caller closes the stream afterwards.
Task<> ServeWsFlv(HttpFlVServer& srv, boost::beast::tcp_stream& conn,
                  const boost::beast::http::request<boost::beast::http::string_body>& req, Stream& stream,
                  std::string remote);

}  // namespace camrelay::flv
