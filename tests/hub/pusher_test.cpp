#include <gtest/gtest.h>

#include <mutex>

#include "hub/pusher.hpp"
#include "rtsp/fixtures.hpp"

using namespace camrelay;
using namespace camrelay::testing;

namespace {

// Records what a pusher hands it, batch by batch.
class FakePlayer : public Player {
public:
    explicit FakePlayer(std::string id) : id_(std::move(id)) {}
    std::string GetID() const override { return id_; }
    void Pause(bool) override {}
    void QueueRTP(const RTPPackPtr& p) override {
        std::lock_guard lk(mu);
        got.push_back(p);
        batches.push_back(1);
    }
    void QueueRTPs(std::span<const RTPPackPtr> ps) override {
        std::lock_guard lk(mu);
        got.insert(got.end(), ps.begin(), ps.end());
        batches.push_back(ps.size());
    }
    void Start() override { ++starts; }
    void Stop() override { ++stops; }
    std::string String() const override { return "fake[" + id_ + "]"; }

    std::vector<RTPPackPtr> Got() {
        std::lock_guard lk(mu);
        return got;
    }
    std::vector<size_t> Batches() {
        std::lock_guard lk(mu);
        return batches;
    }
    std::atomic<int> starts{0}, stops{0};

private:
    std::string id_;
    std::mutex mu;
    std::vector<RTPPackPtr> got;
    std::vector<size_t> batches;
};

struct PusherFixture : ::testing::Test {
    SocketPair sp;
    std::shared_ptr<Session> session;
    std::shared_ptr<Pusher> pusher;

    void Make(const std::string& codec) {
        session = MakeSession(sp, "/pusher-test");
        session->VCodec = codec;
        pusher = Pusher::NewPusher(session);
    }
};

}  // namespace

TEST_F(PusherFixture, SequenceStartH264) {
    Make("H264");
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        bool want;
    } cases[] = {
        {"IDR single", {0x65, 1}, true},
        {"SPS single", {0x67, 1}, true},
        {"PPS single", {0x68, 1}, false},
        {"non-IDR slice", {0x41, 1}, false},
        {"FU-A start IDR", {0x7c, 0x85, 1}, true},
        {"FU-A middle IDR", {0x7c, 0x05, 1}, false},
        {"FU-A without header", {0x7c}, false},
        {"STAP-A zero size", {0x78, 0, 0, 0x67}, false},
        {"STAP-A unit past end", {0x78, 0, 50, 0x65}, true},
        {"STAP-A header cut", {0x78, 0}, false},
        {"type 25", {0x79, 0x65}, false},
        {"type 30", {0x7e, 0x65}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(pusher->shouldSequenceStart(c.payload), c.want) << c.name;
    EXPECT_FALSE(pusher->SpsPpsInSTAPaPack());

    // SPS + PPS aggregated: a sequence start that from then on hides lone IDRs.
    std::vector<uint8_t> stap = {0x78, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xce};
    EXPECT_TRUE(pusher->shouldSequenceStart(stap));
    EXPECT_TRUE(pusher->SpsPpsInSTAPaPack());
    EXPECT_FALSE(pusher->shouldSequenceStart(std::vector<uint8_t>{0x65, 1}));
    EXPECT_FALSE(pusher->shouldSequenceStart(std::vector<uint8_t>{0x7c, 0x85, 1}));
    EXPECT_TRUE(pusher->shouldSequenceStart(std::vector<uint8_t>{0x67, 1}));
}

TEST_F(PusherFixture, SequenceStartThreeIdrsInStapA) {
    Make("h264");
    // 5 + 5 + 5 = 15: taken as SPS+PPS as well.
    std::vector<uint8_t> stap = {0x78, 0, 1, 0x65, 0, 1, 0x65, 0, 1, 0x65};
    EXPECT_TRUE(pusher->shouldSequenceStart(stap));
    EXPECT_TRUE(pusher->SpsPpsInSTAPaPack());
}

TEST_F(PusherFixture, SequenceStartH265AndOthers) {
    Make("H265");
    std::vector<uint8_t> vps199(199, 0), vps200(200, 0);
    vps199[0] = vps200[0] = 32 << 1;
    EXPECT_FALSE(pusher->shouldSequenceStart(vps199));
    EXPECT_TRUE(pusher->shouldSequenceStart(vps200));
    EXPECT_TRUE(pusher->shouldSequenceStart(std::vector<uint8_t>{19 << 1, 1, 0}));          // IDR_W_RADL
    EXPECT_TRUE(pusher->shouldSequenceStart(std::vector<uint8_t>{49 << 1, 1, 0x80 | 19}));  // FU start
    EXPECT_FALSE(pusher->shouldSequenceStart(std::vector<uint8_t>{49 << 1, 1, 19}));        // FU middle
    EXPECT_FALSE(pusher->shouldSequenceStart(std::vector<uint8_t>{48 << 1, 1, 0}));         // AP
    EXPECT_FALSE(pusher->shouldSequenceStart(std::vector<uint8_t>{19 << 1, 1}));            // too short

    SocketPair sp2;
    auto other = MakeSession(sp2, "/other");
    other->VCodec = "MP4V";
    auto p2 = Pusher::NewPusher(other);
    EXPECT_FALSE(p2->shouldSequenceStart(std::vector<uint8_t>{0x65, 1}));
}

// Separate SPS, PPS and IDR: the cache restarts at the SPS, the first packet
// of the key picture, and keeps its PPS and IDR; audio is never cached.
TEST_F(PusherFixture, GopCacheRestartsAtSequenceStart) {
    Make("H264");
    pusher->Start();
    uint16_t seq = 0;
    pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, 1000, true, {0x41, 1}));   // before any key frame: cached
    pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, 2000, false, {0x67, 1}));  // SPS: restart
    pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, 2000, false, {0x68, 1}));  // PPS
    pusher->QueueRTP(Rtp(RTP_TYPE_AUDIO, 77, 5, true, {1, 2}));             // audio: not cached
    pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, 2000, false, {0x7c, 0x85, 1}));  // IDR start
    pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, 2000, true, {0x7c, 0x45, 1}));   // IDR end
    pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, 3000, true, {0x41, 1}));
    ASSERT_TRUE(WaitFor([&] { return pusher->GopCache().size() == 5; }));
    auto cache = pusher->GopCache();
    EXPECT_EQ(SeqOf(cache[0]), 1);
    EXPECT_EQ(SeqOf(cache[4]), 5);
    EXPECT_TRUE(pusher->GopCacheKeyed());

    auto player = std::make_shared<FakePlayer>("p1");
    pusher->AddPlayer(player);
    EXPECT_EQ(player->starts.load(), 1);
    ASSERT_EQ(player->Got().size(), 5u);
    EXPECT_EQ(SeqOf(player->Got()[0]), 1);  // starts on the SPS

    // Adding the same player again queues the cache again but attaches once.
    pusher->AddPlayer(player);
    EXPECT_EQ(player->starts.load(), 1);
    EXPECT_EQ(player->Got().size(), 10u);
    EXPECT_EQ(pusher->GetPlayers().size(), 1u);
    session->Stop();
}

// A player that joins while packets flow gets the cache and then every later
// packet: no gap and no repeat at the join.
TEST_F(PusherFixture, JoinMidStreamHasNoGapOrRepeat) {
    Make("H264");
    pusher->Start();
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        uint16_t seq = 0;
        uint32_t ts = 0;
        for (int frame = 0; frame < 400 && feeding; ++frame) {
            ts += 3000;
            bool key = frame % 25 == 0;
            pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, ts, false, {uint8_t(key ? 0x7c : 0x5c), uint8_t(key ? 0x85 : 0x81), 1}));
            pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, ts, true, {uint8_t(key ? 0x7c : 0x5c), uint8_t(key ? 0x45 : 0x41), 1}));
            if (frame % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto player = std::make_shared<FakePlayer>("late");
    pusher->AddPlayer(player);
    feeder.join();
    ASSERT_TRUE(WaitFor([&] {
        auto g = player->Got();
        return !g.empty() && SeqOf(g.back()) == 799;
    }));
    auto got = player->Got();
    // Starts on a key frame's first fragment.
    EXPECT_EQ(got.front()->Buffer[12 + 1], 0x85);
    for (size_t i = 1; i < got.size(); ++i) ASSERT_EQ(SeqOf(got[i]), uint16_t(SeqOf(got[i - 1]) + 1)) << i;
    // Live packets arrive one frame per batch (two packets each).
    auto batches = player->Batches();
    for (size_t i = 1; i < batches.size(); ++i) EXPECT_EQ(batches[i], 2u) << i;
    session->Stop();
}

// However a key picture is carried (several slices, parameter sets and SEI
// as packets of their own, aggregated or fragmented, or parameter sets sent
// as a picture of their own just before it), the cache begins at its first
// packet and holds every packet of it.
TEST_F(PusherFixture, GopCacheBeginsAtTheKeyPicturesFirstPacket) {
    using Payloads = std::vector<std::vector<uint8_t>>;
    const std::vector<uint8_t> aud = {0x09, 0x10}, sei = {0x06, 5, 1, 0x80}, sps = {0x67, 0x42, 0, 0x1e},
                               pps = {0x68, 0xce};
    struct Case {
        const char* name;
        const char* codec;
        Payloads before;  // a picture of parameter sets just ahead (its own timestamp)
        Payloads key;     // the key picture's packets, in order
        std::vector<uint8_t> pSlice;
    };
    const std::vector<Case> cases = {
        {"four single-NAL IDR slices after SEI (x264 zerolatency)", "H264", {},
         {sei, {0x65, 0x88, 1}, {0x65, 0x88, 2}, {0x65, 0x88, 3}, {0x65, 0x88, 4}}, {0x41, 1}},
        {"delimiter, parameter sets and two fragmented slices", "H264", {},
         {aud, sps, pps, {0x7c, 0x85, 1}, {0x7c, 0x45, 2}, {0x7c, 0x85, 3}, {0x7c, 0x05, 4}, {0x7c, 0x45, 5}},
         {0x41, 1}},
        {"SEI, then SPS and PPS aggregated, then IDR fragments", "H264", {},
         {sei, StapA({sps, pps}), {0x7c, 0x85, 1}, {0x7c, 0x45, 2}}, {0x41, 1}},
        {"delimiter and SEI aggregated, then slices", "H264", {},
         {StapA({aud, sei}), {0x65, 0x88, 1}, {0x65, 0x88, 2}}, {0x41, 1}},
        {"parameter sets as a picture of their own", "H264", {sps, pps}, {{0x65, 0x88, 1}, {0x65, 0x88, 2}},
         {0x41, 1}},
        {"H.265: prefix SEI, then IDR fragments of two slices", "H265", {},
         {{39 << 1, 1, 5}, {49 << 1, 1, 0x80 | 19, 1}, {49 << 1, 1, 0x40 | 19, 2}, {19 << 1, 1, 3}},
         {1 << 1, 1, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair csp;
        auto s = MakeSession(csp, "/gop-case");
        s->VCodec = c.codec;
        auto p = Pusher::NewPusher(s);
        p->Start();
        uint16_t seq = 0;
        uint32_t ts = 0;
        auto picture = [&](const Payloads& packets) {
            ts += 3000;
            for (size_t i = 0; i < packets.size(); ++i)
                p->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, ts, i + 1 == packets.size(), packets[i]));
        };
        // A first group of pictures, the one under test, and a P picture.
        picture(c.key);
        picture({c.pSlice});
        picture({c.pSlice});
        const uint16_t first = seq;
        if (!c.before.empty()) picture(c.before);
        picture(c.key);
        picture({c.pSlice});
        const size_t want = c.before.size() + c.key.size() + 1;
        ASSERT_TRUE(WaitFor([&] { auto g = p->GopCache(); return !g.empty() && SeqOf(g.back()) == seq - 1; }));
        auto cache = p->GopCache();
        ASSERT_EQ(cache.size(), want);
        for (size_t i = 0; i < want; ++i) EXPECT_EQ(SeqOf(cache[i]), uint16_t(first + i)) << i;
        s->Stop();
    }
}

// After the cache overflows it holds nothing until the next key picture; a
// player joining meanwhile gets nothing before that key picture's first
// packet, then everything.
TEST_F(PusherFixture, OverflowedCacheWaitsForTheNextKeyPicture) {
    Make("H264");
    pusher->Start();
    uint16_t seq = 0;
    uint32_t ts = 0;
    std::vector<uint8_t> big(1400, 0xAB);
    big[0] = 0x7c;
    auto picture = [&](uint8_t type, size_t packets) {
        ts += 3000;
        for (size_t i = 0; i < packets; ++i) {
            big[1] = uint8_t(type | (i == 0 ? 0x80 : 0) | (i + 1 == packets ? 0x40 : 0));
            pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, ts, i + 1 == packets, big));
        }
    };
    auto watcher = std::make_shared<FakePlayer>("watcher");
    pusher->AddPlayer(watcher);
    auto seen = [&](const std::shared_ptr<FakePlayer>& pl) {
        return WaitFor([&] { auto g = pl->Got(); return !g.empty() && SeqOf(g.back()) == uint16_t(seq - 1); });
    };
    picture(5, 100);
    ASSERT_TRUE(seen(watcher));
    EXPECT_TRUE(pusher->GopCacheKeyed());
    // Past 32 MiB of P pictures (fewer packets than the packet bound).
    for (int i = 0; i < 130; ++i) picture(1, 200);
    ASSERT_TRUE(seen(watcher));
    EXPECT_FALSE(pusher->GopCacheKeyed());
    EXPECT_TRUE(pusher->GopCache().empty());
    auto late = std::make_shared<FakePlayer>("late");
    pusher->AddPlayer(late);
    picture(1, 10);
    picture(1, 10);
    ASSERT_TRUE(seen(watcher));
    EXPECT_TRUE(pusher->GopCache().empty());
    EXPECT_TRUE(late->Got().empty());
    EXPECT_EQ(late->starts.load(), 1);
    const uint16_t keyAt = seq;
    pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, ts + 3000, false, {0x09, 0x10}));  // delimiter first
    picture(5, 20);  // the key picture (the same timestamp as its delimiter)
    picture(1, 10);
    ASSERT_TRUE(seen(late));
    auto got = late->Got();
    EXPECT_EQ(SeqOf(got.front()), keyAt);
    EXPECT_EQ(got.size(), 31u);
    EXPECT_TRUE(pusher->GopCacheKeyed());
    EXPECT_EQ(pusher->GopCache().size(), 31u);
    session->Stop();
}

// A player attached to a pusher whose source stopped is ended at once, not
// left waiting for packets that never come.
TEST_F(PusherFixture, PlayerAttachedAfterTheSourceStoppedIsEnded) {
    Make("H264");
    pusher->Start();
    auto early = std::make_shared<FakePlayer>("early");
    pusher->AddPlayer(early);
    session->Stop();
    ASSERT_TRUE(WaitFor([&] { return early->stops.load() == 1; }));
    auto late = std::make_shared<FakePlayer>("late");
    pusher->AddPlayer(late);
    EXPECT_EQ(late->stops.load(), 1);
    EXPECT_FALSE(pusher->HasPlayer(late));
}

TEST_F(PusherFixture, ClearAndRemovePlayers) {
    Make("H264");
    pusher->Start();
    auto a = std::make_shared<FakePlayer>("a");
    auto b = std::make_shared<FakePlayer>("b");
    pusher->AddPlayer(a).AddPlayer(b);
    EXPECT_TRUE(pusher->HasPlayer(a));
    pusher->RemovePlayer(a);
    EXPECT_FALSE(pusher->HasPlayer(a));
    EXPECT_TRUE(pusher->HasPlayer(b));
    // An audio packet is a frame of its own: it goes out at once.
    pusher->QueueRTP(Rtp(RTP_TYPE_AUDIO, 1, 1, true, {1}));
    ASSERT_TRUE(WaitFor([&] { return !b->Got().empty(); }));
    EXPECT_EQ(a->Got().size(), 0u);
    EXPECT_EQ(b->Got().size(), 1u);
    pusher->ClearPlayer();
    EXPECT_EQ(b->stops.load(), 1);
    EXPECT_TRUE(pusher->GetPlayers().empty());
    // Output counter: the broadcast packet (13 bytes) to one player.
    EXPECT_EQ(pusher->OutBytes(), 13);
}


// The path's figures count pictures and key pictures from what comes in,
// whether or not the pusher keeps a cache for joiners.
TEST_F(PusherFixture, FiguresCountPicturesWithAndWithoutTheCache) {
    const std::vector<uint8_t> aud = {0x09, 0x10}, sps = {0x67, 0x42, 0, 0x1e}, pps = {0x68, 0xce};
    for (const bool cache : {true, false}) {
        SCOPED_TRACE(cache ? "cache on" : "cache off");
        SocketPair csp;
        auto s = MakeSession(csp, cache ? "/figures-cache" : "/figures-nocache");
        s->VCodec = "H264";
        auto p = Pusher::NewPusher(s);
        p->SetGopCacheEnable(cache);
        p->Start();
        auto st = p->Stats();
        ASSERT_TRUE(st);
        uint16_t seq = 0;
        uint32_t ts = 0;
        auto picture = [&](const std::vector<std::vector<uint8_t>>& packets) {
            ts += 3000;
            for (size_t i = 0; i < packets.size(); ++i)
                p->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, ts, i + 1 == packets.size(), packets[i]));
        };
        // Three groups of five pictures: a key picture behind a delimiter
        // and its parameter sets, in fragments, then four P pictures.
        for (int g = 0; g < 3; ++g) {
            picture({aud, sps, pps, {0x7c, 0x85, 1}, {0x7c, 0x45, 2}});
            for (int i = 0; i < 4; ++i) picture({aud, {0x5c, 0x81, 1}, {0x5c, 0x41, 2}});
        }
        ASSERT_TRUE(WaitFor([&] { return st->Read(false).receivedFrames == 15; })) << st->Read(false).receivedFrames;
        const auto f = st->Read(false);
        EXPECT_EQ(f.keyFrames, 3u);
        EXPECT_EQ(f.gopFrames, 5u);
        EXPECT_GT(f.receivedBytes, 0u);
        s->Stop();
    }
}
