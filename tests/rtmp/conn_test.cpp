// The chunk layer: exact chunk bytes of outgoing messages, reassembly of
// incoming chunks, control messages, acknowledgements and the bounds on what
// a peer may make a connection hold.
#include <gtest/gtest.h>

#include "rtmp/chunk_bytes.hpp"
#include "rtmp/mem_transport.hpp"

using namespace camrelay;
using namespace camrelay::rtmp;
using namespace camrelay::testing;

// ---- writing: the exact bytes ----

TEST(RtmpChunkWrite, ExactBytes) {
    const std::string p300 = Pattern(300), p1000 = Pattern(1000), p200 = Pattern(200);
    struct Case {
        const char* name;
        uint32_t chunkSize;
        ChunkStream msg;
        std::string want;
    };
    const std::string setChunk1024 = B({0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0, 0, 0x04, 0x00});
    std::vector<Case> cases = {
        {"command of 300 bytes at 128", 128, Msg(20, 3, 0, 0, p300),
         Fmt0(3, 0, 300, 20, 0) + p300.substr(0, 128) + B({0xC3}) + p300.substr(128, 128) + B({0xC3}) +
             p300.substr(256)},
        {"video of 1000 bytes at 1024", 1024, Msg(9, 3, 1, 40, p1000),
         B({0x06, 0x00, 0x00, 0x28, 0x00, 0x03, 0xE8, 0x09, 0x01, 0x00, 0x00, 0x00}) + p1000},
        // The extended timestamp follows every header of the message.
        {"extended timestamp", 128, Msg(9, 6, 1, 0x01000000, p300),
         B({0x06, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x2C, 0x09, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}) +
             p300.substr(0, 128) + B({0xC6, 0x01, 0x00, 0x00, 0x00}) + p300.substr(128, 128) +
             B({0xC6, 0x01, 0x00, 0x00, 0x00}) + p300.substr(256)},
        {"timestamp 0xFFFFFE stays in the header", 1024, Msg(8, 9, 1, 0xFFFFFE, "ab"),
         B({0x04, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x02, 0x08, 0x01, 0x00, 0x00, 0x00}) + "ab"},
        {"chunk stream 70", 128, Msg(20, 70, 0, 0, p200),
         B({0x00, 0x06, 0, 0, 0, 0, 0, 200, 20, 0, 0, 0, 0}) + p200.substr(0, 128) + B({0xC0, 0x06}) +
             p200.substr(128)},
        {"chunk stream 400", 128, Msg(20, 400, 0, 0, p200),
         B({0x01, 0x50, 0x01, 0, 0, 0, 0, 0, 200, 20, 0, 0, 0, 0}) + p200.substr(0, 128) +
             B({0xC1, 0x50, 0x01}) + p200.substr(128)},
        {"data messages go on chunk stream 6", 128, Msg(18, 3, 1, 0, "xy"), Fmt0(6, 0, 2, 18, 1) + "xy"},
        {"set chunk size", 128, Conn::NewSetChunkSize(1024), setChunk1024},
        {"window acknowledgement size", 128, Conn::NewWindowAckSize(2500000),
         Fmt0(2, 0, 4, 5, 0) + B({0x00, 0x26, 0x25, 0xA0})},
        {"set peer bandwidth", 128, Conn::NewSetPeerBandwidth(2500000),
         Fmt0(2, 0, 5, 6, 0) + B({0x00, 0x26, 0x25, 0xA0, 0x02})},
        {"acknowledgement", 128, Conn::NewAck(7), Fmt0(2, 0, 4, 3, 0) + B({0, 0, 0, 7})},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        MemConn m;
        std::vector<ChunkStream> msgs;
        std::string prefix;
        if (tc.chunkSize != 128) {
            msgs.push_back(Conn::NewSetChunkSize(tc.chunkSize));
            prefix = setChunk1024;
        }
        msgs.push_back(tc.msg);
        const std::string out = Written(m, msgs);
        ASSERT_EQ(out.size(), prefix.size() + tc.want.size());
        EXPECT_EQ(out.substr(prefix.size()), tc.want);
        EXPECT_EQ(m.st->writes, 1);
    }
}

// A message cut once for many connections leaves exactly as Write cuts it;
// a connection that would cut it otherwise does not take it.
TEST(RtmpChunkWrite, CutOnceForAll) {
    const std::string setChunk1024 = B({0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0, 0, 0x04, 0x00});
    for (size_t len : {1, 1019, 1024, 1025, 2048, 5000}) {
        SCOPED_TRACE(len);
        auto buf = std::make_shared<std::string>(Pattern(len));
        const auto* p = reinterpret_cast<const uint8_t*>(buf->data());
        // The body as a writer gives it: a small header of its own, then the payload.
        const uint8_t head[3] = {0x17, 0x01, 0x00};
        const FrameSlice body[] = {{std::span<const uint8_t>(head), nullptr}, {std::span(p, len), buf}};
        ChunkStream msg;
        msg.TypeID = 9;
        msg.StreamID = 1;
        msg.Timestamp = 40;
        msg.DataSlices.assign(std::begin(body), std::end(body));
        MemConn usual;
        const std::string want = Written(usual, {Conn::NewSetChunkSize(1024), msg});

        auto cut = std::make_shared<const std::vector<uint8_t>>(Conn::CutBody(body, 1024, 6));
        MemConn m;
        ASSERT_FALSE(m.conn->Write(Conn::NewSetChunkSize(1024)));
        auto e = m.conn->WriteCut(msg, uint32_t(len + 3), *cut, cut, 1024);
        ASSERT_TRUE(e.has_value());
        ASSERT_FALSE(*e);
        ASSERT_FALSE(m.Run(m.conn->Flush()));
        EXPECT_EQ(m.st->out, want);
        EXPECT_EQ(m.st->out.substr(0, setChunk1024.size()), setChunk1024);
        // The set-chunk-size message (header, payload), then the first
        // header and the whole cut as one view.
        EXPECT_EQ(m.st->pieces, 4u);

        // Cut for another chunk size, or a time needing the extended field.
        EXPECT_FALSE(m.conn->WriteCut(msg, uint32_t(len + 3), *cut, cut, 128).has_value());
        ChunkStream late = msg;
        late.Timestamp = 0xFFFFFF;
        EXPECT_FALSE(m.conn->WriteCut(late, uint32_t(len + 3), *cut, cut, 1024).has_value());
    }
    EXPECT_TRUE(Conn::CutBody({}, 1024, 6).empty());
    const FrameSlice one[] = {{std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ab"), 2), nullptr}};
    EXPECT_TRUE(Conn::CutBody(one, 1024, 70).empty());  // a two-byte chunk stream id is not cut ahead
    EXPECT_TRUE(Conn::CutBody(one, 0, 6).empty());
}

// What the socket takes at once leaves at once; the rest leaves with the
// next flush, after it and before anything written later, never twice.
TEST(RtmpChunkWrite, FlushNowThenFlush) {
    auto message = [](uint8_t fill, size_t n) {
        ChunkStream c;
        c.TypeID = TAG_VIDEO;
        c.CSID = 6;
        c.StreamID = 1;
        c.Timestamp = 40;
        c.SetData(std::vector<uint8_t>(n, fill));
        return c;
    };
    MemConn ref;
    ASSERT_FALSE(ref.conn->Write(message(1, 3000)));
    ASSERT_FALSE(ref.conn->Write(message(2, 100)));
    ASSERT_FALSE(ref.Run(ref.conn->Flush()));
    const std::string want = ref.st->out;

    struct Case {
        size_t takeNow;
        bool firstNow, secondNow;  // what the two FlushNow calls answer
        int writes;                // WriteAll calls of the closing Flush
    } cases[] = {
        {0, false, false, 1},        // a transport that cannot tell
        {1 << 20, true, true, 0},    // a socket with room
        {7, false, false, 1},        // room for a few bytes each time
        {2000, false, true, 0},      // the second call takes the rest of both
    };
    for (const auto& c : cases) {
        MemConn m;
        m.st->takeNow = c.takeNow;
        ASSERT_FALSE(m.conn->Write(message(1, 3000)));
        EXPECT_EQ(m.conn->FlushNow(), c.firstNow) << c.takeNow;
        ASSERT_FALSE(m.conn->Write(message(2, 100)));
        EXPECT_EQ(m.conn->FlushNow(), c.secondNow) << c.takeNow;
        ASSERT_FALSE(m.Run(m.conn->Flush()));
        EXPECT_EQ(m.st->writes, c.writes) << c.takeNow;
        EXPECT_EQ(m.st->out, want) << c.takeNow;
    }

    MemConn failing;  // a failure sticks and nothing is left to send
    failing.st->takeNow = 10;
    failing.st->failWrites = true;
    ASSERT_FALSE(failing.conn->Write(message(1, 50)));
    EXPECT_FALSE(failing.conn->FlushNow());
    EXPECT_TRUE(failing.Run(failing.conn->Flush()));
    EXPECT_EQ(failing.st->out, "");
}

TEST(RtmpChunkWrite, UserControlMessages) {
    MemConn m;
    EXPECT_FALSE(m.conn->SetRecorded());
    EXPECT_FALSE(m.conn->SetBegin());
    EXPECT_TRUE(m.st->out.empty());  // not flushed
    EXPECT_FALSE(m.Run(m.conn->Flush()));
    EXPECT_EQ(m.st->out, Fmt0(2, 0, 6, 4, 1) + B({0, 4, 0, 0, 0, 1}) + Fmt0(2, 0, 6, 4, 1) + B({0, 0, 0, 0, 0, 1}));
}

// Slices cross chunk boundaries without being copied; their owners live
// until the batch has left; several messages leave in one gathered write.
TEST(RtmpChunkWrite, SlicesLeaveAsViewsInOneWrite) {
    MemConn m;
    auto a = std::make_shared<std::string>(Pattern(100, 1)), b = std::make_shared<std::string>(Pattern(50, 2)),
         c = std::make_shared<std::string>(Pattern(150, 3));
    auto view = [](const std::shared_ptr<std::string>& s) {
        return FrameSlice{std::span(reinterpret_cast<const uint8_t*>(s->data()), s->size()), s};
    };
    ChunkStream msg;
    msg.TypeID = 9;
    msg.StreamID = 1;
    msg.Timestamp = 80;
    msg.DataSlices = {view(a), view(b), view(c)};
    ASSERT_FALSE(m.conn->Write(msg));
    ASSERT_FALSE(m.conn->Write(msg));
    msg.DataSlices.clear();
    EXPECT_GT(a.use_count(), 1);
    EXPECT_GT(c.use_count(), 1);
    const std::string payload = *a + *b + *c;
    const std::string one = Fmt0(6, 80, 300, 9, 1) + payload.substr(0, 128) + B({0xC6}) + payload.substr(128, 128) +
                            B({0xC6}) + payload.substr(256);
    ASSERT_FALSE(m.Run(m.conn->Flush()));
    EXPECT_EQ(m.st->out, one + one);
    EXPECT_EQ(m.st->writes, 1);
    // Per message: 3 headers and 5 payload pieces (two chunks span two slices each).
    EXPECT_EQ(m.st->pieces, 2u * 8u);
    // Every payload byte left from the slices' own memory.
    size_t fromSlices = 0;
    for (auto [ptr, len] : m.st->bufs)
        for (const auto& s : {a, b, c})
            if (ptr >= s->data() && ptr < s->data() + s->size()) fromSlices += len;
    EXPECT_EQ(fromSlices, 600u);
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(b.use_count(), 1);
    EXPECT_EQ(c.use_count(), 1);
}

// Views that continue one another in memory leave as one piece.
TEST(RtmpChunkWrite, ContiguousViewsMerge) {
    MemConn m;
    auto buf = std::make_shared<std::string>(Pattern(100));
    const auto* p = reinterpret_cast<const uint8_t*>(buf->data());
    ChunkStream msg;
    msg.TypeID = 9;
    msg.StreamID = 1;
    msg.DataSlices = {{std::span(p, 5), buf}, {std::span(p + 5, 4), buf}, {std::span(p + 9, 91), buf}};
    ASSERT_FALSE(m.conn->Write(msg));
    ASSERT_FALSE(m.Run(m.conn->Flush()));
    EXPECT_EQ(m.st->out, Fmt0(6, 0, 100, 9, 1) + *buf);
    EXPECT_EQ(m.st->pieces, 2u);
}

TEST(RtmpChunkWrite, Refusals) {
    MemConn m;
    ChunkStream big;
    big.TypeID = 9;
    auto huge = std::make_shared<std::vector<uint8_t>>(0x1000000);
    big.DataSlices = {{std::span<const uint8_t>(*huge), huge}};
    EXPECT_EQ(m.conn->Write(big).String(), "length=16777216");

    ChunkStream badCsid = Msg(20, 65600, 0, 0, "x");
    EXPECT_TRUE(m.conn->Write(badCsid));
    ChunkStream zero = Conn::NewSetChunkSize(0);
    EXPECT_TRUE(m.conn->Write(zero));
    EXPECT_EQ(m.conn->ChunkSize(), 128u);

    ChunkStream empty;
    empty.TypeID = 20;
    empty.CSID = 3;
    EXPECT_FALSE(m.conn->Write(empty));  // an empty message writes nothing at all
    EXPECT_FALSE(m.Run(m.conn->Flush()));
    EXPECT_TRUE(m.st->out.empty());
    EXPECT_EQ(m.st->writes, 0);
}

TEST(RtmpChunkWrite, WriteFailureSticks) {
    MemConn m;
    m.st->failWrites = true;
    ASSERT_FALSE(m.conn->Write(Msg(20, 3, 0, 0, "abc")));
    const Error first = m.Run(m.conn->Flush());
    ASSERT_TRUE(first);
    m.st->failWrites = false;
    EXPECT_EQ(m.conn->Write(Msg(20, 3, 0, 0, "abc")), first);
    EXPECT_EQ(m.Run(m.conn->Flush()), first);
    EXPECT_EQ(m.conn->RW().WriteUintBE(1, 2), first);
    EXPECT_TRUE(m.st->out.empty());
}

// ---- reading ----

TEST(RtmpChunkRead, MessagesAndHeaderForms) {
    const std::string p4 = "abcd";
    struct Want {
        uint32_t csid, ts, len, type, sid;
        std::string payload;
    };
    struct Case {
        const char* name;
        std::string in;
        std::vector<Want> want;
    };
    const std::string p300 = Pattern(300);
    std::vector<Case> cases = {
        {"format 0 then 1 then 3 with nothing pending",
         Fmt0(3, 1000, 4, 20, 0) + p4 + B({0x43, 0, 0, 40, 0, 0, 4, 20}) + "efgh" + B({0xC3}) + "ijkl",
         {{3, 1000, 4, 20, 0, p4}, {3, 1040, 4, 20, 0, "efgh"}, {3, 1080, 4, 20, 0, "ijkl"}}},
        {"format 2 keeps length and type",
         Fmt0(4, 10, 2, 8, 1) + "xy" + B({0x84, 0, 0, 20}) + "zw",
         {{4, 10, 2, 8, 1, "xy"}, {4, 30, 2, 8, 1, "zw"}}},
        {"a message over three chunks", PeerMessage(3, 5, 20, 0, p300), {{3, 5, 300, 20, 0, p300}}},
        {"extended timestamp repeated in continuations",
         B({0x06, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 200, 0x09, 0x01, 0, 0, 0, 0x01, 0, 0, 0}) + p300.substr(0, 128) +
             B({0xC6, 0x01, 0, 0, 0}) + p300.substr(128, 72),
         {{6, 0x01000000, 200, 9, 1, p300.substr(0, 200)}}},
        {"extended timestamp not repeated",
         B({0x06, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 200, 0x09, 0x01, 0, 0, 0, 0x01, 0, 0, 0}) + p300.substr(0, 128) +
             B({0xC6}) + p300.substr(128, 72),
         {{6, 0x01000000, 200, 9, 1, p300.substr(0, 200)}}},
        {"format 3 after an extended format 0 reads a new timestamp",
         B({0x06, 0xFF, 0xFF, 0xFF, 0, 0, 2, 9, 1, 0, 0, 0, 0x01, 0, 0, 0}) + "ab" + B({0xC6, 0x02, 0, 0, 0}) + "cd",
         {{6, 0x01000000, 2, 9, 1, "ab"}, {6, 0x02000000, 2, 9, 1, "cd"}}},
        {"two-byte chunk stream id",
         B({0x00, 0x06, 0, 0, 1, 0, 0, 200, 20, 0, 0, 0, 0}) + p300.substr(0, 128) + B({0xC0, 0x06}) +
             p300.substr(128, 72),
         {{70, 1, 200, 20, 0, p300.substr(0, 200)}}},
        {"three-byte chunk stream id", B({0x01, 0x50, 0x01, 0, 0, 0, 0, 0, 3, 20, 0, 0, 0, 0}) + "abc",
         {{400, 0, 3, 20, 0, "abc"}}},
        // The peer's chunk size applies to every later chunk.
        {"set chunk size 4096",
         Fmt0(2, 0, 4, 1, 0) + B({0, 0, 0x10, 0}) + PeerMessage(3, 0, 20, 0, Pattern(5000), 4096),
         {{2, 0, 4, 1, 0, B({0, 0, 0x10, 0})}, {3, 0, 5000, 20, 0, Pattern(5000)}}},
        {"an empty message", Fmt0(3, 7, 0, 20, 0), {{3, 7, 0, 20, 0, ""}}},
    };
    for (auto& tc : cases) {
        for (size_t maxRead : {SIZE_MAX, size_t(1), size_t(7)}) {
            SCOPED_TRACE(std::string(tc.name) + " / reads of " + std::to_string(maxRead));
            MemConn m(tc.in);
            m.st->maxRead = maxRead;
            for (const auto& w : tc.want) {
                ChunkStream c;
                ASSERT_FALSE(m.Run(m.conn->Read(c)));
                EXPECT_EQ(c.CSID, w.csid);
                EXPECT_EQ(c.Timestamp, w.ts);
                EXPECT_EQ(c.Length, w.len);
                EXPECT_EQ(c.TypeID, w.type);
                EXPECT_EQ(c.StreamID, w.sid);
                EXPECT_EQ(ReadPayload(c), w.payload);
                EXPECT_TRUE(c.full());
            }
            EXPECT_EQ(m.st->pos, m.st->in.size());
            ChunkStream c;
            EXPECT_EQ(m.Run(m.conn->Read(c)).String(), "EOF");
        }
    }
}

TEST(RtmpChunkRead, ControlMessagesTakeEffect) {
    MemConn m(Fmt0(2, 0, 4, 1, 0) + B({0, 0, 0x10, 0}) + Fmt0(2, 0, 4, 5, 0) + B({0, 0, 0x03, 0xE8}) +
              Fmt0(2, 0, 5, 6, 0) + B({0, 0, 0, 1, 2}) + Fmt0(2, 0, 3, 5, 0) + B({0, 0, 1}));
    ChunkStream c;
    ASSERT_FALSE(m.Run(m.conn->Read(c)));
    EXPECT_EQ(m.conn->RemoteChunkSize(), 4096u);
    EXPECT_EQ(m.conn->ChunkSize(), 128u);
    ASSERT_FALSE(m.Run(m.conn->Read(c)));
    EXPECT_EQ(m.conn->RemoteWindowAckSize(), 1000u);
    ASSERT_FALSE(m.Run(m.conn->Read(c)));  // the peer's bandwidth passes without effect
    EXPECT_EQ(c.TypeID, 6u);
    ASSERT_FALSE(m.Run(m.conn->Read(c)));  // a short window size is ignored
    EXPECT_EQ(m.conn->RemoteWindowAckSize(), 1000u);
}

TEST(RtmpChunkRead, AcknowledgementAfterWindow) {
    // Set Chunk Size (4 payload bytes), then five messages of 500,000 bytes:
    // the window of 2,500,000 is reached with the fifth.
    const std::string big = Pattern(500000);
    std::string in = Fmt0(2, 0, 4, 1, 0) + B({0, 1, 0, 0});
    for (int i = 0; i < 5; ++i) in += PeerMessage(3, 0, 9, 1, big, 65536);
    in += PeerMessage(3, 0, 20, 0, "tail", 65536);
    MemConn m(in);
    ChunkStream c;
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(m.Run(m.conn->Read(c)));
        EXPECT_EQ(m.conn->RW().Buffered(), 0u) << "no acknowledgement before the window is full";
    }
    ASSERT_FALSE(m.Run(m.conn->Read(c)));  // the fifth large one
    EXPECT_EQ(m.conn->AckReceived(), 0u);
    EXPECT_EQ(m.conn->RW().Buffered(), 16u);
    ASSERT_FALSE(m.Run(m.conn->Read(c)));  // the tail
    EXPECT_EQ(m.conn->Received(), 2500008u);
    EXPECT_EQ(m.conn->AckReceived(), 4u);  // restarted, then the tail
    // The acknowledgement waits for the next flush.
    EXPECT_TRUE(m.st->out.empty());
    ASSERT_FALSE(m.Run(m.conn->Flush()));
    EXPECT_EQ(m.st->out, Fmt0(2, 0, 4, 3, 0) + B({0x00, 0x26, 0x25, 0xA4}));
}

TEST(RtmpChunkRead, Failures) {
    struct Case {
        const char* name;
        std::string in;
        int okBefore;  // messages read before the failure
        std::string err;
    };
    const std::string p200 = Pattern(200);
    std::vector<Case> cases = {
        {"format 1 while 50 bytes are missing",
         Fmt0(3, 0, 178, 20, 0) + p200.substr(0, 128) + B({0x43, 0, 0, 1, 0, 0, 4, 20}), 0, "inlaid remin = 50"},
        // All two-byte chunk stream ids share one reading state.
        {"two long chunk stream ids interleaved",
         B({0x00, 0x06, 0, 0, 0, 0, 0, 200, 20, 0, 0, 0, 0}) + p200.substr(0, 128) +
             B({0x00, 0x24, 0, 0, 0, 0, 0, 4, 20, 0, 0, 0, 0}),
         0, "inlaid remin = 72"},
        {"message over the pool block", Fmt0(3, 0, 512001, 9, 1), 0, "rtmp: message length 512001 over 512000"},
        {"set chunk size 0", Fmt0(2, 0, 4, 1, 0) + B({0, 0, 0, 0}), 0, "rtmp: set chunk size 0"},
        {"short set chunk size", Fmt0(2, 0, 2, 1, 0) + B({0, 1}), 0, "rtmp: set chunk size message too short"},
        {"end of stream inside a header", Fmt0(3, 0, 4, 20, 0).substr(0, 6), 0, "EOF"},
        {"end of stream inside a payload", Fmt0(3, 0, 4, 20, 0) + "ab", 0, "unexpected EOF"},
    };
    // Too many messages left unfinished at once.
    std::string many;
    for (int csid = 3; csid < 3 + int(kMaxUnfinishedMessages) + 1; ++csid)
        many += Fmt0(csid, 0, 1000, 9, 1) + Pattern(128);
    cases.push_back({"too many unfinished messages", many, 0, "rtmp: unfinished messages over 8 or 1048576 bytes"});
    std::string bytes;
    for (int csid = 3; csid < 6; ++csid) bytes += Fmt0(csid, 0, 400000, 9, 1) + Pattern(128);
    cases.push_back({"too many unfinished bytes", bytes, 0, "rtmp: unfinished messages over 8 or 1048576 bytes"});
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        MemConn m(tc.in);
        ChunkStream c;
        for (int i = 0; i < tc.okBefore; ++i) ASSERT_FALSE(m.Run(m.conn->Read(c)));
        Error e = m.Run(m.conn->Read(c));
        EXPECT_EQ(e.String(), tc.err);
        // A read failure sticks.
        if (e.String() == "EOF" || e.String() == "unexpected EOF") {
            EXPECT_EQ(m.Run(m.conn->Read(c)), e);
        }
    }
}

// A completed message keeps its payload however the pool moves on, and the
// reading state does not pin it.
TEST(RtmpChunkRead, PayloadOutlivesPoolBlock) {
    const std::string first = Pattern(400000, 1), second = Pattern(400000, 2);
    MemConn m(PeerMessage(3, 0, 9, 1, first, 4096) + PeerMessage(3, 0, 9, 1, second, 4096), 4096);
    // Chunk size 4096 is not announced here: make the peer's size match.
    m.st->in = Fmt0(2, 0, 4, 1, 0) + B({0, 0, 0x10, 0}) + m.st->in;
    ChunkStream ctl, a, b;
    ASSERT_FALSE(m.Run(m.conn->Read(ctl)));
    ASSERT_FALSE(m.Run(m.conn->Read(a)));
    std::weak_ptr<const void> blockA = a.DataOwner;
    ASSERT_FALSE(m.Run(m.conn->Read(b)));
    EXPECT_NE(a.DataOwner, b.DataOwner);  // the second did not fit the first block
    EXPECT_EQ(ReadPayload(a), first);
    EXPECT_EQ(ReadPayload(b), second);
    a = ChunkStream();
    ctl = ChunkStream();  // it was carved from the same block
    EXPECT_TRUE(blockA.expired());
}

TEST(RtmpPool, CarvesBlocks) {
    Pool p;
    auto a = p.Get(100), b = p.Get(200);
    EXPECT_EQ(a.owner, b.owner);
    EXPECT_EQ(b.data.data(), a.data.data() + 100);
    auto c = p.Get(maxpoolsize - 300 + 1);  // does not fit what is left
    EXPECT_NE(c.owner, a.owner);
    EXPECT_EQ(c.data.size(), maxpoolsize - 299);
    auto big = p.Get(maxpoolsize + 1);  // a block of its own; the current one goes on
    EXPECT_EQ(big.data.size(), maxpoolsize + 1);
    auto d = p.Get(10);
    EXPECT_EQ(d.owner, c.owner);
}
