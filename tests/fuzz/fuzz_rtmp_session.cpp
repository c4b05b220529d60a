// Chunk bytes after the handshake through the command session; once a play
// or publish has been answered, the rest is read as a playing client's
// messages and a data message is written back.
#include <cstdint>

#include "rtmp/conn_server.hpp"
#include "rtmp/mem_transport.hpp"

using namespace camrelay;
using namespace camrelay::testing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    MemConn m(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    m.st->maxRead = data[0] == 0 ? SIZE_MAX : data[0];
    m.Run([](std::shared_ptr<rtmp::Conn> conn) -> Task<int> {
        auto srv = rtmp::ConnServer::NewConnServer(conn);
        if (co_await srv->ReadMsg()) co_return 0;
        auto [app, name, url] = srv->GetInfo();
        (void)app, (void)name, (void)url;
        rtmp::ChunkStream c;
        for (int i = 0; i < 16; ++i) {
            if (co_await srv->Read(c)) break;
            if (c.TypeID == rtmp::TAG_SCRIPTDATAAMF0) {
                rtmp::ChunkStream out;
                out.TypeID = c.TypeID;
                out.StreamID = 1;
                out.Data = c.Data;
                out.DataOwner = c.DataOwner;
                (void)srv->Write(out);
            }
        }
        (void)co_await srv->Flush();
        srv->Close(Error("done"));
        co_return 0;
    }(m.conn));
    return 0;
}
