// A fleet of cameras for the ingest benchmark: N RTSP sessions (TCP
// interleaved) of one looped H.264 Annex B file, each at the file's real
// rate, one RTP packet per write as a camera sends them. A stock GStreamer
// RTSP server stalls long before a thousand sessions of 2 Mbit/s on a small
// machine; this one packetizes the file once and per packet only writes a
// 16-byte header and the shared payload, so that the relay gets most of the
// machine.
//
//   bench_camera PORT FILE.h264 [FPS]         serves rtsp://127.0.0.1:PORT/cam
//
// Sessions are spread over the frame interval (session i sends its frames
// at phase i mod interval), so the load is even like a fleet's, not a
// burst of every camera at once. A session whose socket is full keeps what
// did not fit (at most 4 MiB, then it is closed) and sends it first: the
// interleaved stream is never cut inside a packet. Prints "ready" once
// listening, and every 10 s the sessions playing and the packets sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxPayload = 1400;
constexpr size_t kMaxBacklog = 4u << 20;
constexpr int kTickMs = 1;

struct RtpPayload {
    size_t off, len;
    bool marker;
};
struct AccessUnit {
    std::vector<RtpPayload> packets;
    bool key = false;  // holds an IDR slice
};

std::vector<uint8_t> payloads;  // every packet's payload, back to back
std::vector<AccessUnit> units;
std::string spropSets;
std::string profileLevel = "42e01f";

// NAL units of an Annex B stream, without their start codes.
std::vector<std::pair<size_t, size_t>> SplitNals(const std::vector<uint8_t>& b) {
    std::vector<std::pair<size_t, size_t>> out;
    size_t i = 0, start = SIZE_MAX;
    while (i + 3 <= b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && b[end - 1] == 0) --end;
                out.emplace_back(start, end - start);
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != SIZE_MAX && start < b.size()) out.emplace_back(start, b.size() - start);
    return out;
}

std::string Base64(const uint8_t* p, size_t n) {
    std::string s(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()), p, static_cast<int>(n));
    s.resize(len);
    return s;
}

void AddPayload(AccessUnit& au, const uint8_t* p, size_t n, bool marker) {
    au.packets.push_back({payloads.size(), n, marker});
    payloads.insert(payloads.end(), p, p + n);
}

// Single NAL unit packets, FU-A for the larger ones; the marker on the
// last packet of each access unit.
void Packetize(const std::vector<uint8_t>& file) {
    auto nals = SplitNals(file);
    std::vector<std::vector<std::pair<size_t, size_t>>> aus(1);
    bool vcl = false;
    std::string sps, pps;
    for (auto [off, len] : nals) {
        if (len == 0) continue;
        int type = file[off] & 0x1f;
        bool isVcl = type >= 1 && type <= 5;
        bool firstSlice = isVcl && len > 1 && (file[off + 1] & 0x80);
        if (vcl && (!isVcl || firstSlice)) {
            aus.emplace_back();
            vcl = false;
        }
        if (type == 9) continue;  // access unit delimiters are not sent
        if (type == 7 && sps.empty()) sps.assign(reinterpret_cast<const char*>(&file[off]), len);
        if (type == 8 && pps.empty()) pps.assign(reinterpret_cast<const char*>(&file[off]), len);
        aus.back().emplace_back(off, len);
        vcl = vcl || isVcl;
    }
    if (sps.empty() || pps.empty()) {
        std::fprintf(stderr, "the file has no SPS or PPS\n");
        std::exit(1);
    }
    spropSets = Base64(reinterpret_cast<const uint8_t*>(sps.data()), sps.size()) + "," +
                Base64(reinterpret_cast<const uint8_t*>(pps.data()), pps.size());
    char pl[8];
    std::snprintf(pl, sizeof pl, "%02x%02x%02x", uint8_t(sps[1]), uint8_t(sps[2]), uint8_t(sps[3]));
    profileLevel = pl;
    for (const auto& nalsOfAu : aus) {
        if (nalsOfAu.empty()) continue;
        AccessUnit au;
        for (size_t k = 0; k < nalsOfAu.size(); ++k) {
            auto [off, len] = nalsOfAu[k];
            bool lastNal = k + 1 == nalsOfAu.size();
            const uint8_t* p = &file[off];
            au.key = au.key || (p[0] & 0x1f) == 5;
            if (len <= kMaxPayload) {
                AddPayload(au, p, len, lastNal);
                continue;
            }
            uint8_t indicator = (p[0] & 0xe0) | 28, type = p[0] & 0x1f;
            size_t pos = 1;
            std::vector<uint8_t> frag;
            while (pos < len) {
                size_t n = std::min(kMaxPayload - 2, len - pos);
                bool first = pos == 1, last = pos + n == len;
                frag.assign({indicator, uint8_t(type | (first ? 0x80 : 0) | (last ? 0x40 : 0))});
                frag.insert(frag.end(), p + pos, p + pos + n);
                AddPayload(au, frag.data(), frag.size(), lastNal && last);
                pos += n;
            }
        }
        units.push_back(std::move(au));
    }
}

struct Session {
    int fd = -1;
    std::string in;
    std::string out;  // what the socket did not take, sent before anything else
    bool playing = false;
    size_t unit = 0;
    uint16_t seq = 0;
    uint32_t ts = 0, ssrc = 0;
    int phase = 0;
    std::string id;
};

std::map<int, std::unique_ptr<Session>> sessions;
std::vector<std::vector<Session*>> slots;  // playing sessions by phase
int epfd = -1, port = 0;
uint32_t tsStep = 3600;
uint64_t packetsSent = 0, backlogged = 0;
std::mt19937 rng{12345};

void Close(Session* s) {
    if (s->playing) {
        auto& v = slots[s->phase];
        for (auto& p : v)
            if (p == s) {
                p = v.back();
                v.pop_back();
                break;
            }
    }
    ::close(s->fd);
    sessions.erase(s->fd);
}

// Writes what the socket takes; the rest waits in out. False on an error.
bool Write(Session* s, const iovec* iov, int n) {
    size_t total = 0;
    for (int i = 0; i < n; ++i) total += iov[i].iov_len;
    ssize_t w = 0;
    if (s->out.empty()) {
        w = ::writev(s->fd, iov, n);
        if (w < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            w = 0;
        }
    }
    if (size_t(w) == total) return true;
    size_t skip = w;
    for (int i = 0; i < n; ++i) {
        const auto* p = static_cast<const char*>(iov[i].iov_base);
        size_t len = iov[i].iov_len;
        if (skip >= len) {
            skip -= len;
            continue;
        }
        s->out.append(p + skip, len - skip);
        skip = 0;
    }
    ++backlogged;
    if (s->out.size() > kMaxBacklog) return false;
    epoll_event ev{EPOLLIN | EPOLLOUT, {.fd = s->fd}};
    epoll_ctl(epfd, EPOLL_CTL_MOD, s->fd, &ev);
    return true;
}

bool Flush(Session* s) {
    while (!s->out.empty()) {
        ssize_t w = ::send(s->fd, s->out.data(), s->out.size(), MSG_NOSIGNAL);
        if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        s->out.erase(0, w);
    }
    epoll_event ev{EPOLLIN, {.fd = s->fd}};
    epoll_ctl(epfd, EPOLL_CTL_MOD, s->fd, &ev);
    return true;
}

bool SendUnit(Session* s) {
    const auto& au = units[s->unit];
    for (const auto& p : au.packets) {
        uint8_t h[16];
        h[0] = '$';
        h[1] = 0;
        uint16_t len = uint16_t(12 + p.len);
        h[2] = len >> 8;
        h[3] = len & 0xff;
        h[4] = 0x80;
        h[5] = uint8_t(96 | (p.marker ? 0x80 : 0));
        h[6] = s->seq >> 8;
        h[7] = s->seq & 0xff;
        for (int i = 0; i < 4; ++i) h[8 + i] = uint8_t(s->ts >> (24 - 8 * i));
        for (int i = 0; i < 4; ++i) h[12 + i] = uint8_t(s->ssrc >> (24 - 8 * i));
        ++s->seq;
        iovec iov[2] = {{h, sizeof h}, {payloads.data() + p.off, p.len}};
        if (!Write(s, iov, 2)) return false;
        ++packetsSent;
    }
    s->ts += tsStep;
    s->unit = (s->unit + 1) % units.size();
    return true;
}

std::string Header(const std::string& head, const char* name) {
    size_t p = 0, n = std::strlen(name);
    while ((p = head.find("\r\n", p)) != std::string::npos) {
        p += 2;
        if (strncasecmp(head.c_str() + p, name, n) == 0 && head[p + n] == ':') {
            size_t b = head.find_first_not_of(' ', p + n + 1), e = head.find("\r\n", b);
            return head.substr(b, e - b);
        }
    }
    return "";
}

bool Reply(Session* s, const std::string& cseq, const std::string& status, const std::string& extra,
           const std::string& body = "") {
    std::string r = "RTSP/1.0 " + status + "\r\nCSeq: " + cseq + "\r\n" + extra;
    if (!body.empty()) r += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n" + body;
    iovec iov{r.data(), r.size()};
    return Write(s, &iov, 1);
}

bool Handle(Session* s, const std::string& head) {
    std::string method = head.substr(0, head.find(' '));
    std::string url = head.substr(method.size() + 1, head.find(' ', method.size() + 1) - method.size() - 1);
    std::string cseq = Header(head, "CSeq");
    std::string sess = "Session: " + s->id + "\r\n";
    if (method == "OPTIONS")
        return Reply(s, cseq, "200 OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n");
    if (method == "DESCRIBE") {
        std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=bench camera\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                          "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                          "a=fmtp:96 packetization-mode=1;profile-level-id=" +
                          profileLevel + ";sprop-parameter-sets=" + spropSets + "\r\na=control:trackID=0\r\n";
        return Reply(s, cseq, "200 OK", "Content-Base: " + url + "/\r\n", sdp);
    }
    if (method == "SETUP") {
        std::string t = Header(head, "Transport");
        if (t.find("TCP") == std::string::npos) return Reply(s, cseq, "461 Unsupported Transport", "");
        return Reply(s, cseq, "200 OK", sess + "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=" +
                                             std::to_string(s->ssrc) + "\r\n");
    }
    if (method == "PLAY") {
        char info[160];
        std::snprintf(info, sizeof info, "RTP-Info: url=%s/trackID=0;seq=%u;rtptime=%u\r\n", url.c_str(), s->seq, s->ts);
        if (!Reply(s, cseq, "200 OK", sess + info)) return false;
        if (!s->playing) {
            s->playing = true;
            slots[s->phase].push_back(s);
        }
        return true;
    }
    if (method == "TEARDOWN") {
        Reply(s, cseq, "200 OK", sess);
        return false;
    }
    if (method == "GET_PARAMETER" || method == "SET_PARAMETER") return Reply(s, cseq, "200 OK", sess);
    return Reply(s, cseq, "405 Method Not Allowed", "");
}

bool Read(Session* s) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(s->fd, buf, sizeof buf, 0);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        s->in.append(buf, n);
        if (s->in.size() > 65536) return false;
    }
    for (;;) {
        if (s->in.empty()) return true;
        if (s->in[0] == '$') {  // the client's RTCP
            if (s->in.size() < 4) return true;
            size_t len = 4 + ((uint8_t(s->in[2]) << 8) | uint8_t(s->in[3]));
            if (s->in.size() < len) return true;
            s->in.erase(0, len);
            continue;
        }
        size_t end = s->in.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        std::string head = s->in.substr(0, end + 2);
        s->in.erase(0, end + 4);
        if (!Handle(s, head)) return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_camera PORT FILE.h264 [FPS]\n");
        return 2;
    }
    port = std::atoi(argv[1]);
    int fps = argc > 3 ? std::atoi(argv[3]) : 25;
    std::ifstream f(argv[2], std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (file.empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    Packetize(file);
    tsStep = 90000 / fps;
    const int interval = 1000 / fps / kTickMs;
    slots.resize(interval);
    std::signal(SIGPIPE, SIG_IGN);

    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4096) != 0) {
        std::perror("listen");
        return 1;
    }
    epfd = epoll_create1(0);
    epoll_event ev{EPOLLIN, {.fd = lfd}};
    epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &ev);
    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    itimerspec its{{0, kTickMs * 1000000L}, {0, kTickMs * 1000000L}};
    timerfd_settime(tfd, 0, &its, nullptr);
    ev = {EPOLLIN, {.fd = tfd}};
    epoll_ctl(epfd, EPOLL_CTL_ADD, tfd, &ev);
    // What a relay's cache of the group of pictures holds at most: the
    // payload and packets from one key picture to the last before the next,
    // on average over the file's groups (the memory bench compares with it).
    size_t gops = 0, gopPackets = 0, gopBytes = 0, maxGopBytes = 0, cur = 0;
    for (const auto& u : units) {
        if (u.key) {
            ++gops;
            cur = 0;
        }
        if (!gops) continue;
        gopPackets += u.packets.size();
        for (const auto& pk : u.packets) cur += pk.len + 12;
        for (const auto& pk : u.packets) gopBytes += pk.len + 12;
        maxGopBytes = std::max(maxGopBytes, cur);
    }
    std::printf("ready: %zu access units, %zu payload bytes, gops=%zu gop_packets_avg=%zu gop_bytes_avg=%zu "
                "gop_bytes_max=%zu\n",
                units.size(), payloads.size(), gops, gops ? gopPackets / gops : 0, gops ? gopBytes / gops : 0,
                maxGopBytes);
    std::fflush(stdout);

    uint64_t tick = 0, nextPhase = 0;
    epoll_event evs[256];
    for (;;) {
        int n = epoll_wait(epfd, evs, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = evs[i].data.fd;
            if (fd == lfd) {
                for (;;) {
                    int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
                    if (c < 0) break;
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto s = std::make_unique<Session>();
                    s->fd = c;
                    s->ssrc = rng();
                    s->ts = rng();
                    s->seq = uint16_t(rng());
                    s->id = std::to_string(rng());
                    s->phase = int(nextPhase++ % slots.size());
                    s->unit = rng() % units.size();
                    epoll_event e{EPOLLIN, {.fd = c}};
                    epoll_ctl(epfd, EPOLL_CTL_ADD, c, &e);
                    sessions[c] = std::move(s);
                }
                continue;
            }
            if (fd == tfd) {
                uint64_t expirations = 0;
                if (::read(tfd, &expirations, sizeof expirations) != sizeof expirations) continue;
                // A late wake-up still sends every slot it passed over.
                for (uint64_t k = 0; k < expirations; ++k, ++tick) {
                    auto due = slots[tick % slots.size()];
                    for (Session* s : due)
                        if (!SendUnit(s)) Close(s);
                    if (tick % 10000 == 0) {
                        size_t playing = 0;
                        for (const auto& v : slots) playing += v.size();
                        std::printf("playing=%zu packets=%llu backlogged_writes=%llu\n", playing,
                                    (unsigned long long)packetsSent, (unsigned long long)backlogged);
                        std::fflush(stdout);
                    }
                }
                continue;
            }
            auto it = sessions.find(fd);
            if (it == sessions.end()) continue;
            Session* s = it->second.get();
            bool ok = true;
            if (evs[i].events & EPOLLOUT) ok = Flush(s);
            if (ok && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) ok = Read(s);
            if (!ok) Close(s);
        }
    }
}
