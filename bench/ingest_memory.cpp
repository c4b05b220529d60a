// Where an unwatched camera's memory goes: N pulls of one RTSP URL through
// the relay's own pull path (RTSP client, pusher, group-of-pictures cache,
// packet blocks), on the relay's event loops, without viewers; then every
// second for a few seconds the heap split into what holds it:
//
//   payload      the cached packets' bytes (RTP header and payload)
//   per packet   what their blocks take from glibc beyond that (the
//                packet, its reference count, the block's size class and
//                glibc's chunk header), measured by allocating copies at
//                the last sample
//   per frame    the frames that group them (and their packet lists)
//   read buffer  each connection's read buffer
//   block cache  freed packet blocks the loops keep for their next packets
//   other        the rest in use: sessions, pushers, coroutine frames, ...
//   heap free    what glibc holds from the system but is not in use
//
// per camera, against the figures before the first pull. The bench camera
// (bench_camera) serves the URL.
//
//   ingest_memory URL N [SECONDS]      default 10 s of streaming first
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hub/pusher.hpp"
#include "hub/registry.hpp"
#include "rtp/rtp_parser.hpp"
#include "rtsp_client/rtsp_client.hpp"
#include "rtsp_client/rtsp_pull.hpp"
#include "util/runtime.hpp"

using namespace camrelay;

namespace {
// What the calling thread took from glibc through operator new: each
// block's usable size and its chunk header. Exact per thread, whatever
// the loops do meanwhile.
thread_local size_t tlAllocated = 0;
}  // namespace

void* operator new(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    tlAllocated += malloc_usable_size(p) + sizeof(size_t);
    return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

struct Heap {
    size_t system = 0, used = 0, free = 0, rss = 0;
};

Heap ReadHeap() {
    const struct mallinfo2 m = mallinfo2();
    Heap h;
    h.system = m.arena + m.hblkhd;
    h.used = m.uordblks + m.hblkhd;
    h.free = m.fordblks;
    std::ifstream st("/proc/self/status");
    for (std::string line; std::getline(st, line);)
        if (line.rfind("VmRSS:", 0) == 0) h.rss = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return h;
}

// Runs f on every loop of the pool and waits for all.
template <class F>
void OnEachLoop(F f) {
    auto& rt = Runtime::Get();
    std::vector<std::future<void>> done;
    for (size_t i = 0; i < rt.Size(); ++i) {
        auto p = std::make_shared<std::promise<void>>();
        done.push_back(p->get_future());
        asio::post(rt.Next(), [p, f] {
            f();
            p->set_value();
        });
    }
    for (auto& d : done) d.wait();
}

struct Sample {
    size_t packets = 0, frames = 0, payload = 0;
    size_t packetBlocks = 0, frameBlocks = 0;  // glibc bytes of copies
    size_t readBuffers = 0, blockCache = 0;
    Heap heap;
};

// The figures of one moment. With `copy`, also what the cached packets and
// frames take from glibc (packetBlocks, frameBlocks); that pass leaves its
// blocks free in an arena of its own, so it comes last.
Sample Measure(const std::vector<std::shared_ptr<RtspPull>>& pulls, bool copy) {
    Sample s;
    std::atomic<size_t> cache{0}, rbufs{0};
    OnEachLoop([&] { cache += PackBlockCacheBytes(); });
    for (const auto& p : pulls) {
        auto conn = p->GetClient()->GetConn();
        if (!conn) continue;
        auto pr = std::make_shared<std::promise<void>>();
        auto f = pr->get_future();
        asio::post(conn->GetExecutor(), [conn, pr, &rbufs] {
            rbufs += conn->BufferBytes();
            pr->set_value();
        });
        f.wait();
    }
    s.blockCache = cache;
    s.readBuffers = rbufs;
    s.heap = ReadHeap();
    std::vector<std::vector<RTPPackPtr>> gops;
    for (const auto& p : pulls) gops.push_back(p->GetPusher()->GopCache());
    // Frames as the pusher groups packets: by RTP timestamp.
    auto eachFrame = [](const std::vector<RTPPackPtr>& gop, auto&& f) {
        size_t from = 0;
        uint32_t ts = 0;
        for (size_t i = 0; i < gop.size(); ++i) {
            auto info = ParseRTP(gop[i]->Buffer);
            const uint32_t t = info ? info->Timestamp : ts;
            if (i > from && t != ts) {
                f(from, i);
                from = i;
            }
            ts = t;
        }
        if (from < gop.size()) f(from, gop.size());
    };
    for (const auto& gop : gops) {
        for (const auto& pk : gop) s.payload += pk->Len();
        s.packets += gop.size();
        eachFrame(gop, [&](size_t, size_t) { ++s.frames; });
    }
    if (!copy) return s;
    // The cached packets copied the way the relay makes them, and their
    // frames, on a thread of their own, whose block cache starts empty
    // (each copy is a glibc block) and goes back to glibc when it ends.
    std::thread([&] {
        std::vector<RTPPackPtr> copies;
        copies.reserve(s.packets);
        const size_t before = tlAllocated;
        for (const auto& gop : gops)
            for (const auto& pk : gop) copies.push_back(MakeRTPPack(pk->Type.value, std::span<const uint8_t>(pk->Buffer)));
        s.packetBlocks = tlAllocated - before;
        std::vector<RTPFramePtr> frames;
        frames.reserve(s.frames);
        size_t at = 0;
        for (const auto& gop : gops) {
            eachFrame(gop, [&](size_t from, size_t to) {
                // The pusher's frames hold lists of their exact size.
                const size_t mark = tlAllocated;
                auto f = MakeRTPFrame(std::vector<RTPPackPtr>(copies.begin() + long(at + from),
                                                              copies.begin() + long(at + to)));
                s.frameBlocks += tlAllocated - mark;
                frames.push_back(std::move(f));
            });
            at += gop.size();
        }
    }).join();
    return s;
}

double KB(double b) { return b / 1024; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ingest_memory URL N [SECONDS]\n");
        return 2;
    }
    const std::string url = argv[1];
    const int n = std::atoi(argv[2]);
    const int warm = argc > 3 ? std::atoi(argv[3]) : 10;
    auto& rt = Runtime::Get();
    rt.Start();
    auto registry = PathRegistry::New();
    const Heap idle = ReadHeap();

    std::vector<std::shared_ptr<RtspPull>> pulls;
    std::atomic<int> started{0}, failed{0};
    for (int i = 0; i < n; ++i) {
        // As a registered camera's pull: the same agent, transport and
        // keepalive.
        auto p = RtspPull::NewRtspPull(url, "/rtsp_cam" + std::to_string(i), "Lunvex", 0, 30, registry);
        if (!p) {
            std::fprintf(stderr, "pull %d: %s\n", i, p.error().String().c_str());
            return 1;
        }
        pulls.push_back(*p);
        Spawn(rt.Next(), [](std::shared_ptr<RtspPull> pull, std::atomic<int>& ok, std::atomic<int>& bad) -> Task<> {
            Error e = co_await pull->Start(5);
            if (e) {
                ++bad;
                std::fprintf(stderr, "%s\n", e.String().c_str());
            } else {
                ++ok;
            }
        }(*p, started, failed));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (started + failed < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (started < n) {
        std::fprintf(stderr, "only %d of %d pulls started\n", started.load(), n);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(warm));

    std::printf("per camera, KB (N=%d, %zu loops; heap before the pulls: %.1f MB in use, RSS %.1f MB)\n", n, rt.Size(),
                idle.used / 1048576.0, idle.rss / 1048576.0);
    std::printf("| sample | packets | frames | payload | per packet | per frame | read buffer | block cache | other | "
                "heap in use | heap free | RSS |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::map<std::string, double> sum;
    const int samples = 5;
    std::vector<Sample> taken;
    for (int k = 0; k < samples; ++k) {
        if (k) std::this_thread::sleep_for(std::chrono::seconds(1));
        taken.push_back(Measure(pulls, k + 1 == samples));
    }
    // glibc's bytes per cached packet beyond its bytes, and per frame, from
    // the last sample's copies, for every sample.
    const Sample& last = taken.back();
    const double perPacket = last.packets ? double(last.packetBlocks - last.payload) / double(last.packets) : 0;
    const double perFrame = last.frames ? double(last.frameBlocks) / double(last.frames) : 0;
    for (int k = 0; k < samples; ++k) {
        const Sample& s = taken[size_t(k)];
        const double used = double(s.heap.used) - double(idle.used);
        const double packetOver = perPacket * double(s.packets), frameOver = perFrame * double(s.frames);
        const double other =
            used - double(s.payload) - packetOver - frameOver - double(s.readBuffers) - double(s.blockCache);
        const std::map<std::string, double> row = {
            {"a_packets", double(s.packets) / n},
            {"b_frames", double(s.frames) / n},
            {"c_payload", KB(double(s.payload)) / n},
            {"d_perpacket", KB(packetOver) / n},
            {"e_perframe", KB(frameOver) / n},
            {"f_rbuf", KB(double(s.readBuffers)) / n},
            {"g_cache", KB(double(s.blockCache)) / n},
            {"h_other", KB(other) / n},
            {"i_used", KB(used) / n},
            {"j_free", KB(double(s.heap.free) - double(idle.free)) / n},
            {"k_rss", KB(double(s.heap.rss) - double(idle.rss)) / n},
        };
        std::printf("| %d", k + 1);
        for (const auto& [key, v] : row) {
            std::printf(" | %.1f", v);
            sum[key] += v;
        }
        std::printf(" |\n");
    }
    std::printf("| mean");
    for (const auto& [key, v] : sum) std::printf(" | %.1f", v / samples);
    std::printf(" |\n");
    std::printf("glibc bytes per cached packet beyond its own: %.0f; per frame: %.0f\n", perPacket, perFrame);
    // One line for scripts.
    std::printf("N=%d", n);
    for (const auto& [key, v] : sum) std::printf(" %s=%.1f", key.substr(2).c_str(), v / samples);
    std::printf("\n");
    std::fflush(stdout);
    std::_Exit(0);  // the pulls need not be taken down
}
