// Minimal single-threaded epoll RTSP relay, the yardstick for the fan-out
// benchmark: one sender (ANNOUNCE/SETUP/RECORD, interleaved), any number of
// players (DESCRIBE/SETUP/PLAY, interleaved), the packets from the last key
// frame onward kept for new players, nothing else.
//
//   fanout_baseline PORT --per-packet|--merged
//
// --per-packet: each RTP packet is written to each player as it arrives.
// --merged:     the packets of one frame (same timestamp, up to the marker
//               bit) go to each player in one gathered writev.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Pkt = std::shared_ptr<const std::vector<uint8_t>>;  // RTP packet, no '$' header

constexpr size_t kMaxBacklog = 8192;  // packets queued for one player before it is dropped
constexpr size_t kMaxGop = 8192;
constexpr size_t kMaxIn = 256 * 1024;
constexpr int kIovPackets = 500;  // two iovecs per packet, under IOV_MAX

bool merged = false;
int ep = -1;

struct Conn {
    int fd = -1;
    std::string in;
    bool sender = false, playing = false, closed = false, wantOut = false;
    int channel = 0;  // the player's video channel
    std::deque<Pkt> out;
    size_t outOff = 0;  // bytes of out.front() (header included) already written
    size_t index = 0;   // position in players
};

std::vector<Conn*> players, dead;
Conn* sender = nullptr;
std::string sdp, videoControl;
int senderVideoChannel = -1;
std::vector<Pkt> gop, frame;
bool haveKey = false;
uint32_t gopTs = 0;

uint32_t Ts(const Pkt& p) { return (uint32_t((*p)[4]) << 24) | (uint32_t((*p)[5]) << 16) | (uint32_t((*p)[6]) << 8) | (*p)[7]; }
bool Marker(const Pkt& p) { return ((*p)[1] & 0x80) != 0; }

bool KeyStart(const Pkt& pk) {
    const auto& p = *pk;
    size_t off = 12 + 4 * (p[0] & 0x0f);
    if (off >= p.size()) return false;
    int t = p[off] & 0x1f;
    if (t == 28 && off + 1 < p.size()) return (p[off + 1] & 0x80) && ((p[off + 1] & 0x1f) == 5 || (p[off + 1] & 0x1f) == 7);
    if (t == 24 && off + 3 < p.size()) return (p[off + 3] & 0x1f) == 7 || (p[off + 3] & 0x1f) == 5;
    return t == 5 || t == 7;
}

void SetOut(Conn* c, bool on) {
    if (c->wantOut == on) return;
    c->wantOut = on;
    epoll_event ev{};
    ev.events = on ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    ev.data.ptr = c;
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
}

void Close(Conn* c) {
    if (c->closed) return;
    c->closed = true;
    ::close(c->fd);
    if (c->playing) {
        players[c->index] = players.back();
        players[c->index]->index = c->index;
        players.pop_back();
    }
    if (c == sender) sender = nullptr;
    dead.push_back(c);
}

// Writes pkts[from..] with as few writev calls as the mode allows; what the
// socket does not take is queued. Returns false when the player was dropped.
bool Write(Conn* c, const Pkt* pkts, size_t count, size_t skip) {
    static uint8_t hdr[kIovPackets][4];
    static iovec iov[kIovPackets * 2];
    const size_t per = merged ? kIovPackets : 1;
    size_t i = 0;
    while (i < count) {
        size_t n = std::min(per, count - i), k = 0;
        for (size_t j = 0; j < n; ++j) {
            const auto& p = *pkts[i + j];
            hdr[j][0] = '$', hdr[j][1] = uint8_t(c->channel), hdr[j][2] = uint8_t(p.size() >> 8), hdr[j][3] = uint8_t(p.size());
            iov[k++] = {hdr[j], 4};
            iov[k++] = {const_cast<uint8_t*>(p.data()), p.size()};
        }
        // A partly written first packet resumes where it stopped.
        for (size_t s = skip, v = 0; s > 0; ++v) {
            size_t t = std::min(s, iov[v].iov_len);
            iov[v].iov_base = static_cast<uint8_t*>(iov[v].iov_base) + t;
            iov[v].iov_len -= t;
            s -= t;
        }
        size_t total = 0;
        for (size_t v = 0; v < k; ++v) total += iov[v].iov_len;
        ssize_t w = ::writev(c->fd, iov, static_cast<int>(k));
        if (w < 0) {
            if (errno == EAGAIN) break;
            Close(c);
            return false;
        }
        for (size_t left = size_t(w); left > 0;) {
            size_t rest = 4 + pkts[i]->size() - skip;
            if (left < rest) {
                skip += left;
                break;
            }
            left -= rest;
            skip = 0;
            ++i;
        }
        if (size_t(w) < total) break;  // the socket is full
    }
    if (i < count) {
        if (c->out.size() + (count - i) > kMaxBacklog) {
            Close(c);
            return false;
        }
        c->out.insert(c->out.end(), pkts + i, pkts + count);
        c->outOff = skip;
        SetOut(c, true);
    }
    return true;
}

void Drain(Conn* c) {
    std::vector<Pkt> q(c->out.begin(), c->out.end());
    size_t skip = c->outOff;
    c->out.clear();
    c->outOff = 0;
    SetOut(c, false);
    Write(c, q.data(), q.size(), skip);
}

void Send(Conn* c, const Pkt* pkts, size_t count) {
    if (!c->out.empty()) {
        if (c->out.size() + count > kMaxBacklog) return Close(c);
        c->out.insert(c->out.end(), pkts, pkts + count);
        return;
    }
    Write(c, pkts, count, 0);
}

void Cache(const Pkt& p) {
    if (KeyStart(p) && (!haveKey || Ts(p) != gopTs)) {
        gop.clear();
        haveKey = true;
        gopTs = Ts(p);
    }
    if (haveKey && gop.size() < kMaxGop) gop.push_back(p);
}

void Fanout(const Pkt* pkts, size_t count) {
    for (size_t i = 0; i < count; ++i) Cache(pkts[i]);
    for (size_t i = players.size(); i-- > 0;) Send(players[i], pkts, count);
}

void FlushFrame() {
    if (frame.empty()) return;
    Fanout(frame.data(), frame.size());
    frame.clear();
}

void OnVideo(Pkt p) {
    if (p->size() < 12) return;
    if (!merged) return Fanout(&p, 1);
    if (!frame.empty() && Ts(p) != Ts(frame.back())) FlushFrame();
    frame.push_back(std::move(p));
    if (Marker(frame.back()) || frame.size() >= 512) FlushFrame();
}

std::string Header(const std::string& head, const char* name) {
    std::string key = std::string("\r\n") + name + ":";
    auto it = std::search(head.begin(), head.end(), key.begin(), key.end(),
                          [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); });
    if (it == head.end()) return "";
    size_t s = size_t(it - head.begin()) + key.size(), e = head.find("\r\n", s);
    std::string v = head.substr(s, e - s);
    v.erase(0, v.find_first_not_of(' '));
    return v;
}

void Reply(Conn* c, const std::string& cseq, const std::string& extra, const std::string& body = "", int code = 200) {
    std::string r = "RTSP/1.0 " + std::to_string(code) + (code == 200 ? " OK" : " Error") + "\r\nCSeq: " + cseq +
                    "\r\nSession: 1\r\n" + extra;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n" + body;
    if (::send(c->fd, r.data(), r.size(), MSG_NOSIGNAL) != ssize_t(r.size())) Close(c);
}

int InterleavedChannel(const std::string& transport) {
    auto p = transport.find("interleaved=");
    return p == std::string::npos ? -1 : std::atoi(transport.c_str() + p + 12);
}

void OnRequest(Conn* c, const std::string& head, const std::string& body) {
    std::string method = head.substr(0, head.find(' '));
    std::string url = head.substr(method.size() + 1, head.find(' ', method.size() + 1) - method.size() - 1);
    std::string cseq = Header(head, "CSeq"), transport = Header(head, "Transport");
    bool isVideo = !videoControl.empty() && url.size() >= videoControl.size() &&
                   url.compare(url.size() - videoControl.size(), videoControl.size(), videoControl) == 0;
    if (method == "OPTIONS") return Reply(c, cseq, "Public: DESCRIBE, SETUP, TEARDOWN, PLAY, OPTIONS, ANNOUNCE, RECORD\r\n");
    if (method == "ANNOUNCE") {
        if (sender && sender != c) return Reply(c, cseq, "", "", 406);
        sender = c;
        c->sender = true;
        sdp = body;
        videoControl.clear();
        bool video = false;
        for (size_t pos = 0; pos < sdp.size();) {
            size_t e = sdp.find('\n', pos);
            std::string line = sdp.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("m=", 0) == 0) video = line.rfind("m=video", 0) == 0;
            if (video && line.rfind("a=control:", 0) == 0 && videoControl.empty()) videoControl = line.substr(10);
            pos = e == std::string::npos ? sdp.size() : e + 1;
        }
        gop.clear(), frame.clear(), haveKey = false;
        return Reply(c, cseq, "");
    }
    if (method == "SETUP") {
        if (c->sender && isVideo) senderVideoChannel = InterleavedChannel(transport);
        if (!c->sender && isVideo) c->channel = InterleavedChannel(transport);
        if (InterleavedChannel(transport) < 0) return Reply(c, cseq, "", "", 461);
        return Reply(c, cseq, "Transport: " + transport + "\r\n");
    }
    if (method == "DESCRIBE") {
        if (sdp.empty()) return Reply(c, cseq, "", "", 404);
        return Reply(c, cseq, "Content-Base: " + url + "/\r\nContent-Type: application/sdp\r\n", sdp);
    }
    if (method == "PLAY" && !c->sender) {
        Reply(c, cseq, "Range: npt=0.000-\r\n");
        if (c->closed || c->playing) return;
        c->playing = true;
        c->index = players.size();
        players.push_back(c);
        if (!gop.empty()) Send(c, gop.data(), gop.size());
        return;
    }
    Reply(c, cseq, "");
    if (method == "TEARDOWN") Close(c);
}

void OnReadable(Conn* c) {
    static std::vector<char> buf(256 * 1024);
    ssize_t n = ::recv(c->fd, buf.data(), buf.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Close(c);
    if (n < 0) return;
    c->in.append(buf.data(), size_t(n));
    size_t pos = 0;
    while (!c->closed && pos < c->in.size()) {
        if (c->in[pos] == '$') {
            if (c->in.size() - pos < 4) break;
            size_t len = (size_t(uint8_t(c->in[pos + 2])) << 8) | uint8_t(c->in[pos + 3]);
            if (c->in.size() - pos < 4 + len) break;
            if (c == sender && uint8_t(c->in[pos + 1]) == senderVideoChannel) {
                auto* d = reinterpret_cast<const uint8_t*>(c->in.data() + pos + 4);
                OnVideo(std::make_shared<const std::vector<uint8_t>>(d, d + len));
            }
            pos += 4 + len;
            continue;
        }
        size_t e = c->in.find("\r\n\r\n", pos);
        if (e == std::string::npos) break;
        std::string head = c->in.substr(pos, e + 4 - pos);
        size_t blen = std::strtoul(Header(head, "Content-Length").c_str(), nullptr, 10);
        if (c->in.size() < e + 4 + blen) break;
        std::string body = c->in.substr(e + 4, blen);
        pos = e + 4 + blen;
        OnRequest(c, head, body);
    }
    if (c->closed) return;
    c->in.erase(0, pos);
    if (c->in.size() > kMaxIn) Close(c);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[2], "--per-packet") != 0 && std::strcmp(argv[2], "--merged") != 0)) {
        std::fprintf(stderr, "usage: %s PORT --per-packet|--merged\n", argv[0]);
        return 2;
    }
    merged = std::strcmp(argv[2], "--merged") == 0;
    std::signal(SIGPIPE, SIG_IGN);
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(lfd, 4096) < 0) {
        std::perror("listen");
        return 1;
    }
    ep = ::epoll_create1(0);
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.ptr = nullptr;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
    std::vector<epoll_event> evs(1024);
    for (;;) {
        int n = ::epoll_wait(ep, evs.data(), int(evs.size()), -1);
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<Conn*>(evs[i].data.ptr);
            if (!c) {
                for (int fd; (fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    auto* nc = new Conn();
                    nc->fd = fd;
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.ptr = nc;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                }
                continue;
            }
            if (c->closed) continue;
            if (evs[i].events & (EPOLLERR | EPOLLHUP)) {
                Close(c);
                continue;
            }
            if (evs[i].events & EPOLLOUT) Drain(c);
            if (!c->closed && (evs[i].events & EPOLLIN)) OnReadable(c);
        }
        for (auto* c : dead) delete c;
        dead.clear();
    }
}
