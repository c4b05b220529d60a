#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rtsp/fixtures.hpp"
#include "rtsp_server/udp_client.hpp"
#include "rtsp/udp_fixtures.hpp"

using namespace camrelay;
using namespace camrelay::testing;

namespace {

struct FakeSession : UDPClientOwner {
    explicit FakeSession(std::string remote = "127.0.0.1:554")
        : sink(std::make_shared<CaptureSink>()), log(sink, "[session]"), remote(std::move(remote)) {}
    std::string RemoteAddr() const override { return remote; }
    const Logger& GetLogger() const override { return log; }
    void AddOutputBytes(int64_t n) override { out += n; }

    std::shared_ptr<CaptureSink> sink;
    Logger log;
    std::string remote;
    std::atomic<int64_t> out{0};
};

// Four receiving sockets on loopback standing in for a player.
struct FakePlayer {
    TestUdp a, ac, v, vc;
    int aPort = a.BindLoopback(), acPort = ac.BindLoopback(), vPort = v.BindLoopback(), vcPort = vc.BindLoopback();

    void Into(UDPClient& c) const {
        c.APort = aPort;
        c.AControlPort = acPort;
        c.VPort = vPort;
        c.VControlPort = vcPort;
    }
};

// This process's UDP sockets connected to the player's ports. Counting
// every descriptor instead would see other tests' sessions close late.
// Packets sent as one frame, the way a player hands them on; a nil packet
// is kept where it is.
Error Send(UDPClient& c, std::vector<RTPPackPtr> packs) {
    auto f = std::make_shared<RTPFrame>();
    f->packs = std::move(packs);
    const RTPFramePtr frame = f;
    return c.SendFrames(std::span<const RTPFramePtr>(&frame, 1), 0);
}

Error SendOne(UDPClient& c, const RTPPackPtr& pack) { return Send(c, {pack}); }

size_t SocketsTo(const FakePlayer& player) {
    const std::set<int> ports = {player.aPort, player.acPort, player.vPort, player.vcPort};
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            const int fd = std::atoi(e->d_name);
            int type = 0;
            socklen_t len = sizeof type;
            if (e->d_name[0] == '.' || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM)
                continue;
            sockaddr_storage peer{};
            socklen_t plen = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
            const int port = peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(peer).sin6_port)
                                                        : ntohs(reinterpret_cast<sockaddr_in&>(peer).sin_port);
            if (ports.contains(port)) ++n;
        }
        ::closedir(d);
    }
    return n;
}

// A packet held as pieces, the way a converted stream makes them.
RTPPackPtr Sliced(int type, const std::vector<std::vector<uint8_t>>& pieces) {
    auto p = std::make_shared<RTPPack>();
    p->Type = RTPType{type};
    for (auto& piece : pieces) {
        auto owned = std::make_shared<std::vector<uint8_t>>(piece);
        p->SlicedBuffers.emplace_back(owned->data(), owned->size());
        p->owners.push_back(owned);
    }
    return p;
}

std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>>& pieces) {
    std::vector<uint8_t> all;
    for (auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace

TEST(UdpClient, BatchLeavesAsOneDatagramPerPacketAndOneCallPerSocket) {
    FakePlayer player;
    auto session = std::make_shared<FakeSession>();
    auto c = UDPClient::NewUDPClient(session);
    player.Into(*c);
    ASSERT_FALSE(c->SetupAudio());
    ASSERT_FALSE(c->SetupVideo());
    EXPECT_EQ(SocketsTo(player), 4u);

    // Pieces larger than a usual MTU-sized scratch buffer stay one datagram.
    const std::vector<std::vector<uint8_t>> pieces = {std::vector<uint8_t>(12, 0x80),
                                                      std::vector<uint8_t>(1500, 0x11),
                                                      std::vector<uint8_t>(1488, 0x22)};
    const std::vector<RTPPackPtr> batch = {
        Rtp(RTP_TYPE_VIDEO, 1, 0, false, {1}),
        Rtp(RTP_TYPE_AUDIO, 100, 0, false, {2, 2}),
        Rtp(RTP_TYPE_VIDEO, 2, 0, false, {3, 3, 3}),
        MakeRTPPack(RTP_TYPE_VIDEOCONTROL, {0x80, 200, 0, 1}),
        Sliced(RTP_TYPE_VIDEO, pieces),
        Rtp(RTP_TYPE_VIDEO, 4, 0, true, {4}),
        MakeRTPPack(RTP_TYPE_AUDIOCONTROL, {0x80, 201, 0, 1}),
    };
    int64_t total = 0;
    for (auto& p : batch) total += static_cast<int64_t>(p->Len());
    EXPECT_FALSE(Send(*c, batch));
    auto st = c->GetStats();
    EXPECT_EQ(st.sendCalls, 4u) << "one sendmmsg per destination socket";
    EXPECT_EQ(st.datagrams, batch.size());
    EXPECT_EQ(st.dropped, 0u);
    EXPECT_EQ(session->out.load(), total);

    // Video arrives in batch order, one datagram per packet.
    const std::vector<std::vector<uint8_t>> wantVideo = {batch[0]->Buffer, batch[2]->Buffer, Concat(pieces),
                                                         batch[5]->Buffer};
    for (auto& want : wantVideo) {
        auto got = player.v.Recv();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, want);
    }
    EXPECT_EQ(player.a.Recv(), std::vector<uint8_t>(batch[1]->Buffer));
    // RTCP goes to the player's control ports.
    EXPECT_EQ(player.vc.Recv(), std::vector<uint8_t>(batch[3]->Buffer));
    EXPECT_EQ(player.ac.Recv(), std::vector<uint8_t>(batch[6]->Buffer));
    player.v.SetRecvTimeoutMs(100);
    EXPECT_FALSE(player.v.Recv()) << "no extra datagram";

    // A frame of one packet sends the same way.
    EXPECT_FALSE(SendOne(*c, batch[4]));
    EXPECT_EQ(player.v.Recv(), Concat(pieces));
    EXPECT_EQ(session->out.load(), total + 3000);

    c->Stop();
    c->Stop();
    EXPECT_EQ(SocketsTo(player), 0u) << "Stop closes every socket";
}

// The fragments of a large frame: equal sizes but the last, and pieces
// among them, more than one batch holds. Whatever the kernel is handed, the
// player receives exactly one datagram per packet, in order, with exactly
// its bytes; a size that changes mid-run or a packet too large to be cut
// stays a datagram alone.
TEST(UdpClient, FrameFragmentsArriveAsTheirOwnDatagrams) {
    FakePlayer player;
    auto session = std::make_shared<FakeSession>();
    auto c = UDPClient::NewUDPClient(session);
    player.Into(*c);
    ASSERT_FALSE(c->SetupVideo());
    std::vector<RTPPackPtr> frame;
    uint16_t seq = 0;
    auto add = [&](size_t payload) {
        frame.push_back(Rtp(RTP_TYPE_VIDEO, seq, 90, false, std::vector<uint8_t>(payload, uint8_t(seq))));
        ++seq;
    };
    for (int i = 0; i < 70; ++i) add(1188);  // more than one message can carry
    add(300);                                // the last fragment of the NAL unit
    add(1188);                               // a new run
    frame.push_back(Sliced(RTP_TYPE_VIDEO, {std::vector<uint8_t>(12, 0x80), std::vector<uint8_t>(1176, 7)}));
    add(40);
    add(2000);  // above any segment size
    add(2000);
    auto frameFrames = std::vector<RTPFramePtr>{MakeRTPFrame(frame)};
    int64_t total = 0;
    for (auto& p : frame) total += static_cast<int64_t>(p->Len());
    EXPECT_FALSE(c->SendFrames(frameFrames, 0));
    const auto st = c->GetStats();
    // 76 packets leave in batches of at most 64, the first cut inside a run.
    EXPECT_EQ(st.sendCalls, 2u);
    EXPECT_EQ(st.datagrams, frame.size());
    EXPECT_EQ(st.dropped, 0u);
    EXPECT_EQ(session->out.load(), total);
    std::vector<std::vector<uint8_t>> want;
    for (auto& p : frame) {
        std::vector<uint8_t> b;
        p->ForEachPiece([&](std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); });
        want.push_back(b);
    }
    for (size_t i = 0; i < want.size(); ++i) {
        auto got = player.v.Recv();
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(*got, want[i]) << i;
    }
    player.v.SetRecvTimeoutMs(100);
    EXPECT_FALSE(player.v.Recv()) << "no extra datagram";
    c->Stop();
}

TEST(UdpClient, PacketsWithoutASocketAndFailedSetups) {
    FakePlayer player;
    auto session = std::make_shared<FakeSession>();
    auto c = UDPClient::NewUDPClient(session);
    player.Into(*c);
    ASSERT_FALSE(c->SetupAudio());

    struct Case {
        RTPPackPtr pack;
        std::string err;
    };
    const std::vector<Case> cases = {
        {nullptr, "udp client send rtp got nil pack"},
        {MakeRTPPack(7, {1}), "udp client send rtp got unkown pack type[unknow]"},
        {MakeRTPPack(RTP_TYPE_VIDEO, {1}), "udp client send rtp pack type[video] failed, conn not found"},
        {MakeRTPPack(RTP_TYPE_VIDEOCONTROL, {1}), "udp client send rtp pack type[video control] failed, conn not found"},
    };
    for (const auto& cs : cases) {
        EXPECT_EQ(SendOne(*c, cs.pack).String(), cs.err);
        // In a batch the packet is skipped and reported; the others still go.
        const std::vector<RTPPackPtr> batch = {cs.pack, MakeRTPPack(RTP_TYPE_AUDIO, {9})};
        EXPECT_EQ(Send(*c, batch).String(), cs.err);
        EXPECT_EQ(player.a.Recv(), std::vector<uint8_t>{9});
    }
    c->Stop();
    EXPECT_EQ(SendOne(*c, MakeRTPPack(RTP_TYPE_AUDIO, {1})).String(),
              "udp client send rtp pack type[audio] failed, conn not found");

    // A setup that fails stops the client: nothing is left open.
    struct SetupCase {
        std::string remote;
        int controlPort;
        bool videoFirst;  // video set up before the failing audio setup
        std::string errPart;
    };
    const std::vector<SetupCase> setups = {
        {"not-an-ip:554", player.acPort, false, "not an IP address"},
        {"127.0.0.1:554", 70000, true, "invalid port"},
    };
    for (const auto& sc : setups) {
        SCOPED_TRACE(sc.remote);
        auto s = std::make_shared<FakeSession>(sc.remote);
        const size_t before = SocketsTo(player);
        auto c2 = UDPClient::NewUDPClient(s);
        c2->VPort = player.vPort;
        c2->VControlPort = player.vcPort;
        if (sc.videoFirst) {
            ASSERT_FALSE(c2->SetupVideo());
        }
        c2->APort = player.aPort;
        c2->AControlPort = sc.controlPort;
        Error err = c2->SetupAudio();
        ASSERT_TRUE(err);
        EXPECT_NE(err.String().find(sc.errPart), std::string::npos) << err.String();
        EXPECT_EQ(s->sink->Count(err.String()), 1u) << "the error is logged";
        EXPECT_TRUE(c2->IsStoped());
        EXPECT_EQ(SocketsTo(player), before);
        EXPECT_EQ(SendOne(*c2, MakeRTPPack(RTP_TYPE_AUDIO, {1})).String(),
                  "udp client send rtp pack type[audio] failed, conn not found");
        EXPECT_EQ(SendOne(*c2, MakeRTPPack(RTP_TYPE_VIDEO, {1})).String(),
                  "udp client send rtp pack type[video] failed, conn not found");
    }
}

TEST(UdpClient, IPv6Player) {
    TestUdp v(true), vc(true);
    const int vPort = v.BindLoopback6(), vcPort = vc.BindLoopback6();
    if (vPort < 0 || vcPort < 0) GTEST_SKIP() << "no IPv6 loopback";
    auto session = std::make_shared<FakeSession>("[::1]:554");
    auto c = UDPClient::NewUDPClient(session);
    c->VPort = vPort;
    c->VControlPort = vcPort;
    ASSERT_FALSE(c->SetupVideo());
    EXPECT_FALSE(SendOne(*c, MakeRTPPack(RTP_TYPE_VIDEOCONTROL, {5, 6})));
    EXPECT_EQ(vc.Recv(), (std::vector<uint8_t>{5, 6}));
}

TEST(UdpClient, VanishedPlayerIsNoFaultLoop) {
    auto session = std::make_shared<FakeSession>();
    auto c = UDPClient::NewUDPClient(session);
    {
        // The player's sockets existed at SETUP and are gone now: every
        // datagram draws an ICMP port unreachable.
        FakePlayer gone;
        gone.Into(*c);
        ASSERT_FALSE(c->SetupVideo());
    }
    constexpr int kBatches = 300;
    for (int i = 0; i < kBatches; ++i) {
        std::vector<RTPPackPtr> frame;
        for (uint16_t k = 0; k < 5; ++k) frame.push_back(Rtp(RTP_TYPE_VIDEO, uint16_t(i * 5 + k), 0, k == 4, {1, 2}));
        frame.push_back(MakeRTPPack(RTP_TYPE_VIDEOCONTROL, {0x80, 200}));
        EXPECT_FALSE(Send(*c, frame)) << "a gone player is not an error of the batch";
    }
    const auto st = c->GetStats();
    EXPECT_GT(st.dropped, 0u) << "refusals were seen and counted";
    // A refusal ends that socket's share of the batch: no call per packet.
    EXPECT_LE(st.sendCalls, 2u * 2u * kBatches);
    EXPECT_EQ(session->sink->Count("udp client write bytes error"), 1u) << "one report per 30 s, not one per packet";
}
