/*
 * Runs both ends of the RTMP handshake and the digest arithmetic under it. On the server side four
 * bytes of C1 choose the form: all zero gets a plain echo, anything else must carry a valid digest
 * before S1 and S2 are signed. A digest in C1 or S1 sits at an offset computed from the block's
 * own bytes, so the block is filled first and the digest written last. The client side speaks only
 * the simple form.
 */
#include "rtmp/handshake.hpp"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "rtmp/conn.hpp"
#include "util/text.hpp"

namespace camrelay::rtmp {

// "Genuine Adobe Flash Player 001" and the shared tail.
const std::array<uint8_t, 62> hsClientFullKey = {
    0x47, 0x65, 0x6e, 0x75, 0x69, 0x6e, 0x65, 0x20, 0x41, 0x64, 0x6f, 0x62, 0x65, 0x20, 0x46, 0x6c,
    0x61, 0x73, 0x68, 0x20, 0x50, 0x6c, 0x61, 0x79, 0x65, 0x72, 0x20, 0x30, 0x30, 0x31, 0xf0, 0xee,
    0xc2, 0x4a, 0x80, 0x68, 0xbe, 0xe8, 0x2e, 0x00, 0xd0, 0xd1, 0x02, 0x9e, 0x7e, 0x57, 0x6e, 0xec,
    0x5d, 0x2d, 0x29, 0x80, 0x6f, 0xab, 0x93, 0xb8, 0xe6, 0x36, 0xcf, 0xeb, 0x31, 0xae};
// "Genuine Adobe Flash Media Server 001" and the shared tail.
const std::array<uint8_t, 68> hsServerFullKey = {
    0x47, 0x65, 0x6e, 0x75, 0x69, 0x6e, 0x65, 0x20, 0x41, 0x64, 0x6f, 0x62, 0x65, 0x20, 0x46, 0x6c,
    0x61, 0x73, 0x68, 0x20, 0x4d, 0x65, 0x64, 0x69, 0x61, 0x20, 0x53, 0x65, 0x72, 0x76, 0x65, 0x72,
    0x20, 0x30, 0x30, 0x31, 0xf0, 0xee, 0xc2, 0x4a, 0x80, 0x68, 0xbe, 0xe8, 0x2e, 0x00, 0xd0, 0xd1,
    0x02, 0x9e, 0x7e, 0x57, 0x6e, 0xec, 0x5d, 0x2d, 0x29, 0x80, 0x6f, 0xab, 0x93, 0xb8, 0xe6, 0x36,
    0xcf, 0xeb, 0x31, 0xae};
const std::span<const uint8_t> hsClientPartialKey(hsClientFullKey.data(), 30);
const std::span<const uint8_t> hsServerPartialKey(hsServerFullKey.data(), 36);

namespace {
constexpr size_t kDigestLen = 32;

// Throws instead of returning an error; under HandshakeServer the exception reaches
// Server::handleConn, which closes the connection.
void RandomFill(std::span<uint8_t> p) {
    if (RAND_bytes(p.data(), static_cast<int>(p.size())) != 1) throw std::runtime_error("random source failed");
}

Digest Hmac(std::span<const uint8_t> key, std::span<const uint8_t> src) {
    Digest d{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), src.data(), src.size(), d.data(), &len);
    return d;
}

void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
}  // namespace

// The four bytes at base are added up, not read as one number, and the sum is wrapped to 0..727.
// Four bytes of 200 give 800, so 72, and with base 8 the offset 84. The largest offset is 727 +
// 772 + 4 = 1503, so the 32 digest bytes still end inside the 1536-byte block.
int hsCalcDigestPos(std::span<const uint8_t> p, int base) {
    int pos = 0;
    for (int i = 0; i < 4; ++i) pos += p[base + i];
    return pos % 728 + base + 4;
}

// A digest cannot cover itself, so the parts around it are joined: a 1536-byte block with gap 84
// hashes bytes 0..83 and 116..1535, 1504 in all. A positive gap needs gap + 32 <= src.size().
Digest hsMakeDigest(std::span<const uint8_t> key, std::span<const uint8_t> src, int gap) {
    if (gap <= 0) return Hmac(key, src);
    std::vector<uint8_t> buf;
    buf.reserve(src.size() - kDigestLen);
    buf.insert(buf.end(), src.begin(), src.begin() + gap);
    buf.insert(buf.end(), src.begin() + gap + kDigestLen, src.end());
    return Hmac(key, buf);
}

int hsFindDigest(std::span<const uint8_t> p, std::span<const uint8_t> key, int base) {
    const int pos = hsCalcDigestPos(p, base);
    const Digest d = hsMakeDigest(key, p, pos);
    if (std::memcmp(p.data() + pos, d.data(), kDigestLen) != 0) return -1;
    return pos;
}

bool hsParse1(std::span<const uint8_t> p, std::span<const uint8_t> peerkey, std::span<const uint8_t> key,
              Digest& digest) {
    int pos = hsFindDigest(p, peerkey, 772);
    // Nothing in C1 is consulted to tell the layout, so a block that fails at base 772 is tried
    // again at base 8.
    if (pos == -1) pos = hsFindDigest(p, peerkey, 8);
    if (pos == -1) return false;
    // Keyed from the client's own 32 digest bytes, which ties S2 to this C1.
    digest = hsMakeDigest(key, p.subspan(pos, kDigestLen), 0);
    return true;
}

void hsCreate01(std::span<uint8_t> p, uint32_t time, uint32_t ver, std::span<const uint8_t> key) {
    p[0] = 3;
    auto s1 = p.subspan(1, kHandshakeBlock);
    // The random fill, time and version must all be in place before the digest, which covers them;
    // bytes 8..11 also decide where it goes.
    RandomFill(s1.subspan(8));
    PutBE32(s1.data(), time);
    PutBE32(s1.data() + 4, ver);
    const int pos = hsCalcDigestPos(s1, 8);
    const Digest d = hsMakeDigest(key, s1, pos);
    std::memcpy(s1.data() + pos, d.data(), kDigestLen);
}

void hsCreate2(std::span<uint8_t> p, std::span<const uint8_t> key) {
    RandomFill(p.first(kHandshakeBlock));
    // In S2 the digest takes the last 32 bytes, so bytes 0..1503 are signed and no offset is
    // calculated.
    const size_t signedLen = kHandshakeBlock - kDigestLen;
    const Digest d = Hmac(key, p.first(signedLen));
    std::memcpy(p.data() + signedLen, d.data(), kDigestLen);
}

Task<Error> Conn::HandshakeServer() {
    // C0 C1 C2 S0 S1 S2, as one working buffer.
    std::vector<uint8_t> buf(1 + 3 * kHandshakeBlock + 1 + 2 * kHandshakeBlock, 0);
    auto C0C1 = std::span(buf).subspan(0, 1 + kHandshakeBlock);
    auto C1 = C0C1.subspan(1);
    auto C2 = std::span(buf).subspan(1 + kHandshakeBlock, kHandshakeBlock);
    auto S0S1S2 = std::span(buf).subspan(1 + 2 * kHandshakeBlock, 1 + 2 * kHandshakeBlock);
    auto S0S1 = S0S1S2.first(1 + kHandshakeBlock);
    auto S2 = S0S1S2.subspan(1 + kHandshakeBlock);
    // Renewed before each step, so kHandshakeTimeout limits a single read or flush and not the
    // whole exchange.
    auto step = [this] { SetDeadline(std::chrono::steady_clock::now() + kHandshakeTimeout); };

    step();
    if (Error e = co_await rw.Read(C0C1)) co_return e;
    if (C0C1[0] != 3) co_return Errorf("rtmp: handshake version=%d invalid", C0C1[0]);
    S0S1S2[0] = 3;
    const uint32_t cliTime = (uint32_t(C1[0]) << 24) | (uint32_t(C1[1]) << 16) | (uint32_t(C1[2]) << 8) | C1[3];
    const bool digestForm = C1[4] != 0 || C1[5] != 0 || C1[6] != 0 || C1[7] != 0;
    if (digestForm) {
        Digest key;
        if (!hsParse1(C1, hsClientPartialKey, hsServerFullKey, key))
            co_return Error("rtmp: handshake server: C1 invalid");
        hsCreate01(S0S1, cliTime, kServerVersion, hsServerPartialKey);
        hsCreate2(S2, key);
    } else {
        // S1 stays all zero; S2 echoes C1.
        std::memcpy(S2.data(), C1.data(), kHandshakeBlock);
    }

    step();
    if (Error e = rw.Write(S0S1S2)) co_return e;
    step();
    if (Error e = co_await rw.Flush()) co_return e;
    step();
    // C2 must be taken off the stream here, or its 1536 bytes would be read as the first chunk
    // data.
    if (Error e = co_await rw.Read(C2)) co_return e;
    SetDeadline(kNoDeadline);
    co_return Error();
}

// C1 stays zero, version field included, which is what makes HandshakeServer choose the simple
// form.
Task<Error> Conn::HandshakeClient() {
    std::vector<uint8_t> buf(1 + 3 * kHandshakeBlock + 1 + 2 * kHandshakeBlock, 0);
    auto C0C1 = std::span(buf).subspan(0, 1 + kHandshakeBlock);
    auto S0S1S2 = std::span(buf).subspan(1 + 2 * kHandshakeBlock, 1 + 2 * kHandshakeBlock);
    auto S1 = S0S1S2.subspan(1, kHandshakeBlock);
    auto step = [this] { SetDeadline(std::chrono::steady_clock::now() + kHandshakeTimeout); };

    C0C1[0] = 3;
    step();
    if (Error e = rw.Write(C0C1)) co_return e;
    step();
    if (Error e = co_await rw.Flush()) co_return e;
    step();
    if (Error e = co_await rw.Read(S0S1S2)) co_return e;
    // C2 echoes S1 and leaves with the next flush.
    step();
    if (Error e = rw.Write(S1)) co_return e;
    SetDeadline(kNoDeadline);
    co_return Error();
}

}  // namespace camrelay::rtmp
