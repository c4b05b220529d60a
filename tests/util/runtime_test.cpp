// The event loops: as many as the cores the process may use, each ready to
// serve without making descriptors later.
#include "util/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <filesystem>
#include <future>

namespace camrelay {
namespace {

size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(Runtime, OneLoopPerCoreThisProcessMayUse) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    size_t pinned = Runtime().Size();
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(Runtime().Size(), static_cast<size_t>(CPU_COUNT(&saved)));
}

TEST(Runtime, FirstTimerOnEachLoopOpensNoDescriptor) {
    Runtime rt(4);
    rt.Start();
    size_t before = OpenDescriptors();
    for (size_t i = 0; i < rt.Size(); ++i) {
        auto ex = rt.Next();
        std::promise<void> done;
        asio::post(ex, [&] {
            auto t = std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(1));
            t->async_wait([t, &done](auto) { done.set_value(); });
        });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace camrelay
