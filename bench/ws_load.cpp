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
constexpr size_t kMaxHead = 64 * 1024;

enum class State { Connecting, Request, Playing, Failed };

struct Player {
    int fd = -1;
    State state = State::Connecting;
    std::string in;  // the answer head
    Clock::time_point sent{};
    // Frames: a head of 2 to 10 bytes, then the payload.
    uint8_t frameHead[10]{};
    int frameHeadGot = 0;
    int frameHeadLen = 2;
    uint8_t opcode = 0;
    uint64_t payloadLeft = 0;
    std::string control;  // payload of a ping being read
    // FLV: 13 header bytes, then per tag 11 head bytes, body, 4 trailer bytes.
    uint64_t flvSkip = 13;
    uint8_t tagHead[11]{};
    int tagHeadGot = 0;
    // A video tag's first bytes: its AVC head, the parameter sets of a key
    // picture and the stamp of the slice behind them.
    uint8_t tagBody[96]{};
    size_t tagBodyGot = 0;
    bool tagLooked = true;
    uint32_t tagLeft = 0;  // body + trailer left
    loadbench::StampWatch stamps;
    std::atomic<uint64_t> bytes{0};
    std::atomic<int64_t> firstKeyUs{-1};
    std::atomic<bool> failed{false};
    std::string why;
};

struct Config {
    std::string host;
    int port = 0;
    std::string path;
    int n = 0;
    double window = 10;
    int pid = 0;
    double expectedBps = 0;
};

Config cfg;
std::atomic<bool> stopAll{false};
std::atomic<int> playing{0}, failedCount{0};

void SendText(Player& p, const std::string& s) {
    // Requests are small and the socket is idle: one send suffices.
    ssize_t n = ::send(p.fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(s.size())) {
        p.state = State::Failed;
        p.why = "short request write";
    }
}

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

// FLV bytes of the body: the first key-frame tag, and each video tag's
// first bytes while the stream carries latency stamps (as flv_load).
void ParseFlv(Player& p, const uint8_t* d, size_t n, Clock::time_point seen) {
    while (n > 0) {
        if (p.flvSkip > 0) {
            size_t s = std::min<uint64_t>(n, p.flvSkip);
            d += s, n -= s, p.flvSkip -= s;
            continue;
        }
        if (p.tagHeadGot < 11) {
            p.tagHead[p.tagHeadGot++] = *d++;
            --n;
            if (p.tagHeadGot == 11) {
                p.tagLeft = (uint32_t(p.tagHead[1]) << 16 | uint32_t(p.tagHead[2]) << 8 | p.tagHead[3]) + 4;
                p.tagBodyGot = 0;
                p.tagLooked = p.tagHead[0] != 9 || p.tagLeft == 4;
            }
            continue;
        }
        if (!p.tagLooked) {
            const size_t c = std::min({n, sizeof p.tagBody - p.tagBodyGot, size_t(p.tagLeft - 4)});
            std::memcpy(p.tagBody + p.tagBodyGot, d, c);
            d += c, n -= c, p.tagLeft -= uint32_t(c), p.tagBodyGot += c;
            if (p.tagBodyGot >= 2 && p.tagBody[0] == 0x17 && p.tagBody[1] == 1 &&
                p.firstKeyUs.load(std::memory_order_relaxed) < 0) {
                auto us = std::chrono::duration_cast<std::chrono::microseconds>(seen - p.sent).count();
                p.firstKeyUs.store(std::max<int64_t>(us, 0), std::memory_order_relaxed);
            }
            if (p.tagBodyGot == sizeof p.tagBody || p.tagLeft == 4) {
                p.tagLooked = true;
                // Behind the 5-byte AVC head: the picture's NAL units.
                if (p.tagBodyGot > 5 && p.tagBody[1] == 1) p.stamps.Look(p.tagBody + 5, p.tagBodyGot - 5);
            }
            continue;
        }
        size_t s = std::min<size_t>(n, p.tagLeft);
        d += s, n -= s, p.tagLeft -= uint32_t(s);
        if (p.tagLeft == 0) p.tagHeadGot = 0;
    }
}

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

// `seen`: when epoll reported the data, so that the time to the key frame
// does not include the other viewers served in the same loop pass.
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
        } else if (p.opcode <= 0x2 && (p.firstKeyUs.load(std::memory_order_relaxed) < 0 || p.stamps.Active())) {
            ParseFlv(p, d, s, seen);
        }
        d += s, n -= s, p.payloadLeft -= s;
        if (p.payloadLeft == 0 && p.opcode == 0x9) SendPong(p);
    }
}

void OnText(Player& p, Clock::time_point seen) {
    auto end = p.in.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (p.in.size() > kMaxHead) Fail(p, "answer head too long");
        return;
    }
    if (p.in.rfind("HTTP/1.1 101", 0) != 0) return Fail(p, "status " + p.in.substr(0, p.in.find('\r')));
    std::string rest = p.in.substr(end + 4);
    p.in.clear();
    p.state = State::Playing;
    playing.fetch_add(1);
    if (!rest.empty()) ParseData(p, reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), seen);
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
    // Small reads, one per event and pass: a player's turn comes soon even
    // while the others pull their GOP backlog.
    std::vector<uint8_t> buf(64 * 1024);
    std::vector<epoll_event> evs(512);
    size_t next = from;
    // The threads share the ramp: step k opens kRampBatch connections in all.
    const size_t per = loadbench::PlayersPerThread(kPlayersPerThread);
    const size_t threads = (players->size() + per - 1) / per;
    const size_t perStep = std::max<size_t>(1, kRampBatch / std::max<size_t>(threads, 1));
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
                p.state = State::Request;
                p.sent = Clock::now();
                SendText(p, "GET " + cfg.path + " HTTP/1.1\r\nHost: " + cfg.host + ":" + std::to_string(cfg.port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "User-Agent: ws_load\r\n\r\n");
                continue;
            }
            // Level-triggered: what is left is reported again.
            ssize_t r = ::recv(p.fd, buf.data(), buf.size(), 0);
            if (r > 0) {
                if (p.state == State::Playing) {
                    ParseData(p, buf.data(), static_cast<size_t>(r), seen);
                } else {
                    p.in.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(r));
                    OnText(p, seen);
                }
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
        std::fprintf(stderr, "usage: %s HOST PORT PATH N WINDOW_S [SERVER_PID [EXPECTED_BPS]]\n", argv[0]);
        return 2;
    }
    cfg.host = argv[1];
    cfg.port = std::atoi(argv[2]);
    cfg.path = argv[3];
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
