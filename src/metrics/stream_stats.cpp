/*
 * Keeps live traffic figures per stream path and hands them out as snapshots. A registry maps a
 * path to the StreamStats its holders share. OnFrame feeds totals and per-second buckets, from
 * which Read derives frame rate and bitrate. Viewers keep their own counters and a reference to
 * their stream; when one is destroyed its totals are folded into the stream, so sent and dropped
 * sums do not fall as viewers leave. The camera functions at the end keep the last error and the
 * reconnect count.
 */
#include "metrics/stream_stats.hpp"

#include <algorithm>
#include <unordered_map>

#include "util/url.hpp"

namespace camrelay::metrics {

namespace {

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Registry {
    std::mutex mu;
    // Weak pointers: the table does not keep a stream's figures alive, its holders do.
    std::unordered_map<std::string, std::weak_ptr<StreamStats>> byPath;
    size_t sweepAt = 64;
};

Registry& registry() {
    static Registry* r = new Registry();  // outlives every holder
    return *r;
}

constexpr int64_t RateWindowSeconds = 5;

}  // namespace

std::string_view ProtocolName(ViewerProtocol p) {
    switch (p) {
        case ViewerProtocol::RtspTcp: return "rtsp_tcp";
        case ViewerProtocol::RtspUdp: return "rtsp_udp";
        case ViewerProtocol::Flv: return "flv";
        case ViewerProtocol::Rtmp: return "rtmp";
        case ViewerProtocol::WsFlv: return "ws_flv";
    }
    return "unknown";
}

ViewerStats::ViewerStats(std::shared_ptr<StreamStats> stream) : stream_(std::move(stream)) {}

// Only the first call takes effect. remote_ is a plain string, so it is set before the release
// store to begun_; a reader that sees begun_ through an acquire load may then read it. The check
// and the store are separate steps, so two calls must not overlap.
void ViewerStats::Begin(ViewerProtocol protocol, std::string remote) {
    if (begun_.load(std::memory_order_relaxed)) return;
    remote_ = std::move(remote);
    sinceNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count(),
                   std::memory_order_relaxed);
    protocol_.store(protocol, std::memory_order_relaxed);
    begun_.store(true, std::memory_order_release);
}

std::chrono::system_clock::time_point ViewerStats::Since() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(sinceNs_.load(std::memory_order_relaxed))));
}

// Runs while the counters are still intact, so viewerGone can read them. It also waits for
// viewersMu_, which keeps the raw pointer in viewers_ valid while Read is using it.
ViewerStats::~ViewerStats() {
    if (stream_) stream_->viewerGone(*this);
}

void ViewerStats::Cut() {
    // The exchange lets only the first call count, so a viewer cut twice adds one.
    if (!cut_.exchange(true, std::memory_order_relaxed) && stream_)
        stream_->cut_.fetch_add(1, std::memory_order_relaxed);
}

void StreamStats::OnFrame(uint64_t bytes, bool video, uint32_t ts, bool key) {
    const int64_t now = steadyNs();
    const int64_t sec = now / 1'000'000'000;
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    lastFrameNs_.store(now, std::memory_order_relaxed);
    if (firstSec_.load(std::memory_order_relaxed) < 0) firstSec_.store(sec, std::memory_order_relaxed);
    // A picture is the packets of one RTP timestamp, however many batches.
    const bool picture = video && (!haveTs_ || ts != lastTs_);
    if (video) {
        haveTs_ = true;
        lastTs_ = ts;
    }
    // The buckets form a ring indexed by second. One still marked with an older second is cleared
    // before use. That check and reset is not atomic as a whole, so calls for one stream must not
    // overlap, or bytes just added could be wiped.
    auto& b = buckets_[static_cast<size_t>(sec) % Buckets];
    if (b.sec.load(std::memory_order_relaxed) != sec) {
        b.bytes.store(0, std::memory_order_relaxed);
        b.frames.store(0, std::memory_order_relaxed);
        b.sec.store(sec, std::memory_order_release);
    }
    b.bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (!picture) {
        // Parameter sets ahead of the IDR slices of the same picture.
        if (key && video && !sawKey_) sawKey_ = true;
        return;
    }
    b.frames.fetch_add(1, std::memory_order_relaxed);
    frames_.fetch_add(1, std::memory_order_relaxed);
    if (key) {
        keyFrames_.fetch_add(1, std::memory_order_relaxed);
        // The distance between key pictures is known only from the second one on. A key picture
        // followed by 49 others brings sinceKey_ to 50, which is stored when the next key picture
        // comes.
        if (sawKey_) gopFrames_.store(sinceKey_, std::memory_order_relaxed);
        sawKey_ = true;
        sinceKey_ = 0;
    }
    // Runs after the reset above, so a key picture counts as the first of its own group.
    ++sinceKey_;
}

std::shared_ptr<ViewerStats> StreamStats::AddViewer() {
    auto v = std::make_shared<ViewerStats>(shared_from_this());
    std::lock_guard lk(viewersMu_);
    // The list holds raw pointers, so it does not keep a viewer alive; the viewer's destructor
    // takes its entry out.
    viewers_.push_back(v.get());
    return v;
}

void StreamStats::viewerGone(const ViewerStats& v) {
    // Adding the totals and removing the entry under one lock means Read sees this viewer either
    // in the list or in the gone sums, not in both or neither.
    std::lock_guard lk(viewersMu_);
    goneSent_[static_cast<size_t>(v.Protocol())] += v.Sent();
    goneDropped_ += v.Dropped();
    std::erase(viewers_, &v);
}

StreamStats::Figures StreamStats::Read(bool withViewers) const {
    Figures f;
    f.receivedBytes = bytes_.load(std::memory_order_relaxed);
    f.receivedFrames = frames_.load(std::memory_order_relaxed);
    f.keyFrames = keyFrames_.load(std::memory_order_relaxed);
    f.gopFrames = gopFrames_.load(std::memory_order_relaxed);
    f.viewersCut = cut_.load(std::memory_order_relaxed);
    const int64_t now = steadyNs();
    // Zero means that no frame has come yet, and the age keeps its default.
    if (const int64_t last = lastFrameNs_.load(std::memory_order_relaxed); last != 0)
        f.lastFrameMsAgo = (now - last) / 1'000'000;
    // The last whole seconds, or fewer for a stream younger than that.
    const int64_t sec = now / 1'000'000'000;
    const int64_t first = firstSec_.load(std::memory_order_relaxed);
    // With first 98 and now 100 the window is 2 and covers seconds 98 and 99. In a stream's first
    // second it is 0, and the rates keep their defaults.
    const int64_t window = first < 0 ? 0 : std::min(RateWindowSeconds, sec - first);
    if (window > 0) {
        uint64_t bytes = 0, frames = 0;
        for (const auto& b : buckets_) {
            const int64_t s = b.sec.load(std::memory_order_acquire);
            // The current second is still filling and would pull the rate down, so it is left out;
            // buckets from before the window fail the test too.
            if (s >= sec - window && s < sec) {
                bytes += b.bytes.load(std::memory_order_relaxed);
                frames += b.frames.load(std::memory_order_relaxed);
            }
        }
        f.fps = static_cast<double>(frames) / static_cast<double>(window);
        // 1,250,000 bytes over 5 seconds give 2000 kbit/s.
        f.bitrateKbps = static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(window);
    }
    std::lock_guard lk(viewersMu_);
    f.sentBytes = goneSent_;
    f.droppedPackets = goneDropped_;
    for (const ViewerStats* v : viewers_) {
        const auto p = static_cast<size_t>(v->Protocol());
        f.sentBytes[p] += v->Sent();
        f.droppedPackets += v->Dropped();
        // A viewer that is not playing still adds to the sums above, but is neither counted nor
        // listed.
        if (!v->Playing()) continue;
        ++f.viewers[p];
        if (withViewers) f.viewerList.push_back(Viewer{v->Protocol(), v->Remote(), v->Since(), v->Sent(), v->Dropped()});
    }
    return f;
}

std::shared_ptr<StreamStats> AcquireStreamStats(const std::string& path) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto& slot = r.byPath[path];
    if (auto s = slot.lock()) return s;
    auto s = std::make_shared<StreamStats>(path);
    slot = s;
    // Paths come and go: the slots of those nothing holds are swept now and
    // then, so that the table stays as large as what is live.
    if (r.byPath.size() >= r.sweepAt) {
        // The new entry survives because s holds it. If 40 of 64 slots are live, the next sweep
        // comes at 80, so its cost is spread over many insertions.
        std::erase_if(r.byPath, [](const auto& kv) { return kv.second.expired(); });
        r.sweepAt = std::max<size_t>(64, r.byPath.size() * 2);
    }
    return s;
}

std::shared_ptr<StreamStats> FindStreamStats(const std::string& path) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.byPath.find(path);
    if (it == r.byPath.end()) return nullptr;
    auto s = it->second.lock();
    // The last holder has gone, so the dead slot is dropped at once instead of waiting for a
    // sweep.
    if (!s) r.byPath.erase(it);
    return s;
}

void CameraStats::SetLastError(std::string text) {
    // Redaction runs before the lock is taken, so readers of LastError wait only for the move, and
    // only the redacted text is stored.
    text = RedactURLsInText(text);
    std::lock_guard lk(mu_);
    lastError_ = std::move(text);
}

std::string CameraStats::LastError() const {
    std::lock_guard lk(mu_);
    return lastError_;
}

void NotePullSucceeded(CameraStats& s) {
    std::lock_guard lk(s.mu_);
    // The first success is a connect, not a reconnect: three successes count two.
    if (s.pulledOnce_) s.reconnects.fetch_add(1, std::memory_order_relaxed);
    s.pulledOnce_ = true;
}

}  // namespace camrelay::metrics
