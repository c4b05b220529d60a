/*
 * Drives EdgePulls against a path registry and a scripted puller, to pin down when a pull is
 * started, shared, kept and ended. Each lookup runs as a coroutine on a runtime loop: for a camera
 * named by SetUpstreams it leads to the puller, which publishes its pusher before returning it.
 * The test thread steers the outcome through the puller's flags and counts the pulls asked for.
 * Make must run first in a test, as there is no EdgePulls until then.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "hub/player.hpp"
#include "hub/pusher.hpp"
#include "hub/registry.hpp"
#include "hub/source.hpp"
#include "registry/edge_pulls.hpp"
#include "support/fake_source.hpp"
#include "support/wait_for.hpp"

using namespace camrelay;
using camrelay::testing::FakeSource;
using camrelay::testing::WaitFor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class Viewer : public Player {
public:
    std::string GetID() const override { return "viewer"; }
    void Pause(bool) override {}
    void QueueRTP(const RTPPackPtr&) override {}
    void Start() override {}
    void Stop() override { ++stops; }
    std::string String() const override { return "viewer"; }
    std::atomic<int> stops{0};
};

// The owners' streams: each pull asked for is recorded; a held pull comes
// up (or fails) when released.
struct Owners {
    // Guards asked, which coroutines on the runtime loops append to while the test thread reads
    // it. The two flags are atomic because a test flips them during a pull.
    std::mutex mu;
    std::vector<std::string> asked;
    std::atomic<bool> hold{false}, fail{false};

    size_t Asked() {
        std::lock_guard lk(mu);
        return asked.size();
    }
    std::string Last() {
        std::lock_guard lk(mu);
        return asked.empty() ? "" : asked.back();
    }
    // The coroutine reads its captures through the closure, so both this Owners and the stored
    // puller must outlive a running pull.
    EdgePulls::Puller Puller(std::shared_ptr<PathRegistry> paths) {
        return [this, paths](std::string url, std::string path) -> Task<Result<std::shared_ptr<Pusher>>> {
            {
                // The lock ends with this block, before the first co_await: kept across a
                // suspension, it would block Asked() for as long as the pull is held.
                std::lock_guard lk(mu);
                asked.push_back(url);
            }
            while (hold) co_await SleepFor(2ms);
            if (fail) co_return Error("connection refused");
            // The stream of a relay's edge pull, with nothing behind it.
            auto p = Pusher::NewClientPusher(std::make_shared<FakeSource>(path, true, url));
            // The pull itself puts the stream into the registry, which is why tests can look for
            // it with GetPusher; a refused path becomes an error.
            if (!paths->AddPusher(p)) co_return Error("taken");
            co_return p;
        };
    }
};

struct EdgeFixture : ::testing::Test {
    std::shared_ptr<PathRegistry> paths = PathRegistry::New();
    Owners owners;
    std::shared_ptr<EdgePulls> edges;

    void Make(EdgeOptions opt) {
        edges = std::make_shared<EdgePulls>(paths, owners.Puller(paths), opt);
        edges->Start(Runtime::Get().Next());
    }
    std::future<std::shared_ptr<Pusher>> Find(std::string path) {
        auto done = std::make_shared<std::promise<std::shared_ptr<Pusher>>>();
        auto f = done->get_future();
        // The lambda captures nothing and takes all it needs as parameters: the closure dies at
        // the end of this statement, while parameters stay in the coroutine's frame across
        // suspensions.
        Spawn(Runtime::Get().Next(), [](std::shared_ptr<PathRegistry> reg, std::string path,
                                        std::shared_ptr<std::promise<std::shared_ptr<Pusher>>> done) -> Task<> {
            done->set_value(co_await reg->FindPusher(std::move(path)));
        }(paths, std::move(path), done));
        return f;
    }
    std::shared_ptr<Pusher> FindNow(std::string path) { return Find(std::move(path)).get(); }
};

}  // namespace

TEST_F(EdgeFixture, ViewersWhoComeWhileThePullComesUpShareIt) {
    Make({.linger = 10s, .wait = 3s, .check = 20ms});
    edges->SetUpstreams({{"cam", "rtsp://owner:554/rtsp_cam"}});
    owners.hold = true;
    auto a = Find("/rtsp_cam");
    auto b = Find("/rtsp_cam");
    ASSERT_TRUE(WaitFor([&] { return owners.Asked() == 1; }));
    // The first request already made the count 1, so this pause gives the second viewer time to
    // cause a pull of its own, if it did not share.
    std::this_thread::sleep_for(30ms);
    owners.hold = false;
    auto pa = a.get(), pb = b.get();
    ASSERT_TRUE(pa);
    EXPECT_EQ(pa, pb);
    EXPECT_EQ(owners.Asked(), 1u);
    EXPECT_EQ(owners.Last(), "rtsp://owner:554/rtsp_cam");
    EXPECT_EQ(paths->GetPusher("/rtsp_cam"), pa);
    // Later viewers find it published.
    EXPECT_EQ(FindNow("/rtsp_cam"), pa);
    EXPECT_EQ(edges->Size(), 1u);
    // A path that is no camera published elsewhere brings nothing up.
    EXPECT_EQ(FindNow("/rtsp_other"), nullptr);
    EXPECT_EQ(FindNow("/live/cam"), nullptr);
    EXPECT_EQ(FindNow("/rtsp_"), nullptr);
    EXPECT_EQ(owners.Asked(), 1u);
}

TEST_F(EdgeFixture, AViewerWaitsABoundedTimeAndAFailedPullIsTriedAgainByTheNext) {
    Make({.linger = 10s, .wait = 200ms, .check = 20ms});
    edges->SetUpstreams({{"cam", "rtsp://owner:554/rtsp_cam"}});
    owners.hold = true;
    const auto t0 = Clock::now();
    EXPECT_EQ(FindNow("/rtsp_cam"), nullptr);
    const auto waited = Clock::now() - t0;
    // 10ms below the configured wait, to allow for timer rounding; the upper bound is loose so
    // that a slow machine still passes.
    EXPECT_GE(waited, 190ms);
    EXPECT_LT(waited, 2s);
    // The pull goes on and serves whoever comes once it is up.
    owners.hold = false;
    ASSERT_TRUE(WaitFor([&] { return paths->GetPusher("/rtsp_cam") != nullptr; }));
    EXPECT_EQ(FindNow("/rtsp_cam"), paths->GetPusher("/rtsp_cam"));
    EXPECT_EQ(owners.Asked(), 1u);

    edges->SetUpstreams({{"cam2", "rtsp://owner:554/rtsp_cam2"}});
    owners.fail = true;
    EXPECT_EQ(FindNow("/rtsp_cam2"), nullptr);
    // One pull for cam and the failed one for cam2 make 2. The retry below makes 3, so a failure
    // is not remembered.
    EXPECT_EQ(owners.Asked(), 2u);
    owners.fail = false;
    EXPECT_NE(FindNow("/rtsp_cam2"), nullptr);
    EXPECT_EQ(owners.Asked(), 3u);
}

TEST_F(EdgeFixture, APullStaysWhileWatchedAndGoesItsLingerAfterTheLastViewerLeft) {
    Make({.linger = 300ms, .wait = 3s, .check = 10ms});
    edges->SetUpstreams({{"cam", "rtsp://owner:554/rtsp_cam"}});
    auto p = FindNow("/rtsp_cam");
    ASSERT_TRUE(p);
    auto viewer = std::make_shared<Viewer>();
    p->AddPlayer(viewer);
    // More than twice the 300ms linger, so the attached viewer must be what keeps the pull up.
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(p->Stoped());
    p->RemovePlayer(viewer);
    // Taken after the removal, so the measured time can fall a little short of the linger; hence
    // 280ms below.
    const auto left = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return p->Stoped(); }));
    EXPECT_GE(Clock::now() - left, 280ms);
    EXPECT_EQ(paths->GetPusher("/rtsp_cam"), nullptr);
    EXPECT_TRUE(WaitFor([&] { return edges->Size() == 0; }));
    // Never watched at all: it goes too.
    auto q = FindNow("/rtsp_cam");
    ASSERT_TRUE(q);
    EXPECT_NE(q, p);
    EXPECT_TRUE(WaitFor([&] { return q->Stoped(); }));
}

TEST_F(EdgeFixture, AnotherOwnerEndsThePullWithItsViewersAndTheNextViewerPullsFromIt) {
    Make({.linger = 10s, .wait = 3s, .check = 10ms});
    edges->SetUpstreams({{"cam", "rtsp://a:554/rtsp_cam"}});
    auto p1 = FindNow("/rtsp_cam");
    ASSERT_TRUE(p1);
    auto viewer = std::make_shared<Viewer>();
    p1->AddPlayer(viewer);
    edges->SetUpstreams({{"cam", "rtsp://b:554/rtsp_cam"}});
    // Checked with no wait: by the time SetUpstreams returns, the old pull must have stopped, its
    // viewer been told and the path been freed.
    EXPECT_TRUE(p1->Stoped());
    EXPECT_EQ(viewer->stops.load(), 1);
    EXPECT_EQ(paths->GetPusher("/rtsp_cam"), nullptr);
    auto p2 = FindNow("/rtsp_cam");
    ASSERT_TRUE(p2);
    EXPECT_EQ(owners.Last(), "rtsp://b:554/rtsp_cam");
    // Nobody publishes it any more.
    edges->SetUpstreams({});
    EXPECT_TRUE(p2->Stoped());
    EXPECT_EQ(FindNow("/rtsp_cam"), nullptr);
    EXPECT_EQ(owners.Asked(), 2u);
}

TEST_F(EdgeFixture, DropFreesThePathForTheCamerasOwnPullEvenWhileThePullComesUp) {
    Make({.linger = 10s, .wait = 3s, .check = 10ms});
    edges->SetUpstreams({{"cam", "rtsp://a:554/rtsp_cam"}});
    auto p = FindNow("/rtsp_cam");
    ASSERT_TRUE(p);
    edges->Drop("cam");
    EXPECT_TRUE(p->Stoped());
    EXPECT_EQ(paths->GetPusher("/rtsp_cam"), nullptr);
    // No pull from the old owner until the cluster says where it is.
    EXPECT_EQ(FindNow("/rtsp_cam"), nullptr);
    EXPECT_EQ(owners.Asked(), 1u);

    edges->SetUpstreams({{"cam", "rtsp://a:554/rtsp_cam"}});
    owners.hold = true;
    auto waiting = Find("/rtsp_cam");
    ASSERT_TRUE(WaitFor([&] { return owners.Asked() == 2; }));
    // The puller is parked in its hold loop here, so it finishes only after the drop. Its late
    // result must neither reach the waiting viewer nor stay in the registry.
    edges->Drop("cam");
    owners.hold = false;
    EXPECT_EQ(waiting.get(), nullptr);
    EXPECT_EQ(paths->GetPusher("/rtsp_cam"), nullptr);
    EXPECT_EQ(edges->Size(), 0u);
}
