// Fan-out load client: N RTMP players.
//
//   rtmp_load HOST PORT /APP/NAME N WINDOW_S [SERVER_PID [EXPECTED_BPS]]
//
// Each player does the simple handshake, then connect, createStream and
// play in one go, and counts what it receives. Once every player plays
// (Stream Begin received), a fixed window is measured: delivered bytes, the
// server's CPU time and resident memory (from /proc of SERVER_PID), the
// share of players at >= 95% of EXPECTED_BPS (the stream's rate as RTMP
// messages) and the time from sending play to the first IDR video message.
// Where the pictures carry latency_sender's stamps, also the delay from
// their send to the read of their message's first bytes (lat_p50_ms,
// lat_p99_ms).
//
// One epoll thread per 1000 players. Prints one line of key=value figures,
// the same keys as fanout_load.
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "viewer_load.hpp"

namespace {

using loadbench::Clock;
using loadbench::cfg;
using loadbench::Fail;
using loadbench::playing;

constexpr size_t kHandshake = 1 + 1536 + 1536;  // S0 S1 S2

// A player moves through these in order; Failed can follow any of them and is final.
enum class State { Connecting, Handshake, Commands, Playing, Failed };

struct ChunkState {
    uint32_t len = 0, type = 0, remain = 0;
    bool ext = false;
    // A message's first bytes: a video message's FLV head, then the
    // parameter sets of a key picture and the stamp of the slice behind.
    uint8_t prefix[96]{};
    size_t prefixGot = 0;
    bool looked = false;
};

struct Player : loadbench::Viewer<State> {
    std::string hs;  // the server's handshake bytes
    // Chunk parser.
    uint32_t chunkSize = 128;
    uint8_t hdr[18]{};
    size_t hdrGot = 0, hdrNeed = 1;
    uint32_t csid = 0, chunkLeft = 0;
    bool inPayload = false;
    ChunkState cs[64];
};

// From cfg.path, /APP/NAME.
std::string app, name;

void SendBytes(Player& p, const std::string& s) {
    // Small and the socket is idle: one send suffices.
    ssize_t n = ::send(p.fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(s.size())) Fail(p, "short write");
}

// AMF0 by hand: enough for the three commands.
void AmfString(std::string& o, const std::string& s, bool marker = true) {
    // Object keys carry no type marker, only the 16-bit length: "app" becomes 00 03 61 70 70.
    if (marker) o += char(0x02);
    o += char(s.size() >> 8);
    o += char(s.size() & 0xff);
    o += s;
}
void AmfNumber(std::string& o, double d) {
    o += char(0x00);
    // The bits of the double go out highest byte first, so 1.0 is written as 3F F0 and six zero
    // bytes.
    uint64_t b;
    std::memcpy(&b, &d, 8);
    for (int i = 7; i >= 0; --i) o += char((b >> (8 * i)) & 0xff);
}

// One command message on chunk stream 3, at chunk size 128.
std::string Command(uint32_t sid, const std::string& payload) {
    // A full 12-byte header comes first: format 0 on chunk stream 3, timestamp 0, 24-bit length,
    // type 20 for an AMF0 command, then the stream id.
    std::string o;
    const uint32_t len = uint32_t(payload.size());
    o += char(0x03);
    o += std::string(3, '\0');
    o += char(len >> 16);
    o += char(len >> 8);
    o += char(len);
    o += char(20);
    // The message stream id is the one little-endian field in the header.
    for (int i = 0; i < 4; ++i) o += char((sid >> (8 * i)) & 0xff);
    for (size_t off = 0; off < payload.size(); off += 128) {
        // Each further chunk starts with a one-byte format 3 header. A 300-byte payload goes out
        // as 128, 128 and 44 bytes with two such bytes between, which the length field does not
        // count.
        if (off > 0) o += char(0xC3);
        o += payload.substr(off, 128);
    }
    return o;
}

std::string Commands() {
    const std::string tcUrl = "rtmp://" + cfg.host + ":" + std::to_string(cfg.port) + "/" + app;
    std::string c;
    AmfString(c, "connect");
    AmfNumber(c, 1);
    c += char(0x03);
    AmfString(c, "app", false);
    AmfString(c, app);
    AmfString(c, "flashVer", false);
    AmfString(c, "LNX 9,0,124,2");
    AmfString(c, "tcUrl", false);
    AmfString(c, tcUrl);
    c += std::string("\x00\x00\x09", 3);
    std::string cs;
    AmfString(cs, "createStream");
    AmfNumber(cs, 2);
    cs += char(0x05);
    std::string play;
    AmfString(play, "play");
    AmfNumber(play, 0);
    play += char(0x05);
    AmfString(play, name);
    return Command(0, c) + Command(0, cs) + Command(1, play);
}

uint32_t BE(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

void OnMessage(Player& p, ChunkState& c, Clock::time_point seen) {
    if (c.type == 1 && c.prefixGot >= 4) {
        p.chunkSize = BE(c.prefix, 4) & 0x7fffffff;
        if (p.chunkSize == 0) Fail(p, "chunk size 0");
    } else if (c.type == 4 && p.state == State::Commands) {
        p.state = State::Playing;
        playing.fetch_add(1);
    } else if (c.type == 9 && c.prefixGot >= 2 && c.prefix[0] == 0x17 && c.prefix[1] == 1 && p.WantsKey()) {
        p.KeyFrameAt(seen);
    }
}

void ParseChunks(Player& p, const uint8_t* d, size_t n, Clock::time_point seen) {
    while (n > 0 && p.state != State::Failed) {
        if (!p.inPayload) {
            p.hdr[p.hdrGot++] = *d++;
            --n;
            if (p.hdrGot < p.hdrNeed) continue;
            const uint32_t fmt = p.hdr[0] >> 6;
            const size_t basic = (p.hdr[0] & 0x3f) == 0 ? 2 : (p.hdr[0] & 0x3f) == 1 ? 3 : 1;
            const size_t msgLen = fmt == 0 ? 11 : fmt == 1 ? 7 : fmt == 2 ? 3 : 0;
            if (p.hdrGot == 1 && basic + msgLen > 1) {
                p.hdrNeed = basic + msgLen;
                continue;
            }
            uint32_t csid = p.hdr[0] & 0x3f;
            if (basic == 2) csid = 64 + p.hdr[1];
            if (basic == 3) csid = 64 + p.hdr[1] + 256u * p.hdr[2];
            if (csid >= 64) return Fail(p, "chunk stream id over 63");
            ChunkState& c = p.cs[csid];
            const uint8_t* m = p.hdr + basic;
            bool ext = fmt == 3 ? c.ext : BE(m, 3) == 0xFFFFFF;
            if (ext && p.hdrNeed == basic + msgLen) {
                p.hdrNeed += 4;
                continue;
            }
            if (fmt <= 1) {
                c.len = BE(m + 3, 3);
                c.type = m[6];
            }
            if (fmt <= 2) c.ext = ext;
            if (fmt != 3 || c.remain == 0) {
                c.remain = c.len;
                c.prefixGot = 0;
                c.looked = c.type != 9 || !p.stamps.Active();
            }
            p.csid = csid;
            p.chunkLeft = std::min(p.chunkSize, c.remain);
            p.hdrGot = 0;
            p.hdrNeed = 1;
            if (c.remain == 0) {
                OnMessage(p, c, seen);
                continue;
            }
            p.inPayload = true;
            continue;
        }
        ChunkState& c = p.cs[p.csid];
        const size_t take = std::min<size_t>(n, p.chunkLeft);
        const size_t want = c.looked ? size_t(8) : sizeof c.prefix;
        if (c.prefixGot < want) {
            const size_t k = std::min(take, want - c.prefixGot);
            std::memcpy(c.prefix + c.prefixGot, d, k);
            c.prefixGot += k;
        }
        // The stamp counts when the message's first bytes are read.
        if (!c.looked && (c.prefixGot == sizeof c.prefix || take == c.remain)) {
            c.looked = true;
            if (c.prefixGot > 5 && c.prefix[1] == 1) p.stamps.Look(c.prefix + 5, c.prefixGot - 5);
        }
        d += take;
        n -= take;
        p.chunkLeft -= uint32_t(take);
        c.remain -= uint32_t(take);
        if (p.chunkLeft == 0) {
            p.inPayload = false;
            if (c.remain == 0) OnMessage(p, c, seen);
        }
    }
}

void OnData(Player& p, const uint8_t* d, size_t n, Clock::time_point seen) {
    p.bytes.fetch_add(n, std::memory_order_relaxed);
    if (p.state == State::Handshake) {
        const size_t take = std::min(n, kHandshake - p.hs.size());
        p.hs.append(reinterpret_cast<const char*>(d), take);
        d += take;
        n -= take;
        if (p.hs.size() < kHandshake) return;
        // C2 echoes S1, then the commands follow at once.
        p.state = State::Commands;
        p.sent = Clock::now();
        SendBytes(p, p.hs.substr(1, 1536) + Commands());
        std::string().swap(p.hs);
    }
    if (n > 0) ParseChunks(p, d, n, seen);
}

struct Rtmp {
    // C0 and C1: version 3, time and zero, then bytes of no meaning.
    std::string c0c1 = [] {
        std::string c(1537, '\0');
        c[0] = 3;
        for (size_t i = 9; i < c.size(); ++i) c[i] = char(i * 131 + 7);
        return c;
    }();
    void Connected(Player& p) {
        p.state = State::Handshake;
        SendBytes(p, c0c1);
    }
    void Read(Player& p, const uint8_t* d, size_t n, Clock::time_point seen) { OnData(p, d, n, seen); }
};

}  // namespace

int main(int argc, char** argv) {
    if (!loadbench::ParseArgs(argc, argv, "/APP/NAME")) return 2;
    auto slash = cfg.path.rfind('/');
    if (cfg.path.empty() || cfg.path[0] != '/' || slash == 0 || slash == std::string::npos) {
        std::fprintf(stderr, "path must be /APP/NAME\n");
        return 2;
    }
    app = cfg.path.substr(1, slash - 1);
    name = cfg.path.substr(slash + 1);
    return loadbench::MeasureViewers<Player>([] { return Rtmp{}; });
}
