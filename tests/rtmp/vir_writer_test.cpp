// The play writer over a memory connection: what a client reads back for
// sequences of NAL units (metadata before the first sequence header, once),
// one gathered write that views the packets' payload, the ways a writer
// ends, and the player's identity.
#include <gtest/gtest.h>

#include <set>

#include "amf/amf.hpp"
#include "flv/flv_fixtures.hpp"
#include "metrics/stream_stats.hpp"
#include "rtmp/chunk_bytes.hpp"
#include "rtmp/mem_transport.hpp"
#include "rtmp/read_writer.hpp"
#include "rtmp/vir_writer.hpp"

using namespace camrelay;
using namespace camrelay::rtmp;
using namespace camrelay::testing;

namespace {

// x264 baseline, 640x360.
Bytes GoodSPS() {
    const char* hex = "6742c01ed900a02ff97011000003000100000300320f162e48";
    Bytes b;
    for (size_t i = 0; hex[i] != 0; i += 2) b.push_back(uint8_t(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return b;
}
// Profile, constraints and level are there, a picture size is not.
Bytes BadSPS() { return {0x67, 0x42, 0xc0, 0x1e}; }

struct Sent {
    uint32_t csid, type, sid, ts;
    Bytes payload;
};

std::vector<Sent> ReadBack(const std::string& out) {
    MemConn client(out);
    std::vector<Sent> r;
    for (;;) {
        ChunkStream c;
        if (client.Run(client.conn->Read(c))) break;
        r.push_back({c.CSID, c.TypeID, c.StreamID, c.Timestamp, Bytes(c.Data.begin(), c.Data.end())});
    }
    return r;
}

// A writer over a memory connection whose client played live/rtsp_cam1.
struct Rig {
    MemConn m;
    std::shared_ptr<ConnServer> cs = ConnServer::NewConnServer(m.conn);
    std::shared_ptr<Stream> media = std::make_shared<Stream>();
    std::shared_ptr<VirWriter> w;

    explicit Rig(std::string tcUrl = "rtmp://127.0.0.1:1935/live", std::string name = "rtsp_cam1") {
        cs->ConnInfo.App = "live";
        cs->ConnInfo.TcUrl = std::move(tcUrl);
        cs->PublishInfo.Name = std::move(name);
        w = std::make_shared<VirWriter>(cs, media);
    }
    void Queue(const std::vector<Packet>& ps) {
        for (const auto& p : ps) ASSERT_TRUE(media->FrameChan.TrySend(std::make_shared<const Packet>(p)));
    }
};

TEST(VirWriter, MessagesForNalSequences) {
    const Bytes idr = Nal(5, 300), p1 = Nal(1, 200), pps = Nal(8, 5), aud = {0x09, 0x10};
    struct Want {
        uint32_t ts;
        std::string kind;  // "meta", "seq", "key", "inter"
        size_t units = 1;  // NAL units in a "key" or "inter" message
    };
    struct Case {
        const char* name;
        std::vector<Packet> in;
        std::vector<Want> want;
    };
    const Case cases[] = {
        {"metadata before the first sequence header",
         {Whole(GoodSPS(), 0), Whole(pps, 0), Whole(idr, 40), Whole(p1, 80)},
         {{0, "meta"}, {0, "seq"}, {40, "key"}, {80, "inter"}}},
        {"sequence header with the PPS's time",
         {Whole(p1, 0), Whole(GoodSPS(), 10), Whole(pps, 20), Whole(idr, 20)},
         {{0, "meta"}, {20, "seq"}, {20, "key"}}},
        {"no size in the first SPS: media without metadata until one has it",
         {Whole(BadSPS(), 0), Whole(pps, 0), Whole(idr, 0), Whole(GoodSPS(), 80), Whole(pps, 80), Whole(p1, 120)},
         {{0, "seq"}, {0, "key"}, {0, "meta"}, {80, "seq"}, {120, "inter"}}},
        {"metadata once, a sequence header per SPS and PPS",
         {Whole(GoodSPS(), 0), Whole(pps, 0), Whole(idr, 0), Whole(GoodSPS(), 2000), Whole(pps, 2000),
          Whole(idr, 2000)},
         {{0, "meta"}, {0, "seq"}, {0, "key"}, {2000, "seq"}, {2000, "key"}}},
        {"the slices of one picture in one message",
         {Whole(GoodSPS(), 0), Whole(pps, 0), Whole(idr, 0), Whole(idr, 0), Whole(p1, 40), Whole(p1, 40),
          Whole(p1, 40), Whole(p1, 80)},
         {{0, "meta"}, {0, "seq"}, {0, "key", 2}, {40, "inter", 3}, {80, "inter"}}},
        {"nothing without SPS and PPS", {Whole(idr, 0), Whole(p1, 40)}, {}},
        {"a delimiter apart from its picture is no picture",
         {Whole(GoodSPS(), 0), Whole(pps, 0), Whole(idr, 0), Whole(Nal(9, 2), 40)},
         {{0, "meta"}, {0, "seq"}, {0, "key"}}},
        {"a delimiter ahead of the parameter sets goes in the key picture's message",
         {Whole(GoodSPS(), 0), Whole(pps, 0), Whole(idr, 0), Whole(aud, 40), Whole(p1, 40), Whole(aud, 80),
          Whole(GoodSPS(), 80), Whole(pps, 80), Whole(idr, 80)},
         {{0, "meta"}, {0, "seq"}, {0, "key"}, {40, "inter", 2}, {80, "seq"}, {80, "key", 2}}},
        {"units without a picture make no message",
         {Whole(GoodSPS(), 0), Whole(pps, 0), Whole(idr, 0), Whole(aud, 40), Whole(p1, 80), Whole(aud, 120),
          Whole(Nal(12, 6), 120)},
         {{0, "meta"}, {0, "seq"}, {0, "key"}, {80, "inter"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.Queue(c.in);
        r.media->Close();
        Error end = r.m.Run(r.w->SendPacket());
        EXPECT_EQ(end.String(), "closed");
        EXPECT_TRUE(r.w->Closed());
        // Everything queued left in one gathered write; then the player
        // was told that the stream ended.
        EXPECT_EQ(r.m.st->writes, (c.want.empty() ? 0 : 1) + 1);

        auto got = ReadBack(r.m.st->out);
        ASSERT_FALSE(got.empty());
        {
            const auto& end = got.back();
            EXPECT_EQ(end.type, 20u);
            EXPECT_EQ(end.sid, 1u);
            auto b = amf::Decoder().DecodeBatch(end.payload, amf::AMF0);
            EXPECT_TRUE(b.Clean()) << b.Err.String();
            ASSERT_EQ(b.Values.size(), 4u);
            ASSERT_TRUE(b.Values[0].String());
            EXPECT_EQ(*b.Values[0].String(), "onStatus");
            const auto* o = b.Values[3].As<amf::Object>();
            ASSERT_TRUE(o && o->Find("code") && o->Find("code")->String());
            EXPECT_EQ(*o->Find("code")->String(), "NetStream.Play.UnpublishNotify");
            got.pop_back();
        }
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& g = got[i];
            EXPECT_EQ(g.ts, c.want[i].ts);
            EXPECT_EQ(g.sid, 1u);
            EXPECT_EQ(g.csid, 6u);
            const std::string& kind = c.want[i].kind;
            if (kind == "meta") {
                EXPECT_EQ(g.type, 18u);
                auto b = amf::Decoder().DecodeBatch(g.payload, amf::AMF0);
                EXPECT_TRUE(b.Clean()) << b.Err.String();
                ASSERT_EQ(b.Values.size(), 2u);
                ASSERT_TRUE(b.Values[0].String());
                EXPECT_EQ(*b.Values[0].String(), "onMetaData");
                const auto* o = b.Values[1].As<amf::Object>();
                ASSERT_TRUE(o);
                EXPECT_EQ(o->size(), 10u);
                const std::pair<const char*, double> nums[] = {
                    {"width", 640}, {"height", 360}, {"videocodecid", 7}, {"duration", 0}, {"filesize", 0}};
                for (auto [k, v] : nums) {
                    ASSERT_TRUE(o->Find(k) && o->Find(k)->Number()) << k;
                    EXPECT_EQ(*o->Find(k)->Number(), v) << k;
                }
                const std::pair<const char*, bool> flags[] = {
                    {"hasVideo", true}, {"hasAudio", false}, {"hasMatadata", true}, {"canSeekToEnd", false}};
                for (auto [k, v] : flags) {
                    ASSERT_TRUE(o->Find(k) && o->Find(k)->As<bool>()) << k;
                    EXPECT_EQ(*o->Find(k)->As<bool>(), v) << k;
                }
                ASSERT_TRUE(o->Find("MetaDataCreator") && o->Find("MetaDataCreator")->String());
                EXPECT_EQ(*o->Find("MetaDataCreator")->String(), "Ulko");
                continue;
            }
            EXPECT_EQ(g.type, 9u);
            ASSERT_GE(g.payload.size(), 9u);
            const Bytes head(g.payload.begin(), g.payload.begin() + 2);
            const Bytes want = kind == "seq" ? Bytes{0x17, 0x00} : kind == "key" ? Bytes{0x17, 0x01} : Bytes{0x27, 0x01};
            EXPECT_EQ(head, want) << kind;
            if (kind == "seq") continue;
            // Length-prefixed NAL units fill the rest exactly.
            size_t units = 0, at = 5;
            while (at + 4 <= g.payload.size()) {
                at += 4 + ((size_t(g.payload[at]) << 24) | (size_t(g.payload[at + 1]) << 16) |
                           (size_t(g.payload[at + 2]) << 8) | g.payload[at + 3]);
                ++units;
            }
            EXPECT_EQ(at, g.payload.size());
            EXPECT_EQ(units, c.want[i].units);
        }

        // No NAL payload was copied: every byte of the coded units left
        // from the packets' own memory.
        size_t viewed = 0, expected = 0;
        for (const auto& g : got)
            if (g.type == 9 && g.payload[1] == 1) {
                size_t units = 0;
                for (size_t at = 5; at + 4 <= g.payload.size(); ++units)
                    at += 4 + ((size_t(g.payload[at]) << 24) | (size_t(g.payload[at + 1]) << 16) |
                               (size_t(g.payload[at + 2]) << 8) | g.payload[at + 3]);
                expected += g.payload.size() - 5 - 4 * units;
            }
        for (const auto& p : c.in) {
            const auto& s = p.Data.front().Data;
            if ((s[0] & 0x1f) == 7 || (s[0] & 0x1f) == 8) continue;
            for (const auto& [ptr, len] : r.m.st->bufs) {
                const auto* b = reinterpret_cast<const uint8_t*>(ptr);
                if (b >= s.data() && b + len <= s.data() + s.size()) viewed += len;
            }
        }
        EXPECT_EQ(viewed, expected);
    }
}

// Fed from its own loop, the writer sends a picture while the producer
// hands it over, as far as the socket takes it; its task sends the rest.
// A stream with audio: onMetaData says what AAC it carries, and each audio
// packet is an audio message of its own (type 8) among the pictures.
TEST(VirWriter, MetadataAndMessagesOfAudio) {
    struct Case {
        int rate, channels;
        bool stereo;
        Bytes header;
    };
    const Case cases[] = {
        {8000, 1, false, {0xAF, 0x00, 0x15, 0x88}},
        {44100, 2, true, {0xAF, 0x00, 0x12, 0x10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        Rig r;
        r.media->HasAudio = true;
        r.media->AudioSampleRate = c.rate;
        r.media->AudioChannels = c.channels;
        auto audio = [](const Bytes& body, uint32_t ts) {
            Packet p = Split(body, {body.size()}, ts, false);
            p.PictureEnd = true;
            return p;
        };
        const Bytes frame = {0xAF, 0x01, 0x21, 0x10, 0x04};
        r.Queue({Whole(GoodSPS(), 0), Whole(Nal(8, 5), 0), Whole(Nal(5, 300), 0), audio(c.header, 5),
                 audio(frame, 5), Whole(Nal(1, 200), 40), audio(frame, 133)});
        r.media->Close();
        EXPECT_EQ(r.m.Run(r.w->SendPacket()).String(), "closed");
        auto got = ReadBack(r.m.st->out);
        ASSERT_GE(got.size(), 7u);
        EXPECT_EQ(got[0].type, 18u);
        auto b = amf::Decoder().DecodeBatch(got[0].payload, amf::AMF0);
        ASSERT_EQ(b.Values.size(), 2u);
        const auto* o = b.Values[1].As<amf::Object>();
        ASSERT_TRUE(o);
        const std::pair<const char*, double> nums[] = {
            {"audiocodecid", 10}, {"audiosamplerate", c.rate}, {"audiosamplesize", 16}, {"videocodecid", 7}};
        for (auto [k, v] : nums) {
            ASSERT_TRUE(o->Find(k) && o->Find(k)->Number()) << k;
            EXPECT_EQ(*o->Find(k)->Number(), v) << k;
        }
        for (auto [k, v] : {std::pair{"hasAudio", true}, std::pair{"stereo", c.stereo}}) {
            ASSERT_TRUE(o->Find(k) && o->Find(k)->As<bool>()) << k;
            EXPECT_EQ(*o->Find(k)->As<bool>(), v) << k;
        }
        std::vector<std::pair<uint32_t, Bytes>> audioMessages;
        std::vector<uint32_t> kinds;
        for (size_t i = 1; i + 1 < got.size(); ++i) {
            kinds.push_back(got[i].type);
            if (got[i].type != 8) continue;
            EXPECT_EQ(got[i].csid, 4u);
            EXPECT_EQ(got[i].sid, 1u);
            audioMessages.emplace_back(got[i].ts, got[i].payload);
        }
        // The sequence headers, the key picture, its audio, the next picture, its audio.
        EXPECT_EQ(kinds, (std::vector<uint32_t>{9, 9, 8, 8, 9, 8}));
        ASSERT_EQ(audioMessages.size(), 3u);
        EXPECT_EQ(audioMessages[0], std::pair(5u, c.header));
        EXPECT_EQ(audioMessages[1], std::pair(5u, frame));
        EXPECT_EQ(audioMessages[2], std::pair(133u, frame));
    }
}

TEST(VirWriter, PicturesOfItsLoopLeaveAtOnce) {
    const Bytes pps = Nal(8, 5), idr = Nal(5, 3000);
    for (size_t takeNow : {size_t(1) << 20, size_t(10)}) {
        Rig r;
        r.m.st->takeNow = takeNow;
        r.media->FeedLoop = LoopKey(r.m.ctx.get_executor());
        std::optional<Error> ended;
        asio::co_spawn(r.m.ctx, r.w->SendPacket(), [&](std::exception_ptr, Error e) { ended = e; });
        r.m.ctx.poll();  // the task waits for packets
        size_t atOnce = 0;
        asio::post(r.m.ctx, [&] {
            std::vector<PacketPtr> ps;
            for (const auto& p : {Whole(GoodSPS(), 0), Whole(pps, 0), Whole(idr, 40)})
                ps.push_back(std::make_shared<const Packet>(p));
            EXPECT_EQ(r.media->Offer(ps), 3u);
            atOnce = r.m.st->out.size();
        });
        r.m.ctx.poll();
        EXPECT_EQ(atOnce, std::min(takeNow, r.m.st->out.size())) << takeNow;
        // The task tries once more at once before it waits for the socket.
        EXPECT_EQ(r.m.st->sentNow, takeNow == 10 ? 2 : 1) << takeNow;
        EXPECT_EQ(r.m.st->writes, takeNow == 10 ? 1 : 0) << takeNow;
        const auto got = ReadBack(r.m.st->out);
        ASSERT_EQ(got.size(), 3u) << takeNow;  // metadata, sequence header, key frame
        EXPECT_EQ(got[2].ts, 40u);
        EXPECT_EQ(got[2].payload.size(), 5 + 4 + idr.size());
        r.media->Close();
        r.m.ctx.poll();
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(ended->String(), "closed");
    }
}

// A producer that marks pictures' ends: a picture whose units come in two
// hand-overs (a pass boundary, a backlog larger than the queue) still
// leaves as one message, and leaves as soon as its end is there.
TEST(VirWriter, APictureInTwoHandOversIsOneMessage) {
    const Bytes pps = Nal(8, 5), slice = Nal(5, 700);
    Rig r;
    r.m.st->takeNow = size_t(1) << 20;
    r.media->FeedLoop = LoopKey(r.m.ctx.get_executor());
    r.media->MarksPictureEnds = true;
    asio::co_spawn(r.m.ctx, r.w->SendPacket(), asio::detached);
    r.m.ctx.poll();
    auto offer = [&](std::vector<Packet> ps, bool endLast) {
        asio::post(r.m.ctx, [&r, ps = std::move(ps), endLast]() mutable {
            if (endLast) ps.back().PictureEnd = true;
            std::vector<PacketPtr> out;
            for (auto& p : ps) out.push_back(std::make_shared<const Packet>(std::move(p)));
            EXPECT_EQ(r.media->Offer(out), out.size());
        });
        // Past the merge tick that writes wait for after the key frame.
        r.m.ctx.restart();
        r.m.ctx.run_for(ViewerWriteMerge + std::chrono::milliseconds(300));
    };
    offer({Whole(GoodSPS(), 0), Whole(pps, 0), Whole(slice, 0), Whole(slice, 0)}, false);
    EXPECT_EQ(ReadBack(r.m.st->out).size(), 0u);  // the picture (with its parameter sets) waits for its end
    offer({Whole(slice, 0), Whole(slice, 0)}, true);
    auto got = ReadBack(r.m.st->out);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].payload.size(), 5 + 4 * (4 + slice.size()));
    offer({Whole(Nal(1, 50), 40)}, true);
    EXPECT_EQ(ReadBack(r.m.st->out).size(), 4u);
    r.media->Close();
    r.m.ctx.poll();
}

// Once the first key frame has left, pictures fed from the writer's loop
// wait for its merge tick and leave together in one write; before it, each
// leaves at once, so a player starts on its first key frame without delay.
TEST(VirWriter, AfterTheKeyFramePicturesLeaveTogetherAtTheTick) {
    const Bytes pps = Nal(8, 5), idr = Nal(5, 3000), p1 = Nal(1, 800);
    Rig r;
    r.m.st->takeNow = size_t(1) << 20;
    r.media->FeedLoop = LoopKey(r.m.ctx.get_executor());
    std::optional<Error> ended;
    asio::co_spawn(r.m.ctx, r.w->SendPacket(), [&](std::exception_ptr, Error e) { ended = e; });
    r.m.ctx.poll();
    auto offer = [&](const std::vector<Packet>& in) {
        asio::post(r.m.ctx, [&r, in] {
            std::vector<PacketPtr> ps;
            for (const auto& p : in) ps.push_back(std::make_shared<const Packet>(p));
            EXPECT_EQ(r.media->Offer(ps), in.size());
        });
        r.m.ctx.poll();
    };
    offer({Whole(GoodSPS(), 0), Whole(pps, 0), Whole(p1, 0)});
    EXPECT_EQ(r.m.st->sentNow, 1);  // no key frame yet: at once
    offer({Whole(idr, 40)});
    EXPECT_EQ(r.m.st->sentNow, 2);
    offer({Whole(p1, 80)});
    offer({Whole(p1, 120)});
    EXPECT_EQ(r.m.st->sentNow + r.m.st->writes, 2);  // both wait for the tick
    r.m.ctx.run_for(ViewerWriteMerge * 3);
    EXPECT_EQ(r.m.st->sentNow + r.m.st->writes, 3);
    const auto got = ReadBack(r.m.st->out);
    ASSERT_EQ(got.size(), 6u);  // metadata, sequence header, four pictures
    EXPECT_EQ(got[4].ts, 80u);
    EXPECT_EQ(got[5].ts, 120u);
    r.media->Close();
    r.m.ctx.run_for(ViewerWriteMerge * 3);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->String(), "closed");
}

// Packets of NAL units that lie, each after its length, in one shared
// buffer (how viewers' sinks hand them over), at the times given.
std::vector<Packet> SharedUnits(const std::vector<std::pair<Bytes, uint32_t>>& nals) {
    auto shared = std::make_shared<SharedBytes>();
    std::vector<size_t> offs;
    for (const auto& [nal, ts] : nals) {
        const size_t n = nal.size();
        for (int k = 3; k >= 0; --k) shared->bytes.push_back(uint8_t(n >> (8 * k)));
        offs.push_back(shared->bytes.size());
        shared->bytes.insert(shared->bytes.end(), nal.begin(), nal.end());
    }
    std::vector<Packet> out;
    for (size_t i = 0; i < nals.size(); ++i) {
        Packet p;
        p.IsVideo = true;
        p.TimeStamp = nals[i].second;
        p.Data.push_back(FrameSlice{std::span<const uint8_t>(shared->bytes.data() + offs[i], nals[i].first.size()), shared});
        p.Shared = shared;
        out.push_back(std::move(p));
    }
    return out;
}

// Pictures whose units lie in one shared buffer are cut into chunks once for
// every player; what a player reads is the same as from separate units.
TEST(VirWriter, SharedPicturesAreCutOnce) {
    const Bytes sps = GoodSPS(), pps = Nal(8, 5), idr = Nal(5, 3000), idr2 = Nal(5, 700), p1 = Nal(1, 1500),
                sei = Nal(6, 20);
    using Frame = std::vector<std::pair<Bytes, uint32_t>>;  // units in one buffer, with times
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        bool cut;  // every picture went as one cut
    };
    const Case cases[] = {
        {"parameter sets and a key picture of two slices", {{{sps, 0}, {pps, 0}, {idr, 0}, {idr2, 0}}}, true},
        {"a picture after a unit that is not passed on",
         {{{sps, 0}, {pps, 0}, {idr, 0}}, {{sei, 40}, {p1, 40}}}, true},
        {"a unit not passed on between two slices: the usual way",
         {{{sps, 0}, {pps, 0}, {idr, 0}, {sei, 0}, {idr2, 0}}}, false},
        {"a second picture in one buffer: the usual way", {{{sps, 0}, {pps, 0}, {idr, 0}, {p1, 40}}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Packet> shared, plain;
        for (const auto& f : c.frames) {
            for (auto& p : SharedUnits(f)) shared.push_back(std::move(p));
            for (const auto& [nal, ts] : f) plain.push_back(Whole(nal, ts));
        }
        Rig a, b, usual;
        for (Rig* r : {&a, &b, &usual}) ASSERT_FALSE(r->m.conn->Write(Conn::NewSetChunkSize(kOutChunkSize)));
        a.Queue(shared);
        b.Queue(shared);
        usual.Queue(plain);
        for (Rig* r : {&a, &b, &usual}) {
            r->media->Close();
            EXPECT_EQ(r->m.Run(r->w->SendPacket()).String(), "closed");
        }
        EXPECT_EQ(a.m.st->out, usual.m.st->out);
        EXPECT_EQ(b.m.st->out, usual.m.st->out);
        // A cut picture leaves from the one cut both players share, not
        // from the units' buffer (where only the small parameter sets of
        // the sequence header are viewed).
        auto fromUnits = [&](const Rig& r) {
            size_t n = 0;
            for (const auto& [ptr, len] : r.m.st->bufs) {
                const auto* q = reinterpret_cast<const uint8_t*>(ptr);
                for (const auto& p : shared) {
                    const auto& bytes = p.Shared->bytes;
                    if (len > 64 && q >= bytes.data() && q < bytes.data() + bytes.size()) n += len;
                }
            }
            return n;
        };
        auto largest = [](const Rig& r) {
            std::pair<const char*, size_t> big{nullptr, 0};
            for (const auto& v : r.m.st->bufs)
                if (v.second > big.second) big = v;
            return big;
        };
        EXPECT_EQ(fromUnits(a) == 0, c.cut);
        EXPECT_EQ(fromUnits(b) == 0, c.cut);
        if (c.cut) {
            EXPECT_EQ(largest(a), largest(b));
            EXPECT_LT(a.m.st->pieces, usual.m.st->pieces);
        }
    }
}

TEST(VirWriter, Endings) {
    const std::string info = "<key: live/rtsp_cam1, URL: rtmp://127.0.0.1:1935/live/rtsp_cam1, UID: ";
    struct Case {
        const char* name;
        bool clientLeaves;  // the client's side of the script is empty
        bool failWrites;
        bool closeStream;   // the producer ends the stream
        std::vector<std::string> logged;  // the "closed: " texts, in order
        std::string sendEnd;              // what SendPacket returns
        int counted;                      // the viewer's sent bytes: 1 some, 0 none, -1 either
    };
    const Case cases[] = {
        {"producer ends", false, false, true, {"closed"}, "closed", 1},
        {"client leaves: closed twice", true, false, false, {"EOF", "closed"}, "closed", -1},
        {"write fails", false, true, false, {"Broken pipe"}, "Broken pipe", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.media->Viewer = std::make_shared<metrics::ViewerStats>(nullptr);
        r.m.st->failWrites = c.failWrites;
        r.Queue({Whole(GoodSPS(), 0), Whole(Nal(8, 5), 0), Whole(Nal(5, 300), 0)});
        if (c.closeStream) r.media->Close();
        ::testing::internal::CaptureStderr();
        std::optional<Error> sendEnd;
        asio::co_spawn(r.m.ctx, r.w->SendPacket(), [&](std::exception_ptr, Error e) { sendEnd = e; });
        if (c.clientLeaves) asio::co_spawn(r.m.ctx, r.w->Check(), asio::detached);
        r.m.ctx.run();
        const std::string log = ::testing::internal::GetCapturedStderr();

        ASSERT_TRUE(sendEnd.has_value());
        if (!c.sendEnd.empty()) {
            EXPECT_EQ(sendEnd->String(), c.sendEnd);
        }
        EXPECT_TRUE(*sendEnd);
        // Only what left counts as sent.
        if (c.counted >= 0) {
            EXPECT_EQ(r.media->Viewer->Sent() > 0, c.counted == 1) << r.media->Viewer->Sent();
        }
        EXPECT_TRUE(r.m.st->closed);
        EXPECT_TRUE(r.media->FrameChan.Closed());
        // The producer's next Send fails instead of waiting.
        EXPECT_FALSE(r.media->FrameChan.TrySend(std::make_shared<const Packet>()));
        size_t at = 0;
        for (const auto& want : c.logged) {
            const std::string line = "player  " + info + r.w->Uid + ", Inter: true> closed: " + want;
            at = log.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << log;
            if (at == std::string::npos) break;
            at += line.size();
        }
        size_t lines = 0;
        for (size_t p = 0; (p = log.find("player  <", p)) != std::string::npos; ++p) ++lines;
        EXPECT_EQ(lines, c.logged.size()) << log;
    }
}

// A connection whose batch outgrows its bound fails its writes with the
// bound's error; a writer closed by it was cut off, and counts so, one
// closed by another failure does not.
TEST(VirWriter, CutAtItsUnsentBoundIsCountedAsCut) {
    static const Bytes big = Nal(5, 12 << 20);  // no owner: copied into the batch
    for (const bool overBound : {true, false}) {
        SCOPED_TRACE(overBound ? "over the bound" : "write fails");
        auto stats = std::make_shared<metrics::StreamStats>("/cut");
        Rig r;
        r.media->Viewer = stats->AddViewer();
        Error err = overBound ? Error() : Error("Broken pipe");
        for (int i = 0; overBound && i < 3; ++i) {
            ChunkStream c;
            c.TypeID = TAG_VIDEO;
            c.CSID = 6;
            c.StreamID = 1;
            c.DataSlices.push_back(FrameSlice{std::span<const uint8_t>(big), nullptr});
            err = r.cs->Write(c);
        }
        EXPECT_EQ(err == ErrUnsentOverBound(), overBound) << err.String();
        ::testing::internal::CaptureStderr();
        r.w->Close(err);
        r.m.ctx.run();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(stats->Read(false).viewersCut, overBound ? 1u : 0u);
    }
}

TEST(VirWriter, CloseTwiceIsHarmless) {
    Rig r;
    ::testing::internal::CaptureStderr();
    r.w->Close(Error("first"));
    r.w->Close(Error("second"));
    r.m.ctx.run();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("closed: first"), std::string::npos);
    EXPECT_NE(log.find("closed: second"), std::string::npos);
    EXPECT_TRUE(r.m.st->closed);
    EXPECT_TRUE(r.media->FrameChan.Closed());
}

TEST(VirWriter, Info) {
    struct Case {
        std::string tcUrl, name, key, url;
    };
    const Case cases[] = {
        {"rtmp://127.0.0.1:1935/live", "rtsp_cam1", "live/rtsp_cam1", "rtmp://127.0.0.1:1935/live/rtsp_cam1"},
        {"rtmp://host//live", "cam", "live/cam", "rtmp://host//live/cam"},
        {"rtmp://host", "cam", "cam", "rtmp://host/cam"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tcUrl);
        Rig r(c.tcUrl, c.name);
        auto info = r.w->Info();
        EXPECT_EQ(info.Key, c.key);
        EXPECT_EQ(info.URL, c.url);
        EXPECT_EQ(info.UID, r.w->Uid);
        EXPECT_TRUE(info.IsInterval());
        EXPECT_EQ(info.String(), "<key: " + c.key + ", URL: " + c.url + ", UID: " + r.w->Uid + ", Inter: true>");
    }
    // A player's credentials stay out of the log line.
    for (const std::string url : {"rtmp://h/live/cam?user=a&pwd=s3cret", "rtmp://u:s3cret@h/live/cam?pwd=s3cret",
                                  "rtmp://u:s3cret@h:bad/live/cam"}) {
        av::Info info;
        info.URL = url;
        EXPECT_EQ(info.String().find("s3cret"), std::string::npos) << info.String();
    }
}

TEST(VirWriter, NewIdIsAVersion4UuidInUrlSafeBase64) {
    std::set<std::string> seen;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    bool sawUrlSafe = false;
    for (int i = 0; i < 200; ++i) {
        const std::string id = comm::NewId();
        ASSERT_EQ(id.size(), 16u);
        EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << id;
        // Byte 6 is 0x4?: its top six bits make character 8.
        EXPECT_NE(std::string("QRST").find(id[8]), std::string::npos) << id;
        sawUrlSafe |= id.find_first_of("-_") != std::string::npos;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_TRUE(sawUrlSafe);
}

}  // namespace
