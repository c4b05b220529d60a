/*
 * Runs scripted scenarios against the process-wide allocator of UDP port pairs and compares the
 * ports it hands out with the expected ones. A scenario is a list of steps with offsets from a
 * base port; the test loop turns each step into an allocation, a close, a range change, a bind
 * check, or a plain socket that occupies or frees a port. Allocated pairs stay in a vector so that
 * later steps can close them by index. The range and the search position outlast a single call, so
 * the allocator has to be reset before another range is set.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtsp/udp_port.hpp"
#include "rtsp/udp_fixtures.hpp"

using namespace camrelay;
using namespace camrelay::testing;

namespace {

// Offsets are relative to a free base port found at run time.
struct Step {
    // AllocFails reads only err; Busy, Free and ExpectBindable take their port offset from a;
    // SetRange uses a as min and b as max.
    enum Op { Alloc, AllocFails, ClosePair, CloseRTP, CloseRTCP, Busy, Free, SetRange, ExpectBindable } op;
    int a = 0;  // port offset (Alloc: expected RTP port), or index of an allocated pair for Close*
    int b = 0;  // SetRange: max offset
    std::string err = {};
};

struct Scenario {
    std::string name;
    // max itself is not handed out: 0 to 8 gives the RTP offsets 0, 2, 4 and 6.
    int min, max;  // offsets
    std::vector<Step> steps;
};

// Made for the range 0 to 68, which holds 34 pairs: the RTP offsets 0 to 62 are occupied, 64 and
// 66 stay free.
std::vector<Step> ThirtyTwoBusyCandidates() {
    std::vector<Step> s;
    for (int i = 0; i < 32; ++i) s.push_back({Step::Busy, 2 * i});
    // 32 candidates that cannot be bound use up one call's attempts...
    s.push_back({Step::AllocFails, 0, 0, "Unknown exception"});
    // ...and the next call goes on behind them.
    s.push_back({Step::Alloc, 64});
    s.push_back({Step::Alloc, 66});
    // With 64 and 66 reserved, the search wraps to 0 and fails on the same 32 occupied ports
    // again.
    s.push_back({Step::AllocFails, 0, 0, "Unknown exception"});
    s.push_back({Step::Free, 0});
    // The search now stands behind 62, passes the reserved 64 and 66, and wraps to the freed 0.
    s.push_back({Step::Alloc, 0});
    return s;
}

}  // namespace

TEST(UdpPortAllocator, EdgeCases) {
    // The highest offset in the scenarios is 68, so 72 ports cover them all.
    const int base = FindFreeUdpRange(72);
    ASSERT_GT(base, 0) << "no free UDP port range";
    using S = Step;
    const std::vector<Scenario> scenarios = {
        {"rotation: a released pair waits for the cursor to come round",
         0, 8,
         {{S::Alloc, 0}, {S::Alloc, 2}, {S::ClosePair, 0}, {S::Alloc, 4}, {S::Alloc, 6}, {S::Alloc, 0},
          {S::AllocFails, 0, 0, "No free udp port"}, {S::ClosePair, 1}, {S::Alloc, 2}}},
        {"a busy RTP port is skipped, unmarked, and tried again after the wrap",
         0, 8,
         {{S::Busy, 2}, {S::Alloc, 0}, {S::Alloc, 4}, {S::Alloc, 6}, {S::Free, 2}, {S::Alloc, 2}}},
        {"a busy RTCP port: the RTP socket is closed and neither port is marked",
         0, 8,
         {{S::Busy, 1}, {S::Alloc, 2}, {S::ExpectBindable, 0}, {S::Free, 1}, {S::Alloc, 4}, {S::Alloc, 6},
          {S::Alloc, 0}}},
        {"closing the RTCP side alone keeps the pair reserved",
         0, 4,
         {{S::Alloc, 0}, {S::CloseRTCP, 0}, {S::ExpectBindable, 1}, {S::Alloc, 2},
          {S::AllocFails, 0, 0, "No free udp port"}, {S::CloseRTP, 0}, {S::ExpectBindable, 0},
          // The free pair sits in the byte where the search starts.
          {S::Alloc, 0}}},
        {"an odd min gives odd RTP and even RTCP ports", 1, 9, {{S::Alloc, 1}, {S::Alloc, 3}}},
        {"a second SetPortRange changes nothing",
         0, 8,
         {{S::Alloc, 0}, {S::SetRange, 40, 48}, {S::Alloc, 2}, {S::ClosePair, 0}, {S::Alloc, 4}, {S::Alloc, 6},
          {S::Alloc, 0}}},
        {"max = min - 7 leaves no pair", 8, 1, {{S::AllocFails, 0, 0, "No free udp port"}}},
        {"32 bind failures", 0, 68, ThirtyTwoBusyCandidates()},
    };

    // Never run: allocating and closing work without it. It is declared before the pairs so that
    // it outlives their sockets.
    asio::io_context ctx;
    for (const auto& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        // Without the reset, SetPortRange would leave the previous scenario's range in place.
        ResetPortRangeForTest();
        SetPortRange(base + sc.min, base + sc.max);
        std::vector<UDPConnPair> pairs;
        std::map<int, std::unique_ptr<TestUdp>> busy;
        for (size_t i = 0; i < sc.steps.size(); ++i) {
            const Step& st = sc.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (st.op) {
                case Step::Alloc: {
                    auto r = GetUDPDoubleConn(ctx.get_executor());
                    ASSERT_TRUE(r.ok()) << r.error().String();
                    EXPECT_EQ(r->RTP->Port(), base + st.a);
                    EXPECT_EQ(r->RTCP->Port(), base + st.a + 1);
                    // Port() is what the wrapper reports; the endpoint shows where the socket is
                    // really bound.
                    EXPECT_EQ(r->RTP->Conn.local_endpoint().port(), base + st.a);
                    EXPECT_EQ(r->RTCP->Conn.local_endpoint().port(), base + st.a + 1);
                    // Holding the pair keeps its ports reserved. Entries stay after a close, so
                    // indices follow the order of successful Alloc steps.
                    pairs.push_back(std::move(*r));
                    break;
                }
                case Step::AllocFails: {
                    auto r = GetUDPDoubleConn(ctx.get_executor());
                    ASSERT_FALSE(r.ok());
                    EXPECT_EQ(r.error().String(), st.err);
                    break;
                }
                case Step::ClosePair:
                    pairs.at(static_cast<size_t>(st.a)).RTP->Close();
                    pairs.at(static_cast<size_t>(st.a)).RTCP->Close();
                    break;
                case Step::CloseRTP: pairs.at(static_cast<size_t>(st.a)).RTP->Close(); break;
                case Step::CloseRTCP: pairs.at(static_cast<size_t>(st.a)).RTCP->Close(); break;
                // The allocator has no record of this socket and meets it only when its own bind
                // fails.
                case Step::Busy: {
                    auto s = std::make_unique<TestUdp>();
                    ASSERT_TRUE(s->BindAny(base + st.a));
                    busy[st.a] = std::move(s);
                    break;
                }
                case Step::Free: busy.erase(st.a); break;
                case Step::SetRange: SetPortRange(base + st.a, base + st.b); break;
                // The probe socket is closed on return, so the check itself does not occupy the
                // port.
                case Step::ExpectBindable: EXPECT_TRUE(UdpPortFree(base + st.a)); break;
            }
        }
    }
    ResetPortRangeForTest();
}

TEST(UdpPortAllocator, DefaultRangeStartsAt20000AndWrapperReleasesOnDestruction) {
    ResetPortRangeForTest();
    // Only when the default ports are free on this host.
    if (!UdpPortFree(20000) || !UdpPortFree(20001) || !UdpPortFree(20002) || !UdpPortFree(20003))
        GTEST_SKIP() << "ports 20000-20003 are in use";
    asio::io_context ctx;
    {
        // r leaves this block without a Close call; its destruction alone has to release both
        // ports.
        auto r = GetUDPDoubleConn(ctx.get_executor());
        ASSERT_TRUE(r.ok()) << r.error().String();
        EXPECT_EQ(r->RTP->Port(), 20000);
        EXPECT_EQ(r->RTCP->Port(), 20001);
    }
    // The dropped wrappers closed their sockets.
    EXPECT_TRUE(UdpPortFree(20000));
    EXPECT_TRUE(UdpPortFree(20001));
    ResetPortRangeForTest();
}
