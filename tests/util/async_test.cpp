// AsyncEvent wake-ups across loops: none may be lost, whether the waiter is
// alone, comes back again and again, or shares the event with others; and
// the loop's shared tick.
#include "util/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace camrelay {
namespace {

using namespace std::chrono_literals;

TEST(AsyncEvent, NotifyBeforeWaitIsRememberedOnce) {
    AsyncEvent ev;
    ev.Notify();
    std::atomic<int> woke{0};
    auto ex = Runtime::Get().Next();
    auto fut = asio::co_spawn(
        ex,
        [](AsyncEvent& ev, std::atomic<int>& woke) -> Task<> {
            co_await ev.Wait();  // the remembered one
            ++woke;
            co_await ev.Wait();  // sleeps until the next Notify
            ++woke;
        }(ev, woke),
        asio::use_future);
    ASSERT_EQ(fut.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(woke.load(), 1);
    ev.Notify();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(woke.load(), 2);
}

TEST(AsyncEvent, PingPongBetweenLoopsLosesNoWakeUp) {
    // Each side waits for the other's Notify, a thousand times over.
    AsyncEvent ping, pong;
    constexpr int kRounds = 1000;
    auto a = asio::co_spawn(
        Runtime::Get().Next(),
        [](AsyncEvent& ping, AsyncEvent& pong) -> Task<> {
            for (int i = 0; i < kRounds; ++i) {
                ping.Notify();
                co_await pong.Wait();
            }
        }(ping, pong),
        asio::use_future);
    auto b = asio::co_spawn(
        Runtime::Get().Next(),
        [](AsyncEvent& ping, AsyncEvent& pong) -> Task<> {
            for (int i = 0; i < kRounds; ++i) {
                co_await ping.Wait();
                pong.Notify();
            }
        }(ping, pong),
        asio::use_future);
    ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
}

TEST(AsyncEvent, OneNotifyWakesEveryWaiter) {
    for (int waiters : {1, 2, 5}) {
        SCOPED_TRACE(waiters);
        AsyncEvent ev;
        std::atomic<int> started{0}, woke{0};
        std::vector<std::future<void>> futs;
        for (int i = 0; i < waiters; ++i)
            futs.push_back(asio::co_spawn(
                Runtime::Get().Next(),
                [](AsyncEvent& ev, std::atomic<int>& started, std::atomic<int>& woke) -> Task<> {
                    ++started;
                    co_await ev.Wait();
                    ++woke;
                }(ev, started, woke),
                asio::use_future));
        // Every task has reached its Wait once nothing is pending any more.
        auto until = std::chrono::steady_clock::now() + 5s;
        while (started.load() < waiters && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(200ms);
        ev.Notify();
        for (auto& f : futs) ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(woke.load(), waiters);
    }
}

TEST(LoopTick, WaitersOfAPeriodShareItsTick) {
    // The second 1 s waiter comes half-way and leaves with the tick the
    // first one started; an hour's waiter has a tick of its own and is
    // still waiting when the loop ends, which must free everything.
    asio::io_context ctx(1);
    int resumed = 0;
    auto wait = [](int& resumed, std::chrono::steady_clock::duration d) -> Task<> {
        co_await LoopTick::Of(co_await asio::this_coro::executor).Next(d);
        ++resumed;
    };
    asio::co_spawn(ctx, wait(resumed, 1s), asio::detached);
    asio::co_spawn(ctx, wait(resumed, 1h), asio::detached);
    ctx.run_for(500ms);
    EXPECT_EQ(resumed, 0);
    asio::co_spawn(ctx, wait(resumed, 1s), asio::detached);
    ctx.run_for(800ms);
    EXPECT_EQ(resumed, 2);
}

}  // namespace
}  // namespace camrelay
