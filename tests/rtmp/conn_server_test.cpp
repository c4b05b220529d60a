// The command session: the replies to connect, createStream, publish and
// play as a client reads them back, ignored and unknown commands, refusals,
// and data messages written through the session.
#include <gtest/gtest.h>

#include "amf/amf.hpp"
#include "rtmp/chunk_bytes.hpp"
#include "rtmp/conn_server.hpp"
#include "rtmp/mem_transport.hpp"

using namespace camrelay;
using namespace camrelay::rtmp;
using namespace camrelay::testing;
using amf::Object;
using amf::Value;

namespace {

// The values share one writer, so they lie back to back with no count or separator, which is how a
// command body carries its name, transaction id and arguments.
std::string Amf(std::vector<Value> values) {
    amf::Writer w;
    for (const auto& v : values) EXPECT_TRUE(amf::Encoder().Encode(w, v, amf::AMF0).ok());
    return std::string(w.begin(), w.end());
}

// A command on chunk stream 3.
std::string Cmd(uint32_t sid, std::vector<Value> values) { return PeerMessage(3, 0, 20, sid, Amf(std::move(values))); }

// The defaults make a connect that the session accepts; tests override the transaction id or the
// object to reach the refusals and the odd field kinds.
std::string Connect(double tid = 1, Object obj = {{"app", "live"},
                                                  {"flashVer", "LNX 9,0,124,2"},
                                                  {"tcUrl", "rtmp://127.0.0.1:1935/live"},
                                                  {"objectEncoding", 0}}) {
    return Cmd(0, {"connect", tid, std::move(obj)});
}

struct Reply {
    uint32_t csid, type, sid;
    std::string payload;
    std::vector<Value> values;  // commands, decoded
};

// The server's bytes as a client reads them.
std::vector<Reply> Replies(const std::string& out) {
    // The output is read back by a second connection, so the Set Chunk Size among the replies
    // changes how later chunks are joined, just as it would at a real client.
    MemConn client(out);
    std::vector<Reply> r;
    for (;;) {
        ChunkStream c;
        // Any read error ends the loop, not just the end of input, so badly framed output shows up
        // as too few replies. Callers therefore check the count before indexing.
        if (client.Run(client.conn->Read(c))) break;
        Reply x{c.CSID, c.TypeID, c.StreamID, ReadPayload(c), {}};
        if (c.TypeID == 20) {
            amf::Decoder d;
            auto b = d.DecodeBatch(c.Data, amf::AMF0);
            EXPECT_TRUE(b.Clean()) << b.Err.String();
            x.values = b.Values;
        }
        r.push_back(std::move(x));
    }
    return r;
}

// The order of the members matters: srv is built from m.conn, so m has to be declared, and thus
// initialised, first.
struct Session {
    MemConn m;
    std::shared_ptr<ConnServer> srv;
    explicit Session(std::string in) : m(std::move(in)), srv(ConnServer::NewConnServer(m.conn)) {}
    Error ReadMsg() { return m.Run(srv->ReadMsg()); }
};

Object Status(const char* code, const char* description) {
    return {{"level", "status"}, {"code", code}, {"description", description}};
}

}  // namespace

TEST(RtmpConnServer, ConnectReplies) {
    // ReadMsg goes on past connect and returns without error only at a play or publish, so the
    // trailing play is what lets it succeed here.
    Session s(Connect() + Cmd(0, {"play", 0, nullptr, "x"}));
    ASSERT_FALSE(s.ReadMsg());
    EXPECT_EQ(s.srv->ConnInfo.App, "live");
    EXPECT_EQ(s.srv->ConnInfo.Flashver, "LNX 9,0,124,2");
    EXPECT_EQ(s.srv->ConnInfo.TcUrl, "rtmp://127.0.0.1:1935/live");
    EXPECT_EQ(s.srv->ConnInfo.ObjectEncoding, 0);
    auto r = Replies(s.m.st->out);
    // At least four, since play's own replies follow those of connect.
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[0].type, 5u);
    // 0x002625A0 is 2,500,000, the window size; the bandwidth message below repeats it and adds a
    // limit type byte. The chunk size 0x0400 is 1024.
    EXPECT_EQ(r[0].payload, B({0x00, 0x26, 0x25, 0xA0}));
    EXPECT_EQ(r[1].type, 6u);
    EXPECT_EQ(r[1].payload, B({0x00, 0x26, 0x25, 0xA0, 0x02}));
    EXPECT_EQ(r[2].type, 1u);
    EXPECT_EQ(r[2].payload, B({0x00, 0x00, 0x04, 0x00}));
    EXPECT_EQ(r[3].type, 20u);
    EXPECT_EQ(r[3].csid, 3u);
    EXPECT_EQ(r[3].sid, 0u);
    const std::vector<Value> want = {
        "_result", 1, Object{{"fmsVer", "FMS/3,0,1,123"}, {"capabilities", 31}},
        Object{{"level", "status"},
               {"code", "NetConnection.Connect.Success"},
               {"description", "Connection succeeded."},
               {"objectEncoding", 0}}};
    EXPECT_EQ(r[3].values, want);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r[i].csid, 2u);
    // The chunk size took effect for what the server sends next.
    EXPECT_EQ(s.m.conn->ChunkSize(), 1024u);
}

// The four connect replies leave together, with one write.
TEST(RtmpConnServer, ConnectRepliesInOneWrite) {
    Session s(Connect());
    // With no play or publish to end the exchange, the session waits for another command and meets
    // the end of the input. The replies must already have been flushed by then.
    EXPECT_EQ(s.ReadMsg().String(), "EOF");
    EXPECT_EQ(s.m.st->writes, 1);
    EXPECT_EQ(Replies(s.m.st->out).size(), 4u);
}

TEST(RtmpConnServer, FullPlayExchange) {
    ::testing::internal::CaptureStderr();
    // The commands before play cover three outcomes: releaseStream and FCPublish are passed over
    // silently, createStream is answered, and getStreamLength is only logged. None of them ends
    // ReadMsg.
    Session s(Connect() + Cmd(0, {"releaseStream", 2, nullptr, "rtsp_cam1"}) + Cmd(0, {"FCPublish", 3, nullptr}) +
              Cmd(0, {"createStream", 4, nullptr}) + Cmd(1, {"getStreamLength", 5, nullptr, "rtsp_cam1"}) +
              Cmd(1, {"play", 6, nullptr, "rtsp_cam1", -2000}) + Cmd(1, {"afterwards", 7}));
    ASSERT_FALSE(s.ReadMsg());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("no support command= getStreamLength"), std::string::npos) << log;
    EXPECT_NE(log.find("handle play req done"), std::string::npos) << log;
    EXPECT_FALSE(s.srv->IsPublisher());
    EXPECT_EQ(s.srv->PublishInfo.Name, "rtsp_cam1");
    // Play carries two numbers, 6 and then -2000, and the later one replaces the earlier, so this
    // value can't be relied on to be the transaction id after a play.
    EXPECT_EQ(s.srv->TransactionID(), -2000);  // the start time is a number too
    auto [app, name, url] = s.srv->GetInfo();
    EXPECT_EQ(app, "live");
    EXPECT_EQ(name, "rtsp_cam1");
    // The URL is the tcUrl from connect, a slash and the name given to play.
    EXPECT_EQ(url, "rtmp://127.0.0.1:1935/live/rtsp_cam1");
    // The command after play is left for the play writer.
    ChunkStream next;
    ASSERT_FALSE(s.m.Run(s.srv->Read(next)));
    EXPECT_EQ(next.TypeID, 20u);

    auto r = Replies(s.m.st->out);
    // Four for connect, one for createStream, then two control messages and four statuses for
    // play. A reply to one of the ignored commands would shift the indexes used below.
    ASSERT_EQ(r.size(), 4u + 1u + 2u + 4u);
    // createStream: the result with stream id 1.
    EXPECT_EQ(r[4].values, (std::vector<Value>{"_result", 4, nullptr, 1}));
    EXPECT_EQ(r[4].sid, 0u);
    // play: Stream Is Recorded and Stream Begin for stream 1, then four statuses.
    EXPECT_EQ(r[5].type, 4u);
    // A two-byte event type comes first, here 4, then the four-byte stream id 1.
    EXPECT_EQ(r[5].payload, B({0, 4, 0, 0, 0, 1}));
    EXPECT_EQ(r[6].type, 4u);
    EXPECT_EQ(r[6].payload, B({0, 0, 0, 0, 0, 1}));
    const Object statuses[] = {Status("NetStream.Play.Reset", "Playing and resetting stream."),
                               Status("NetStream.Play.Start", "Started playing stream."),
                               Status("NetStream.Data.Start", "Started playing stream."),
                               Status("NetStream.Play.PublishNotify", "Started playing notify.")};
    for (int i = 0; i < 4; ++i) {
        // Statuses carry transaction id 0 rather than play's own number, and go out on message
        // stream 1, where play was sent. Index 7 skips the 4 + 1 + 2 earlier replies.
        EXPECT_EQ(r[7 + i].values, (std::vector<Value>{"onStatus", 0, nullptr, statuses[i]}));
        EXPECT_EQ(r[7 + i].csid, 3u);
        EXPECT_EQ(r[7 + i].sid, 1u);
    }
}

TEST(RtmpConnServer, Publish) {
    ::testing::internal::CaptureStderr();
    // No createStream comes first: publish is accepted straight after connect and gets a single
    // status, the fifth reply.
    Session s(Connect() + Cmd(1, {"publish", 5, nullptr, "cam", "live"}));
    ASSERT_FALSE(s.ReadMsg());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("handle publish req done"), std::string::npos);
    EXPECT_TRUE(s.srv->IsPublisher());
    EXPECT_EQ(s.srv->PublishInfo.Name, "cam");
    EXPECT_EQ(s.srv->PublishInfo.Type, "live");
    auto r = Replies(s.m.st->out);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[4].values,
              (std::vector<Value>{"onStatus", 0, nullptr, Status("NetStream.Publish.Start", "Start publising.")}));
}

TEST(RtmpConnServer, Amf3CommandIsReadAsAmf0) {
    const std::string body = Amf({"connect", 1, Object{{"app", "live"}, {"tcUrl", "rtmp://h/live"}}});
    // A type 17 body has one leading byte before values that are otherwise plain AMF0. The zero
    // byte is built with a count because a "\0" literal converted to a string would come out
    // empty.
    Session s(PeerMessage(3, 0, 17, 0, std::string(1, '\0') + body) + Cmd(0, {"play", 0, nullptr, "x"}));
    ASSERT_FALSE(s.ReadMsg());
    EXPECT_EQ(s.srv->ConnInfo.TcUrl, "rtmp://h/live");
    EXPECT_EQ(Replies(s.m.st->out)[3].values[0], Value("_result"));
}

// Input the session ignores or refuses; every case but the refusals goes on
// to a play that ends the exchange.
TEST(RtmpConnServer, OddCommands) {
    const std::string play = Cmd(1, {"play", 0, nullptr, "x"});
    struct Case {
        const char* name;
        std::string in;
        std::string err;        // "" when the exchange ends with play
        // Play's six are two control messages and four statuses. No case that reaches play sends a
        // connect, so this also shows that play is answered without one.
        size_t replies;         // before play's own six
    };
    // NaN is refused because it never compares equal to 1. In the undecodable case, 0x03 opens an
    // object whose first key needs a two-byte length, but only one byte is left, hence "expected 2
    // got 1".
    std::vector<Case> cases = {
        {"connect with transaction id 2", Connect(2), "req error", 0},
        {"connect with a NaN transaction id", Connect(std::nan("")), "req error", 0},
        {"an empty command", PeerMessage(3, 0, 20, 0, "") + play, "", 0},
        {"an empty AMF3 command", PeerMessage(3, 0, 17, 0, "") + play, "", 0},
        {"a command that is not a string", Cmd(0, {1, "connect"}) + play, "", 0},
        {"ignored commands",
         Cmd(0, {"FCPublish", 1}) + Cmd(0, {"releaseStream", 1}) + Cmd(0, {"FCUnpublish", 1}) +
             Cmd(0, {"deleteStream", 1}) + play,
         "", 0},
        {"undecodable arguments", PeerMessage(3, 0, 20, 0, Amf({"connect"}) + B({0x03, 0x00})) + play,
         "decode amf0: unable to decode string length: decode read bytes failed: expected 2 got 1", 0},
        {"other message types pass", Fmt0(3, 0, 2, 9, 1) + "xx" + Fmt0(3, 0, 0, 22, 0) + play, "", 0},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ::testing::internal::CaptureStderr();
        Session s(tc.in);
        Error e = s.ReadMsg();
        ::testing::internal::GetCapturedStderr();
        if (!tc.err.empty()) {
            EXPECT_EQ(e.String(), tc.err);
            // A refusal must come before any reply is written; a connect that is turned down
            // doesn't even get the window size message.
            EXPECT_TRUE(s.m.st->out.empty());
            continue;
        }
        EXPECT_FALSE(e) << e.String();
        EXPECT_EQ(Replies(s.m.st->out).size(), tc.replies + 6);
    }
}

// Connect fields of the wrong kind leave their field as it was.
TEST(RtmpConnServer, ConnectFieldsOfOtherKinds) {
    // The first connect sets only app, so app shows that a wrong kind doesn't overwrite an earlier
    // value, while tcUrl and objectEncoding show that the initial values survive. A second connect
    // is not an error.
    Session s(Connect(1, {{"app", "live"}}) +
              Connect(1, {{"app", 7}, {"tcUrl", Object{}}, {"flashVer", nullptr}, {"objectEncoding", "3"}}) +
              Cmd(1, {"play", 0, nullptr, "x"}));
    ASSERT_FALSE(s.ReadMsg());
    EXPECT_EQ(s.srv->ConnInfo.App, "live");
    EXPECT_EQ(s.srv->ConnInfo.TcUrl, "");
    EXPECT_EQ(s.srv->ConnInfo.ObjectEncoding, 0);
}

TEST(RtmpConnServer, WriteStripsSetDataFrame) {
    const std::string meta = Amf({"onMetaData", Object{{"width", 320}}});
    // The prefix is one AMF0 string of 16 bytes: a marker, a two-byte length and 13 characters.
    // Stripping it must leave exactly meta.
    const std::string framed = Amf({"@setDataFrame"}) + meta;
    Session s("");
    ASSERT_FALSE(s.srv->Write(Msg(18, 3, 1, 0, framed)));
    ASSERT_FALSE(s.srv->Write(Msg(18, 3, 1, 0, meta)));
    // As slices too.
    ChunkStream sliced;
    sliced.TypeID = 18;
    sliced.StreamID = 1;
    auto owner = std::make_shared<std::string>(framed);
    const auto* p = reinterpret_cast<const uint8_t*>(owner->data());
    // The cut at byte 10 falls inside the 16-byte prefix, so the strip has to drop the whole first
    // slice and 6 bytes of the second. Both slices share the owner that keeps their memory alive
    // until the flush.
    sliced.DataSlices = {{std::span(p, 10), owner}, {std::span(p + 10, owner->size() - 10), owner}};
    ASSERT_FALSE(s.srv->Write(sliced));
    // A data message must start with a string. This one starts with the number 5 and is refused
    // before it is queued, so it adds nothing to the count checked below.
    EXPECT_EQ(s.srv->Write(Msg(18, 3, 1, 0, Amf({5, "onMetaData"}))).String(), "metadata error");
    // Other messages pass as they are.
    ASSERT_FALSE(s.srv->Write(Msg(9, 3, 1, 40, framed)));
    ASSERT_FALSE(s.m.Run(s.srv->Flush()));
    auto r = Replies(s.m.st->out);
    ASSERT_EQ(r.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r[i].payload, meta);
        // Data messages move to chunk stream 6 even though two of them asked for 3.
        EXPECT_EQ(r[i].csid, 6u);
        EXPECT_EQ(r[i].sid, 1u);
    }
    EXPECT_EQ(r[3].payload, framed);
}

TEST(RtmpConnServer, CloseClosesTheConnection) {
    Session s("");
    s.srv->Close(Error("bye"));
    // The effect of Close is checked only after the context has run; restart() clears a stopped
    // state that would make run() return at once.
    s.m.ctx.restart();
    s.m.ctx.run();
    EXPECT_TRUE(s.m.st->closed);
    s.srv->Close(Error("again"));  // harmless
}
