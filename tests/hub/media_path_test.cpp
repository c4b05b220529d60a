// The media path end to end inside the process: a source's packets batched
// into frames on its own loop, handed to players on several loops, the
// viewer queue, and interleaved frames parsed in place from the read buffer.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <random>

#include "rtsp/configs.hpp"
#include "rtsp/fixtures.hpp"
#include "hub/pusher.hpp"
#include "util/random.hpp"

using namespace camrelay;
using namespace camrelay::testing;

namespace {

// A player bound to one loop that records the sequence numbers it is given
// and notes any call that comes on another thread.
class LoopPlayer : public Player {
public:
    LoopPlayer(std::string id, Executor ex) : id_(std::move(id)), ex_(std::move(ex)) {}
    std::string GetID() const override { return id_; }
    void Pause(bool) override {}
    void QueueRTP(const RTPPackPtr&) override { wrongThread = true; }
    Executor GetExecutor() const override { return ex_; }
    void QueueFrame(const RTPFramePtr& f) override {
        if (!RunningIn(ex_)) wrongThread = true;
        std::lock_guard lk(mu_);
        for (const auto& p : f->packs) seqs_.push_back(SeqOf(p));
    }
    void Start() override {}
    void Stop() override {}
    std::string String() const override { return "loop[" + id_ + "]"; }

    std::vector<uint16_t> Seqs() {
        std::lock_guard lk(mu_);
        return seqs_;
    }
    std::atomic<bool> wrongThread{false};

private:
    std::string id_;
    Executor ex_;
    std::mutex mu_;
    std::vector<uint16_t> seqs_;
};

// Two executors on different loops of the runtime.
std::pair<Executor, Executor> TwoLoops(const Executor& first) {
    for (int i = 0; i < 16; ++i) {
        auto ex = Runtime::Get().Next();
        if (LoopKey(ex) != LoopKey(first)) return {first, ex};
    }
    return {first, first};
}


// Frames of two packets, a key frame every 25 frames; packet i has sequence
// number i and the key frame's first fragment says so.
std::vector<RTPPackPtr> FramePackets(int frame) {
    const bool key = frame % 25 == 0;
    const uint16_t seq = uint16_t(frame * 2);
    const uint32_t ts = uint32_t(frame) * 3600;
    return {Rtp(RTP_TYPE_VIDEO, seq, ts, false, {uint8_t(key ? 0x7c : 0x5c), uint8_t(key ? 0x85 : 0x81), 1}),
            Rtp(RTP_TYPE_VIDEO, uint16_t(seq + 1), ts, true, {uint8_t(key ? 0x7c : 0x5c), uint8_t(key ? 0x45 : 0x41), 1})};
}

}  // namespace

// Players on two loops join while a source feeds its pusher inline on its own
// loop; the attach comes from the test thread, from the pusher's loop and from
// the player's own loop. Each player starts on a key frame and then gets
// every packet once, in order, always on its own loop.
TEST(MediaPath, JoinMidStreamAcrossLoops) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        SocketPair sp;
        auto session = MakeSession(sp, "/media-path/" + ShortID());
        session->VCodec = "H264";
        auto pusher = Pusher::NewPusher(session);
        pusher->Start();
        auto [src, other] = TwoLoops(session->GetExecutor());
        ASSERT_NE(LoopKey(src), LoopKey(other)) << "the runtime needs two loops";

        struct Join {
            const char* name;
            bool onSourceLoop;  // the player lives on the source's loop
            int from;           // 0: test thread, 1: source loop, 2: player's loop
            int atFrame;
        };
        const Join joins[] = {
            {"source loop, from test thread", true, 0, 30},  {"other loop, from test thread", false, 0, 60},
            {"other loop, from source loop", false, 1, 90},  {"source loop, from own loop", true, 2, 120},
            {"other loop, from own loop", false, 2, 150},     {"other loop, before any packet", false, 0, 0},
        };
        std::vector<std::shared_ptr<LoopPlayer>> players;
        const int frames = 400;
        size_t next = 0;
        for (int f = 0; f < frames; ++f) {
            while (next < std::size(joins) && joins[next].atFrame == f) {
                const auto& j = joins[next++];
                auto ex = j.onSourceLoop ? src : other;
                auto p = std::make_shared<LoopPlayer>(j.name, ex);
                players.push_back(p);
                if (j.from == 0) {
                    pusher->AddPlayer(p);
                } else {
                    asio::post(j.from == 1 ? src : ex, [pusher, p] { pusher->AddPlayer(p); });
                }
            }
            // As the session's read task does: handlers called on its loop.
            asio::post(src, [session, packs = FramePackets(f)] {
                for (const auto& pack : packs)
                    for (auto& h : session->RTPHandles) h(pack);
            });
            if (f % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const uint16_t last = uint16_t(frames * 2 - 1);
        for (auto& p : players) {
            SCOPED_TRACE(p->GetID());
            ASSERT_TRUE(WaitFor([&] {
                auto s = p->Seqs();
                return !s.empty() && s.back() == last;
            }));
            auto s = p->Seqs();
            EXPECT_EQ(s.front() % 50, 0) << "starts on a key frame, got " << s.front();
            for (size_t i = 1; i < s.size(); ++i) ASSERT_EQ(s[i], uint16_t(s[i - 1] + 1)) << "at " << i;
            EXPECT_FALSE(p->wrongThread.load());
        }
        EXPECT_EQ(pusher->GetPlayers().size(), players.size());
        session->Stop();
    }
}

// The viewer queue counts packets across frames and drops the oldest ones.
TEST(MediaPath, FrameQueueLimitCountsPackets) {
    auto frame = [](std::initializer_list<uint16_t> seqs, size_t payload = 1) {
        std::vector<RTPPackPtr> ps;
        for (auto s : seqs) ps.push_back(Rtp(RTP_TYPE_VIDEO, s, 0, false, std::vector<uint8_t>(payload, 0x41)));
        return MakeRTPFrame(std::move(ps));
    };
    auto flat = [](const std::vector<RTPFramePtr>& fs, size_t skip) {
        std::vector<uint16_t> out;
        for (size_t i = 0; i < fs.size(); ++i)
            for (size_t k = i == 0 ? skip : 0; k < fs[i]->packs.size(); ++k) out.push_back(SeqOf(fs[i]->packs[k]));
        return out;
    };
    struct Case {
        const char* name;
        int64_t limit;
        std::vector<RTPFramePtr> frames;
        std::vector<uint16_t> want;
        size_t dropped;
        bool overflow;
    } cases[] = {
        {"no limit", 0, {frame({1, 2, 3}), frame({4, 5, 6})}, {1, 2, 3, 4, 5, 6}, 0, false},
        {"limit inside the front frame", 4, {frame({1, 2, 3}), frame({4, 5, 6})}, {3, 4, 5, 6}, 2, false},
        {"limit drops whole frames", 2, {frame({1, 2}), frame({3}), frame({4, 5})}, {4, 5}, 3, false},
        {"limit 1 keeps the newest packet", 1, {frame({1, 2, 3})}, {3}, 2, false},
        {"negative limit: none", -5, {frame({1, 2, 3})}, {1, 2, 3}, 0, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameQueue q;
        size_t dropped = 0;
        for (auto& f : c.frames) dropped += q.Push(std::span<const RTPFramePtr>(&f, 1), c.limit).dropped;
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(q.Packets(), c.want.size());
        EXPECT_EQ(q.Bytes(), c.want.size() * 13);
        std::vector<RTPFramePtr> out;
        size_t skip = 0;
        q.TakeAll(out, skip);
        EXPECT_EQ(flat(out, skip), c.want);
        EXPECT_TRUE(q.Empty());
    }
    // Without a limit the safety bounds stop a viewer that does not read,
    // by packets and by bytes.
    FrameQueue q;
    std::vector<RTPFramePtr> many;
    for (size_t i = 0; i < PlayerSafetyMaxPackets; ++i) many.push_back(frame({uint16_t(i)}));
    EXPECT_FALSE(q.Push(many, 0).overflow);
    auto one = frame({1});
    EXPECT_TRUE(q.Push(std::span<const RTPFramePtr>(&one, 1), 0).overflow);
    FrameQueue big;
    auto huge = frame({1, 2, 3}, 60000);
    bool overflow = false;
    for (size_t i = 0; i < PlayerSafetyMaxBytes / (3 * 60000) + 1 && !overflow; ++i)
        overflow = big.Push(std::span<const RTPFramePtr>(&huge, 1), 0).overflow;
    EXPECT_TRUE(overflow);
    EXPECT_LT(big.Packets(), PlayerSafetyMaxPackets);
    // With a packet limit, large packets are bounded by their bytes too:
    // the oldest go, whole frames first, and the newest stay.
    struct ByteCase {
        const char* name;
        int64_t limit;
        size_t maxBytes;
        size_t frames;  // of three 60000-byte packets each
        size_t wantPackets;
    } byteCases[] = {
        {"viewer bound", 10240, ViewerQueueMaxBytes, ViewerQueueMaxBytes / (3 * 60000) + 20,
         ViewerQueueMaxBytes / 60012},
        {"cut inside a frame", 100, 5 * 60012, 4, 5},
        {"packets bind first", 4, 100 * 60012, 4, 4},
    };
    for (const auto& c : byteCases) {
        SCOPED_TRACE(c.name);
        FrameQueue q;
        size_t dropped = 0;
        for (size_t i = 0; i < c.frames; ++i) {
            auto f = frame({uint16_t(3 * i), uint16_t(3 * i + 1), uint16_t(3 * i + 2)}, 60000);
            auto a = q.Push(std::span<const RTPFramePtr>(&f, 1), c.limit, c.maxBytes);
            EXPECT_FALSE(a.overflow);
            dropped += a.dropped;
        }
        EXPECT_LE(q.Bytes(), c.maxBytes);
        EXPECT_EQ(q.Packets(), c.wantPackets);
        EXPECT_EQ(q.Bytes(), c.wantPackets * 60012);
        EXPECT_EQ(dropped + q.Packets(), 3 * c.frames);
        std::vector<RTPFramePtr> out;
        size_t skip = 0;
        q.TakeAll(out, skip);
        auto seqs = flat(out, skip);
        ASSERT_FALSE(seqs.empty());
        EXPECT_EQ(seqs.back(), uint16_t(3 * c.frames - 1));
        EXPECT_EQ(seqs.front(), uint16_t(3 * c.frames - c.wantPackets));
    }
}

namespace {

std::string Url(const std::string& path) { return "rtsp://127.0.0.1:" + std::to_string(StartedServerPort()) + path; }

struct Peer {
    explicit Peer(int port = StartedServerPort()) : c(port, 5000) {}
    RawRtsp c;
    int cseq = 1;
    std::optional<RawResponse> Do(const std::string& method, const std::string& url,
                                  std::map<std::string, std::string> h = {}, const std::string& body = "") {
        c.Send(c.Request(method, url, cseq++, h, body));
        return c.ReadResponse();
    }
};

bool Publish(Peer& s, const std::string& path) {
    auto r = s.Do("ANNOUNCE", Url(path), {{"Content-Type", "application/sdp"}}, kTestSdp);
    if (!r || r->code != 200) return false;
    r = s.Do("SETUP", Url(path) + "/streamid=0", {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
    if (!r || r->code != 200) return false;
    r = s.Do("RECORD", Url(path));
    return r && r->code == 200;
}

bool Play(Peer& p, const std::string& path, const std::string& transport) {
    auto r = p.Do("DESCRIBE", Url(path));
    if (!r || r->code != 200) return false;
    r = p.Do("SETUP", Url(path) + "/streamid=0", {{"Transport", transport}});
    if (!r || r->code != 200) return false;
    r = p.Do("PLAY", Url(path), {{"Range", "npt=0.000-"}});
    return r && r->code == 200;
}

}  // namespace

// A player that names only its RTP channel gets the sender reports on the
// next channel, not mixed into its RTP.
TEST(MediaPath, LoneInterleavedChannelPutsReportsOnTheNext) {
    const std::string path = "/lone-channel/" + ShortID();
    Peer s;
    ASSERT_TRUE(Publish(s, path));
    Peer p;
    ASSERT_TRUE(Play(p, path, "RTP/AVP/TCP;unicast;interleaved=0"));
    auto pusher = GetServer()->Registry()->GetPusher(path);
    ASSERT_TRUE(pusher);
    ASSERT_TRUE(WaitFor([&] { return pusher->GetPlayers().size() == 1; }));
    s.c.SendInterleaved(0, RtpBytes(1, 9000, true, {0x65, 1}));
    // A sender report: version 2, payload type 200.
    const std::vector<uint8_t> sr = {0x80, 200, 0, 6, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0x23, 0x28,
                                     0, 0, 0, 1, 0, 0, 0, 13, 0, 0};
    s.c.SendInterleaved(1, sr);
    auto f = p.c.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, 0);
    EXPECT_EQ(f->second[12], 0x65);
    f = p.c.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, 1);
    EXPECT_EQ(f->second[1], 200);
    EXPECT_EQ(f->second, sr);
}

// What a sender writes reaches a player byte for byte however it is cut:
// one large burst of packets up to the largest size, packets dribbled in
// small pieces, and a read buffer configured smaller than one packet.
TEST(MediaPath, InterleavedFramesParsedInPlace) {
    for (int64_t networkBuffer : {int64_t(1) << 20, int64_t(16)}) {
        SCOPED_TRACE(networkBuffer);
        // The sender's session reads with the buffer of its own server.
        const auto paths = PathRegistry::New();
        TestServer plain(paths, GetServer()->Context());
        TestServer sized(paths, ContextWith([&](RtspContext& c) { c.Settings.SetNetworkBuffer(networkBuffer); }));
        const std::string path = "/in-place/" + ShortID();
        Peer s(sized.port);
        const bool published = Publish(s, path);
        ASSERT_TRUE(published);
        Peer p(plain.port);
        ASSERT_TRUE(Play(p, path, "RTP/AVP/TCP;unicast;interleaved=0-1"));
        auto pusher = paths->GetPusher(path);
        ASSERT_TRUE(pusher);
        ASSERT_TRUE(WaitFor([&] { return pusher->GetPlayers().size() == 1; }));

        std::mt19937 rng(7);
        std::vector<std::vector<uint8_t>> sent;
        std::string burst;
        const size_t sizes[] = {0, 1, 100, 1400, 4096, 65535 - 13, 30000, 7};  // up to the largest frame
        uint16_t seq = 0;
        for (size_t i = 0; i < 60; ++i) {
            std::vector<uint8_t> payload(sizes[i % std::size(sizes)] + 1);
            for (auto& b : payload) b = uint8_t(rng());
            payload[0] = 0x41;
            auto pkt = RtpBytes(seq++, uint32_t(i) * 3000, true, payload);
            burst += std::string{'$', 0, char(pkt.size() >> 8), char(pkt.size() & 0xff)};
            burst.append(pkt.begin(), pkt.end());
            sent.push_back(std::move(pkt));
        }
        std::thread writer([&] {
            s.c.Send(burst);
            // Three more, a few bytes per write.
            for (int i = 0; i < 3; ++i) {
                auto pkt = RtpBytes(seq++, 900000 + uint32_t(i), true, std::vector<uint8_t>(300, uint8_t(i)));
                std::string f = {'$', 0, char(pkt.size() >> 8), char(pkt.size() & 0xff)};
                f.append(pkt.begin(), pkt.end());
                for (size_t off = 0; off < f.size(); off += 7) {
                    s.c.Send(std::string_view(f).substr(off, 7));
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        });
        size_t got = 0;
        for (; got < 63; ++got) {
            auto f = p.c.ReadFrame();
            if (!f) break;
            if (got < 60) {
                ASSERT_EQ(f->second, sent[got]) << "packet " << got;
            } else {
                EXPECT_EQ(f->second.size(), 312u);
            }
        }
        writer.join();
        EXPECT_EQ(got, 63u);
    }
}
