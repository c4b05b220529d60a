#include <gtest/gtest.h>

#include <thread>

#include "media/stream.hpp"
#include "util/runtime.hpp"

using namespace camrelay;

TEST(StreamID, Table) {
    struct Case {
        const char* in;
        const char* want;  // nullptr: "url format err"
    } cases[] = {
        {"/rtsp_cam1", "rtsp_cam1"},
        {"/live/rtsp_cam1", "rtsp_cam1"},
        {"/rtsp_cam1.flv", "rtsp_cam1"},
        {"rtmp://h:1935/live/rtsp_cam1", "rtsp_cam1"},
        {"/live/", "live/"},
        {"/a/b.c.d", "b"},
        {"/a.b/c", "c"},
        {"/a/.b", "a/"},
        {"/", nullptr},
        {"nopath", nullptr},
        {"", nullptr},
        {"/.x", nullptr},
    };
    for (const auto& c : cases) {
        auto r = StreamID(c.in);
        if (c.want == nullptr) {
            ASSERT_FALSE(r.ok()) << c.in;
            EXPECT_EQ(r.error().String(), "url format err");
        } else {
            ASSERT_TRUE(r.ok()) << c.in;
            EXPECT_EQ(*r, c.want) << c.in;
        }
    }
}

namespace {
PacketPtr MakePacket(uint32_t ts) {
    auto p = std::make_shared<Packet>();
    p->TimeStamp = ts;
    return p;
}
}  // namespace

// A full queue suspends the producer, order is kept, close releases both sides.
TEST(Stream, BoundedQueueAcrossTwoLoops) {
    Runtime rt(2);
    rt.Start();
    auto s = std::make_shared<Stream>(4);
    std::atomic<int> sent{0};
    std::atomic<bool> producerDone{false};
    std::atomic<bool> lastSendResult{true};

    Spawn(rt.Next(), [](std::shared_ptr<Stream> s, std::atomic<int>& sent, std::atomic<bool>& done,
                        std::atomic<bool>& last) -> Task<> {
        for (uint32_t i = 0; i < 10; ++i) {
            bool ok = co_await s->Send(MakePacket(i));
            if (!ok) {
                last = false;
                break;
            }
            ++sent;
        }
        done = true;
    }(s, sent, producerDone, lastSendResult));

    // The producer fills the queue and then waits.
    for (int i = 0; i < 200 && sent < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sent.load(), 4);
    EXPECT_FALSE(producerDone.load());

    std::vector<uint32_t> got;
    std::atomic<bool> consumerDone{false};
    Spawn(rt.Next(), [](std::shared_ptr<Stream> s, std::vector<uint32_t>& got, std::atomic<bool>& done) -> Task<> {
        for (int i = 0; i < 6; ++i) {
            auto p = co_await s->FrameChan.Recv();
            if (!p) break;
            got.push_back((*p)->TimeStamp);
        }
        done = true;
    }(s, got, consumerDone));
    for (int i = 0; i < 400 && !consumerDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(consumerDone.load());
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));

    // Producer has refilled the queue and waits again; closing releases it with false.
    for (int i = 0; i < 200 && sent < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sent.load(), 10);
    EXPECT_TRUE(producerDone.load());

    s->Close();
    s->Close();  // second close does nothing
    // The consumer still drains what was queued, then sees the end.
    std::vector<uint32_t> rest;
    std::atomic<bool> drained{false};
    Spawn(rt.Next(), [](std::shared_ptr<Stream> s, std::vector<uint32_t>& rest, std::atomic<bool>& d) -> Task<> {
        while (auto p = co_await s->FrameChan.Recv()) rest.push_back((*p)->TimeStamp);
        EXPECT_FALSE(co_await s->Send(MakePacket(99)));
        d = true;
    }(s, rest, drained));
    for (int i = 0; i < 400 && !drained; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(drained.load());
    EXPECT_EQ(rest, (std::vector<uint32_t>{6, 7, 8, 9}));
}

TEST(Stream, CloseReleasesWaitingProducer) {
    Runtime rt(2);
    rt.Start();
    auto s = std::make_shared<Stream>(1);
    std::atomic<int> result{-1};
    Spawn(rt.Next(), [](std::shared_ptr<Stream> s, std::atomic<int>& r) -> Task<> {
        co_await s->Send(MakePacket(1));
        bool ok = co_await s->Send(MakePacket(2));  // waits: queue full
        r = ok ? 1 : 0;
    }(s, result));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), -1);
    s->Close();  // consumer side closes without reading
    for (int i = 0; i < 200 && result < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(result.load(), 0);
}

// Offer queues a picture's packets as far as there is room and then hands
// them over once (unless more follow and there was room): to the consumer's
// Drain when it set one, else by waking the consumer, which resumes within
// Offer when it waits on the same loop.
TEST(Stream, OfferHandsOverOncePerPicture) {
    asio::io_context io(1);
    Executor ex = io.get_executor();

    {  // Drain: called once, with everything that fitted already queued.
        Stream s(2);
        std::vector<size_t> seen;
        s.Drain = [&] { seen.push_back(s.FrameChan.Size()); };
        std::vector<PacketPtr> ps{MakePacket(1), MakePacket(1), MakePacket(1)};
        EXPECT_EQ(s.Offer(ps), 2u);
        EXPECT_EQ(seen, std::vector<size_t>{2});
        EXPECT_EQ(s.Offer(ps, false), 0u);  // full: handed over all the same
        EXPECT_EQ(seen, (std::vector<size_t>{2, 2}));
        while (s.FrameChan.TryRecv()) {
        }
        EXPECT_EQ(s.Offer(std::span(ps).first(1), false), 1u);  // more to come: not yet
        EXPECT_EQ(seen.size(), 2u);
        EXPECT_EQ(s.Offer({}), 0u);  // the last of them
        EXPECT_EQ(seen, (std::vector<size_t>{2, 2, 1}));
        s.Close();
        EXPECT_EQ(s.Offer(ps, false), 0u);  // closed
        EXPECT_EQ(seen.size(), 4u);
    }

    {  // No Drain: a consumer of this loop runs before Offer returns.
        Stream s(8);
        std::vector<uint32_t> got;
        Spawn(ex, [](Stream& s, std::vector<uint32_t>& got) -> Task<> {
            for (;;) {
                co_await s.FrameChan.WaitReady();
                while (auto p = s.FrameChan.TryRecv()) got.push_back((*p)->TimeStamp);
                if (s.FrameChan.Closed()) co_return;
            }
        }(s, got));
        io.poll();  // the consumer now waits
        std::vector<size_t> gotWhenOfferReturned;
        asio::post(io, [&] {
            std::vector<PacketPtr> ps{MakePacket(7), MakePacket(8)};
            EXPECT_EQ(s.Offer(ps), 2u);
            gotWhenOfferReturned.push_back(got.size());
        });
        io.poll();
        EXPECT_EQ(gotWhenOfferReturned, std::vector<size_t>{2});
        EXPECT_EQ(got, (std::vector<uint32_t>{7, 8}));
        // From outside the loop the wake-up goes through the loop's queue.
        std::vector<PacketPtr> ps{MakePacket(9)};
        EXPECT_EQ(s.Offer(ps), 1u);
        EXPECT_EQ(got.size(), 2u);
        io.poll();
        EXPECT_EQ(got, (std::vector<uint32_t>{7, 8, 9}));
        s.Close();
        io.poll();
    }
}

// A spent packet is reused by its thread, and keeps nothing alive meanwhile.
TEST(Stream, CachedPacketsComeBackEmpty) {
    auto run = [] {
        auto bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0x65, 1, 2});
        auto shared = std::make_shared<const SharedBytes>();
        const Packet* first;
        {
            auto p = NewCachedPacket();
            first = p.get();
            p->IsVideo = true;
            p->TimeStamp = 40;
            p->Data.push_back(FrameSlice{std::span<const uint8_t>(*bytes), bytes});
            p->Shared = shared;
            PacketPtr viewer = p;  // the last one to let go
            p.reset();
            EXPECT_EQ(bytes.use_count(), 2);
        }
        EXPECT_EQ(bytes.use_count(), 1) << "a spent packet holds on to its bytes";
        EXPECT_EQ(shared.use_count(), 1);
        auto q = NewCachedPacket();
        EXPECT_EQ(q.get(), first);
        EXPECT_FALSE(q->IsVideo);
        EXPECT_EQ(q->TimeStamp, 0u);
        EXPECT_TRUE(q->Data.empty());
        EXPECT_EQ(q->Shared, nullptr);
        // More at once than the cache keeps: the rest is freed as usual.
        std::vector<std::shared_ptr<Packet>> many(3000);
        for (auto& m : many) m = NewCachedPacket();
        many.clear();
    };
    run();
    // On a thread that ends, with what it cached (a leak checker sees the rest).
    std::thread(run).join();
    // Let go on another thread than the one that made it.
    auto p = NewCachedPacket();
    std::thread([p = std::move(p)]() mutable { p.reset(); }).join();
}
