#pragma once
// What the management API load tools (api_load, scrape_load) share: free
// loopback ports, one request and its answer over a kept-alive connection,
// a relay of their own, and the body of an addipc.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

extern char** environ;

namespace apibench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline int FreePort() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// A POST carries `body` as JSON. Answers up to 512 MiB: a listing of
// 10,000 cameras, or their metrics.
inline http::response<http::string_body> DoRequest(tcp::socket& s, beast::flat_buffer& buf, http::verb m,
                                                   const std::string& target, std::string body = {}) {
    http::request<http::string_body> req{m, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (m == http::verb::post) {
        req.set(http::field::content_type, "application/json");
        req.body() = std::move(body);
        req.prepare_payload();
    }
    http::write(s, req);
    http::response_parser<http::string_body> p;
    p.body_limit(512 << 20);
    http::read(s, buf, p);
    return p.release();
}

// The relay at `binary` with its management API on `apiPort` and every
// other port free, its output dropped; its pid, or -1 (said on stderr).
inline pid_t SpawnRelay(const std::string& binary, const std::string& apiPort) {
    std::vector<std::string> a = {binary,     "-APIPort", apiPort,  "-RtspPort", std::to_string(FreePort()),
                                  "-FlvPort", std::to_string(FreePort()), "-RtmpPort", std::to_string(FreePort())};
    std::vector<char*> av;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const bool ok = posix_spawn(&child, binary.c_str(), &fa, nullptr, av.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    if (!ok) {
        std::perror("posix_spawn");
        return -1;
    }
    return child;
}

inline void StopRelay(pid_t child) {
    if (child <= 0) return;
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
}

// An addipc of `n` cameras bench-0, bench-1, ... all pulled from `rtspurl`.
inline std::string CameraList(int n, const std::string& rtspurl) {
    std::string body = R"({"list":[)";
    for (int i = 0; i < n; ++i) {
        if (i) body += ',';
        body += R"({"id":"bench-)" + std::to_string(i) + R"(","rtspurl":")" + rtspurl + R"("})";
    }
    body += "]}";
    return body;
}

}  // namespace apibench
