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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_report.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPlayersPerThread = 1000;
constexpr int kRampBatch = 200;  // connections started per ramp step
constexpr auto kRampStep = std::chrono::milliseconds(100);
constexpr size_t kHandshake = 1 + 1536 + 1536;  // S0 S1 S2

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

struct Player {
    int fd = -1;
    State state = State::Connecting;
    std::string hs;  // the server's handshake bytes
    Clock::time_point playSent{};
    // Chunk parser.
    uint32_t chunkSize = 128;
    uint8_t hdr[18]{};
    size_t hdrGot = 0, hdrNeed = 1;
    uint32_t csid = 0, chunkLeft = 0;
    bool inPayload = false;
    ChunkState cs[64];
    loadbench::StampWatch stamps;
    // Read by the main thread.
    std::atomic<uint64_t> bytes{0};
    std::atomic<int64_t> firstKeyUs{-1};
    std::atomic<bool> failed{false};
    std::string why;
};

struct Config {
    std::string host;
    int port = 0;
    std::string app, name;
    int n = 0;
    double window = 10;
    int pid = 0;
    double expectedBps = 0;
};

Config cfg;
std::atomic<bool> stopAll{false};
std::atomic<int> playing{0}, failedCount{0};

void Fail(Player& p, const std::string& why) {
    if (p.state == State::Failed) return;
    if (p.state == State::Playing) playing.fetch_sub(1);
    p.state = State::Failed;
    p.why = why;
    p.failed = true;
    failedCount.fetch_add(1);
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
}

void SendBytes(Player& p, const std::string& s) {
    // Small and the socket is idle: one send suffices.
    ssize_t n = ::send(p.fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(s.size())) Fail(p, "short write");
}

// AMF0 by hand: enough for the three commands.
void AmfString(std::string& o, const std::string& s, bool marker = true) {
    if (marker) o += char(0x02);
    o += char(s.size() >> 8);
    o += char(s.size() & 0xff);
    o += s;
}
void AmfNumber(std::string& o, double d) {
    o += char(0x00);
    uint64_t b;
    std::memcpy(&b, &d, 8);
    for (int i = 7; i >= 0; --i) o += char((b >> (8 * i)) & 0xff);
}

// One command message on chunk stream 3, at chunk size 128.
std::string Command(uint32_t sid, const std::string& payload) {
    std::string o;
    const uint32_t len = uint32_t(payload.size());
    o += char(0x03);
    o += std::string(3, '\0');
    o += char(len >> 16);
    o += char(len >> 8);
    o += char(len);
    o += char(20);
    for (int i = 0; i < 4; ++i) o += char((sid >> (8 * i)) & 0xff);
    for (size_t off = 0; off < payload.size(); off += 128) {
        if (off > 0) o += char(0xC3);
        o += payload.substr(off, 128);
    }
    return o;
}

std::string Commands() {
    const std::string tcUrl = "rtmp://" + cfg.host + ":" + std::to_string(cfg.port) + "/" + cfg.app;
    std::string c;
    AmfString(c, "connect");
    AmfNumber(c, 1);
    c += char(0x03);
    AmfString(c, "app", false);
    AmfString(c, cfg.app);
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
    AmfString(play, cfg.name);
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
    } else if (c.type == 9 && c.prefixGot >= 2 && c.prefix[0] == 0x17 && c.prefix[1] == 1 &&
               p.firstKeyUs.load(std::memory_order_relaxed) < 0) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(seen - p.playSent).count();
        p.firstKeyUs.store(std::max<int64_t>(us, 0), std::memory_order_relaxed);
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
        p.playSent = Clock::now();
        SendBytes(p, p.hs.substr(1, 1536) + Commands());
        std::string().swap(p.hs);
    }
    if (n > 0) ParseChunks(p, d, n, seen);
}

void StartConnect(Player& p, int ep, uint32_t idx) {
    p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.fd < 0) return Fail(p, std::string("socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(cfg.port));
    ::inet_pton(AF_INET, cfg.host.c_str(), &a.sin_addr);
    int r = ::connect(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (r < 0 && errno != EINPROGRESS) return Fail(p, std::string("connect: ") + std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u32 = idx;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
}

void RunThread(std::vector<std::unique_ptr<Player>>* players, size_t from, size_t to, Clock::time_point rampStart) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<uint8_t> buf(64 * 1024);
    std::vector<epoll_event> evs(512);
    size_t next = from;
    const size_t per = loadbench::PlayersPerThread(kPlayersPerThread);
    const size_t threads = (players->size() + per - 1) / per;
    const size_t perStep = std::max<size_t>(1, kRampBatch / std::max<size_t>(threads, 1));
    std::string c0c1(1537, '\0');
    c0c1[0] = 3;
    for (size_t i = 9; i < c0c1.size(); ++i) c0c1[i] = char(i * 131 + 7);
    while (!stopAll.load(std::memory_order_relaxed)) {
        if (next < to) {
            auto step = static_cast<size_t>((Clock::now() - rampStart) / kRampStep) + 1;
            size_t due = std::min(to, from + step * perStep);
            for (; next < due; ++next) StartConnect(*(*players)[next], ep, static_cast<uint32_t>(next));
        }
        int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 20);
        const auto seen = Clock::now();
        for (int i = 0; i < n; ++i) {
            Player& p = *(*players)[evs[i].data.u32];
            if (p.state == State::Failed) continue;
            if (p.state == State::Connecting) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err) {
                    Fail(p, std::string("connect: ") + std::strerror(err));
                    continue;
                }
                if (!(evs[i].events & EPOLLOUT)) continue;
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.u32 = evs[i].data.u32;
                ::epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &ev);
                p.state = State::Handshake;
                SendBytes(p, c0c1);
                continue;
            }
            ssize_t r = ::recv(p.fd, buf.data(), buf.size(), 0);
            if (r > 0) {
                OnData(p, buf.data(), static_cast<size_t>(r), seen);
            } else if (r == 0) {
                Fail(p, "closed by server");
            } else if (errno != EAGAIN && errno != EINTR) {
                Fail(p, std::string("recv: ") + std::strerror(errno));
            }
        }
    }
    for (size_t i = from; i < to; ++i) {
        auto& p = *(*players)[i];
        if (p.fd >= 0) ::close(p.fd);
        p.fd = -1;
    }
    ::close(ep);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST PORT /APP/NAME N WINDOW_S [SERVER_PID [EXPECTED_BPS]]\n", argv[0]);
        return 2;
    }
    cfg.host = argv[1];
    cfg.port = std::atoi(argv[2]);
    {
        std::string path = argv[3];
        auto slash = path.rfind('/');
        if (path.empty() || path[0] != '/' || slash == 0 || slash == std::string::npos) {
            std::fprintf(stderr, "path must be /APP/NAME\n");
            return 2;
        }
        cfg.app = path.substr(1, slash - 1);
        cfg.name = path.substr(slash + 1);
    }
    cfg.n = std::atoi(argv[4]);
    cfg.window = std::atof(argv[5]);
    if (argc > 6) cfg.pid = std::atoi(argv[6]);
    if (argc > 7) cfg.expectedBps = std::atof(argv[7]);
    if (cfg.n <= 0 || cfg.window <= 0) {
        std::fprintf(stderr, "N and WINDOW_S must be positive\n");
        return 2;
    }
    return loadbench::MeasureLoad<Player>({cfg.n, cfg.window, cfg.pid, cfg.expectedBps},
                                          loadbench::PlayersPerThread(kPlayersPerThread),
                                          playing, failedCount, stopAll, RunThread);
}
