#pragma once
// Helpers for the RTP-over-UDP tests: a free port range below the
// ephemeral ports, plain test sockets and a log sink that keeps its lines.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/capture_sink.hpp"

namespace camrelay::testing {

// A plain UDP socket; Bind* return false when the port is taken.
class TestUdp {
public:
    explicit TestUdp(bool v6 = false) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (v6) {
            int off = 0;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        timeval tv{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~TestUdp() { Close(); }
    TestUdp(const TestUdp&) = delete;
    TestUdp& operator=(const TestUdp&) = delete;

    bool Valid() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Binds the wildcard address of the socket's family.
    bool BindAny(int port) {
        sockaddr_in6 a6{};
        sockaddr_in a4{};
        int family = 0;
        socklen_t len = sizeof family;
        ::getsockopt(fd_, SOL_SOCKET, SO_DOMAIN, &family, &len);
        if (family == AF_INET6) {
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons(static_cast<uint16_t>(port));
            a6.sin6_addr = in6addr_any;
            return ::bind(fd_, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
        }
        a4.sin_family = AF_INET;
        a4.sin_port = htons(static_cast<uint16_t>(port));
        a4.sin_addr.s_addr = htonl(INADDR_ANY);
        return ::bind(fd_, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0;
    }
    // Binds 127.0.0.1 on a port of the system's choosing; returns it.
    int BindLoopback() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    // Binds ::1 on a port of the system's choosing; returns it.
    int BindLoopback6() {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin6_port);
    }
    bool SendTo(int port, const std::vector<uint8_t>& data) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(data.size());
    }
    // One datagram, or nothing within the receive time limit.
    std::optional<std::vector<uint8_t>> Recv() {
        std::vector<uint8_t> buf(65536);
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    void SetRecvTimeoutMs(int ms) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

private:
    int fd_ = -1;
};

// A port that is free for UDP on every address family (IPv4 and IPv6).
inline bool UdpPortFree(int port) {
    // A dual-stack bind conflicts with any IPv4 or IPv6 user of the port.
    TestUdp v6(true);
    if (v6.Valid()) return v6.BindAny(port);
    TestUdp v4(false);
    return v4.BindAny(port);
}

// The first port of `count` consecutive free UDP ports, searched below the
// ephemeral ports so that the system does not hand them out meanwhile.
inline int FindFreeUdpRange(int count) {
    const int span = 30000 - 21000;
    int base = 21000 + static_cast<int>((::getpid() * 97) % span) / 2 * 2;
    for (int tries = 0; tries < 200; ++tries, base += count + 2) {
        if (base + count > 30000) base = 21000;
        bool ok = true;
        for (int p = base; p < base + count && ok; ++p) ok = UdpPortFree(p);
        if (ok) return base;
    }
    return -1;
}

}  // namespace camrelay::testing
