// H.264 RTP both ways over the x264 fixture: nanoseconds and heap
// allocations per RTP packet.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "../tests/rtp/h264_fixture.hpp"
#include "rtp/rtp_transfer.hpp"

namespace {
// Counts calls to the replaced operator new across the whole process. It is only a tally that
// orders no other memory, so relaxed increments are enough.
std::atomic<uint64_t> gAllocs{0};
}  // namespace

// Replacing the global operator lets the benchmark see allocations made inside the library and the
// standard containers too. A request for zero bytes becomes one byte, because malloc(0) may return
// null and that would be mistaken for exhaustion.
void* operator new(size_t n) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both delete forms must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

using namespace camrelay;
using namespace camrelay::testing;

namespace {

std::vector<PacketPtr> Frames() {
    std::vector<PacketPtr> out;
    for (auto& u : FixtureTimedNalus()) out.push_back(NaluPacket(std::move(u.bytes), u.ms));
    return out;
}

// The fixture as our packetizer sends it, each packet in one buffer as a
// receiver holds it.
std::vector<RTPPackPtr> OurRtp() {
    RtpTransfer tx;
    std::vector<RTPPackPtr> out;
    for (const auto& f : Frames())
        for (const auto& p : tx.H2642Rtp(f, 96, 1, 90000)) out.push_back(MakeRTPPack(RTP_TYPE_VIDEO, WireBytes(*p)));
    return out;
}

std::vector<RTPPackPtr> FfmpegRtp() {
    std::vector<RTPPackPtr> out;
    for (auto& p : FixtureFfmpegRtp()) out.push_back(MakeRTPPack(RTP_TYPE_VIDEO, std::move(p)));
    return out;
}

// What a sink does per packet: depacketize, time each unit, take its slices.
void Depacketize(benchmark::State& state, const std::vector<RTPPackPtr>& packets) {
    // One receiver serves all iterations, so state it builds up carries over from round to round.
    RtpTransfer rx;
    uint32_t shift = 0;
    size_t units = 0;
    // Read after the packets were built, so preparing the input is not charged to the receiver.
    const uint64_t allocs0 = gAllocs.load();
    for (auto _ : state) {
        for (const auto& p : packets) {
            auto r = rx.GetH264FrameSlices(p);
            // A packet that yields an error or no unit is skipped here but still counts in n, so
            // units/packet can be below one.
            if (!r.ok() || !*r) continue;
            ++units;
            benchmark::DoNotOptimize(rx.CalPts(uint64_t((*r)->Timestamp) + shift));
            for (const auto& e : (*r)->SubFrameInfos) benchmark::DoNotOptimize(FrameSlice{e.Data, e.owner});
        }
        shift += 108000;  // the next round plays on in time
    }
    const double n = double(state.iterations()) * double(packets.size());
    state.SetItemsProcessed(int64_t(n));
    // The inverted rate is seconds per packet, which the library prints with a unit prefix:
    // 1,000,000 packets in 0.2 s show as 200n.
    state.counters["ns/packet"] = benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs/packet"] = double(gAllocs.load() - allocs0) / n;
    state.counters["units/packet"] = double(units) / n;
}

void BM_DepacketizeFfmpegRtp(benchmark::State& state) { Depacketize(state, FfmpegRtp()); }
void BM_DepacketizeOurRtp(benchmark::State& state) { Depacketize(state, OurRtp()); }

void BM_Packetize(benchmark::State& state) {
    const auto frames = Frames();
    RtpTransfer tx;
    size_t packets = 0, bytes = 0;
    uint64_t allocs = 0;
    for (auto _ : state) {
        for (const auto& f : frames) {
            // The two readings enclose only the packetizer call, so other allocations in the loop
            // stay out of the figure.
            const uint64_t a0 = gAllocs.load(std::memory_order_relaxed);
            auto out = tx.H2642Rtp(f, 96, 1, 90000);
            allocs += gAllocs.load(std::memory_order_relaxed) - a0;
            packets += out.size();
            for (const auto& p : out) bytes += p->Len();
        }
    }
    state.SetItemsProcessed(int64_t(packets));
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["ns/packet"] =
        benchmark::Counter(double(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs/packet"] = double(allocs) / double(packets);
}

}  // namespace

BENCHMARK(BM_DepacketizeFfmpegRtp);
BENCHMARK(BM_DepacketizeOurRtp);
BENCHMARK(BM_Packetize);
BENCHMARK_MAIN();
