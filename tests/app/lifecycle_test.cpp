#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "app/callback.hpp"
#include "app/lifecycle.hpp"

using namespace camrelay;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Puts the descriptor limits of the test process back as they were.
class LimitGuard {
public:
    LimitGuard() { getrlimit(RLIMIT_NOFILE, &saved_); }
    ~LimitGuard() { setrlimit(RLIMIT_NOFILE, &saved_); }
    const rlimit& saved() const { return saved_; }

private:
    rlimit saved_{};
};

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOneAndBothAreTold) {
    LimitGuard guard;
    const rlim_t hard = guard.saved().rlim_max;
    ASSERT_GT(hard, 64u);
    const rlim_t low = hard == RLIM_INFINITY ? 1024 : hard / 2;
    rlimit lowered{low, hard};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    auto l = RaiseDescriptorLimit();
    EXPECT_EQ(l.error, "");
    EXPECT_EQ(l.before, low);
    EXPECT_EQ(l.hard, hard);
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    if (hard != RLIM_INFINITY) {
        EXPECT_EQ(l.soft, hard);
        EXPECT_EQ(now.rlim_cur, hard);
        EXPECT_EQ(DescriptorLimitText(l), "descriptor limit: soft " + std::to_string(low) +
                                              " raised to the hard limit " + std::to_string(hard));
        // Already at the hard limit: nothing to raise, both still told.
        auto again = RaiseDescriptorLimit();
        EXPECT_EQ(again.soft, hard);
        EXPECT_EQ(DescriptorLimitText(again), "descriptor limit: soft " + std::to_string(hard) +
                                                  ", the hard limit " + std::to_string(hard));
    }
}

// A listener that never accepts: a post to it connects (the kernel
// completes the handshake) and then waits for an answer that never comes.
class SilentServer {
public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() { close(fd_); }
    std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/status"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(StatusPoster, WaitIdleWaitsForThePostsHandedInWithinItsDeadline) {
    SilentServer platform;
    auto poster = StatusPoster::New(platform.URL(), 1500ms);
    EXPECT_TRUE(poster->WaitIdle(Clock::now()));  // nothing handed in

    poster->Post("cam1", R"({"id":"cam1","online":false})");
    // The post is still waiting for its answer: the deadline ends the wait.
    const auto t0 = Clock::now();
    EXPECT_FALSE(poster->WaitIdle(t0 + 300ms));
    EXPECT_GE(Clock::now() - t0, 300ms);
    // Its budget gives it up; the wait ends then, not at the deadline.
    EXPECT_TRUE(poster->WaitIdle(t0 + 20s));
    EXPECT_LT(Clock::now() - t0, 15s);
}

}  // namespace
