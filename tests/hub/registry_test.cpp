#include <gtest/gtest.h>

#include <future>

#include "hub/pusher.hpp"
#include "hub/registry.hpp"
#include "hub/source.hpp"
#include "rtsp/fixtures.hpp"
#include "support/fake_source.hpp"

using namespace camrelay;
using namespace camrelay::testing;

namespace {

size_t Drain(Chan<std::shared_ptr<Pusher>>& ch, const std::string& prefix) {
    size_t n = 0;
    while (auto p = ch.TryRecv())
        if ((*p)->Path().rfind(prefix, 0) == 0) ++n;
    return n;
}

}  // namespace

TEST(PathRegistry, RegistryByPathAndIdentity) {
    auto reg = PathRegistry::New();
    auto s1 = std::make_shared<FakeSource>("/registry-same");
    auto s2 = std::make_shared<FakeSource>("/registry-same");
    auto p1 = Pusher::NewPusher(s1);
    auto p2 = Pusher::NewPusher(s2);
    EXPECT_TRUE(reg->AddPusher(p1));
    EXPECT_FALSE(reg->AddPusher(p2));
    EXPECT_EQ(reg->GetPusher("/registry-same"), p1);
    EXPECT_EQ(reg->GetPusherSize(), 1u);
    // One add event, for the registered pusher only.
    EXPECT_EQ(Drain(reg->ReadAddEvent(), "/registry-same"), 1u);
    auto snapshot = reg->GetPushers();
    reg->RemovePusher(p2);  // another identity: nothing happens
    EXPECT_EQ(reg->GetPusher("/registry-same"), p1);
    EXPECT_EQ(Drain(reg->ReadRemoveREvent(), ""), 0u);
    reg->RemovePusher(p1);
    EXPECT_EQ(reg->GetPusher("/registry-same"), nullptr);
    EXPECT_TRUE(snapshot.contains("/registry-same"));  // the snapshot is a copy
    EXPECT_EQ(reg->GetPusherSize(), 0u);
    EXPECT_EQ(Drain(reg->ReadRemoveREvent(), "/registry-same"), 1u);
}

// A registered pusher leaves its registry when its source ends, and raises
// the remove event; an unregistered one with the same path does not touch
// the registered one.
TEST(PathRegistry, SourceEndLeavesTheRegistry) {
    auto reg = PathRegistry::New();
    auto src = std::make_shared<FakeSource>("/ends");
    auto pusher = Pusher::NewClientPusher(src);
    ASSERT_TRUE(reg->AddPusher(pusher));
    auto stranger = std::make_shared<FakeSource>("/ends");
    auto refused = Pusher::NewPusher(stranger);
    EXPECT_FALSE(reg->AddPusher(refused));
    stranger->Stop();
    EXPECT_EQ(reg->GetPusher("/ends"), pusher);
    src->Stop();
    EXPECT_EQ(reg->GetPusher("/ends"), nullptr);
    EXPECT_EQ(Drain(reg->ReadRemoveREvent(), "/ends"), 1u);
}

// A new sender for a published path: nothing there, taken over, refused by
// a source that keeps its path.
TEST(PathRegistry, TryAttachToPusher) {
    auto reg = PathRegistry::New();
    auto none = reg->TryAttachToPusher(std::make_shared<FakeSource>("/free"));
    EXPECT_EQ(none.first, 0);
    EXPECT_EQ(none.second, nullptr);

    auto first = std::make_shared<FakeSource>("/taken");
    auto pusher = Pusher::NewPusher(first);
    ASSERT_TRUE(reg->AddPusher(pusher));
    auto next = std::make_shared<FakeSource>("/taken");
    auto [code, attached] = reg->TryAttachToPusher(next);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(attached, pusher);
    EXPECT_EQ(pusher->GetSource(), next);
    // The previous sender is stopped and leaves the path to the new one.
    EXPECT_TRUE(first->IsStoped());
    EXPECT_EQ(reg->GetPusher("/taken"), pusher);

    auto pull = std::make_shared<FakeSource>("/camera", true);
    ASSERT_TRUE(reg->AddPusher(Pusher::NewClientPusher(pull)));
    auto intruder = std::make_shared<FakeSource>("/camera");
    auto refused = reg->TryAttachToPusher(intruder);
    EXPECT_EQ(refused.first, -1);
    EXPECT_EQ(refused.second, nullptr);
    EXPECT_FALSE(pull->IsStoped());
    EXPECT_EQ(reg->GetPusher("/camera")->GetSource(), pull);
}

TEST(PathRegistry, ReservedPaths) {
    auto reg = PathRegistry::New();
    EXPECT_FALSE(reg->IsReservedPath("/rtsp_cam"));
    reg->SetReservedPathCheck([](const std::string& p) { return p == "/rtsp_cam"; });
    EXPECT_TRUE(reg->IsReservedPath("/rtsp_cam"));
    EXPECT_FALSE(reg->IsReservedPath("/rtsp_other"));
}

// A viewer's lookup asks the resolver only for a path nothing publishes,
// and gets what it brings up.
TEST(PathRegistry, FindPusherAsksTheResolverOnlyForWhatIsNotPublished) {
    auto reg = PathRegistry::New();
    auto find = [&](std::string path) {
        std::promise<std::shared_ptr<Pusher>> done;
        Spawn(Runtime::Get().Next(), [](std::shared_ptr<PathRegistry> r, std::string path,
                                        std::promise<std::shared_ptr<Pusher>>& done) -> Task<> {
            done.set_value(co_await r->FindPusher(std::move(path)));
        }(reg, std::move(path), done));
        return done.get_future().get();
    };
    auto published = Pusher::NewPusher(std::make_shared<FakeSource>("/here"));
    ASSERT_TRUE(reg->AddPusher(published));
    EXPECT_EQ(find("/here"), published);
    EXPECT_EQ(find("/elsewhere"), nullptr);

    std::vector<std::string> asked;
    auto brought = Pusher::NewPusher(std::make_shared<FakeSource>("/elsewhere"));
    reg->SetPathResolver([&](std::string path) -> Task<std::shared_ptr<Pusher>> {
        asked.push_back(path);
        co_return path == "/elsewhere" ? brought : nullptr;
    });
    EXPECT_EQ(find("/here"), published);
    EXPECT_EQ(find("/elsewhere"), brought);
    EXPECT_EQ(find("/nowhere"), nullptr);
    EXPECT_EQ(asked, (std::vector<std::string>{"/elsewhere", "/nowhere"}));
}

// A burst of registrations beyond the event queue must still reach the
// status watcher: a lost add leaves a camera offline for good, a lost remove
// leaves it never pulled again.
TEST(PathRegistry, EventBurstBeyondQueueIsNotLost) {
    auto reg = PathRegistry::New();
    const size_t burst = PusherEventQueueCapacity + 100;
    std::vector<std::shared_ptr<FakeSource>> sources;
    std::vector<std::shared_ptr<Pusher>> pushers;
    for (size_t i = 0; i < burst; ++i) {
        sources.push_back(std::make_shared<FakeSource>("/burst-" + std::to_string(i)));
        pushers.push_back(Pusher::NewPusher(sources.back()));
        ASSERT_TRUE(reg->AddPusher(pushers.back()));
    }
    for (auto& p : pushers) reg->RemovePusher(p);
    size_t added = 0, removed = 0;
    EXPECT_TRUE(WaitFor([&] {
        added += Drain(reg->ReadAddEvent(), "/burst-");
        removed += Drain(reg->ReadRemoveREvent(), "/burst-");
        return added == burst && removed == burst;
    }));
    EXPECT_EQ(added, burst);
    EXPECT_EQ(removed, burst);
}

// Closing (the server's stop) empties the registry and ends the readers of
// both queues.
TEST(PathRegistry, CloseEmptiesAndClosesQueues) {
    auto reg = PathRegistry::New();
    ASSERT_TRUE(reg->AddPusher(Pusher::NewPusher(std::make_shared<FakeSource>("/closing"))));
    reg->Close();
    EXPECT_EQ(reg->GetPusherSize(), 0u);
    EXPECT_TRUE(reg->ReadAddEvent().Closed());
    EXPECT_TRUE(reg->ReadRemoveREvent().Closed());
}
