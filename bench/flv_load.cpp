// Fan-out load client for HTTP-FLV: N viewers of one stream over HTTP/1.1.
//
//   flv_load HOST PORT PATH N WINDOW_S [SERVER_PID [EXPECTED_BPS]]
//
// Each viewer sends GET PATH and counts the body bytes it receives (chunk
// framing included). Once every viewer has its answer head, a fixed window
// is measured: delivered bytes, the server's CPU time and resident memory
// (from /proc of SERVER_PID), the share of viewers at >= 95% of the
// stream's rate (EXPECTED_BPS, or the best viewer's) and the time from the
// request to the first key-frame tag. Where the pictures carry
// latency_sender's stamps, also the delay from their send to the read of
// their tag's first bytes (lat_p50_ms, lat_p99_ms).
//
// One epoll thread per 1000 viewers. Prints one line of key=value figures,
// the same keys as fanout_load.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "viewer_load.hpp"

namespace {

using loadbench::Clock;
using loadbench::Fail;

enum class State { Connecting, Request, Playing, Failed };

struct Player : loadbench::Viewer<State> {
    std::string in;  // the answer head
    // Chunked body: size line, data, CRLF after the data.
    enum class Chunk { Size, Data, Crlf } chunk = Chunk::Size;
    uint64_t chunkLeft = 0;
    std::string sizeLine;
    loadbench::FlvTags flv;
};

void ParseData(Player& p, const uint8_t* d, size_t n, Clock::time_point seen) {
    p.bytes.fetch_add(n, std::memory_order_relaxed);
    if (!p.WantsKey() && !p.stamps.Active()) return;  // only counting now
    while (n > 0) {
        switch (p.chunk) {
            case Player::Chunk::Size: {
                p.sizeLine.push_back(char(*d++));
                --n;
                if (p.sizeLine.size() > 64) return Fail(p, "bad chunk size line");
                if (p.sizeLine.size() >= 2 && p.sizeLine.ends_with("\r\n")) {
                    p.chunkLeft = std::strtoull(p.sizeLine.c_str(), nullptr, 16);
                    p.sizeLine.clear();
                    if (p.chunkLeft == 0) return Fail(p, "body ended");
                    p.chunk = Player::Chunk::Data;
                }
                break;
            }
            case Player::Chunk::Data: {
                size_t s = std::min<uint64_t>(n, p.chunkLeft);
                p.flv.Read(p, d, s, seen);
                d += s, n -= s, p.chunkLeft -= s;
                if (p.chunkLeft == 0) {
                    p.chunk = Player::Chunk::Crlf;
                    p.chunkLeft = 2;
                }
                break;
            }
            case Player::Chunk::Crlf: {
                size_t s = std::min<uint64_t>(n, p.chunkLeft);
                d += s, n -= s, p.chunkLeft -= s;
                if (p.chunkLeft == 0) p.chunk = Player::Chunk::Size;
                break;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!loadbench::ParseArgs(argc, argv)) return 2;
    return loadbench::MeasureViewers<Player>([] {
        return loadbench::HttpViewer<Player>{"User-Agent: flv_load\r\n", "HTTP/1.1 200", ParseData};
    });
}
