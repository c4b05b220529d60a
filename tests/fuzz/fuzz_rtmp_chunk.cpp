// A byte stream into the chunk reader, read in pieces of a size the input
// chooses; every message read is echoed back through the writer.
#include <cstdint>

#include "rtmp/mem_transport.hpp"

using namespace camrelay;
using namespace camrelay::testing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    MemConn m(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    m.st->maxRead = data[0] == 0 ? SIZE_MAX : data[0];
    m.Run([](std::shared_ptr<rtmp::Conn> conn) -> Task<int> {
        rtmp::ChunkStream c;
        for (;;) {
            if (co_await conn->Read(c)) break;
            if (c.Data.size() != c.Length) __builtin_trap();
            // Echo as slices, on the message's own chunk stream.
            rtmp::ChunkStream out;
            out.CSID = c.CSID;
            out.TypeID = c.TypeID == rtmp::idSetChunkSize ? rtmp::idCommandAMF0 : c.TypeID;
            out.Timestamp = c.Timestamp;
            out.StreamID = c.StreamID;
            if (!c.Data.empty()) out.DataSlices.push_back({c.Data, c.DataOwner});
            (void)conn->Write(out);
            (void)co_await conn->Flush();
        }
        co_return 0;
    }(m.conn));
    return 0;
}
