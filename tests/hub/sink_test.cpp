#include <gtest/gtest.h>

#include "rtsp/fixtures.hpp"
#include "hub/pusher.hpp"
#include "hub/registry.hpp"
#include "hub/sink.hpp"
#include "hub/rtsp_stream.hpp"

using namespace camrelay;
using namespace camrelay::testing;

namespace {

struct Got {
    uint32_t ts;
    std::vector<int> sliceSizes;
    int type;  // NAL type of the first byte
    std::vector<uint8_t> bytes{};
    const uint8_t* at = nullptr;  // where the first slice lies
};

// Everything queued on the stream now (the test thread only polls).
std::vector<Got> Drain(Stream& s) {
    std::vector<Got> out;
    while (auto p = s.FrameChan.TryRecv()) {
        Got g{(*p)->TimeStamp, {}, -1, (*p)->Bytes()};
        for (const auto& sl : (*p)->Data) g.sliceSizes.push_back(int(sl.Data.size()));
        if (!(*p)->Data.empty()) g.at = (*p)->Data[0].Data.data();
        if (!(*p)->Data.empty() && !(*p)->Data[0].Data.empty()) g.type = (*p)->Data[0].Data[0] & 0x1f;
        out.push_back(std::move(g));
    }
    return out;
}

std::vector<uint8_t> Nal(uint8_t header, size_t size) {
    std::vector<uint8_t> v(size, 0xAB);
    v[0] = header;
    return v;
}

// The paths of these tests, and the provider of their viewers' streams.
const std::shared_ptr<PathRegistry>& Paths() {
    static const auto paths = PathRegistry::New();
    return paths;
}
const std::shared_ptr<RTSPStream>& Streams() {
    static const auto streams = std::make_shared<RTSPStream>(Paths());
    return streams;
}

// A published H.264 (or other) path.
struct Published {
    SocketPair sp;
    std::shared_ptr<Session> session;
    std::shared_ptr<Pusher> pusher;
    uint16_t seq = 0;

    explicit Published(const std::string& path, const std::string& codec = "H264") {
        session = MakeSession(sp, path);
        session->VCodec = codec;
        pusher = Pusher::NewPusher(session);
        EXPECT_TRUE(Paths()->AddPusher(pusher));
    }
    ~Published() { session->Stop(); }
    void Send(uint32_t ts, bool marker, std::vector<uint8_t> payload) {
        pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, ts, marker, std::move(payload)));
    }
};

MediaInfo Ask(const std::string& id) {
    MediaInfo m;
    m.IsLive = true;
    m.StreamID = id;
    m.Vcodec = 2;
    m.Acodec = 6;
    return m;
}

}  // namespace

TEST(RTSPStream, GetStreamByPathAndCodec) {
    Published h264("/sink_h264"), h265("/sink_h265", "H265");
    auto s = Streams()->GetStream(Ask("sink_h264"));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->HasVideo);
    EXPECT_FALSE(s->HasAudio);
    EXPECT_EQ(s->FrameChan.Capacity(), 1024u);
    EXPECT_TRUE(s->MediaInfo.IsLive);
    EXPECT_EQ(s->MediaInfo.StreamID, "sink_h264");
    EXPECT_EQ(s->MediaInfo.Vcodec, 2);
    EXPECT_EQ(s->MediaInfo.Acodec, 4);
    EXPECT_TRUE(WaitFor([&] { return h264.pusher->GetPlayers().size() == 1; }));

    EXPECT_FALSE(Streams()->GetStream(Ask("sink_h265")));
    EXPECT_FALSE(Streams()->GetStream(Ask("sink_nobody")));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(h265.pusher->GetPlayers().empty());
}

// What one RTP unit becomes on the stream: the split rule and the times.
TEST(RTSPStream, UnitsBecomePackets) {
    const auto sps = Nal(0x67, 20), pps = Nal(0x68, 4), idr = Nal(0x65, 30);
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> rtp;  // timestamp, payload
        std::vector<Got> want;
    };
    const std::vector<Case> cases = {
        {"stap-a of sps, pps, idr: one packet each",
         {{9000, StapA({sps, pps, idr})}},
         {{0, {20}, 7}, {0, {4}, 8}, {0, {30}, 5}}},
        {"stap-a of two slices of one type: still one packet each",
         {{9000, StapA({Nal(0x41, 10), Nal(0x41, 12), Nal(0x65, 3)})}},
         {{0, {10}, 1}, {0, {12}, 1}, {0, {3}, 5}}},
        {"fragmented idr: rebuilt header byte and the fragments, in one piece",
         {{9000, {0x7c, 0x85, 1, 2, 3}}, {9000, {0x7c, 0x05, 4, 5}}, {9000, {0x7c, 0x45, 6}}},
         {{0, {7}, 5, {0x65, 1, 2, 3, 4, 5, 6}}}},
        {"times from the viewer's start, in ms, truncated",
         {{5000, {0x41, 1}}, {8000, {0x41, 2}}, {11000, {0x41, 3}}, {14000, {0x41, 4}}},
         {{0, {2}, 1}, {33, {2}, 1}, {66, {2}, 1}, {100, {2}, 1}}},
        {"a picture stepping back in time goes 1 ms after the last, never with it",
         {{9000, {0x41, 1}}, {6000, {0x41, 2}}, {6000, {0x41, 3}}, {7000, {0x41, 4}}},
         {{0, {2}, 1}, {1, {2}, 1}, {1, {2}, 1}, {11, {2}, 1}}},
        {"bad and empty packets are skipped",
         {{9000, {0x19, 1}}, {9000, {0x78}}, {9000, {0x41, 7}}},
         {{0, {2}, 1}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "sink_units" + std::to_string(n++);
        Published pub("/" + id);
        auto s = Streams()->GetStream(Ask(id));
        ASSERT_TRUE(s);
        ASSERT_TRUE(WaitFor([&] { return pub.pusher->GetPlayers().size() == 1; }));
        for (const auto& [ts, payload] : c.rtp) pub.Send(ts, true, payload);
        std::vector<Got> got;
        WaitFor([&] {
            auto more = Drain(*s);
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= c.want.size();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto more = Drain(*s);
        got.insert(got.end(), more.begin(), more.end());
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].ts, c.want[i].ts) << i;
            EXPECT_EQ(got[i].sliceSizes, c.want[i].sliceSizes) << i;
            EXPECT_EQ(got[i].type, c.want[i].type) << i;
            if (!c.want[i].bytes.empty()) {
                EXPECT_EQ(got[i].bytes, c.want[i].bytes) << i;
            }
        }
    }
}

// Two viewers joining at different times each start at 0 with a sink of
// their own; one leaving does not disturb the other.
TEST(RTSPStream, ViewersAreIndependent) {
    Published pub("/sink_two");
    auto a = Streams()->GetStream(Ask("sink_two"));
    ASSERT_TRUE(WaitFor([&] { return pub.pusher->GetPlayers().size() == 1; }));
    pub.Send(3000, true, {0x41, 1});
    pub.Send(6000, true, {0x65, 2});  // a key frame: the cache restarts here
    ASSERT_TRUE(WaitFor([&] { return pub.pusher->GopCache().size() == 1; }));
    auto b = Streams()->GetStream(Ask("sink_two"));
    ASSERT_TRUE(WaitFor([&] { return pub.pusher->GetPlayers().size() == 2; }));
    auto players = pub.pusher->GetPlayers();
    EXPECT_NE(players.begin()->first, players.rbegin()->first);
    pub.Send(9000, true, {0x41, 3});
    std::vector<Got> ga, gb;
    ASSERT_TRUE(WaitFor([&] {
        for (auto& g : Drain(*a)) ga.push_back(g);
        for (auto& g : Drain(*b)) gb.push_back(g);
        return ga.size() == 3 && gb.size() == 2;
    }));
    EXPECT_EQ(ga[0].ts, 0u);
    EXPECT_EQ(ga[2].ts, 66u);
    // b starts with the cached key frame, at its own 0.
    EXPECT_EQ(gb[0].type, 5);
    EXPECT_EQ(gb[0].ts, 0u);
    EXPECT_EQ(gb[1].ts, 33u);
    // Both sinks were handed the one conversion of each frame.
    EXPECT_EQ(ga[1].at, gb[0].at);
    EXPECT_EQ(ga[2].at, gb[1].at);

    // The consumer closes: the next unit stops that sink, which leaves.
    a->Close();
    pub.Send(12000, true, {0x41, 4});
    ASSERT_TRUE(WaitFor([&] { return pub.pusher->GetPlayers().size() == 1; }));
    ASSERT_TRUE(WaitFor([&] {
        for (auto& g : Drain(*b)) gb.push_back(g);
        return gb.size() == 3;
    }));
    EXPECT_EQ(gb[2].ts, 66u);

    // The source ends: the remaining sink stops and closes its stream.
    pub.session->Stop();
    ASSERT_TRUE(WaitFor([&] { return b->FrameChan.Closed(); }));
    EXPECT_TRUE(pub.pusher->GetPlayers().empty());
}

// The sink's own queue while its loop does not run: the limit drops the
// oldest packet, pausing empties it and drops arrivals.
// A new sender taking the path over: the viewer's clock goes on one
// picture after its last time, not at the new sender's timestamps, and the
// new sender's units are not taken for the old picture.
TEST(RTSPStream, TakeoverKeepsTheViewersClock) {
    Published pub("/sink_takeover");
    auto s = Streams()->GetStream(Ask("sink_takeover"));
    ASSERT_TRUE(s);
    ASSERT_TRUE(WaitFor([&] { return pub.pusher->GetPlayers().size() == 1; }));
    std::vector<Got> got;
    auto collect = [&](size_t n) {
        return WaitFor([&] {
            auto more = Drain(*s);
            got.insert(got.end(), more.begin(), more.end());
            return got.size() >= n;
        });
    };
    // The old sender's clock is hours into its timestamps.
    const uint32_t base = 90000u * 3600 * 7;
    for (uint32_t ts : {base, base + 3000, base + 6000}) pub.Send(ts, true, {0x41, 1});
    ASSERT_TRUE(collect(3));
    SocketPair sp2;
    auto next = MakeSession(sp2, "/sink_takeover");
    next->VCodec = "H264";
    ASSERT_TRUE(pub.pusher->RebindSession(next));
    // The same timestamp as the old sender's last picture, then the next.
    pub.Send(15000, true, {0x41, 2});
    pub.Send(15000 + 3000, true, {0x41, 3});
    ASSERT_TRUE(collect(5));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[2].ts, 66u);
    EXPECT_GE(got[3].ts, 99u);
    EXPECT_LE(got[3].ts, 100u);
    EXPECT_GE(got[4].ts, 132u);
    EXPECT_LE(got[4].ts, 133u);
    next->Stop();
}

// A path whose source has stopped, while it still is in the registry, is
// answered as an unknown one.
TEST(RTSPStream, StoppedSourceIsNotFound) {
    Published pub("/sink_stopped");
    pub.session->Stoped = true;
    EXPECT_FALSE(Streams()->GetStream(Ask("sink_stopped")));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(pub.pusher->GetPlayers().empty());
    Paths()->RemovePusher(pub.pusher);
}

// A sink whose loop never runs while the test queues: its task is blocked.
struct IdleSink {
    asio::io_context idle;
    std::shared_ptr<Stream> stream = std::make_shared<Stream>(20000);
    std::shared_ptr<Sink> sink;
    IdleSink() {
        stream->HasVideo = true;
        sink = newSink(stream, nullptr, idle.get_executor());
    }
};

// Large packets are bounded by their bytes as well: a viewer's queue never
// holds more than ViewerQueueMaxBytes, the oldest going first.
TEST(Sink, QueueBoundedByBytes) {
    IdleSink s;
    auto& sink = s.sink;
    ASSERT_TRUE(sink);
    const size_t big = 60000, total = ViewerQueueMaxBytes / big + 50;
    for (uint32_t i = 0; i < total; ++i) {
        auto payload = Nal(0x41, big);
        sink->QueueRTP(Rtp(RTP_TYPE_VIDEO, uint16_t(i), i, true, std::move(payload)));
    }
    const size_t kept = ViewerQueueMaxBytes / (big + 12);
    EXPECT_EQ(sink->QueueLen(), kept);
    EXPECT_EQ(sink->Dropped(), total - kept);
    sink->Stop();
}

TEST(Sink, QueueLimitAndPause) {
    IdleSink s;
    auto& sink = s.sink;
    auto& stream = s.stream;
    ASSERT_TRUE(sink);
    EXPECT_FALSE(sink->GetID().empty());
    for (uint32_t i = 0; i < 10241; ++i) sink->QueueRTP(Rtp(RTP_TYPE_VIDEO, uint16_t(i), i, true, {0x41, 1}));
    EXPECT_EQ(sink->QueueLen(), 10240u);
    EXPECT_EQ(sink->Dropped(), 1u);

    struct Step {
        const char* what;
        bool pause;
        size_t queueAfter;
    };
    for (const auto& st : std::vector<Step>{{"pause empties", true, 0}, {"resume keeps empty", false, 0}}) {
        SCOPED_TRACE(st.what);
        sink->Pause(st.pause);
        EXPECT_EQ(sink->QueueLen(), st.queueAfter);
    }
    sink->Pause(true);
    sink->QueueRTP(Rtp(RTP_TYPE_VIDEO, 1, 1, true, {0x41, 1}));
    EXPECT_EQ(sink->QueueLen(), 0u);
    sink->Pause(false);
    sink->QueueRTP(nullptr);  // logged and dropped
    sink->QueueRTP(Rtp(RTP_TYPE_VIDEO, 2, 2, true, {0x41, 1}));
    EXPECT_EQ(sink->QueueLen(), 1u);

    sink->Stop();
    sink->Stop();
    EXPECT_TRUE(sink->IsStoped());
    EXPECT_TRUE(stream->FrameChan.Closed());
    sink->QueueRTP(Rtp(RTP_TYPE_VIDEO, 3, 3, true, {0x41, 1}));
    EXPECT_EQ(sink->QueueLen(), 0u);
}

// A viewer that does not read: its stream fills (1024), the sink's queue
// holds the next 10240 packets and drops older ones; the pusher and another
// viewer go on.
TEST(Sink, StalledViewerLosesOnlyItsOwnPackets) {
    Published pub("/sink_stall");
    auto slow = Streams()->GetStream(Ask("sink_stall"));
    auto fast = Streams()->GetStream(Ask("sink_stall"));
    ASSERT_TRUE(WaitFor([&] { return pub.pusher->GetPlayers().size() == 2; }));
    Sink* slowSink = nullptr;
    for (auto& [id, p] : pub.pusher->GetPlayers()) {
        auto* s = dynamic_cast<Sink*>(p.get());
        ASSERT_TRUE(s);
        if (!slowSink) slowSink = s;
    }
    const int total = 12000;
    size_t fastGot = 0;
    for (int i = 0; i < total; ++i) {
        pub.Send(uint32_t(i) * 3000, true, {0x41, uint8_t(i)});
        if (i % 500 == 0) fastGot += Drain(*fast).size();
        if (i % 2000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(WaitFor([&] {
        fastGot += Drain(*fast).size();
        return fastGot == size_t(total);
    }, std::chrono::seconds(20)));
    // Which sink stalled depends on map order: find it by its stream.
    const size_t full = slow->FrameChan.Size();
    EXPECT_EQ(full, 1024u);
    size_t queued = 0;
    uint64_t dropped = 0;
    // The sinks may live on two loops: the slow one may still be taking
    // the last frames in when the fast one has them all.
    WaitFor([&] {
        queued = 0;
        dropped = 0;
        for (auto& [id, p] : pub.pusher->GetPlayers()) {
            auto* s = dynamic_cast<Sink*>(p.get());
            queued = std::max(queued, s->QueueLen());
            dropped = std::max(dropped, s->Dropped());
        }
        return size_t(total) == 1024 + 1 + queued + dropped;
    });
    EXPECT_LE(queued, 10240u);
    EXPECT_GT(queued + dropped, 0u);
    EXPECT_EQ(size_t(total), 1024 + 1 + queued + dropped);  // one unit waits in the task's hand
}

// A new viewer's backlog (the cached GOP) is queued for it whole, in the
// sink's queue (the viewer's one queue, also before its writer starts), and
// handed over once, so that it leaves in one write; frames after it are
// handed over one by one.
TEST(Sink, BacklogIsHandedOverOnce) {
    Published pub("/sink_backlog");
    const int frames = 6;
    pub.Send(3000, true, {0x65, 1});
    for (int i = 1; i < frames; ++i) pub.Send(3000 + uint32_t(i) * 3000, true, {0x41, uint8_t(i)});
    ASSERT_TRUE(WaitFor([&] { return pub.pusher->GopCache().size() == size_t(frames); }));

    asio::io_context io(1);
    auto stream = Streams()->GetStreamOn(Ask("sink_backlog"), io.get_executor());
    ASSERT_TRUE(stream);
    auto sink = std::dynamic_pointer_cast<Sink>(stream->Producer.lock());
    ASSERT_TRUE(sink);
    std::vector<size_t> drains;  // what was queued at each hand-over
    stream->Drain = [&] { drains.push_back(sink->QueueLen()); };
    ASSERT_TRUE(WaitFor([&] {
        io.poll();
        return !drains.empty() && sink->QueueLen() == size_t(frames);
    }));
    EXPECT_EQ(stream->FrameChan.Size(), 0u);
    EXPECT_EQ(drains, std::vector<size_t>{size_t(frames)});

    pub.Send(3000 + frames * 3000, true, {0x41, 9});
    ASSERT_TRUE(WaitFor([&] {
        io.poll();
        return drains.size() == 2;
    }));
    EXPECT_EQ(drains.back(), size_t(frames + 1));
    // The sink's task lives on this loop: it ends before the loop goes.
    stream->Drain = nullptr;
    sink.reset();
    for (auto& [id, p] : pub.pusher->GetPlayers()) p->Stop();
    ASSERT_TRUE(WaitFor([&] {
        io.poll();
        return pub.pusher->GetPlayers().empty();
    }));
    io.poll();
}

// A writer on the sink's loop that takes from the stream itself (as the
// FLV and RTMP writers do): the sink's queue is then the viewer's only
// one. While the writer takes nothing, frames wait there under its limit,
// the oldest dropped, and nothing piles up on the stream; what the writer
// takes comes converted and in order, and what was queued when the source
// stopped is still taken.
TEST(Sink, PullingWriterHasOneQueue) {
    Published pub("/sink_pull");
    asio::io_context io(1);
    auto stream = Streams()->GetStreamOn(Ask("sink_pull"), io.get_executor());
    ASSERT_TRUE(stream);
    size_t handOvers = 0;
    // What the writer does when it starts on the stream's loop.
    stream->Source = stream->Producer.lock();
    ASSERT_TRUE(stream->Source);
    stream->Drain = [&] { ++handOvers; };
    ASSERT_TRUE(WaitFor([&] {
        io.poll();
        return pub.pusher->GetPlayers().size() == 1;
    }));
    auto player = pub.pusher->GetPlayers().begin()->second;
    auto* sink = dynamic_cast<Sink*>(player.get());
    ASSERT_TRUE(sink);

    const size_t total = size_t(SinkQueueLimit) + 60;
    for (size_t i = 0; i < total; ++i) pub.Send(uint32_t(i) * 3000, true, {0x41, uint8_t(i), uint8_t(i >> 8)});
    ASSERT_TRUE(WaitFor([&] {
        io.poll();
        return sink->QueueLen() + sink->Dropped() == total;
    }, std::chrono::seconds(20)));
    EXPECT_EQ(sink->QueueLen(), size_t(SinkQueueLimit));
    EXPECT_EQ(sink->Dropped(), 60u);
    // The viewer's figures show the drops too.
    ASSERT_TRUE(stream->Viewer);
    EXPECT_EQ(stream->Viewer->Dropped(), 60u);
    EXPECT_EQ(stream->FrameChan.Size(), 0u);
    EXPECT_GT(handOvers, 0u);
    EXPECT_TRUE(stream->Ready());

    auto slices = [](const std::vector<PacketPtr>& ps) {
        std::vector<size_t> out;
        for (const auto& p : ps) {
            auto b = p->Bytes();
            if (b.size() == 3 && (b[0] & 0x1f) == 1) out.push_back(size_t(b[1]) | size_t(b[2]) << 8);
        }
        return out;
    };
    std::vector<PacketPtr> got;
    while (stream->Take(got, 1000) != 0) {
    }
    auto numbers = slices(got);
    ASSERT_EQ(numbers.size(), size_t(SinkQueueLimit));
    for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i + 60) << i;
    EXPECT_TRUE(got.back()->PictureEnd);
    EXPECT_EQ(sink->QueueLen(), 0u);
    EXPECT_FALSE(stream->Ready());

    // The source stops with a picture still queued for the writer.
    pub.Send(uint32_t(total) * 3000, true, {0x41, 7, 7});
    ASSERT_TRUE(WaitFor([&] {
        io.poll();
        return sink->QueueLen() == 1;
    }));
    pub.session->Stop();
    ASSERT_TRUE(WaitFor([&] { return stream->FrameChan.Closed(); }));
    got.clear();
    stream->Take(got, 1000);
    EXPECT_EQ(slices(got), std::vector<size_t>{0x707});
    EXPECT_TRUE(pub.pusher->GetPlayers().empty());

    // The writer leaves: its hooks, and the sink with them, go.
    std::weak_ptr<Player> weak = player;
    player.reset();
    stream->Drain = nullptr;
    stream->Source.reset();
    ASSERT_TRUE(WaitFor([&] {
        io.poll();
        return weak.expired();
    }));
}

// A frame's conversion, shared by its sinks: every NAL unit right after its
// 4-byte length in one buffer, grouped by the depacketized unit it came from.
TEST(Sink, DepacketizeFrame) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::vector<uint8_t>>> packs;  // type, payload
        size_t start;
        std::vector<std::vector<uint8_t>> units;
        std::vector<size_t> groupSizes;
        bool open = false;  // ends inside a unit begun by packet openFrom
        size_t openFrom = 0;
    };
    const std::vector<Case> cases = {
        {"single units, each a group", {{RTP_TYPE_VIDEO, {0x67, 1, 2, 3}}, {RTP_TYPE_VIDEO, {0x68, 4}}}, 0,
         {{0x67, 1, 2, 3}, {0x68, 4}}, {1, 1}},
        {"an aggregation packet is one group of its units", {{RTP_TYPE_VIDEO, StapA({{0x67, 9}, {0x68}, {0x65, 7, 7}})}},
         0, {{0x67, 9}, {0x68}, {0x65, 7, 7}}, {3}},
        {"fragments joined behind the rebuilt header",
         {{RTP_TYPE_VIDEO, {0x7c, 0x85, 1, 2}}, {RTP_TYPE_VIDEO, {0x7c, 0x45, 3}}}, 0, {{0x65, 1, 2, 3}}, {1}},
        {"the limit dropped the start fragment: nothing", {{RTP_TYPE_VIDEO, {0x7c, 0x85, 1}}, {RTP_TYPE_VIDEO, {0x7c, 0x45, 3}}},
         1, {}, {}},
        {"audio and control packets pass by",
         {{RTP_TYPE_AUDIO, {0x41, 1}}, {RTP_TYPE_VIDEOCONTROL, {0x80}}, {RTP_TYPE_VIDEO, {0x41, 2}}}, 0, {{0x41, 2}}, {1}},
        {"a unit left open after a finished one",
         {{RTP_TYPE_VIDEO, {0x41, 5}}, {RTP_TYPE_VIDEO, {0x7c, 0x85, 1}}, {RTP_TYPE_VIDEO, {0x7c, 0x05, 2}}}, 0,
         {{0x41, 5}}, {1}, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RTPPackPtr> packs;
        uint16_t seq = 0;
        for (const auto& [type, payload] : c.packs) packs.push_back(Rtp(type, seq++, 9000, false, payload));
        auto frame = MakeRTPFrame(std::move(packs));
        int errors = 0;
        auto u = DepacketizeFrame(*frame, c.start, [&](const Error&) { ++errors; });
        ASSERT_EQ(u.units.size(), c.units.size());
        for (size_t i = 0; i < u.units.size(); ++i) {
            const auto& unit = u.units[i];
            ASSERT_GE(unit.off, 4u);
            EXPECT_EQ(std::vector<uint8_t>(u.bytes.begin() + long(unit.off), u.bytes.begin() + long(unit.off + unit.len)),
                      c.units[i]);
            const uint8_t* l = u.bytes.data() + unit.off - 4;
            EXPECT_EQ(size_t(l[0]) << 24 | size_t(l[1]) << 16 | size_t(l[2]) << 8 | l[3], unit.len);
        }
        std::vector<size_t> sizes;
        for (const auto& g : u.groups) {
            sizes.push_back(g.count);
            EXPECT_EQ(g.timestamp, 9000u);
        }
        EXPECT_EQ(sizes, c.groupSizes);
        EXPECT_EQ(u.open, c.open);
        if (c.open) {
            EXPECT_EQ(u.openFrom, c.openFrom);
        }
        EXPECT_EQ(errors, 0);

        // Derived once per frame, whoever asks.
        int made = 0;
        auto make = [&] {
            ++made;
            return std::make_shared<const SinkUnits>(DepacketizeFrame(*frame, 0));
        };
        auto first = frame->Derived.Get<SinkUnits>(make);
        EXPECT_EQ(frame->Derived.Get<SinkUnits>(make), first);
        EXPECT_EQ(made, 1);
    }
}
