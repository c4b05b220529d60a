/*
 * Builds RTMP wire bytes and messages for tests and gathers what a connection sends. For input, a
 * payload is put behind a format-0 header and cut into chunks, giving a string a connection can
 * read. For output, messages are queued on an in-memory connection, flushed once and returned as
 * bytes to compare.
 */
#pragma once
// Chunk bytes as a peer sends them, built by hand for tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "rtmp/conn.hpp"
#include "rtmp/mem_transport.hpp"

namespace camrelay::testing {

inline std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

// As 7 is odd, the bytes repeat only after 256, so swapped or lost 128-byte chunks show up in a
// comparison.
inline std::string Pattern(size_t n, int seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return s;
}

inline std::vector<uint8_t> Vec(const std::string& s) { return {s.begin(), s.end()}; }

inline rtmp::ChunkStream Msg(uint32_t type, uint32_t csid, uint32_t streamID, uint32_t ts,
                             const std::string& payload) {
    rtmp::ChunkStream c;
    c.TypeID = type;
    c.CSID = csid;
    c.StreamID = streamID;
    c.Timestamp = ts;
    c.SetData(Vec(payload));
    return c;
}

// A format-0 header on a one-byte chunk stream id.
inline std::string Fmt0(int csid, uint32_t ts, uint32_t len, int type, uint32_t sid) {
    // Timestamp and length are 24-bit big-endian, the stream id 32-bit little-endian: length 300
    // gives 0, 1, 44. Higher timestamp bits are dropped and no extended field is added.
    return B({csid, int(ts >> 16) & 0xff, int(ts >> 8) & 0xff, int(ts) & 0xff, int(len >> 16) & 0xff,
              int(len >> 8) & 0xff, int(len) & 0xff, type, int(sid) & 0xff, int(sid >> 8) & 0xff,
              int(sid >> 16) & 0xff, int(sid >> 24) & 0xff});
}

// A whole message as a peer sends it: format 0, then format-3 continuations.
inline std::string PeerMessage(int csid, uint32_t ts, int type, uint32_t sid, const std::string& payload,
                               size_t chunk = 128) {
    std::string out = Fmt0(csid, ts, uint32_t(payload.size()), type, sid);
    for (size_t off = 0; off < payload.size(); off += chunk) {
        // With 300 bytes at 128, the marker precedes offsets 128 and 256; an empty payload leaves
        // the header alone.
        if (off > 0) out += B({0xC0 | csid});
        out += payload.substr(off, chunk);
    }
    return out;
}

inline std::string Written(MemConn& m, const std::vector<rtmp::ChunkStream>& msgs) {
    for (const auto& c : msgs) EXPECT_FALSE(m.conn->Write(c));
    EXPECT_FALSE(m.Run(m.conn->Flush()));
    return m.st->out;
}

inline std::string ReadPayload(const rtmp::ChunkStream& c) { return std::string(c.Data.begin(), c.Data.end()); }

}  // namespace camrelay::testing
