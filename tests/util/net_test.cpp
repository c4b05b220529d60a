#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <mutex>

#include "util/net.hpp"

using namespace camrelay;
using namespace std::chrono_literals;

namespace {
void RunSync(const Executor& ex, Task<> t) {
    std::promise<void> done;
    asio::co_spawn(ex, std::move(t), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().get();
}
}  // namespace

// Failures in a row wait longer each time and are said once; an accepted
// connection starts over.
TEST(AcceptBackoff, GrowingPauseOneLine) {
    std::mutex mu;
    std::vector<std::string> lines;
    AcceptBackoff backoff("rtsp server", [&](const std::string& l) {
        std::lock_guard lk(mu);
        lines.push_back(l);
    });
    EXPECT_EQ(backoff.Next(), 5ms);
    const boost::system::error_code emfile(EMFILE, boost::system::system_category());
    const auto t0 = std::chrono::steady_clock::now();
    RunSync(Runtime::Get().Next(), [](AcceptBackoff& b, boost::system::error_code ec) -> Task<> {
        for (int i = 0; i < 6; ++i) co_await b.Pause(ec);
    }(backoff, emfile));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 5ms + 10ms + 20ms + 40ms + 80ms + 160ms);
    EXPECT_EQ(backoff.Next(), 320ms);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("rtsp server accept error: too many open files"), std::string::npos) << lines[0];
    backoff.Reset();
    EXPECT_EQ(backoff.Next(), 5ms);
}
