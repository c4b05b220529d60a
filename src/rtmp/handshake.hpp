#pragma once
// The RTMP handshake: the simple form, where S2 echoes C1, and the digest
// form of Flash-style clients, where C1, S1 and S2 carry HMAC-SHA256
// digests. Conn::HandshakeServer and Conn::HandshakeClient run it.
#include <array>
#include <cstdint>
#include <span>

namespace camrelay::rtmp {

inline constexpr size_t kHandshakeBlock = 1536;

// The published keys of the digest handshake; the partial keys are the text
// prefixes of the full ones.
extern const std::array<uint8_t, 62> hsClientFullKey;
extern const std::array<uint8_t, 68> hsServerFullKey;
extern const std::span<const uint8_t> hsClientPartialKey;  // 30 bytes
extern const std::span<const uint8_t> hsServerPartialKey;  // 36 bytes

// Version written into a digest-form S1.
inline constexpr uint32_t kServerVersion = 0x0D0E0A0D;

using Digest = std::array<uint8_t, 32>;

// Offset of the digest in a block for a base of 8 or 772.
int hsCalcDigestPos(std::span<const uint8_t> p, int base);
// HMAC-SHA256 over src, leaving out the 32 bytes at gap when gap > 0.
Digest hsMakeDigest(std::span<const uint8_t> key, std::span<const uint8_t> src, int gap);
// Offset of a valid digest for that base, or -1.
int hsFindDigest(std::span<const uint8_t> p, std::span<const uint8_t> key, int base);
// Finds and checks the client's digest in C1 with peerkey; on success
// derives the key of the S2 digest with key.
bool hsParse1(std::span<const uint8_t> p, std::span<const uint8_t> peerkey, std::span<const uint8_t> key,
              Digest& digest);
// S0 and a signed S1 (1537 bytes).
void hsCreate01(std::span<uint8_t> p, uint32_t time, uint32_t ver, std::span<const uint8_t> key);
// A signed S2 (1536 bytes).
void hsCreate2(std::span<uint8_t> p, std::span<const uint8_t> key);

}  // namespace camrelay::rtmp
