#pragma once
// A scripted RTSP peer on loopback for client tests: plain blocking sockets
// on the test thread, every wait bounded by a timeout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace camrelay::testing {

class ScriptedPeer {
public:
    ScriptedPeer() {
        lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 4) != 0)
            throw std::runtime_error("scripted peer: bind/listen failed");
        socklen_t len = sizeof a;
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~ScriptedPeer() {
        CloseConn();
        if (lfd_ >= 0) ::close(lfd_);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    uint16_t Port() const { return port_; }

    bool Accept(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        if (!wait(lfd_, timeout)) return false;
        fd_ = ::accept(lfd_, nullptr, nullptr);
        return fd_ >= 0;
    }

    // One request head (up to the empty line) plus its Content-Length body;
    // nothing on timeout or end of stream.
    std::optional<std::string> ReadRequest(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            size_t end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t body = 0;
                auto cl = buf_.find("Content-Length: ");
                if (cl != std::string::npos && cl < end) body = std::stoul(buf_.substr(cl + 16));
                if (buf_.size() >= end + 4 + body) {
                    std::string req = buf_.substr(0, end + 4 + body);
                    buf_.erase(0, end + 4 + body);
                    return req;
                }
            }
            if (!readMore(deadline)) return std::nullopt;
        }
    }

    // True once the client closed its end (within the timeout).
    bool WaitForEOF(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (readMore(deadline)) {
        }
        return eof_;
    }

    void Send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    // "$", channel, 16-bit length, payload.
    void SendFrame(uint8_t channel, std::string_view payload) {
        std::string f = "$";
        f += static_cast<char>(channel);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xff);
        f += payload;
        Send(f);
    }

    void CloseConn() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    static bool wait(int fd, std::chrono::milliseconds timeout) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
    }
    bool readMore(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (fd_ < 0 || left.count() <= 0 || !wait(fd_, left)) return false;
        char tmp[4096];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }

    int lfd_ = -1;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::string buf_;
    bool eof_ = false;
};

}  // namespace camrelay::testing
