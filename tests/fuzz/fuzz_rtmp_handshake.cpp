// Peer bytes through the server side of the handshake, read in pieces of a
// size the input chooses, then into the chunk reader.
#include <cstdint>

#include "rtmp/mem_transport.hpp"

using namespace camrelay;
using namespace camrelay::testing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    MemConn m(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    m.st->maxRead = data[0] == 0 ? SIZE_MAX : data[0];
    m.Run([](std::shared_ptr<rtmp::Conn> conn) -> Task<int> {
        if (co_await conn->HandshakeServer()) co_return 0;
        rtmp::ChunkStream c;
        for (int i = 0; i < 64; ++i)
            if (co_await conn->Read(c)) break;
        co_return 0;
    }(m.conn));
    return 0;
}
