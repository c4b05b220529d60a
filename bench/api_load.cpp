// Load check of the management API (not a test): many concurrent keepalive
// requests over kept-alive connections, then one addipc of 10,000 cameras.
//
//   api_load /path/to/camrelay [connections] [requests]   starts its own relay
//   api_load 127.0.0.1:1088 [connections] [requests]      uses a running one
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "api_client.hpp"

using namespace apibench;
using Clock = std::chrono::steady_clock;

namespace {

struct Target {
    std::string host = "127.0.0.1";
    std::string port;
};

bool waitUp(const Target& t, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        try {
            asio::io_context ioc;
            tcp::socket s(ioc);
            s.connect({asio::ip::make_address(t.host), static_cast<uint16_t>(std::stoi(t.port))});
            beast::flat_buffer b;
            if (DoRequest(s, b, http::verb::get, "/manage/keepalive").result_int() == 200) return true;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

asio::awaitable<void> client(tcp::endpoint ep, int requests, std::vector<double>& lat, int& ok, int& failed) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    beast::flat_buffer buf;
    try {
        co_await s.async_connect(ep, asio::use_awaitable);
        http::request<http::empty_body> req{http::verb::get, "/manage/keepalive", 11};
        req.set(http::field::host, "127.0.0.1");
        for (int i = 0; i < requests; ++i) {
            auto t0 = Clock::now();
            co_await http::async_write(s, req, asio::use_awaitable);
            http::response<http::string_body> res;
            co_await http::async_read(s, buf, res, asio::use_awaitable);
            lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (res.result_int() == 200)
                ++ok;
            else
                ++failed;
        }
    } catch (const std::exception&) {
        ++failed;
    }
}

double pct(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
    return v[i];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <camrelay-binary | host:port> [connections] [requests]\n", argv[0]);
        return 2;
    }
    std::string arg = argv[1];
    int connections = argc > 2 ? std::atoi(argv[2]) : 200;
    int requests = argc > 3 ? std::atoi(argv[3]) : 200;

    Target t;
    pid_t child = -1;
    if (auto colon = arg.rfind(':'); colon != std::string::npos && arg.find('/') == std::string::npos) {
        t.host = arg.substr(0, colon);
        t.port = arg.substr(colon + 1);
    } else {
        t.port = std::to_string(FreePort());
        child = SpawnRelay(arg, t.port);
        if (child < 0) return 1;
    }
    auto stopChild = [&] { StopRelay(child); };
    if (!waitUp(t, std::chrono::seconds(10))) {
        std::fprintf(stderr, "API at %s:%s does not answer\n", t.host.c_str(), t.port.c_str());
        stopChild();
        return 1;
    }
    tcp::endpoint ep{asio::ip::make_address(t.host), static_cast<uint16_t>(std::stoi(t.port))};

    // Keepalive load: every connection sends its requests one after another.
    asio::io_context ioc(1);
    std::vector<std::vector<double>> lats(static_cast<size_t>(connections));
    std::vector<int> oks(static_cast<size_t>(connections)), fails(static_cast<size_t>(connections));
    for (int i = 0; i < connections; ++i) {
        auto k = static_cast<size_t>(i);
        lats[k].reserve(static_cast<size_t>(requests));
        asio::co_spawn(ioc, client(ep, requests, lats[k], oks[k], fails[k]), asio::detached);
    }
    auto t0 = Clock::now();
    ioc.run();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& l : lats) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    int ok = std::accumulate(oks.begin(), oks.end(), 0);
    int failed = std::accumulate(fails.begin(), fails.end(), 0);
    std::printf("keepalive: %d connections x %d requests: %d answered 200, %d failed, %.2f s, %.0f requests/s\n",
                connections, requests, ok, failed, secs, ok / secs);
    std::printf("keepalive latency us: p50 %.0f  p90 %.0f  p99 %.0f  max %.0f\n", pct(all, 50), pct(all, 90),
                pct(all, 99), all.empty() ? 0.0 : all.back());

    // One registration of 10,000 cameras, then a full listing and a delete of all.
    asio::io_context io2;
    tcp::socket s(io2);
    s.connect(ep);
    beast::flat_buffer buf;
    const std::string body = CameraList(10000, "rtsp://admin:secret@192.0.2.1:554/Streaming/Channels/101");
    auto a0 = Clock::now();
    auto add = DoRequest(s, buf, http::verb::post, "/manage/addipc", body);
    double addMs = std::chrono::duration<double, std::milli>(Clock::now() - a0).count();
    auto count = DoRequest(s, buf, http::verb::get, "/manage/keepalive").body();
    auto q0 = Clock::now();
    auto query = DoRequest(s, buf, http::verb::get, "/manage/queryipc");
    double queryMs = std::chrono::duration<double, std::milli>(Clock::now() - q0).count();
    auto d0 = Clock::now();
    auto del = DoRequest(s, buf, http::verb::post, "/manage/delipc", R"({"list":["*"]})");
    double delMs = std::chrono::duration<double, std::milli>(Clock::now() - d0).count();
    std::printf("addipc 10000 cameras (%zu bytes): status %u in %.1f ms; keepalive then %s\n", body.size(),
                add.result_int(), addMs, count.c_str());
    std::printf("queryipc of all: status %u, %zu bytes in %.1f ms\n", query.result_int(), query.body().size(),
                queryMs);
    std::printf("delipc \"*\": status %u in %.1f ms\n", del.result_int(), delMs);

    stopChild();
    bool good = failed == 0 && ok == connections * requests && add.result_int() == 200 &&
                count == R"({"ipc_num":10000})";
    return good ? 0 : 1;
}
