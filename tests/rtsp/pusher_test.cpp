#include <gtest/gtest.h>

#include <mutex>

#include "rtsp/pusher.hpp"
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

// Separate SPS, PPS and IDR: the cache restarts at the SPS and again at the
// IDR's first fragment; audio is never cached.
TEST_F(PusherFixture, GopCacheRestartsAtSequenceStart) {
    Make("H264");
    pusher->Start();
    uint16_t seq = 0;
    pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, 1000, true, {0x41, 1}));   // before any key frame: cached
    pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, 2000, false, {0x67, 1}));  // SPS: restart
    pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, 2000, false, {0x68, 1}));  // PPS
    pusher->QueueRTP(Rtp(RTP_TYPE_AUDIO, 77, 5, true, {1, 2}));             // audio: not cached
    pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, 2000, false, {0x7c, 0x85, 1}));  // IDR start: restart
    pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, 2000, true, {0x7c, 0x45, 1}));   // IDR end
    pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, seq++, 3000, true, {0x41, 1}));
    ASSERT_TRUE(WaitFor([&] { return pusher->GopCache().size() == 3; }));
    auto cache = pusher->GopCache();
    EXPECT_EQ(SeqOf(cache[0]), 3);
    EXPECT_EQ(SeqOf(cache[2]), 5);

    auto player = std::make_shared<FakePlayer>("p1");
    pusher->AddPlayer(player);
    EXPECT_EQ(player->starts.load(), 1);
    ASSERT_EQ(player->Got().size(), 3u);
    EXPECT_EQ(SeqOf(player->Got()[0]), 3);  // starts on the IDR

    // Adding the same player again queues the cache again but attaches once.
    pusher->AddPlayer(player);
    EXPECT_EQ(player->starts.load(), 1);
    EXPECT_EQ(player->Got().size(), 6u);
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

TEST_F(PusherFixture, ClearAndRemovePlayers) {
    Make("H264");
    auto a = std::make_shared<FakePlayer>("a");
    auto b = std::make_shared<FakePlayer>("b");
    pusher->AddPlayer(a).AddPlayer(b);
    EXPECT_TRUE(pusher->HasPlayer(a));
    pusher->RemovePlayer(a);
    EXPECT_FALSE(pusher->HasPlayer(a));
    EXPECT_TRUE(pusher->HasPlayer(b));
    pusher->BroadcastRTP(Rtp(RTP_TYPE_AUDIO, 1, 1, true, {1}));
    EXPECT_EQ(a->Got().size(), 0u);
    EXPECT_EQ(b->Got().size(), 1u);
    pusher->ClearPlayer();
    EXPECT_EQ(b->stops.load(), 1);
    EXPECT_TRUE(pusher->GetPlayers().empty());
    // Output counter: the broadcast packet (13 bytes) to one player.
    EXPECT_EQ(pusher->OutBytes(), 13);
}

TEST(Server, RegistryByPathAndIdentity) {
    auto srv = GetServer();
    SocketPair sp1, sp2;
    auto s1 = MakeSession(sp1, "/registry-same");
    auto s2 = MakeSession(sp2, "/registry-same");
    auto p1 = Pusher::NewPusher(s1);
    auto p2 = Pusher::NewPusher(s2);
    const size_t before = srv->GetPusherSize();
    EXPECT_TRUE(srv->AddPusher(p1));
    EXPECT_FALSE(srv->AddPusher(p2));
    EXPECT_EQ(srv->GetPusher("/registry-same"), p1);
    auto snapshot = srv->GetPushers();
    srv->RemovePusher(p2);  // another identity: nothing happens
    EXPECT_EQ(srv->GetPusher("/registry-same"), p1);
    srv->RemovePusher(p1);
    EXPECT_EQ(srv->GetPusher("/registry-same"), nullptr);
    EXPECT_TRUE(snapshot.contains("/registry-same"));  // the snapshot is a copy
    EXPECT_EQ(srv->GetPusherSize(), before);
    s1->Stop();
    s2->Stop();
}

// A burst of registrations beyond the event queue must still reach the
// status watcher: a lost add leaves a camera offline for good, a lost remove
// leaves it never pulled again.
TEST(Server, EventBurstBeyondQueueIsNotLost) {
    auto srv = GetServer();
    auto drain = [](Chan<std::shared_ptr<Pusher>>& ch, const std::string& prefix) {
        size_t n = 0;
        while (auto p = ch.TryRecv())
            if ((*p)->Path().rfind(prefix, 0) == 0) ++n;
        return n;
    };
    drain(srv->ReadAddEvent(), "");
    drain(srv->ReadRemoveREvent(), "");
    const size_t burst = PusherEventQueueCapacity + 100;
    // Sessions without a connection: only their paths matter here.
    std::vector<std::shared_ptr<Session>> sessions;
    std::vector<std::shared_ptr<Pusher>> pushers;
    for (size_t i = 0; i < burst; ++i) {
        sessions.push_back(Session::NewSession(srv, tcp::socket(Runtime::Get().Next())));
        sessions.back()->Path = "/burst-" + std::to_string(i);
        pushers.push_back(Pusher::NewPusher(sessions.back()));
        ASSERT_TRUE(srv->AddPusher(pushers.back()));
    }
    for (auto& p : pushers) srv->RemovePusher(p);
    size_t added = 0, removed = 0;
    EXPECT_TRUE(WaitFor([&] {
        added += drain(srv->ReadAddEvent(), "/burst-");
        removed += drain(srv->ReadRemoveREvent(), "/burst-");
        return added == burst && removed == burst;
    }));
    EXPECT_EQ(added, burst);
    EXPECT_EQ(removed, burst);
    for (auto& s : sessions) s->Stop();
}
