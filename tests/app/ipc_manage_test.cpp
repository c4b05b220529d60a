#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "app/ipc_manage.hpp"
#include "app/pull.hpp"
#include "app/status_watch.hpp"
#include "hub/pusher.hpp"
#include "rtsp_client/rtsp_client.hpp"
#include "support/wait_for.hpp"

using namespace camrelay;
using camrelay::testing::WaitFor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

void RunSync(Task<> t) {
    std::promise<void> done;
    asio::co_spawn(Runtime::Get().Next(), std::move(t), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().get();
}

struct FakeWorld;

// A pusher of its own, so that the stream a pull publishes can be told
// from another's; it never connects anywhere.
std::shared_ptr<Pusher> MakePusher() {
    auto c = NewRTSPClient("rtsp://127.0.0.1:9/x", 0, "test");
    return Pusher::NewClientPusher(*c);
}

class FakePull : public Pull {
public:
    FakePull(std::shared_ptr<FakeWorld> w, std::string url)
        : world(std::move(w)), url(std::move(url)), pusher(MakePusher()) {}
    Task<Error> Start(int idleTimeoutSeconds) override;
    void Stop() override {
        ++stopCalls;
        stopped = true;
    }
    bool Stoped() const override { return stopped; }
    bool Publishes(const Pusher& p) const override { return &p == pusher.get(); }

    std::shared_ptr<FakeWorld> world;
    std::string url;
    std::shared_ptr<Pusher> pusher;
    std::atomic<bool> stopped{false};
    std::atomic<int> stopCalls{0};
};

// A scripted set of cameras: decides whether each attempt succeeds and
// records every attempt with its arguments.
struct FakeWorld : std::enable_shared_from_this<FakeWorld> {
    struct Attempt {
        std::string url, path, agent;
        int transType, heartbeat, idle;
        Clock::time_point at;
        std::shared_ptr<FakePull> pull;
    };
    std::mutex mu;
    std::vector<Attempt> attempts;
    // Set by the test while supervisors run: read and written under mu.
    std::function<bool(size_t attemptIndex)> succeed = [](size_t) { return false; };
    bool hold = false;            // Start waits for release
    bool firstDiesAtOnce = false;  // first success ends its stream before returning

    void SetSucceed(std::function<bool(size_t)> f) {
        std::lock_guard lk(mu);
        succeed = std::move(f);
    }
    void SetHold(bool h) {
        std::lock_guard lk(mu);
        hold = h;
    }
    AsyncEvent release;
    std::atomic<int> inStart{0};

    size_t Count() {
        std::lock_guard lk(mu);
        return attempts.size();
    }
    Attempt At(size_t i) {
        std::lock_guard lk(mu);
        return attempts.at(i);
    }
};

Task<Error> FakePull::Start(int idle) {
    size_t index;
    bool hold, diesAtOnce;
    {
        std::lock_guard lk(world->mu);
        index = world->attempts.size() - 1;
        world->attempts.back().idle = idle;
        world->attempts.back().at = Clock::now();
        hold = world->hold;
        diesAtOnce = world->firstDiesAtOnce;
    }
    ++world->inStart;
    if (hold) co_await world->release.Wait();
    std::function<bool(size_t)> succeed;
    {
        std::lock_guard lk(world->mu);
        succeed = world->succeed;
    }
    if (!succeed(index)) co_return Error("connection refused");
    if (diesAtOnce && index == 0) stopped = true;
    co_return Error();
}

class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        world = std::make_shared<FakeWorld>();
        prefix = std::string("rtsp://") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
        std::weak_ptr<FakeWorld> w = world;
        std::string pre = prefix;
        factory = [w, pre](const std::string& url, const std::string& path, const std::string& agent, int trans,
                           int hb) -> Result<std::shared_ptr<Pull>> {
            auto world = w.lock();
            // Supervisors left over from another test get nothing.
            if (!world || url.rfind(pre, 0) != 0) return Error("not this test");
            auto p = std::make_shared<FakePull>(world, url);
            std::lock_guard lk(world->mu);
            world->attempts.push_back({url, path, agent, trans, hb, 0, Clock::now(), p});
            return std::shared_ptr<Pull>(p);
        };
    }
    void TearDown() override {
        if (reg) {
            reg->Close();
            auto recs = reg->queryIPC("");
            for (auto& r : recs) r->Stop();
            // A supervisor ends at its next retry; none may outlive the test
            // (the process may exit right after it).
            EXPECT_TRUE(WaitFor(
                [&] { return std::none_of(recs.begin(), recs.end(), [](auto& r) { return r->Supervising(); }); }, 7s));
        }
        // Each attempt's pull holds the world back: a cycle to break.
        std::lock_guard lk(world->mu);
        world->attempts.clear();
    }
    void MakeRegistry(IpcManage::Options opt, bool workers) {
        reg = IpcManage::New(opt);
        reg->SetPullFactory(factory);
        if (workers) RunSync(statusWatch(reg));
    }
    std::string Url(const std::string& s) { return prefix + s; }

    std::shared_ptr<FakeWorld> world;
    PullFactory factory;
    std::shared_ptr<IpcManage> reg;
    std::string prefix;
};

using RegistryTest = SupervisorTest;

}  // namespace

TEST_F(RegistryTest, AddKeepsOrReplacesRecords) {
    MakeRegistry({100ms, 1024}, false);
    RunSync(reg->addIPC("", Url("x")));
    EXPECT_EQ(reg->ipcNum(), 0);
    EXPECT_EQ(reg->StartQueued(), 0u);

    RunSync(reg->addIPC("cam1", Url("1")));
    auto rec1 = reg->Lookup("cam1");
    ASSERT_TRUE(rec1);
    EXPECT_EQ(reg->StartQueued(), 1u);
    rec1->SetOnline("rtsp://h:554/rtsp_cam1", "http://h:1936/rtsp_cam1.flv", "rtmp://h:1935/live/rtsp_cam1",
                    "ws://h:1936/rtsp_cam1.flv");

    // Same URL: nothing changes, status kept, not started again.
    RunSync(reg->addIPC("cam1", Url("1")));
    EXPECT_EQ(reg->Lookup("cam1"), rec1);
    EXPECT_EQ(reg->StartQueued(), 1u);
    EXPECT_EQ(rec1->ToJSON(),
              R"({"id":"cam1","online":true,"publish_rtsp":"rtsp://h:554/rtsp_cam1",)"
              R"("publish_flv":"http://h:1936/rtsp_cam1.flv","publish_rtmp":"rtmp://h:1935/live/rtsp_cam1",)"
              R"("publish_hls":"","publish_ws":"ws://h:1936/rtsp_cam1.flv"})");

    // Another URL: the old record is stopped, a fresh one registered and queued.
    RunSync(reg->addIPC("cam1", Url("2")));
    auto rec2 = reg->Lookup("cam1");
    ASSERT_TRUE(rec2);
    EXPECT_NE(rec2, rec1);
    EXPECT_TRUE(rec1->Stoped());
    EXPECT_EQ(rec1->ToJSON(),
              R"({"id":"cam1","online":false,"publish_rtsp":"","publish_flv":"","publish_rtmp":"",)"
              R"("publish_hls":"","publish_ws":""})");
    EXPECT_FALSE(rec2->Stoped());
    EXPECT_EQ(rec2->GetPullAddr(), Url("2"));
    EXPECT_EQ(reg->StartQueued(), 2u);
    EXPECT_EQ(reg->ipcNum(), 1);

    RunSync(reg->addIPC("cam<2>", Url("3")));
    EXPECT_TRUE(reg->queryIPC("nope").empty());
    ASSERT_EQ(reg->queryIPC("cam1").size(), 1u);
    EXPECT_EQ(reg->queryIPC("cam1")[0], rec2);
    std::set<std::string> ids;
    for (auto& r : reg->queryIPC("")) ids.insert(r->ID);
    EXPECT_EQ(ids, (std::set<std::string>{"cam1", "cam<2>"}));
    EXPECT_EQ(reg->Lookup("cam<2>")->ToJSON().substr(0, 24), R"({"id":"cam\u003c2\u003e")");
}

TEST_F(RegistryTest, AddWaitsWhileTheStartQueueIsFullAndLosesNoStart) {
    MakeRegistry({100ms, 2}, false);
    RunSync(reg->addIPC("a", Url("a")));
    RunSync(reg->addIPC("b", Url("b")));
    std::atomic<bool> done{false};
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<IpcManage> r, std::string url, std::atomic<bool>& d) -> Task<> {
        co_await r->addIPC("c", url);
        d = true;
    }(reg, Url("c"), done));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done);
    EXPECT_EQ(reg->ipcNum(), 3);
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<IpcManage> r) -> Task<> { co_await r->startWorker(); }(reg));
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    // Every camera is tried, the one that waited included.
    EXPECT_TRUE(WaitFor([&] {
        std::set<std::string> urls;
        for (size_t i = 0; i < world->Count(); ++i) urls.insert(world->At(i).url);
        return urls == std::set<std::string>{Url("a"), Url("b"), Url("c")};
    }));
}

TEST_F(RegistryTest, DeleteOneOrAll) {
    MakeRegistry({100ms, 1024}, false);
    RunSync(reg->delIPC("*"));
    EXPECT_EQ(reg->ipcNum(), 0);
    for (auto id : {"a", "b", "c"}) RunSync(reg->addIPC(id, Url(id)));
    auto a = reg->Lookup("a"), b = reg->Lookup("b"), c = reg->Lookup("c");
    RunSync(reg->delIPC("x"));
    EXPECT_EQ(reg->ipcNum(), 3);

    RunSync(reg->delIPC("b"));
    EXPECT_EQ(reg->ipcNum(), 2);
    EXPECT_FALSE(reg->Lookup("b"));
    EXPECT_FALSE(b->Stoped());  // stopped by the stop worker, not by the caller
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<IpcManage> r) -> Task<> { co_await r->stopWorker(); }(reg));
    EXPECT_TRUE(WaitFor([&] { return b->Stoped(); }));

    RunSync(reg->delIPC("*"));
    EXPECT_EQ(reg->ipcNum(), 0);
    EXPECT_TRUE(reg->queryIPC("").empty());
    EXPECT_TRUE(WaitFor([&] { return a->Stoped() && c->Stoped(); }));
}

TEST_F(RegistryTest, DeleteWaitsWhileTheStopQueueIsFull) {
    MakeRegistry({100ms, 1}, false);
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<IpcManage> r) -> Task<> { co_await r->startWorker(); }(reg));
    RunSync(reg->addIPC("a", Url("a")));
    RunSync(reg->addIPC("b", Url("b")));
    auto a = reg->Lookup("a"), b = reg->Lookup("b");
    std::atomic<bool> done{false};
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<IpcManage> r, std::atomic<bool>& d) -> Task<> {
        co_await r->delIPC("*");
        d = true;
    }(reg, done));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done);
    EXPECT_EQ(reg->ipcNum(), 0);
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<IpcManage> r) -> Task<> { co_await r->stopWorker(); }(reg));
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    EXPECT_TRUE(WaitFor([&] { return a->Stoped() && b->Stoped(); }));
    // Deleted, so not in the registry for the teardown to wait for.
    EXPECT_TRUE(WaitFor([&] { return !a->Supervising() && !b->Supervising(); }, 7s));
}

TEST_F(SupervisorTest, RetriesEveryFiveSecondsUntilAPullSucceeds) {
    MakeRegistry({}, true);
    world->SetSucceed([](size_t i) { return i >= 1; });
    RunSync(reg->addIPC("cam1", Url("cam1")));
    ASSERT_TRUE(WaitFor([&] { return world->Count() >= 2; }, 8s));
    auto first = world->At(0), second = world->At(1);
    EXPECT_EQ(first.url, Url("cam1"));
    EXPECT_EQ(first.path, "/rtsp_cam1");
    EXPECT_EQ(first.agent, "Lunvex");
    EXPECT_EQ(first.transType, 0);
    EXPECT_EQ(first.heartbeat, 30);
    EXPECT_EQ(first.idle, 5);
    auto gap = second.at - first.at;
    EXPECT_GE(gap, 4900ms);
    EXPECT_LT(gap, 6500ms);
    auto rec = reg->Lookup("cam1");
    ASSERT_TRUE(WaitFor([&] { return !rec->Supervising(); }));
    EXPECT_EQ(rec->GetPull(), second.pull);
    EXPECT_EQ(world->Count(), 2u);
}

TEST_F(SupervisorTest, StoppedRecordEndsItsSupervisorAfterTheNextFailure) {
    MakeRegistry({50ms, 1024}, true);
    RunSync(reg->addIPC("cam1", Url("cam1")));
    auto rec = reg->Lookup("cam1");
    ASSERT_TRUE(WaitFor([&] { return world->Count() >= 2; }));
    RunSync(reg->delIPC("cam1"));
    ASSERT_TRUE(WaitFor([&] { return !rec->Supervising(); }));
    size_t n = world->Count();
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(world->Count(), n);
}

TEST_F(SupervisorTest, ReplacingACameraStopsItsOldPull) {
    MakeRegistry({50ms, 1024}, true);
    world->SetSucceed([](size_t) { return true; });
    RunSync(reg->addIPC("cam1", Url("old")));
    auto old = reg->Lookup("cam1");
    ASSERT_TRUE(WaitFor([&] { return old->GetPull() != nullptr; }));
    auto p1 = std::dynamic_pointer_cast<FakePull>(old->GetPull());

    RunSync(reg->addIPC("cam1", Url("new")));
    auto rec = reg->Lookup("cam1");
    ASSERT_TRUE(WaitFor([&] { return p1->stopped.load(); }));
    ASSERT_TRUE(WaitFor([&] { return rec->GetPull() != nullptr; }));
    auto p2 = std::dynamic_pointer_cast<FakePull>(rec->GetPull());
    EXPECT_EQ(p2->url, Url("new"));
    EXPECT_FALSE(p2->stopped);
    EXPECT_EQ(p1->stopCalls, 1);
}

TEST_F(SupervisorTest, StopDuringASucceedingAttemptStopsThatPull) {
    MakeRegistry({50ms, 1024}, true);
    world->SetSucceed([](size_t) { return true; });
    world->SetHold(true);
    RunSync(reg->addIPC("cam1", Url("cam1")));
    auto rec = reg->Lookup("cam1");
    ASSERT_TRUE(WaitFor([&] { return world->inStart.load() == 1; }));
    rec->Stop();
    world->release.Notify();
    auto p = world->At(0).pull;
    ASSERT_TRUE(WaitFor([&] { return p->stopped.load(); }));
    EXPECT_TRUE(WaitFor([&] { return !rec->Supervising(); }));
    EXPECT_EQ(rec->GetPull(), nullptr);
    EXPECT_EQ(world->Count(), 1u);
}

TEST_F(SupervisorTest, OneSupervisorPerRecord) {
    MakeRegistry({200ms, 1024}, true);
    RunSync(reg->addIPC("cam1", Url("cam1")));
    auto rec = reg->Lookup("cam1");
    ASSERT_TRUE(WaitFor([&] { return world->Count() >= 1; }));
    size_t before = world->Count();
    for (int i = 0; i < 3; ++i) rec->Start();
    std::this_thread::sleep_for(1000ms);
    // One supervisor makes about five attempts a second; four would make twenty.
    EXPECT_LE(world->Count() - before, 7u);

    std::atomic<bool> ok{false};
    world->SetSucceed([&](size_t) { return ok.load(); });
    ok = true;
    ASSERT_TRUE(WaitFor([&] { return rec->GetPull() != nullptr && !rec->Supervising(); }));
    auto p = std::dynamic_pointer_cast<FakePull>(rec->GetPull());
    size_t n = world->Count();
    // Another path's stream ending must not start a rival of a live pull.
    rec->Start();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(world->Count(), n);
    EXPECT_FALSE(rec->Supervising());

    // The record's own stream ended: it is pulled again.
    p->Stop();
    rec->Start();
    ASSERT_TRUE(WaitFor([&] { return rec->GetPull() != p && rec->GetPull() != nullptr; }));
    EXPECT_EQ(world->Count(), n + 1);
}

TEST_F(SupervisorTest, StreamThatEndsDuringHandOverIsPulledAgain) {
    MakeRegistry({50ms, 1024}, true);
    world->SetSucceed([](size_t) { return true; });
    {
        std::lock_guard lk(world->mu);
        world->firstDiesAtOnce = true;
    }
    RunSync(reg->addIPC("cam1", Url("cam1")));
    auto rec = reg->Lookup("cam1");
    ASSERT_TRUE(WaitFor([&] { return world->Count() >= 2 && rec->GetPull() == world->At(1).pull; }));
    EXPECT_FALSE(world->At(1).pull->stopped);
}

TEST_F(SupervisorTest, OnlyTheRecordsOwnStreamMakesItOnlineAndEveryChangeIsReportedInOrder) {
    MakeRegistry({50ms, 1024}, true);
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> posts;
    reg->SetStatusSink([&](const std::string& id, std::string json) {
        std::lock_guard lk(mu);
        posts.emplace_back(id, std::move(json));
    });
    auto onlineFlags = [&] {
        std::lock_guard lk(mu);
        std::vector<bool> v;
        for (auto& [id, json] : posts) {
            EXPECT_EQ(id, "cam1");
            v.push_back(json.find(R"("online":true)") != std::string::npos);
        }
        return v;
    };
    const std::string offline = R"({"id":"cam1","online":false,"publish_rtsp":"","publish_flv":"","publish_rtmp":"",)"
                                R"("publish_hls":"","publish_ws":""})";
    world->SetSucceed([](size_t) { return true; });
    world->SetHold(true);
    RunSync(reg->addIPC("cam1", Url("old")));
    auto old = reg->Lookup("cam1");
    ASSERT_TRUE(WaitFor([&] { return world->inStart.load() == 1; }));
    auto p0 = world->At(0).pull;

    // Another sender's stream never makes the camera online; its own pull's
    // does, while that pull is still being started.
    EXPECT_FALSE(old->MarkOnline(*MakePusher(), "r", "f", "m"));
    EXPECT_TRUE(old->MarkOnline(*p0->pusher, "r0", "f0", "m0"));
    EXPECT_EQ(old->ToJSON(), R"({"id":"cam1","online":true,"publish_rtsp":"r0","publish_flv":"f0",)"
                             R"("publish_rtmp":"m0","publish_hls":"","publish_ws":""})");

    // Replaced while negotiating: the old record reports offline at once,
    // and its pull's stream cannot make the new record online.
    RunSync(reg->addIPC("cam1", Url("new")));
    auto rec = reg->Lookup("cam1");
    ASSERT_NE(rec, old);
    EXPECT_FALSE(rec->MarkOnline(*p0->pusher, "r", "f", "m"));
    world->SetHold(false);
    world->release.Notify();
    ASSERT_TRUE(WaitFor([&] { return p0->stopped.load(); }));
    ASSERT_TRUE(WaitFor([&] { return rec->GetPull() != nullptr; }));
    auto p1 = std::dynamic_pointer_cast<FakePull>(rec->GetPull());
    EXPECT_EQ(p1->url, Url("new"));
    EXPECT_FALSE(rec->MarkOnline(*p0->pusher, "r", "f", "m"));
    EXPECT_TRUE(rec->MarkOnline(*p1->pusher, "r1", "f1", "m1"));
    EXPECT_FALSE(rec->MarkOnline(*p1->pusher, "r1", "f1", "m1"));  // no second post

    // The stream ends: the record reads offline from that moment, before
    // the end is even reported, and only its own stream's end counts.
    p1->Stop();
    EXPECT_EQ(rec->ToJSON(), offline);
    EXPECT_FALSE(rec->MarkOffline(*p0->pusher));
    EXPECT_TRUE(rec->MarkOffline(*p1->pusher));
    EXPECT_FALSE(rec->MarkOffline(*p1->pusher));
    // A start reported after its stream already ended changes nothing.
    EXPECT_FALSE(rec->MarkOnline(*p1->pusher, "r1", "f1", "m1"));

    EXPECT_EQ(onlineFlags(), (std::vector<bool>{true, false, true, false}));
    std::lock_guard lk(mu);
    EXPECT_EQ(posts[1].second, offline);
    EXPECT_EQ(posts[3].second, offline);
}
