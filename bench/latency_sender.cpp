// A publisher for the latency benchmark: ANNOUNCE and RECORD over RTSP,
// then interleaved RTP over the same TCP connection, as a camera pushing
// to the relay would.
//
//   latency_sender HOST PORT PATH PARAMS.h264 [KBPS [FPS [GOP]]]
//
// The pictures are made up: one slice per picture, an IDR every GOP
// pictures with the parameter sets of PARAMS.h264 (a real recording) in
// band before it, sized so that the stream has KBPS (default 2000) at FPS
// (default 25). Every slice carries, right behind its NAL header, the
// CLOCK_MONOTONIC time at which the sender starts writing its picture (see
// loadbench::PutStamp): the viewer load tools read it back and report the
// delay each output adds. A picture goes out as a burst, one RTP packet
// per write, the way an encoder hands over a finished picture; pictures
// are paced on an absolute clock, so a slow write does not shift the ones
// after it. Prints "recording" once the relay has taken RECORD, then runs
// until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "load_report.hpp"

namespace {

constexpr size_t kMaxPayload = 1188;  // as ffmpeg's 1200-byte packets

int fd = -1;

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "latency_sender: %s\n", why.c_str());
    std::exit(1);
}

// The first SPS and PPS of an Annex B stream.
void ParameterSets(const std::vector<uint8_t>& b, std::string& sps, std::string& pps) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) starts.push_back(i + 3);
    for (size_t k = 0; k < starts.size() && (sps.empty() || pps.empty()); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
        while (end > starts[k] && b[end - 1] == 0) --end;
        if (end <= starts[k]) continue;
        const std::string nal(reinterpret_cast<const char*>(&b[starts[k]]), end - starts[k]);
        if ((nal[0] & 0x1f) == 7 && sps.empty()) sps = nal;
        if ((nal[0] & 0x1f) == 8 && pps.empty()) pps = nal;
    }
}

std::string Base64(const std::string& in) {
    std::string s(4 * ((in.size() + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()),
                              reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    s.resize(static_cast<size_t>(len));
    return s;
}

void SendAll(const void* p, size_t n) {
    const auto* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) Die(std::string("send: ") + std::strerror(errno));
        c += w;
        n -= size_t(w);
    }
}

// One request and its answer; returns the answer's head.
std::string Request(const std::string& text) {
    SendAll(text.data(), text.size());
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) Die("connection closed during the handshake");
        in.append(buf, size_t(r));
    }
    if (in.rfind("RTSP/1.0 200", 0) != 0) Die("answer: " + in.substr(0, in.find('\r')));
    return in.substr(0, in.find("\r\n\r\n") + 2);
}

std::string Header(const std::string& head, const std::string& name) {
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (strncasecmp(head.c_str() + pos, (name + ":").c_str(), name.size() + 1) == 0) {
            size_t v = head.find_first_not_of(' ', pos + name.size() + 1);
            return head.substr(v, head.find("\r\n", v) - v);
        }
    }
    return "";
}

struct Rtp {
    uint16_t seq = 0;
    uint32_t ssrc = 0x4c415431;
    std::vector<uint8_t> pkt;
    // One interleaved RTP packet on channel 0, in one write.
    void Send(uint32_t ts, const uint8_t* head, size_t headLen, const uint8_t* body, size_t bodyLen, bool marker) {
        const size_t rtpLen = 12 + headLen + bodyLen;
        pkt.resize(4 + rtpLen);
        uint8_t* p = pkt.data();
        p[0] = '$';
        p[1] = 0;
        p[2] = uint8_t(rtpLen >> 8);
        p[3] = uint8_t(rtpLen);
        p[4] = 0x80;
        p[5] = uint8_t((marker ? 0x80 : 0) | 96);
        p[6] = uint8_t(seq >> 8);
        p[7] = uint8_t(seq);
        ++seq;
        for (int i = 0; i < 4; ++i) p[8 + i] = uint8_t(ts >> (24 - 8 * i));
        for (int i = 0; i < 4; ++i) p[12 + i] = uint8_t(ssrc >> (24 - 8 * i));
        std::memcpy(p + 16, head, headLen);
        std::memcpy(p + 16 + headLen, body, bodyLen);
        SendAll(p, pkt.size());
    }
    // A NAL unit alone in a packet, or in FU-A fragments when larger.
    void SendNal(uint32_t ts, const uint8_t* nal, size_t len, bool last) {
        if (len <= kMaxPayload) return Send(ts, nullptr, 0, nal, len, last);
        const uint8_t indicator = uint8_t((nal[0] & 0xe0) | 28), type = nal[0] & 0x1f;
        for (size_t pos = 1; pos < len;) {
            const size_t n = std::min(kMaxPayload - 2, len - pos);
            const bool first = pos == 1, end = pos + n == len;
            const uint8_t fu[2] = {indicator, uint8_t(type | (first ? 0x80 : 0) | (end ? 0x40 : 0))};
            Send(ts, fu, 2, nal + pos, n, last && end);
            pos += n;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s HOST PORT PATH PARAMS.h264 [KBPS [FPS [GOP]]]\n", argv[0]);
        return 2;
    }
    const std::string host = argv[1], path = argv[3];
    const int port = std::atoi(argv[2]);
    const double kbps = argc > 5 ? std::atof(argv[5]) : 2000;
    const int fps = argc > 6 ? std::atoi(argv[6]) : 25;
    const int gop = argc > 7 ? std::atoi(argv[7]) : 50;
    if (kbps <= 0 || fps <= 0 || gop <= 0) Die("KBPS, FPS and GOP must be positive");

    std::ifstream f(argv[4], std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string sps, pps;
    ParameterSets(file, sps, pps);
    if (sps.size() < 4 || pps.empty()) Die(std::string("no SPS and PPS in ") + argv[4]);

    // An IDR weighs six P pictures, as in a calm scene.
    const double gopBytes = kbps * 1000 / 8 * gop / fps;
    const auto pSize = static_cast<size_t>(gopBytes / (gop - 1 + 6));
    const size_t idrSize = 6 * pSize;
    if (pSize < loadbench::kStampBytes + 2) Die("pictures too small for a stamp");
    // Filler without zero bytes or the stamp's first byte: no start code,
    // no emulation prevention and no false stamp can appear in it.
    std::vector<uint8_t> filler(idrSize);
    uint32_t lcg = 12345;
    for (auto& b : filler) {
        lcg = lcg * 1103515245 + 12345;
        b = uint8_t(1 + (lcg >> 16) % 0x7f);
    }

    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) Die("HOST must be an IPv4 address");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die(std::string("connect: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    const std::string url = "rtsp://" + host + ":" + std::to_string(port) + path;
    char profile[8];
    std::snprintf(profile, sizeof profile, "%02x%02x%02x", uint8_t(sps[1]), uint8_t(sps[2]), uint8_t(sps[3]));
    const std::string sdp = "v=0\r\no=- 0 0 IN IP4 " + host + "\r\ns=latency\r\nc=IN IP4 " + host +
                            "\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                            "a=fmtp:96 packetization-mode=1;profile-level-id=" + profile +
                            ";sprop-parameter-sets=" + Base64(sps) + "," + Base64(pps) +
                            "\r\na=control:streamid=0\r\n";
    const std::string announced =
        Request("ANNOUNCE " + url + " RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: " +
                std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    std::string session = Header(announced, "Session");
    std::string setup = Request("SETUP " + url + "/streamid=0 RTSP/1.0\r\nCSeq: 2\r\n" +
                                (session.empty() ? "" : "Session: " + session + "\r\n") +
                                "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n\r\n");
    if (session.empty()) session = Header(setup, "Session");
    if (auto semi = session.find(';'); semi != std::string::npos) session.resize(semi);
    Request("RECORD " + url + " RTSP/1.0\r\nCSeq: 3\r\nRange: npt=0.000-\r\n" +
            (session.empty() ? "" : "Session: " + session + "\r\n") + "\r\n");
    std::printf("recording %s: %.0f kbit/s, %d fps, IDR %zu B, P %zu B\n", url.c_str(), kbps, fps, idrSize, pSize);
    std::fflush(stdout);

    Rtp rtp;
    std::vector<uint8_t> slice(idrSize);
    char drain[4096];
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    const long frameNs = 1000000000L / fps;
    for (uint64_t k = 0;; ++k) {
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        next.tv_nsec += frameNs;
        while (next.tv_nsec >= 1000000000L) next.tv_nsec -= 1000000000L, ++next.tv_sec;
        // What the relay sends back (reports) is read and dropped.
        while (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        const bool idr = k % uint64_t(gop) == 0;
        const size_t size = idr ? idrSize : pSize;
        const auto ts = static_cast<uint32_t>(k * 90000 / uint64_t(fps));
        const int64_t sent = loadbench::MonotonicNs();
        slice[0] = idr ? 0x65 : 0x41;
        loadbench::PutStamp(slice.data() + 1, sent);
        std::memcpy(slice.data() + 1 + loadbench::kStampBytes, filler.data(), size - 1 - loadbench::kStampBytes);
        if (idr) {
            rtp.SendNal(ts, reinterpret_cast<const uint8_t*>(sps.data()), sps.size(), false);
            rtp.SendNal(ts, reinterpret_cast<const uint8_t*>(pps.data()), pps.size(), false);
        }
        rtp.SendNal(ts, slice.data(), size, true);
    }
}
