/*
 * Drives a UDPServer over real loopback sockets and checks which datagrams reach its owner, with
 * which type, and when its ports are released. Test sockets send to the server's ports, the server
 * passes packets and byte counts to a FakeOwner, and its log lines land in a CaptureSink.
 * Reception and shutdown run on loop threads, so the tests wait for a count or a log line before
 * they compare results. The port allocator is shared by the whole process, so tests that open
 * ports set a range of two pairs first and reset it at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "rtsp/fixtures.hpp"
#include "rtsp/udp_fixtures.hpp"
#include "rtsp/udp_port.hpp"
#include "rtsp/udp_server.hpp"

using namespace camrelay;
using namespace camrelay::testing;

namespace {

// Records what the server delivers. HandleRTP runs on a loop thread while the test thread reads,
// so the packets are guarded by mu and the byte count is atomic.
struct FakeOwner : UDPServerOwner {
    // Posts a handler to the chosen loop and blocks until it has stored its thread id, which
    // HandleRTP later compares with. The loop must therefore be running, and the handler may refer
    // to the local promise because the constructor waits for it.
    explicit FakeOwner(std::shared_ptr<CaptureSink> s) : sink(std::move(s)), log(sink, "[owner]"), ex(Runtime::Get().Next()) {
        std::promise<std::thread::id> id;
        asio::post(ex, [&] { id.set_value(std::this_thread::get_id()); });
        loopThread = id.get_future().get();
    }
    void HandleRTP(const RTPPackPtr& pack) override {
        std::lock_guard lk(mu);
        packs.push_back(pack);
        // Adds 1 when the call comes from a thread other than the owner's loop, so 0 at the end
        // means every delivery was on the right thread.
        offLoop += std::this_thread::get_id() != loopThread;
    }
    void AddInputBytes(int64_t n) override { in += n; }
    const Logger& GetLogger() const override { return log; }
    Executor GetExecutor() const override { return ex; }

    size_t Count() {
        std::lock_guard lk(mu);
        return packs.size();
    }
    // Payload text -> type, for packets whose bytes are printable.
    std::map<std::string, int> Received() {
        std::lock_guard lk(mu);
        std::map<std::string, int> m;
        // Equal payloads collapse into one entry, so the tests use distinct texts and check
        // Count() as well.
        for (auto& p : packs) m[std::string(p->Buffer.begin(), p->Buffer.end())] = p->Type.value;
        return m;
    }

    // Declared before log, which is built from it; members are initialised in declaration order.
    std::shared_ptr<CaptureSink> sink;
    Logger log;
    Executor ex;
    std::thread::id loopThread;
    std::mutex mu;
    std::vector<RTPPackPtr> packs;
    int offLoop = 0;
    std::atomic<int64_t> in{0};
};

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A range of exactly two pairs at a free base; returns the base.
int TwoPairRange() {
    // Asks for six ports although two pairs need four. The result is -1 if none are free, which
    // the callers check.
    const int base = FindFreeUdpRange(6);
    ResetPortRangeForTest();
    SetPortRange(base, base + 4);
    return base;
}

}  // namespace

TEST(UdpServer, DeliversDatagramsAsTypedPacksAndStopReleasesThePairs) {
    const int base = TwoPairRange();
    ASSERT_GT(base, 0);
    auto sink = std::make_shared<CaptureSink>();
    auto owner = std::make_shared<FakeOwner>(sink);
    auto srv = UDPServer::NewUDPServer(owner);
    // An Error tests true when it holds a failure, so ASSERT_FALSE means the setup succeeded.
    ASSERT_FALSE(srv->SetupAudio());
    ASSERT_FALSE(srv->SetupVideo());
    EXPECT_EQ(srv->APort, base);
    EXPECT_EQ(srv->AControlPort, base + 1);
    EXPECT_EQ(srv->VPort, base + 2);
    EXPECT_EQ(srv->VControlPort, base + 3);
    // A repeated SETUP of a medium keeps its pair.
    ASSERT_FALSE(srv->SetupVideo());
    EXPECT_EQ(srv->VPort, base + 2);
    // Two pairs make four sockets, and each logs one start line.
    ASSERT_TRUE(WaitFor([&] { return sink->Count("udp server start listen") == 4; }));
    EXPECT_EQ(sink->Count("udp server start listen audio port[" + std::to_string(base) + "]"), 1u);
    EXPECT_EQ(sink->Count("udp server start listen video control port[" + std::to_string(base + 3) + "]"), 1u);

    // Any sender is accepted.
    TestUdp a, b;
    // Neither sender is bound, so the system gives each its own source port on the first send; the
    // video port thus hears from two different senders.
    ASSERT_TRUE(a.SendTo(base, Bytes("audio-1")));
    ASSERT_TRUE(a.SendTo(base + 1, Bytes("audio-rtcp")));
    ASSERT_TRUE(a.SendTo(base + 2, Bytes("video-1")));
    ASSERT_TRUE(b.SendTo(base + 2, Bytes("video-two")));
    ASSERT_TRUE(b.SendTo(base + 3, Bytes("video-rtcp")));
    ASSERT_TRUE(WaitFor([&] { return owner->Count() == 5; }));
    const std::map<std::string, int> want = {{"audio-1", RTP_TYPE_AUDIO},
                                             {"audio-rtcp", RTP_TYPE_AUDIOCONTROL},
                                             {"video-1", RTP_TYPE_VIDEO},
                                             {"video-two", RTP_TYPE_VIDEO},
                                             {"video-rtcp", RTP_TYPE_VIDEOCONTROL}};
    EXPECT_EQ(owner->Received(), want);
    // The payload lengths in sending order, 43 bytes in all; RTCP counts as input too.
    EXPECT_EQ(owner->in.load(), 7 + 10 + 7 + 9 + 10);
    EXPECT_EQ(owner->offLoop, 0) << "packets must reach the owner on its own loop";
    // One length line per RTP socket within 30 s, none for RTCP.
    EXPECT_EQ(sink->Count("Package recv from AConn.len:7\n"), 1u);
    // Two video datagrams arrived but only the first was logged, so the total below is 2 and not
    // 3.
    EXPECT_EQ(sink->Count("Package recv from VConn.len:"), 1u);
    EXPECT_EQ(sink->Count("Package recv from"), 2u);

    // Every pair is taken now.
    auto sink2 = std::make_shared<CaptureSink>();
    auto owner2 = std::make_shared<FakeOwner>(sink2);
    auto other = UDPServer::NewUDPServer(owner2);
    // Both pairs belong to the first server, so the allocator fails and no listener may start.
    Error err = other->SetupVideo();
    EXPECT_EQ(err.String(), "No free udp port");
    EXPECT_EQ(sink2->Count("udp server start listen"), 0u);

    srv->Stop();
    // A second Stop must be harmless; the line total at the end would reveal extra output.
    srv->Stop();
    ASSERT_TRUE(WaitFor([&] { return sink->Count("udp server stop listen") == 4; }));
    for (const char* kind : {"audio", "audio control", "video", "video control"}) {
        // Closing a socket ends its pending read with an error, hence one line per socket. The
        // kind must be followed directly by the rest of the text, so "audio" does not also match
        // "audio control".
        EXPECT_EQ(sink->Count(std::string("udp server read ") + kind + " pack error"), 1u) << kind;
        EXPECT_EQ(sink->Count(std::string("udp server stop listen ") + kind + " port["), 1u) << kind;
    }
    // The tasks have let go of the server and the sockets are closed.
    EXPECT_TRUE(WaitFor([&] { return srv.use_count() == 1; }));
    for (int p = base; p < base + 4; ++p) EXPECT_TRUE(UdpPortFree(p)) << p;
    // The released pairs can be reserved again, in the cursor's order.
    ASSERT_FALSE(other->SetupVideo());
    // The pairs do not come back lowest first: video gets base + 2 and audio then gets base. The
    // earlier failed setup does not prevent this one.
    EXPECT_EQ(other->VPort, base + 2);
    ASSERT_FALSE(other->SetupAudio());
    EXPECT_EQ(other->APort, base);
    other->Stop();
    EXPECT_TRUE(WaitFor([&] { return sink2->Count("udp server stop listen") == 4; }));
    // Four start lines, two length lines, four read errors and four stop lines make 14. The second
    // server logs to sink2 and adds none here.
    EXPECT_EQ(sink->Lines().size(), 4u + 2u + 4u + 4u) << "no other line from the first server";
    ResetPortRangeForTest();
}

TEST(UdpServer, WithoutOwnerEveryOperationIsAProgrammingError) {
    // An empty owner is accepted here; the failure comes only when an operation needs the owner.
    auto srv = UDPServer::NewUDPServer({});
    const std::vector<std::pair<std::string, std::function<void()>>> ops = {
        {"SetupAudio", [&] { (void)srv->SetupAudio(); }},
        {"SetupVideo", [&] { (void)srv->SetupVideo(); }},
        {"HandleRTP", [&] { srv->HandleRTP(MakeRTPPack(RTP_TYPE_VIDEO, {1})); }},
        {"AddInputBytes", [&] { srv->AddInputBytes(1); }},
        {"GetLogger", [&] { (void)srv->GetLogger(); }},
    };
    for (auto& [name, op] : ops) {
        try {
            op();
            // Reached only if the operation returned without throwing.
            ADD_FAILURE() << name << " did not fail";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "session and RTSPClient both nil") << name;
        }
    }
    srv->Stop();  // nothing to close
}

TEST(UdpServer, OwnerGoneGivesThePairBack) {
    const int base = TwoPairRange();
    ASSERT_GT(base, 0);
    auto sink = std::make_shared<CaptureSink>();
    auto owner = std::make_shared<FakeOwner>(sink);
    auto srv = UDPServer::NewUDPServer(owner);
    ASSERT_FALSE(srv->SetupAudio());
    ASSERT_TRUE(WaitFor([&] { return sink->Count("udp server start listen") == 2; }));
    // Drops the test's reference while the server is still listening. The sink is held separately,
    // so the stop lines can still be counted.
    owner.reset();
    TestUdp s;
    ASSERT_TRUE(s.SendTo(base, Bytes("late")));
    // One datagram on the RTP port has to stop both sockets of the pair, without any call to
    // Stop().
    EXPECT_TRUE(WaitFor([&] { return srv->Stoped.load() && sink->Count("udp server stop listen") == 2; }));
    EXPECT_TRUE(WaitFor([&] { return UdpPortFree(base) && UdpPortFree(base + 1); }));
    ResetPortRangeForTest();
}

// A publisher's server takes datagrams only from the publisher's address
// and, per socket, from the port its first one came from.
TEST(UdpServer, WithASenderSetDropsEveryOtherSender) {
    const int base = TwoPairRange();
    ASSERT_GT(base, 0);
    auto sink = std::make_shared<CaptureSink>();
    auto owner = std::make_shared<FakeOwner>(sink);
    auto srv = UDPServer::NewUDPServer(owner);
    // Set before the setup, so the filter is in place when the first datagram can arrive.
    srv->SetSender(asio::ip::make_address("127.0.0.1"));
    ASSERT_FALSE(srv->SetupVideo());
    ASSERT_TRUE(WaitFor([&] { return sink->Count("udp server start listen") == 2; }));

    TestUdp publisher, samePortLater, otherHost;
    ASSERT_GT(publisher.BindLoopback(), 0);
    ASSERT_GT(samePortLater.BindLoopback(), 0);
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2: another host
    const int otherFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(otherFd, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
    auto sendFromOther = [&](int port, const std::string& text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::sendto(otherFd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(text.size()));
    };

    sendFromOther(base, "foreign-first");  // before the publisher: still refused
    // Waiting here makes sure the foreign datagram was handled first, so the publisher's success
    // shows that it did not claim the socket.
    ASSERT_TRUE(WaitFor([&] { return srv->Dropped.load() == 1; }));
    ASSERT_TRUE(publisher.SendTo(base, Bytes("pub-1")));
    ASSERT_TRUE(WaitFor([&] { return owner->Count() == 1; }));
    ASSERT_TRUE(samePortLater.SendTo(base, Bytes("same-host-other-port")));
    sendFromOther(base, "foreign-later");
    // The RTCP socket pins its own port: the first one from the host wins.
    ASSERT_TRUE(samePortLater.SendTo(base + 1, Bytes("rtcp-1")));
    // The publisher's port is accepted on the RTP socket but refused here, because rtcp-1 came
    // from the other port first.
    ASSERT_TRUE(publisher.SendTo(base + 1, Bytes("rtcp-other-port")));
    ASSERT_TRUE(publisher.SendTo(base, Bytes("pub-2")));
    // Accepted are pub-1, rtcp-1 and pub-2; dropped are foreign-first, same-host-other-port,
    // foreign-later and rtcp-other-port.
    ASSERT_TRUE(WaitFor([&] { return owner->Count() == 3 && srv->Dropped.load() == 4; }));
    const std::map<std::string, int> want = {
        {"pub-1", RTP_TYPE_VIDEO}, {"pub-2", RTP_TYPE_VIDEO}, {"rtcp-1", RTP_TYPE_VIDEOCONTROL}};
    EXPECT_EQ(owner->Received(), want);
    EXPECT_EQ(owner->in.load(), 5 + 5 + 6) << "dropped datagrams are not counted as input";
    // Logged, but not once per datagram.
    EXPECT_EQ(sink->Count("udp server drop pack from 127.0.0.2:"), 1u);
    // Four drops produce a single line, and it names the first refused sender.
    EXPECT_EQ(sink->Count("udp server drop pack from"), 1u);
    ::close(otherFd);
    srv->Stop();
    EXPECT_TRUE(WaitFor([&] { return sink->Count("udp server stop listen") == 2; }));
    ResetPortRangeForTest();
}

TEST(UdpServer, AddressOfRemote) {
    // An IPv4 peer may appear in mapped form on a dual-stack socket; the third case expects it
    // reduced to plain IPv4.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1:5000", "127.0.0.1"},
        {"[::1]:5000", "::1"},
        {"[::ffff:10.0.0.7]:5000", "10.0.0.7"},
        {"10.1.2.3:0", "10.1.2.3"},
    };
    for (const auto& [in, want] : cases) {
        auto a = AddressOfRemote(in);
        ASSERT_TRUE(a.has_value()) << in;
        EXPECT_EQ(a->to_string(), want) << in;
    }
    // In turn: empty, no port, a host name instead of an address, and an unclosed bracket.
    for (const char* bad : {"", "nohost", "host.example:80", "[::1:5"}) EXPECT_FALSE(AddressOfRemote(bad)) << bad;
}
