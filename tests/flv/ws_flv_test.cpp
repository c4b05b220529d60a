/*
 * Tests the WebSocket side of FLV delivery at two levels. Hand-built client frames go through the
 * viewer frame parser, whole and byte by byte, and the events and open state it gives are compared
 * with tables; the server's frame heads are checked the same way. The last test runs a real server
 * on a loopback port against a blocking client. There the server and the test share the list of
 * viewers under a mutex, and the test polls for state the server changes in its own time.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flv/http_flv_server.hpp"
#include "flv/ws_flv.hpp"
#include "metrics/stream_stats.hpp"
#include "support/wait_for.hpp"

using namespace camrelay;
using namespace camrelay::flv;
using camrelay::testing::WaitFor;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using Kind = WsViewerEvent::Kind;

// A client frame: masked unless told otherwise; `len` announces another
// length than the payload's.
std::vector<uint8_t> Frame(uint8_t first, std::string payload, bool masked = true, int64_t len = -1) {
    // A negative len means the payload's own size. An announced 1 << 20 with an empty payload
    // yields a head and mask key with no body, so a parser that waited for the body would report
    // nothing.
    const uint64_t n = len >= 0 ? uint64_t(len) : payload.size();
    std::vector<uint8_t> f{first};
    const uint8_t m = masked ? 0x80 : 0;
    // Lengths below 126 sit in the second byte; up to 65535 they follow a 126 as two bytes, and
    // beyond that a 127 as eight, high byte first. 1 << 20 becomes 127, 0, 0, 0, 0, 0, 0x10, 0, 0.
    if (n < 126) {
        f.push_back(uint8_t(m | n));
    } else if (n < 65536) {
        f.insert(f.end(), {uint8_t(m | 126), uint8_t(n >> 8), uint8_t(n)});
    } else {
        f.push_back(uint8_t(m | 127));
        for (int i = 7; i >= 0; --i) f.push_back(uint8_t(n >> (8 * i)));
    }
    const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) f.insert(f.end(), key, key + 4);
    // The key restarts with each frame, as masking counts from the payload's first byte. Without a
    // mask the XOR is with 0 and changes nothing.
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(uint8_t(payload[i]) ^ (masked ? key[i % 4] : 0));
    return f;
}

// A close payload opens with its code, high byte first: 1001 is 0x03 0xE9.
std::string Code(uint16_t c) { return std::string{char(c >> 8), char(c & 0xff)}; }

// The events of a whole run in order, with open as the last Feed returned it.
struct Seen {
    std::vector<WsViewerEvent> events;
    bool open;
};

// Byte by byte, feeding goes on after Feed has returned false. The parser must then stay closed
// and add no second event for the bytes that remain of a failed frame.
Seen FeedAll(const std::vector<uint8_t>& bytes, bool byteByByte) {
    WsViewerFrames f;
    Seen s{{}, true};
    if (!byteByByte) {
        s.open = f.Feed(bytes, s.events);
        return s;
    }
    for (uint8_t b : bytes) s.open = f.Feed(std::span(&b, 1), s.events);
    return s;
}

TEST(WsViewerFrames, ControlFramesAreTakenAndEverythingElseRefusedAtItsHead) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        Kind kind;
        uint16_t code;
        std::string payload;
        bool open;
    };
    // A close without a payload is reported as 1000, while a single byte cannot hold a code and
    // gives 1002. 0xC9 is a ping with a reserved bit set, 0x09 a ping without the final bit, and
    // 126 bytes is one more than a control frame may carry.
    const std::vector<Case> cases = {
        {"ping", Frame(0x89, "are you there"), Kind::Ping, 0, "are you there", true},
        {"empty ping", Frame(0x89, ""), Kind::Ping, 0, "", true},
        {"pong", Frame(0x8A, "x"), Kind::Pong, 0, "", true},
        {"close with a code", Frame(0x88, Code(1001) + "bye"), Kind::Close, 1001, "", false},
        {"close without a code", Frame(0x88, ""), Kind::Close, 1000, "", false},
        {"close with one byte", Frame(0x88, "x"), Kind::Close, 1002, "", false},
        {"close with a code not to be sent", Frame(0x88, Code(1005)), Kind::Close, 1002, "", false},
        // Refused, and read on for the viewer's close.
        {"text message", Frame(0x81, "hello"), Kind::Refuse, 1008, "", true},
        {"binary message", Frame(0x82, std::string(100, '\0')), Kind::Refuse, 1008, "", true},
        {"1 MB frame, announced", Frame(0x82, "", true, 1 << 20), Kind::Refuse, 1009, "", true},
        {"unmasked ping", Frame(0x89, "x", false), Kind::Fail, 1002, "", false},
        {"reserved bit", Frame(0xC9, "x"), Kind::Fail, 1002, "", false},
        {"reserved opcode", Frame(0x83, "x"), Kind::Fail, 1002, "", false},
        {"fragmented ping", Frame(0x09, "x"), Kind::Fail, 1002, "", false},
        {"long ping", Frame(0x89, std::string(126, 'x')), Kind::Fail, 1002, "", false},
    };
    for (const auto& c : cases) {
        for (bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (byteByByte ? ", byte by byte" : ""));
            auto s = FeedAll(c.bytes, byteByByte);
            ASSERT_EQ(s.events.size(), 1u);
            EXPECT_EQ(s.events[0].kind, c.kind);
            EXPECT_EQ(s.events[0].code, c.code);
            // Payloads are compared for pings alone; the pong's "x" and the close's "bye" are
            // sent, but the table does not expect them back.
            if (c.kind == Kind::Ping) {
                EXPECT_EQ(s.events[0].payload, c.payload);
            }
            EXPECT_EQ(s.open, c.open);
        }
    }
}

TEST(WsViewerFrames, FramesInOneReadAndNothingAfterTheClose) {
    std::vector<uint8_t> bytes;
    for (const auto& f : {Frame(0x89, "a"), Frame(0x8A, ""), Frame(0x89, "b"), Frame(0x88, Code(1000)),
                          Frame(0x89, "after")})
        bytes.insert(bytes.end(), f.begin(), f.end());
    auto s = FeedAll(bytes, false);
    // Five frames go in and four events come out: the ping behind the close must leave no trace.
    ASSERT_EQ(s.events.size(), 4u);
    EXPECT_EQ(s.events[0].payload, "a");
    EXPECT_EQ(s.events[1].kind, Kind::Pong);
    EXPECT_EQ(s.events[2].payload, "b");
    EXPECT_EQ(s.events[3].kind, Kind::Close);
    EXPECT_FALSE(s.open);
}

// After a refusal the viewer's frames are passed over, whatever they hold
// and however they come, until its close (the answer to ours) or until
// they cannot be read on.
TEST(WsViewerFrames, AfterARefusalOnlyTheCloseIsLookedFor) {
    auto cat = [](std::initializer_list<std::vector<uint8_t>> fs) {
        std::vector<uint8_t> out;
        for (const auto& f : fs) out.insert(out.end(), f.begin(), f.end());
        return out;
    };
    // Unlike the announced frame above, this one brings its whole body, so the parser must skip
    // exactly 1048576 bytes to find the next head.
    const std::string mb(1 << 20, 'x');
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<Kind> kinds;
        bool open;
    };
    // 0x02 opens a fragmented message and 0x80 ends it. Neither these nor the ping may raise an
    // event after the refusal, yet an unmasked frame still fails the connection.
    const std::vector<Case> cases = {
        {"text, then the close", cat({Frame(0x81, "hello"), Frame(0x88, Code(1000))}), {Kind::Refuse, Kind::Close},
         false},
        {"a whole 1 MB frame, more messages and a ping, then the close",
         cat({Frame(0x82, mb), Frame(0x81, "more"), Frame(0x02, "part"), Frame(0x80, "end"), Frame(0x89, "p"),
              Frame(0x88, Code(1001))}),
         {Kind::Refuse, Kind::Close}, false},
        {"text, then a broken frame", cat({Frame(0x81, "hello"), Frame(0x89, "x", false)}),
         {Kind::Refuse, Kind::Fail}, false},
        {"text, and nothing yet", cat({Frame(0x81, "hello"), Frame(0x82, "more")}), {Kind::Refuse}, true},
    };
    for (const auto& c : cases) {
        for (bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (byteByByte ? ", byte by byte" : ""));
            auto s = FeedAll(c.bytes, byteByByte);
            std::vector<Kind> kinds;
            for (const auto& e : s.events) kinds.push_back(e.kind);
            EXPECT_EQ(kinds, c.kinds);
            EXPECT_EQ(s.open, c.open);
        }
    }
}

TEST(WsFrameHead, LengthsTakeTheirShortestForm) {
    struct Case {
        uint64_t len;
        std::vector<uint8_t> head;
    };
    // The lengths sit on both sides of each change of form, 125 to 126 and 65535 to 65536. The
    // last needs more than 32 bits, so a length cut to 32 would show as 5.
    for (const auto& c : std::vector<Case>{
             {0, {0x82, 0}},
             {125, {0x82, 125}},
             {126, {0x82, 126, 0, 126}},
             {65535, {0x82, 126, 0xff, 0xff}},
             {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
             {(1ull << 32) + 5, {0x82, 127, 0, 0, 0, 1, 0, 0, 0, 5}},
         }) {
        SCOPED_TRACE(c.len);
        // Ten bytes hold the longest head, two plus an eight-byte length, as server frames carry
        // no mask key. Only the first n are compared.
        std::array<uint8_t, 10> out{};
        const size_t n = WsFrameHead(0x2, c.len, out);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), c.head);
    }
}

// One stream, "cam", that never has a packet; each viewer's figures are kept.
class OneStream : public Modles {
public:
    // Each request gets a new Stream with its own viewer figures, all counted in the shared stats.
    // Viewers are therefore numbered in the order of requests, including one whose upgrade is
    // refused later.
    std::shared_ptr<Stream> GetStream(const MediaInfo& info) override {
        if (info.StreamID != "cam") return nullptr;
        auto s = std::make_shared<Stream>();
        s->HasVideo = true;
        s->Viewer = stats->AddViewer();
        std::lock_guard lk(mu);
        viewers.push_back(s->Viewer);
        return s;
    }
    // Null until request i has reached GetStream, which lets the test poll for it.
    std::shared_ptr<metrics::ViewerStats> Viewer(size_t i) {
        std::lock_guard lk(mu);
        return i < viewers.size() ? viewers[i] : nullptr;
    }

    const std::shared_ptr<metrics::StreamStats> stats = std::make_shared<metrics::StreamStats>("/cam");

private:
    // Guards viewers, which the server appends to while the test's thread reads it.
    std::mutex mu;
    std::vector<std::shared_ptr<metrics::ViewerStats>> viewers;
};

// A blocking client of the server on the test's thread.
struct Client {
    // Must stay ahead of sock, which is constructed from it and has to be destroyed first.
    asio::io_context io;
    tcp::socket sock{io};
    // Bytes received but not yet taken. head and frame share it, so frames that arrive in one read
    // with the response head are kept for frame.
    std::string in;

    Client(uint16_t port, const std::string& key) {
        sock.connect({asio::ip::make_address("127.0.0.1"), port});
        timeval tv{5, 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::string req = "GET /cam.flv HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                                key + "\r\n\r\n";
        asio::write(sock, asio::buffer(req));
    }
    // False at the end of the connection (or after 5 s without a byte).
    bool fill() {
        char buf[4096];
        boost::system::error_code ec;
        const size_t n = sock.read_some(asio::buffer(buf), ec);
        in.append(buf, n);
        return !ec;
    }
    std::string head() {
        while (in.find("\r\n\r\n") == std::string::npos)
            if (!fill()) return in;
        const size_t end = in.find("\r\n\r\n") + 4;
        std::string h = in.substr(0, end);
        in.erase(0, end);
        return h;
    }
    // The next frame from the server (unmasked, short): opcode and payload.
    std::pair<int, std::string> frame() {
        // Reads the length from the low seven bits alone, so it holds for payloads up to 125
        // bytes. The -1 at the end of the connection matches no opcode, which also ends a caller's
        // loop over binary frames.
        while (in.size() < 2 || in.size() < 2 + size_t(uint8_t(in[1]) & 0x7f))
            if (!fill()) return {-1, ""};
        const size_t n = uint8_t(in[1]) & 0x7f;
        std::pair<int, std::string> f{uint8_t(in[0]) & 0x0f, in.substr(2, n)};
        in.erase(0, 2 + n);
        return f;
    }
    void send(const std::vector<uint8_t>& f) { asio::write(sock, asio::buffer(f)); }
};

// A request refused at the upgrade never counts as a viewer; one upgraded
// does from then on. The close handshake the relay starts, on a message it
// refuses, ends as soon as the viewer answers it.
TEST(WsFlvServer, ViewerFromTheUpgradeOnAndTheCloseHandshakeEndsAtTheAnswer) {
    auto streams = std::make_shared<OneStream>();
    // Port 0 lets the system pick a free one; Port() stays 0 until the server has it, hence the
    // wait below.
    auto srv = NewHttpFlvServer("127.0.0.1:0", streams);
    // The server is passed as a parameter, not captured: a coroutine keeps its parameters in its
    // own frame, while captures would die with the temporary lambda.
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<HttpFlVServer> s) -> Task<> { (void)co_await s->Start(); }(srv));
    ASSERT_TRUE(WaitFor([&] { return srv->Port() != 0; }));

    {
        Client bad(srv->Port(), "not-a-key");
        EXPECT_EQ(bad.head().substr(0, 12), "HTTP/1.1 400");
        while (bad.fill()) {
        }
        ASSERT_TRUE(WaitFor([&] { return streams->Viewer(0) != nullptr; }));
        EXPECT_FALSE(streams->Viewer(0)->Playing());
        // A default time point means that playing never began.
        EXPECT_EQ(streams->Viewer(0)->Since(), std::chrono::system_clock::time_point{});
    }

    Client c(srv->Port(), "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(c.head().substr(0, 12), "HTTP/1.1 101");
    // Index 1, as the refused request took 0.
    ASSERT_TRUE(WaitFor([&] { return streams->Viewer(1) && streams->Viewer(1)->Playing(); }));
    EXPECT_EQ(streams->stats->Read(false).viewers[size_t(metrics::ViewerProtocol::WsFlv)], 1u);

    c.send(Frame(0x81, "hello"));
    auto close = c.frame();
    while (close.first == 0x2) close = c.frame();  // the FLV header
    EXPECT_EQ(close.first, 0x8);
    EXPECT_EQ(close.second, Code(kWsPolicy));
    // Taken before the answer is sent, so the measured time covers the server's whole reaction to
    // it.
    const auto answered = std::chrono::steady_clock::now();
    c.send(Frame(0x88, Code(kWsPolicy)));
    while (c.fill()) {
    }
    // Well before the handshake's bound, which a relay that missed the
    // answer would wait out.
    EXPECT_LT(std::chrono::steady_clock::now() - answered, kWsHandshakeTimeout / 2);
    // Polled, since the client can see the connection end before the server has updated the
    // viewer's figures.
    EXPECT_TRUE(WaitFor([&] { return !streams->Viewer(1)->Playing(); }));
    srv->Stop();
}

}  // namespace
