#pragma once
// What the viewer load tools (fanout_load, flv_load, ws_load, rtmp_load)
// share around their protocols: the command line, a viewer's connection and
// counters, the epoll loop of a thread of viewers with the connection ramp,
// the request and answer head of the HTTP viewers, and the FLV tags of a
// body.
//
//   TOOL HOST PORT PATH N WINDOW_S [SERVER_PID [EXPECTED_BPS]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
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
#include <memory>
#include <string>
#include <vector>

#include "load_report.hpp"

namespace loadbench {

using Clock = std::chrono::steady_clock;

inline constexpr int kPlayersPerThread = 1000;
inline constexpr int kRampBatch = 200;  // connections started per ramp step
inline constexpr auto kRampStep = std::chrono::milliseconds(100);
inline constexpr size_t kMaxHead = 64 * 1024;

struct Config {
    std::string host;
    int port = 0;
    std::string path;
    int n = 0;
    double window = 10;
    int pid = 0;
    double expectedBps = 0;
};

inline Config cfg;
inline std::atomic<bool> stopAll{false};
inline std::atomic<int> playing{0}, failedCount{0};

// Reads the command line into cfg; prints why and returns false when it is
// not one. `pathName`: how the usage line names PATH.
inline bool ParseArgs(int argc, char** argv, const char* pathName = "PATH") {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST PORT %s N WINDOW_S [SERVER_PID [EXPECTED_BPS]]\n", argv[0], pathName);
        return false;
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
        return false;
    }
    return true;
}

// What the loop and the report read of every viewer, whatever it speaks.
struct ViewerCounts {
    int fd = -1;
    // The request the time to the first key frame counts from.
    Clock::time_point sent{};
    StampWatch stamps;
    // Read by the main thread.
    std::atomic<uint64_t> bytes{0};
    std::atomic<int64_t> firstKeyUs{-1};
    std::atomic<bool> failed{false};
    std::string why;

    // A key frame read at `seen`: the first one counts.
    void KeyFrameAt(Clock::time_point seen) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(seen - sent).count();
        firstKeyUs.store(std::max<int64_t>(us, 0), std::memory_order_relaxed);
    }
    bool WantsKey() const { return firstKeyUs.load(std::memory_order_relaxed) < 0; }
};

// A tool's viewer: State is its enum of steps, which has at least
// Connecting, Playing and Failed.
template <class State>
struct Viewer : ViewerCounts {
    State state = State::Connecting;
};

// Ends a viewer once. A viewer with sockets of its own besides fd closes
// them in CloseMore().
template <class P>
void Fail(P& p, const std::string& why) {
    using State = decltype(p.state);
    if (p.state == State::Failed) return;
    if (p.state == State::Playing) playing.fetch_sub(1);
    p.state = State::Failed;
    p.why = why;
    p.failed = true;
    failedCount.fetch_add(1);
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
    if constexpr (requires { p.CloseMore(); }) p.CloseMore();
}

template <class P>
void SendText(P& p, const std::string& s) {
    // Requests are small and the socket is idle: one send suffices.
    ssize_t n = ::send(p.fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(s.size())) {
        p.state = decltype(p.state)::Failed;
        p.why = "short request write";
    }
}

// A non-blocking connect to cfg's host and port, on `ep` as `idx`.
template <class P>
void StartConnect(P& p, int ep, uint32_t idx) {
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

// One thread's viewers [from, to): opens their connections in the ramp the
// threads share (step k opens kRampBatch connections in all) and serves
// their sockets until stopAll. The tool says what a viewer does:
//   tool.Connected(p)          its connection is up: the first request
//   tool.Read(p, d, n, seen)   it read n bytes; `seen`: when epoll reported
//                              them, so that the time to the key frame does
//                              not include the others served in the pass
// and, for sockets of its own besides the connection:
//   tool.Open(p, ep, idx)      before the connect
//   tool.Event(players, ev, seen)  true when the event is one of those
template <class Player, class Tool>
void RunViewers(std::vector<std::unique_ptr<Player>>& players, size_t from, size_t to, Clock::time_point rampStart,
                Tool& tool) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    // Small reads, one per event and pass: a player's turn comes soon even
    // while the others pull their GOP backlog.
    std::vector<uint8_t> buf(64 * 1024);
    std::vector<epoll_event> evs(512);
    size_t next = from;
    const size_t per = PlayersPerThread(kPlayersPerThread);
    const size_t threads = (players.size() + per - 1) / per;
    const size_t perStep = std::max<size_t>(1, kRampBatch / std::max<size_t>(threads, 1));
    while (!stopAll.load(std::memory_order_relaxed)) {
        if (next < to) {
            auto step = static_cast<size_t>((Clock::now() - rampStart) / kRampStep) + 1;
            size_t due = std::min(to, from + step * perStep);
            for (; next < due; ++next) {
                Player& p = *players[next];
                if constexpr (requires { tool.Open(p, ep, uint32_t{}); }) {
                    tool.Open(p, ep, static_cast<uint32_t>(next));
                    if (p.state == decltype(p.state)::Failed) continue;
                }
                StartConnect(p, ep, static_cast<uint32_t>(next));
            }
        }
        int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 20);
        const auto seen = Clock::now();
        for (int i = 0; i < n; ++i) {
            if constexpr (requires { tool.Event(players, evs[i], seen); })
                if (tool.Event(players, evs[i], seen)) continue;
            Player& p = *players[evs[i].data.u32];
            using State = decltype(p.state);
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
                tool.Connected(p);
                continue;
            }
            // Level-triggered: what is left is reported again.
            ssize_t r = ::recv(p.fd, buf.data(), buf.size(), 0);
            if (r > 0) {
                tool.Read(p, buf.data(), static_cast<size_t>(r), seen);
            } else if (r == 0) {
                Fail(p, "closed by server");
            } else if (errno != EAGAIN && errno != EINTR) {
                Fail(p, std::string("recv: ") + std::strerror(errno));
            }
        }
    }
    for (size_t i = from; i < to; ++i) {
        auto& p = *players[i];
        if (p.fd >= 0) ::close(p.fd);
        p.fd = -1;
        if constexpr (requires { p.CloseMore(); }) p.CloseMore();
    }
    ::close(ep);
}

// Runs N viewers of Player, each thread's with a tool of its own from
// make(), measures the window and prints the report line (see
// MeasureLoad).
template <class Player, class MakeTool>
int MeasureViewers(MakeTool make, const std::string& extra = "") {
    auto run = [make](std::vector<std::unique_ptr<Player>>* players, size_t from, size_t to,
                      Clock::time_point rampStart) {
        auto tool = make();
        RunViewers(*players, from, to, rampStart, tool);
    };
    return MeasureLoad<Player>({cfg.n, cfg.window, cfg.pid, cfg.expectedBps}, PlayersPerThread(kPlayersPerThread),
                               playing, failedCount, stopAll, run, extra);
}

// The tool of viewers over HTTP/1.1 (Player has a Request state and `in`
// for the answer head): GET cfg.path with `headers` after Host (each with
// its CRLF); once the answer head is complete and its status line starts
// with `status`, what follows goes to body(p, d, n, seen).
template <class Player>
struct HttpViewer {
    std::string headers;
    std::string status;
    void (*body)(Player&, const uint8_t*, size_t, Clock::time_point);

    void Connected(Player& p) {
        p.state = decltype(p.state)::Request;
        p.sent = Clock::now();
        SendText(p, "GET " + cfg.path + " HTTP/1.1\r\nHost: " + cfg.host + ":" + std::to_string(cfg.port) + "\r\n" +
                        headers + "\r\n");
    }
    void Read(Player& p, const uint8_t* d, size_t n, Clock::time_point seen) {
        using State = decltype(p.state);
        if (p.state == State::Playing) return body(p, d, n, seen);
        p.in.append(reinterpret_cast<const char*>(d), n);
        auto end = p.in.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (p.in.size() > kMaxHead) Fail(p, "answer head too long");
            return;
        }
        if (p.in.rfind(status, 0) != 0) return Fail(p, "status " + p.in.substr(0, p.in.find('\r')));
        std::string rest = p.in.substr(end + 4);
        p.in.clear();
        p.state = State::Playing;
        playing.fetch_add(1);
        if (!rest.empty()) body(p, reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), seen);
    }
};

// The FLV bytes of a body: the first key-frame tag, and each video tag's
// first bytes while the stream carries latency stamps.
struct FlvTags {
    // 13 header bytes, then per tag 11 head bytes, body, 4 trailer bytes.
    uint64_t skip = 13;
    uint8_t head[11]{};
    int headGot = 0;
    // A video tag's first bytes: its AVC head, the parameter sets of a key
    // picture and the stamp of the slice behind them.
    uint8_t body[96]{};
    size_t bodyGot = 0;
    bool looked = true;
    uint32_t left = 0;  // body + trailer left

    void Read(ViewerCounts& v, const uint8_t* d, size_t n, Clock::time_point seen) {
        while (n > 0) {
            if (skip > 0) {
                size_t s = std::min<uint64_t>(n, skip);
                d += s, n -= s, skip -= s;
                continue;
            }
            if (headGot < 11) {
                head[headGot++] = *d++;
                --n;
                if (headGot == 11) {
                    left = (uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3]) + 4;
                    bodyGot = 0;
                    looked = head[0] != 9 || left == 4;
                }
                continue;
            }
            if (!looked) {
                const size_t c = std::min({n, sizeof body - bodyGot, size_t(left - 4)});
                std::memcpy(body + bodyGot, d, c);
                d += c, n -= c, left -= uint32_t(c), bodyGot += c;
                if (bodyGot >= 2 && body[0] == 0x17 && body[1] == 1 && v.WantsKey()) v.KeyFrameAt(seen);
                if (bodyGot == sizeof body || left == 4) {
                    looked = true;
                    // Behind the 5-byte AVC head: the picture's NAL units.
                    if (bodyGot > 5 && body[1] == 1) v.stamps.Look(body + 5, bodyGot - 5);
                }
                continue;
            }
            size_t s = std::min<size_t>(n, left);
            d += s, n -= s, left -= uint32_t(s);
            if (left == 0) headGot = 0;
        }
    }
};

}  // namespace loadbench
