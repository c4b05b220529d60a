// The handshake: digest helpers against HMAC test vectors and the published
// keys, the server's simple and digest forms, the client, and the step
// deadline over a real socket.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include "rtmp/handshake.hpp"
#include "rtmp/mem_transport.hpp"

using namespace camrelay;
using namespace camrelay::rtmp;
using namespace camrelay::testing;

namespace {

using Block = std::array<uint8_t, kHandshakeBlock>;

// Two lower-case digits per byte, high half first, so 0x5b gives "5b". Comparing digests as text
// lets a failed check print both values readably.
std::string Hex(std::span<const uint8_t> p) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : p) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// Calls OpenSSL's HMAC-SHA256 directly and not hsMakeDigest, so the expected values in these tests
// don't depend on the helpers they check. The 32-byte result fills a Digest exactly.
Digest RefHmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    Digest d{};
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), d.data(), &len);
    return d;
}

Block RandomBlock() {
    Block b;
    RAND_bytes(b.data(), int(b.size()));
    return b;
}

// A C1 as a Flash-style client makes it: time, a non-zero version and a
// digest under the player's partial key at the offset for `base`.
Block FlashC1(int base, uint32_t time) {
    // Order matters: the random fill comes first, then the header, then the position and last the
    // digest, which has to cover the header bytes as they are sent.
    Block c1 = RandomBlock();
    // Big-endian: 0x01020304 becomes 01 02 03 04, which ServerDigestForm expects back at the start
    // of S1.
    c1[0] = uint8_t(time >> 24), c1[1] = uint8_t(time >> 16), c1[2] = uint8_t(time >> 8), c1[3] = uint8_t(time);
    c1[4] = 0x80, c1[5] = 0x00, c1[6] = 0x07, c1[7] = 0x02;
    // The position is base + 4 + (sum of the four bytes at base) % 728. The digest therefore
    // starts after those four bytes and never overwrites them, and a reader gets the same position
    // from the finished block. With base 772 it ends at 1535 at the latest, inside the 1536 bytes.
    const int pos = hsCalcDigestPos(c1, base);
    // The digest covers the block without its own 32 bytes.
    std::vector<uint8_t> rest(c1.begin(), c1.begin() + pos);
    rest.insert(rest.end(), c1.begin() + pos + 32, c1.end());
    const Digest d = RefHmac(hsClientPartialKey, rest);
    std::copy(d.begin(), d.end(), c1.begin() + pos);
    return c1;
}

std::string Str(std::span<const uint8_t> p) { return std::string(p.begin(), p.end()); }

}  // namespace

TEST(RtmpHandshake, Keys) {
    EXPECT_EQ(Str(hsClientPartialKey), "Genuine Adobe Flash Player 001");
    EXPECT_EQ(Str(hsServerPartialKey), "Genuine Adobe Flash Media Server 001");
    const std::string tail = "f0eec24a8068bee82e00d0d1029e7e576eec5d2d29806fab93b8e636cfeb31ae";
    // Each full key is its partial key, 30 or 36 characters long, followed by the same 32 bytes.
    EXPECT_EQ(Hex(std::span(hsClientFullKey).subspan(30)), tail);
    EXPECT_EQ(Hex(std::span(hsServerFullKey).subspan(36)), tail);
}

TEST(RtmpHandshake, DigestHelpers) {
    // RFC 4231, test case 2.
    const std::string key = "Jefe", data = "what do ya want for nothing?";
    const auto k = std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    const std::string want = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
    // A gap of 0 means no gap: all 28 bytes of the data are hashed. A digest at position 0 can't
    // be expressed this way, but positions start at 12.
    EXPECT_EQ(Hex(hsMakeDigest(k, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0)), want);
    // The 32 bytes at the gap are left out.
    std::string gapped = data.substr(0, 5) + std::string(32, 'X') + data.substr(5);
    EXPECT_EQ(Hex(hsMakeDigest(k, std::span(reinterpret_cast<const uint8_t*>(gapped.data()), gapped.size()), 5)),
              want);

    Block b{};
    // A zero sum gives the lowest position, 8 + 4 + 0.
    EXPECT_EQ(hsCalcDigestPos(b, 8), 12);
    EXPECT_EQ(hsCalcDigestPos(b, 772), 776);
    b[8] = b[9] = b[10] = b[11] = 0xFF;  // 1020 % 728 = 292
    EXPECT_EQ(hsCalcDigestPos(b, 8), 304);
    b[772] = b[773] = b[774] = 0xFF, b[775] = 0xFE;  // 1019 % 728 = 291
    // 772 + 4 + 291 = 1067.
    EXPECT_EQ(hsCalcDigestPos(b, 772), 1067);
    b[8] = 0xFF, b[9] = 0xFF, b[10] = 0xDA, b[11] = 0x00;  // 728: wraps to 0
    EXPECT_EQ(hsCalcDigestPos(b, 8), 12);

    const Block at772 = FlashC1(772, 1), at8 = FlashC1(8, 1);
    EXPECT_EQ(hsFindDigest(at772, hsClientPartialKey, 772), hsCalcDigestPos(at772, 772));
    // The digest sits at the position for base 8, so a search at 772 compares 32 unrelated random
    // bytes and reports -1. A server that takes both layouts has to try both bases.
    EXPECT_EQ(hsFindDigest(at8, hsClientPartialKey, 772), -1);
    EXPECT_EQ(hsFindDigest(at8, hsClientPartialKey, 8), hsCalcDigestPos(at8, 8));
    EXPECT_EQ(hsFindDigest(at8, hsServerPartialKey, 8), -1);
    Digest d;
    // A random block would need to hold a matching 32-byte HMAC by chance, so this can be relied
    // on to fail.
    EXPECT_FALSE(hsParse1(RandomBlock(), hsClientPartialKey, hsServerFullKey, d));
}

TEST(RtmpHandshake, ServerDigestForm) {
    for (int base : {772, 8}) {
        SCOPED_TRACE(base);
        const Block c1 = FlashC1(base, 0x01020304);
        const Block c2 = RandomBlock();
        // The whole client side, C0, C1 and C2, is scripted up front. C2 is random and doesn't
        // echo S1, so success also shows that the server accepts a C2 that doesn't match.
        MemConn m(std::string(1, '\x03') + Str(c1) + Str(c2));
        ASSERT_FALSE(m.Run(m.conn->HandshakeServer()));
        // S0, S1 and S2: 1 + 1536 + 1536 bytes, gathered into one write.
        ASSERT_EQ(m.st->out.size(), 3073u);
        EXPECT_EQ(m.st->writes, 1);
        const auto* out = reinterpret_cast<const uint8_t*>(m.st->out.data());
        EXPECT_EQ(out[0], 3);
        const std::span<const uint8_t> s1(out + 1, kHandshakeBlock), s2(out + 1 + kHandshakeBlock, kHandshakeBlock);
        EXPECT_EQ(Hex(s1.first(8)), "010203040d0e0a0d");  // the client's time, the server version
        // S1 carries its digest at base 8 whichever base the client used.
        const int s1pos = hsCalcDigestPos(s1, 8);
        EXPECT_EQ(hsFindDigest(s1, hsServerPartialKey, 8), s1pos);
        // S2 is signed with the key derived from the client's digest.
        const int cpos = hsCalcDigestPos(c1, base);
        // Two steps: the client's 32-byte digest is hashed under the full server key, and the
        // result is the key that signs the first 1504 bytes of S2. The signature fills the last
        // 32.
        const Digest key = RefHmac(hsServerFullKey, std::span(c1).subspan(cpos, 32));
        EXPECT_EQ(Hex(s2.subspan(1504)), Hex(RefHmac(key, s2.first(1504))));
        EXPECT_EQ(m.st->pos, m.st->in.size());
        // Every step had a deadline; success leaves none.
        ASSERT_GE(m.st->deadlines.size(), 3u);
        EXPECT_NE(m.st->deadlines.front(), kNoDeadline);
        EXPECT_EQ(m.st->deadlines.back(), kNoDeadline);
    }
}

TEST(RtmpHandshake, ServerSimpleForm) {
    Block c1 = RandomBlock();
    // A zero version field selects the simple form, where S1 is all zeros and S2 is a copy of C1.
    c1[4] = c1[5] = c1[6] = c1[7] = 0;
    MemConn m(std::string(1, '\x03') + Str(c1) + std::string(kHandshakeBlock, '\x5a'));
    ASSERT_FALSE(m.Run(m.conn->HandshakeServer()));
    ASSERT_EQ(m.st->out.size(), 3073u);
    EXPECT_EQ(m.st->out[0], 3);
    EXPECT_EQ(m.st->out.substr(1, kHandshakeBlock), std::string(kHandshakeBlock, '\0'));
    EXPECT_EQ(m.st->out.substr(1 + kHandshakeBlock), Str(c1));
    EXPECT_EQ(m.st->deadlines.back(), kNoDeadline);
}

TEST(RtmpHandshake, ServerFailures) {
    Block flash = RandomBlock();
    flash[4] = 9;  // claims the digest form, carries no digest
    struct Case {
        const char* name;
        std::string in;
        std::string err;
        // Input bytes the server has taken when it fails. 1537 is C0 with a full C1, so even the
        // bad version is reported only after C1 has been read.
        size_t consumed;
    };
    std::vector<Case> cases = {
        {"version 6", std::string(1, '\x06') + std::string(kHandshakeBlock, '\0'),
         "rtmp: handshake version=6 invalid", 1537},
        {"digest form without digest", std::string(1, '\x03') + Str(flash), "rtmp: handshake server: C1 invalid",
         1537},
        {"short C1", std::string(1, '\x03') + std::string(1000, '\0'), "unexpected EOF", 1001},
        {"no C2", std::string(1, '\x03') + std::string(kHandshakeBlock, '\0'), "EOF", 1537},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        MemConn m(tc.in);
        EXPECT_EQ(m.Run(m.conn->HandshakeServer()).String(), tc.err);
        EXPECT_EQ(m.st->pos, tc.consumed);
        // Without C2 the handshake gets past C1, so the reply may already be out. The other cases
        // must fail before anything is sent.
        if (tc.err != "EOF") {
            EXPECT_TRUE(m.st->out.empty());
        }
    }
}

TEST(RtmpHandshake, Client) {
    const Block s1 = RandomBlock(), s2 = RandomBlock();
    MemConn m(std::string(1, '\x03') + Str(s1) + Str(s2));
    ASSERT_FALSE(m.Run(m.conn->HandshakeClient()));
    // Only C0 and C1 have left at this point. S2 is random here, so the client doesn't insist on
    // an echo of its C1.
    EXPECT_EQ(m.st->out, std::string(1, '\x03') + std::string(kHandshakeBlock, '\0'));
    // C2 echoes S1 and leaves with the next flush.
    EXPECT_EQ(m.conn->RW().Buffered(), kHandshakeBlock);
    ASSERT_FALSE(m.Run(m.conn->Flush()));
    EXPECT_EQ(m.st->out.substr(1 + kHandshakeBlock), Str(s1));
    EXPECT_EQ(m.st->deadlines.back(), kNoDeadline);
}

namespace {
// Two connected sockets on one io_context. The context is declared first so that it outlives the
// sockets, as members are destroyed in reverse order.
struct TcpPair {
    asio::io_context ctx;
    tcp::socket client{ctx}, server{ctx};
    TcpPair() {
        tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // Connecting before accepting works on one thread because the kernel completes the
        // connection in the listen queue. Port 0 let the system pick a free port.
        client.connect(acc.local_endpoint());
        acc.accept(server);
    }
    template <class T>
    T Run(Task<T> t) {
        std::optional<T> out;
        asio::co_spawn(ctx, std::move(t), [&](std::exception_ptr e, T v) {
            if (e) std::rethrow_exception(e);
            out.emplace(std::move(v));
        });
        // A context that ran out of work stays stopped until restarted. run() then returns only
        // when no work is left, which includes other coroutines spawned on the same context.
        ctx.restart();
        ctx.run();
        return std::move(*out);
    }
};
}  // namespace

// Both ends over loopback, then a message each way.
TEST(RtmpHandshake, ClientAndServerOverTcp) {
    TcpPair p;
    auto srv = Conn::NewConn(std::move(p.server), 4096);
    auto cli = Conn::NewConn(std::move(p.client), 4096);
    Error srvErr, cliErr;
    ChunkStream got;
    // Nothing runs yet: this coroutine starts when p.Run drives the context, and run() also waits
    // for it, so srvErr and got are final afterwards.
    asio::co_spawn(
        p.ctx,
        [&]() -> Task<> {
            srvErr = co_await srv->HandshakeServer();
            if (!srvErr) srvErr = co_await srv->Read(got);
        },
        asio::detached);
    // The closure is a temporary that lives until the end of this statement, so its captures stay
    // valid while Run is going. It returns an int because Run stores a value.
    p.Run([&]() -> Task<int> {
        cliErr = co_await cli->HandshakeClient();
        ChunkStream c;
        c.TypeID = 20;
        c.CSID = 3;
        c.SetData({2, 0, 4, 'p', 'i', 'n', 'g'});
        if (!cliErr) cliErr = cli->Write(c);
        // C2 is still buffered after HandshakeClient, so this flush sends it along with the
        // message. Without it the server would go on waiting for C2.
        if (!cliErr) cliErr = co_await cli->Flush();
        co_return 0;
    }());
    EXPECT_FALSE(cliErr);
    EXPECT_FALSE(srvErr);
    EXPECT_EQ(got.Length, 7u);
    EXPECT_EQ(got.TypeID, 20u);
}

// A client that sends C0 and C1 and then waits loses the connection at the
// step deadline.
TEST(RtmpHandshake, StepDeadline) {
    TcpPair p;
    // The zero version field picks the simple form, so no digest is needed to get past C1. The
    // client socket stays open in `p`, so the server sees silence and not an end of stream.
    std::string c0c1(1 + kHandshakeBlock, '\0');
    c0c1[0] = 3;
    asio::write(p.client, asio::buffer(c0c1));
    auto srv = Conn::NewConn(std::move(p.server), 4096);
    const auto start = std::chrono::steady_clock::now();
    Error e = p.Run(srv->HandshakeServer());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e.String(), "i/o timeout");
    // The lower bound shows that the server really waited, the upper one that it didn't wait for a
    // second step as well.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(8));
}
