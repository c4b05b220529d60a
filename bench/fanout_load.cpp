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
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "viewer_load.hpp"

namespace {

using loadbench::Clock;
using loadbench::cfg;
using loadbench::Fail;
using loadbench::playing;
using loadbench::SendText;
using loadbench::kMaxHead;

// RTP header, FU indicator and header, the slice's first byte and its stamp.
constexpr size_t kStampPrefix = 12 + 2 + loadbench::kStampBytes + 8;

enum class State { Connecting, Describe, Setup, Play, Playing, Failed };

struct Player : loadbench::Viewer<State> {
    std::string in;  // response text until PLAY is answered
    std::string session;
    std::string setupURL;
    // Interleaved frame parser.
    uint8_t hdr[4]{};
    int hdrGot = 0;
    uint32_t remain = 0;
    bool curVideo = false;
    uint8_t prefix[96]{};
    size_t prefixGot = 0;
    bool stampLooked = false;
    // RTP over UDP: the RTP and RTCP sockets (RTCP only holds the port).
    int rtpFd = -1, rtcpFd = -1;
    int rtpPort = 0, rtcpPort = 0;
    int lastSeq = -1;
    // Read by the main thread.
    std::atomic<uint64_t> lost{0};

    void CloseMore() {
        if (rtpFd >= 0) ::close(rtpFd);
        if (rtcpFd >= 0) ::close(rtcpFd);
        rtpFd = rtcpFd = -1;
    }
};

bool useUDP = false;
// epoll data of a player's RTP socket: its index with this bit set.
constexpr uint32_t kUDPBit = 0x80000000u;

std::string BaseURL() { return "rtsp://" + cfg.host + ":" + std::to_string(cfg.port) + cfg.path; }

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

// `seen`: when epoll reported the data, so that the time to the key frame
// does not include the other players served in the same loop pass.
void ParseData(Player& p, const uint8_t* d, size_t n, Clock::time_point seen) {
    p.bytes.fetch_add(n, std::memory_order_relaxed);
    const bool wantKey = p.WantsKey();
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
            if (wantKey && p.curVideo && p.WantsKey() && IsKeyFrame(p.prefix, p.prefixGot)) p.KeyFrameAt(seen);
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
            p.sent = Clock::now();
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

struct Rtsp {
    // recvmmsg scratch for the UDP players.
    static constexpr size_t kDatagramMax = 2048;
    std::vector<uint8_t> dbufs = std::vector<uint8_t>(16 * kDatagramMax);
    std::vector<iovec> diov = std::vector<iovec>(16);
    std::vector<mmsghdr> dmsgs = std::vector<mmsghdr>(16);

    // The headers point into the buffers: made in place, never copied.
    Rtsp(const Rtsp&) = delete;
    Rtsp& operator=(const Rtsp&) = delete;
    Rtsp() {
        for (size_t k = 0; k < dmsgs.size(); ++k) {
            diov[k] = iovec{dbufs.data() + k * kDatagramMax, kDatagramMax};
            dmsgs[k] = mmsghdr{};
            dmsgs[k].msg_hdr.msg_iov = &diov[k];
            dmsgs[k].msg_hdr.msg_iovlen = 1;
        }
    }
    void Open(Player& p, int ep, uint32_t idx) {
        if (!useUDP) return;
        p.rtpFd = OpenUDP(p.rtpPort);
        p.rtcpFd = OpenUDP(p.rtcpPort);
        if (p.rtpFd < 0 || p.rtcpFd < 0) return Fail(p, std::string("udp socket: ") + std::strerror(errno));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = idx | kUDPBit;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, p.rtpFd, &ev);
    }
    bool Event(std::vector<std::unique_ptr<Player>>& players, const epoll_event& e, Clock::time_point seen) {
        if (!(e.data.u32 & kUDPBit)) return false;
        Player& p = *players[e.data.u32 & ~kUDPBit];
        // Up to 16 datagrams per event and pass, in one call.
        if (p.rtpFd < 0) return true;
        const int r = ::recvmmsg(p.rtpFd, dmsgs.data(), static_cast<unsigned>(dmsgs.size()), MSG_DONTWAIT, nullptr);
        for (int k = 0; k < r; ++k) {
            const uint8_t* d = dbufs.data() + size_t(k) * kDatagramMax;
            const size_t len = dmsgs[size_t(k)].msg_len;
            p.bytes.fetch_add(len, std::memory_order_relaxed);
            NoteSeq(p, d, len);
            p.stamps.Look(d, std::min(len, kStampPrefix));
            if (p.WantsKey() && p.sent != Clock::time_point{} && IsKeyFrame(d, len)) p.KeyFrameAt(seen);
        }
        return true;
    }
    void Connected(Player& p) {
        p.state = State::Describe;
        SendText(p, "DESCRIBE " + BaseURL() + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    }
    void Read(Player& p, const uint8_t* d, size_t n, Clock::time_point seen) {
        if (p.state == State::Playing) return ParseData(p, d, n, seen);
        p.in.append(reinterpret_cast<const char*>(d), n);
        OnText(p, seen);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (!loadbench::ParseArgs(argc, argv)) return 2;
    if (const char* u = std::getenv("FANOUT_UDP")) useUDP = std::string(u) == "1";
    return loadbench::MeasureViewers<Player>([] { return Rtsp{}; }, std::string(" transport=") + (useUDP ? "udp" : "tcp"));
}
