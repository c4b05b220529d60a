// Random bytes (interleaved frames and request heads mixed) through a
// server session's read loop over a loopback connection.
#include <sys/socket.h>

#include <cstdint>

#include "rtsp/fixtures.hpp"

using namespace camrelay;
using namespace camrelay::testing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The loopback pair is the harness, not the code under test: if the
    // system cannot give one right now, skip the input.
    std::unique_ptr<SocketPair> pair;
    for (int attempt = 0; attempt < 5 && !pair; ++attempt) {
        try {
            pair = std::make_unique<SocketPair>();
        } catch (const boost::system::system_error&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (!pair) return 0;
    SocketPair& sp = *pair;
    auto session = MakeSession(sp, "/fuzz");
    session->Start();
    boost::system::error_code ec;
    asio::write(sp.client, asio::buffer(data, size), ec);
    sp.client.shutdown(tcp::socket::shutdown_send, ec);
    // Drain the answers until the session closes its end.
    char buf[4096];
    for (;;) {
        sp.client.read_some(asio::buffer(buf), ec);
        if (ec) break;
    }
    if (!WaitFor([&] { return session->IsStoped(); }, std::chrono::seconds(5))) __builtin_trap();
    return 0;
}
