// Fan-out load client for WebSocket-FLV: N viewers of one stream, each on
// a WebSocket of its own, as flv_load does for HTTP-FLV.
//
//   ws_load HOST PORT PATH N WINDOW_S [SERVER_PID [EXPECTED_BPS]]
//
// Each viewer sends an upgrade request for PATH and counts the bytes it
// receives after the 101 (frame headers included), answering the
// server's pings as a browser does. Once every viewer has its answer head, a fixed window
// is measured: delivered bytes, the server's CPU time and resident memory
// (from /proc of SERVER_PID), the share of viewers at >= 95% of the
// stream's rate (EXPECTED_BPS, or the best viewer's) and the time from the
// request to the first key-frame tag. Where the pictures carry
// latency_sender's stamps, also the delay from their send to the read of
// their tag's first bytes (lat_p50_ms, lat_p99_ms).
//
// One epoll thread per 1000 viewers. Prints one line of key=value figures,
// the same keys as fanout_load.
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "viewer_load.hpp"

namespace {

using loadbench::Clock;
using loadbench::Fail;

enum class State { Connecting, Request, Playing, Failed };

struct Player : loadbench::Viewer<State> {
    std::string in;  // the answer head
    // Frames: a head of 2 to 10 bytes, then the payload.
    uint8_t frameHead[10]{};
    int frameHeadGot = 0;
    int frameHeadLen = 2;
    uint8_t opcode = 0;
    uint64_t payloadLeft = 0;
    std::string control;  // payload of a ping being read
    loadbench::FlvTags flv;
};

void SendPong(Player& p) {
    // Masked, as from every client; the mask is zero: what is masked with it
    // reads unchanged.
    std::string f;
    f.push_back(char(0x8A));
    f.push_back(char(0x80 | p.control.size()));
    f.append(4, '\0');
    f += p.control;
    ::send(p.fd, f.data(), f.size(), MSG_NOSIGNAL);
}

void ParseData(Player& p, const uint8_t* d, size_t n, Clock::time_point seen) {
    p.bytes.fetch_add(n, std::memory_order_relaxed);
    while (n > 0) {
        if (p.payloadLeft == 0 && p.frameHeadGot < p.frameHeadLen) {
            p.frameHead[p.frameHeadGot++] = *d++;
            --n;
            if (p.frameHeadGot == 2) {
                if (p.frameHead[1] & 0x80) return Fail(p, "masked server frame");
                const int len7 = p.frameHead[1] & 0x7f;
                p.frameHeadLen = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
            }
            if (p.frameHeadGot < p.frameHeadLen) continue;
            p.opcode = p.frameHead[0] & 0x0f;
            const int len7 = p.frameHead[1] & 0x7f;
            p.payloadLeft = len7;
            if (len7 >= 126) {
                p.payloadLeft = 0;
                for (int i = 2; i < p.frameHeadLen; ++i) p.payloadLeft = p.payloadLeft << 8 | p.frameHead[i];
            }
            p.frameHeadGot = 0;
            p.frameHeadLen = 2;
            p.control.clear();
            if (p.opcode == 0x8) return Fail(p, "closed by server");
            if (p.opcode == 0x9 && p.payloadLeft == 0) SendPong(p);
            continue;
        }
        size_t s = std::min<uint64_t>(n, p.payloadLeft);
        if (p.opcode == 0x9) {
            p.control.append(reinterpret_cast<const char*>(d), s);
        } else if (p.opcode <= 0x2 && (p.WantsKey() || p.stamps.Active())) {
            // The FLV body, as flv_load reads it.
            p.flv.Read(p, d, s, seen);
        }
        d += s, n -= s, p.payloadLeft -= s;
        if (p.payloadLeft == 0 && p.opcode == 0x9) SendPong(p);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!loadbench::ParseArgs(argc, argv)) return 2;
    return loadbench::MeasureViewers<Player>([] {
        return loadbench::HttpViewer<Player>{"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                             "Sec-WebSocket-Version: 13\r\nUser-Agent: ws_load\r\n",
                                             "HTTP/1.1 101", ParseData};
    });
}
