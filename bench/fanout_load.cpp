// Fan-out load client: N RTSP players reading interleaved RTP over TCP, or
// (with FANOUT_UDP=1 in the environment) RTP over UDP.
//
//   fanout_load HOST PORT PATH N WINDOW_S [SERVER_PID [EXPECTED_BPS]]
//
// Each player does DESCRIBE, SETUP of the video track (interleaved=0-1, or
// client_port=<two local UDP ports>) and PLAY, then counts what it
// receives and the gaps in the video sequence numbers. Once every player plays, a fixed
// window is measured: delivered bytes, the server's CPU time and resident
// memory (from /proc of SERVER_PID), the share of players at >= 95% of the
// sender's rate (EXPECTED_BPS, on the wire: RTP plus interleaved framing)
// and the time from PLAY to the first key frame. Where the pictures carry
// latency_sender's stamps, also the delay from their send to the read of
// their first packet (lat_p50_ms, lat_p99_ms).
//
// One epoll thread per 1000 players. Prints one line of key=value figures.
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
// RTP header, FU indicator and header, the slice's first byte and its stamp.
constexpr size_t kStampPrefix = 12 + 2 + loadbench::kStampBytes + 8;

enum class State { Connecting, Describe, Setup, Play, Playing, Failed };

struct Player {
    int fd = -1;
    State state = State::Connecting;
    std::string in;  // response text until PLAY is answered
    std::string session;
    std::string setupURL;
    Clock::time_point playSent{};
    // Interleaved frame parser.
    uint8_t hdr[4]{};
    int hdrGot = 0;
    uint32_t remain = 0;
    bool curVideo = false;
    uint8_t prefix[96]{};
    size_t prefixGot = 0;
    bool stampLooked = false;
    loadbench::StampWatch stamps;
    // RTP over UDP: the RTP and RTCP sockets (RTCP only holds the port).
    int rtpFd = -1, rtcpFd = -1;
    int rtpPort = 0, rtcpPort = 0;
    int lastSeq = -1;
    // Read by the main thread.
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> lost{0};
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
bool useUDP = false;
// epoll data of a player's RTP socket: its index with this bit set.
constexpr uint32_t kUDPBit = 0x80000000u;
std::atomic<bool> stopAll{false};
std::atomic<int> playing{0}, failedCount{0};

std::string BaseURL() { return "rtsp://" + cfg.host + ":" + std::to_string(cfg.port) + cfg.path; }

void SendText(Player& p, const std::string& s) {
    // Requests are small and the socket is idle: one send suffices.
    ssize_t n = ::send(p.fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(s.size())) {
        p.state = State::Failed;
        p.why = "short request write";
    }
}

// Status code, header lookup and body of one complete response in p.in;
// returns false while incomplete.
struct Resp {
    int code = 0;
    std::string head, body;
    size_t consumed = 0;
    std::string Header(const std::string& name) const {
        std::istringstream ss(head);
        std::string line;
        while (std::getline(ss, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto c = line.find(':');
            if (c == std::string::npos) continue;
            if (strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 && c == name.size()) {
                auto v = line.substr(c + 1);
                v.erase(0, v.find_first_not_of(' '));
                return v;
            }
        }
        return "";
    }
};

bool TakeResponse(std::string& in, Resp& r) {
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    r.head = in.substr(0, end + 2);
    if (r.head.rfind("RTSP/1.0 ", 0) == 0) r.code = std::atoi(r.head.c_str() + 9);
    size_t len = std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10);
    if (in.size() < end + 4 + len) return false;
    r.body = in.substr(end + 4, len);
    r.consumed = end + 4 + len;
    return true;
}

// The control of the video section, absolute or relative to the base URL.
std::string VideoControl(const std::string& sdp) {
    std::istringstream ss(sdp);
    std::string line;
    bool video = false;
    while (std::getline(ss, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("m=", 0) == 0) video = line.rfind("m=video", 0) == 0;
        if (video && line.rfind("a=control:", 0) == 0) return line.substr(10);
    }
    return "";
}

bool IsKeyFrame(const uint8_t* p, size_t n) {
    if (n < 12 || (p[0] >> 6) != 2) return false;
    size_t off = 12 + 4 * (p[0] & 0x0f);
    if ((p[0] & 0x10) && off + 4 <= n) off += 4 + 4 * ((size_t(p[off + 2]) << 8) | p[off + 3]);
    if (off >= n) return false;
    const uint8_t* pl = p + off;
    size_t len = n - off;
    int t = pl[0] & 0x1f;
    if (t == 5 || t == 7) return true;
    if (t == 28 && len >= 2) return (pl[1] & 0x80) && ((pl[1] & 0x1f) == 5 || (pl[1] & 0x1f) == 7);
    if (t == 24) {
        size_t o = 1;
        while (o + 2 < len) {
            size_t sz = (size_t(pl[o]) << 8) | pl[o + 1];
            int nt = pl[o + 2] & 0x1f;
            if (nt == 7 || nt == 5) return true;
            if (sz == 0) break;
            o += 2 + sz;
        }
    }
    return false;
}

// Counts the video sequence numbers missing before this packet.
void NoteSeq(Player& p, const uint8_t* d, size_t n) {
    if (n < 12) return;
    const int seq = (int(d[2]) << 8) | d[3];
    if (p.lastSeq >= 0) {
        const int gap = (seq - p.lastSeq - 1) & 0xffff;
        // A large jump backwards is a reordering or a duplicate, not loss.
        if (gap > 0 && gap < 0x8000) p.lost.fetch_add(static_cast<uint64_t>(gap), std::memory_order_relaxed);
    }
    p.lastSeq = seq;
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
    if (p.rtpFd >= 0) ::close(p.rtpFd);
    if (p.rtcpFd >= 0) ::close(p.rtcpFd);
    p.rtpFd = p.rtcpFd = -1;
}

// `seen`: when epoll reported the data, so that the time to the key frame
// does not include the other players served in the same loop pass.
void ParseData(Player& p, const uint8_t* d, size_t n, Clock::time_point seen) {
    p.bytes.fetch_add(n, std::memory_order_relaxed);
    const bool wantKey = p.firstKeyUs.load(std::memory_order_relaxed) < 0;
    while (n > 0) {
        if (p.hdrGot < 4) {
            p.hdr[p.hdrGot++] = *d++;
            --n;
            if (p.hdrGot == 1 && p.hdr[0] != '$') {
                Fail(p, "not interleaved data");
                return;
            }
            if (p.hdrGot == 4) {
                p.remain = (uint32_t(p.hdr[2]) << 8) | p.hdr[3];
                p.curVideo = p.hdr[1] == 0;
                p.prefixGot = 0;
                p.stampLooked = false;
                if (p.remain == 0) p.hdrGot = 0;
            }
            continue;
        }
        size_t take = std::min<size_t>(n, p.remain);
        const bool stamps = p.curVideo && !p.stampLooked && p.stamps.Active();
        if (p.curVideo && p.prefixGot < (wantKey ? sizeof(p.prefix) : stamps ? kStampPrefix : size_t(12))) {
            size_t c = std::min(take, sizeof(p.prefix) - p.prefixGot);
            std::memcpy(p.prefix + p.prefixGot, d, c);
            p.prefixGot += c;
        }
        // The stamp counts when the packet's first bytes are read.
        if (stamps && (p.prefixGot >= kStampPrefix || take == p.remain)) {
            p.stamps.Look(p.prefix, std::min(p.prefixGot, kStampPrefix));
            p.stampLooked = true;
        }
        d += take;
        n -= take;
        p.remain -= static_cast<uint32_t>(take);
        if (p.remain == 0) {
            p.hdrGot = 0;
            if (p.curVideo) NoteSeq(p, p.prefix, p.prefixGot);
            if (wantKey && p.curVideo && p.firstKeyUs.load(std::memory_order_relaxed) < 0 &&
                IsKeyFrame(p.prefix, p.prefixGot)) {
                auto us = std::chrono::duration_cast<std::chrono::microseconds>(seen - p.playSent).count();
                p.firstKeyUs.store(std::max<int64_t>(us, 0), std::memory_order_relaxed);
            }
        }
    }
}

void OnText(Player& p, Clock::time_point seen) {
    Resp r;
    while (p.state != State::Failed && p.state != State::Playing && TakeResponse(p.in, r)) {
        std::string rest = p.in.substr(r.consumed);
        p.in.clear();
        if (r.code != 200) return Fail(p, "status " + std::to_string(r.code));
        if (p.state == State::Describe) {
            auto ctl = VideoControl(r.body);
            if (ctl.empty()) return Fail(p, "no video control");
            p.setupURL = ctl.rfind("rtsp://", 0) == 0 ? ctl : BaseURL() + "/" + ctl;
            p.state = State::Setup;
            const std::string transport =
                useUDP ? "RTP/AVP;unicast;client_port=" + std::to_string(p.rtpPort) + "-" + std::to_string(p.rtcpPort)
                       : std::string("RTP/AVP/TCP;unicast;interleaved=0-1");
            SendText(p, "SETUP " + p.setupURL + " RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport + "\r\n\r\n");
        } else if (p.state == State::Setup) {
            p.session = r.Header("Session");
            if (auto semi = p.session.find(';'); semi != std::string::npos) p.session.resize(semi);
            p.state = State::Play;
            std::string req = "PLAY " + BaseURL() + " RTSP/1.0\r\nCSeq: 3\r\nRange: npt=0.000-\r\n";
            if (!p.session.empty()) req += "Session: " + p.session + "\r\n";
            req += "\r\n";
            p.playSent = Clock::now();
            SendText(p, req);
        } else if (p.state == State::Play) {
            p.state = State::Playing;
            playing.fetch_add(1);
            if (!rest.empty()) ParseData(p, reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), seen);
            return;
        }
        p.in = std::move(rest);
    }
    if (p.in.size() > kMaxHead) Fail(p, "response too long");
}

// A UDP socket on a free loopback port, with a large receive buffer.
int OpenUDP(int& port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int size = 4 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, cfg.host.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

void StartConnect(Player& p, int ep, uint32_t idx) {
    if (useUDP) {
        p.rtpFd = OpenUDP(p.rtpPort);
        p.rtcpFd = OpenUDP(p.rtcpPort);
        if (p.rtpFd < 0 || p.rtcpFd < 0) return Fail(p, std::string("udp socket: ") + std::strerror(errno));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = idx | kUDPBit;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, p.rtpFd, &ev);
    }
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
    // recvmmsg scratch for the UDP players.
    constexpr size_t kDatagramMax = 2048;
    std::vector<uint8_t> dbufs(16 * kDatagramMax);
    std::vector<iovec> diov(16);
    std::vector<mmsghdr> dmsgs(16);
    for (size_t k = 0; k < dmsgs.size(); ++k) {
        diov[k] = iovec{dbufs.data() + k * kDatagramMax, kDatagramMax};
        dmsgs[k] = mmsghdr{};
        dmsgs[k].msg_hdr.msg_iov = &diov[k];
        dmsgs[k].msg_hdr.msg_iovlen = 1;
    }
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
            if (evs[i].data.u32 & kUDPBit) {
                Player& p = *(*players)[evs[i].data.u32 & ~kUDPBit];
                // Up to 16 datagrams per event and pass, in one call.
                if (p.rtpFd < 0) continue;
                const int r = ::recvmmsg(p.rtpFd, dmsgs.data(), static_cast<unsigned>(dmsgs.size()), MSG_DONTWAIT,
                                         nullptr);
                for (int k = 0; k < r; ++k) {
                    const uint8_t* d = dbufs.data() + size_t(k) * kDatagramMax;
                    const size_t len = dmsgs[size_t(k)].msg_len;
                    p.bytes.fetch_add(len, std::memory_order_relaxed);
                    NoteSeq(p, d, len);
                    p.stamps.Look(d, std::min(len, kStampPrefix));
                    if (p.firstKeyUs.load(std::memory_order_relaxed) < 0 && p.playSent != Clock::time_point{} &&
                        IsKeyFrame(d, len)) {
                        auto us = std::chrono::duration_cast<std::chrono::microseconds>(seen - p.playSent).count();
                        p.firstKeyUs.store(std::max<int64_t>(us, 0), std::memory_order_relaxed);
                    }
                }
                continue;
            }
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
                p.state = State::Describe;
                SendText(p, "DESCRIBE " + BaseURL() + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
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
        if (p.rtpFd >= 0) ::close(p.rtpFd);
        if (p.rtcpFd >= 0) ::close(p.rtcpFd);
        p.fd = p.rtpFd = p.rtcpFd = -1;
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
    if (const char* u = std::getenv("FANOUT_UDP")) useUDP = std::string(u) == "1";
    return loadbench::MeasureLoad<Player>({cfg.n, cfg.window, cfg.pid, cfg.expectedBps},
                                          loadbench::PlayersPerThread(kPlayersPerThread),
                                          playing, failedCount, stopAll, RunThread,
                                          std::string(" transport=") + (useUDP ? "udp" : "tcp"));
}
