// Minimal ingest reader, the yardstick for the ingest benchmark: N RTSP
// pulls of one URL over TCP (DESCRIBE, SETUP of the first track with
// interleaved=0-1, PLAY), then a single epoll thread that reads and parses
// the interleaved frames. No other work is done with them.
//
//   ingest_baseline HOST PORT PATH N [--pile MS]
//
// By default every readable connection is read at once (prompt); with
// --pile the thread sleeps MS between polls so that data piles up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each connection moves through the handshake as its answers arrive: main connects and sends
// DESCRIBE, then OnData reacts to each complete answer by sending the next request and advancing
// `step`. Main's epoll loop does all the reading. Once a connection streams and holds no leftover
// bytes, frames are counted straight from the shared read buffer; otherwise the bytes go through
// `in`, which keeps an incomplete message until the rest arrives. Everything after start-up runs
// on one thread, so nothing is locked.
struct Conn {
    int fd = -1;
    std::string in;
    int step = 0;  // 0 DESCRIBE sent, 1 SETUP sent, 2 PLAY sent, 3 streaming
    std::string session, control;
    uint64_t packets = 0, bytes = 0;
};

std::string host, path;
int port = 0;

// Nothing is put between port and path, so PATH must bring its own leading slash.
std::string Url() { return "rtsp://" + host + ":" + std::to_string(port) + path; }

// `extra` holds whole header lines, each ending in CRLF; the CRLF added after it is the blank line
// that closes the request.
void SendReq(Conn& c, const std::string& method, const std::string& url, int cseq, const std::string& extra) {
    std::string r = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
    if (::send(c.fd, r.data(), r.size(), MSG_NOSIGNAL) != ssize_t(r.size())) {
        std::fprintf(stderr, "short request write\n");
        std::exit(1);
    }
}

// The search starts after the first CRLF, which skips the status line. Names match without regard
// to case, and a missing header gives an empty string.
std::string Header(const std::string& head, const std::string& name) {
    size_t p = 0;
    while ((p = head.find("\r\n", p)) != std::string::npos) {
        p += 2;
        if (strncasecmp(head.c_str() + p, (name + ":").c_str(), name.size() + 1) == 0) {
            size_t s = p + name.size() + 1, e = head.find("\r\n", s);
            std::string v = head.substr(s, e - s);
            v.erase(0, v.find_first_not_of(' '));
            return v;
        }
    }
    return "";
}

// Handles the answers while negotiating; streaming data is parsed in place.
void OnData(Conn& c) {
    size_t pos = 0;
    // Each pass consumes one whole frame or answer. An incomplete one breaks out with `pos` still
    // at its start, so it is parsed again, and counted only once, when more data has come.
    while (pos < c.in.size()) {
        if (c.in[pos] == '$') {
            if (c.in.size() - pos < 4) break;
            // Big-endian length of the payload without the 4-byte prefix: 0x05 0x78 is 1400, so
            // the frame takes 1404 bytes. The uint8_t casts keep bytes from 0x80 up from turning
            // negative where char is signed.
            size_t len = (size_t(uint8_t(c.in[pos + 2])) << 8) | uint8_t(c.in[pos + 3]);
            if (c.in.size() - pos < 4 + len) break;
            ++c.packets;
            c.bytes += 4 + len;
            pos += 4 + len;
            continue;
        }
        size_t e = c.in.find("\r\n\r\n", pos);
        if (e == std::string::npos) break;
        std::string head = c.in.substr(pos, e + 4 - pos);
        // Without a Content-Length the empty string converts to 0, so the answer ends at its blank
        // line.
        size_t blen = std::strtoul(Header(head, "Content-Length").c_str(), nullptr, 10);
        if (c.in.size() < e + 4 + blen) break;
        std::string body = c.in.substr(e + 4, blen);
        pos = e + 4 + blen;
        if (c.step == 0) {
            // The control of the first media section.
            size_t m = body.find("m=");
            size_t p = m == std::string::npos ? m : body.find("a=control:", m);
            if (p != std::string::npos) {
                size_t q = body.find_first_of("\r\n", p);
                // 10 is the length of "a=control:". With p = 100 and "a=control:trackID=1", q is
                // 119 and the 9 characters "trackID=1" are kept.
                c.control = body.substr(p + 10, q - p - 10);
            }
            // The control may be an absolute URL, used as it is, or relative, appended to the
            // stream's URL.
            std::string setup = c.control.rfind("rtsp://", 0) == 0 ? c.control : Url() + "/" + c.control;
            SendReq(c, "SETUP", setup, 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
            c.step = 1;
        } else if (c.step == 1) {
            c.session = Header(head, "Session");
            // Parameters are not part of the id: "1234;timeout=60" becomes "1234".
            if (auto s = c.session.find(';'); s != std::string::npos) c.session.resize(s);
            SendReq(c, "PLAY", Url(), 3, "Session: " + c.session + "\r\nRange: npt=0.000-\r\n");
            c.step = 2;
        } else if (c.step == 2) {
            // Later answers, such as those to GET_PARAMETER, match no step and are just consumed.
            c.step = 3;
        }
    }
    c.in.erase(0, pos);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s HOST PORT PATH N [--pile MS]\n", argv[0]);
        return 2;
    }
    host = argv[1];
    port = std::atoi(argv[2]);
    path = argv[3];
    const int n = std::atoi(argv[4]);
    int pileMs = 0;
    if (argc > 6 && std::strcmp(argv[5], "--pile") == 0) pileMs = std::atoi(argv[6]);
    std::signal(SIGPIPE, SIG_IGN);
    int ep = ::epoll_create1(0);
    std::vector<Conn> conns(n);
    for (int i = 0; i < n; ++i) {
        auto& c = conns[i];
        c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("connect");
            return 1;
        }
        SendReq(c, "DESCRIBE", Url(), 1, "Accept: application/sdp\r\n");
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The event carries the index into `conns`, which leads straight back to the connection's
        // state.
        ev.data.u32 = uint32_t(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        // Pauses after every 50th connection (i = 49, 99, ...) to spread the start-up.
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("connected %d\n", n);
    std::fflush(stdout);
    std::vector<epoll_event> evs(1024);
    std::vector<char> buf(256 * 1024);
    // The server ends sessions that say nothing for a minute.
    auto lastKeepalive = std::chrono::steady_clock::now();
    int cseq = 4;
    for (;;) {
        if (std::chrono::steady_clock::now() - lastKeepalive > std::chrono::seconds(20)) {
            lastKeepalive = std::chrono::steady_clock::now();
            ++cseq;
            for (auto& c : conns)
                if (c.step == 3) SendReq(c, "GET_PARAMETER", Url(), cseq, "Session: " + c.session + "\r\n");
        }
        if (pileMs) std::this_thread::sleep_for(std::chrono::milliseconds(pileMs));
        // With --pile the sleep above sets the pace, so the poll returns at once. Otherwise the
        // one-second limit lets the keepalive check run even when no data comes.
        int k = ::epoll_wait(ep, evs.data(), int(evs.size()), pileMs ? 0 : 1000);
        for (int i = 0; i < k; ++i) {
            auto& c = conns[evs[i].data.u32];
            ssize_t r = ::recv(c.fd, buf.data(), buf.size(), 0);
            // One lost connection ends the whole run, so it never goes on with fewer than N.
            if (r <= 0) {
                std::fprintf(stderr, "connection %u closed\n", evs[i].data.u32);
                return 1;
            }
            // Only valid while `in` is empty: leftover bytes come earlier in the stream and must
            // be parsed first.
            if (c.step == 3 && c.in.empty()) {
                // The usual case: parse straight from the read buffer.
                size_t pos = 0;
                while (pos + 4 <= size_t(r) && buf[pos] == '$') {
                    size_t len = (size_t(uint8_t(buf[pos + 2])) << 8) | uint8_t(buf[pos + 3]);
                    if (pos + 4 + len > size_t(r)) break;
                    ++c.packets;
                    c.bytes += 4 + len;
                    pos += 4 + len;
                }
                // What remains is a cut-off frame or a text answer between frames; OnData handles
                // both.
                if (pos < size_t(r)) c.in.assign(buf.data() + pos, size_t(r) - pos);
                if (!c.in.empty()) OnData(c);
                continue;
            }
            c.in.append(buf.data(), size_t(r));
            OnData(c);
        }
    }
}
