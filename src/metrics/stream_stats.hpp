#pragma once
// The figures of one published path and of its viewers. The ingest side is
// written by the stream's one ingest thread; each viewer's figures by that
// viewer's writer alone; a scrape reads them all and sums.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace camrelay::metrics {

enum class ViewerProtocol : uint8_t { RtspTcp, RtspUdp, Flv, Rtmp, WsFlv };
inline constexpr size_t ViewerProtocolCount = 5;
std::string_view ProtocolName(ViewerProtocol p);

class StreamStats;

// One viewer. Counts advance on the viewer's own thread, once per write
// (or per drop); the stream folds them into its totals when the viewer goes.
// A viewer counts as playing from Begin to End.
class ViewerStats {
public:
    explicit ViewerStats(std::shared_ptr<StreamStats> stream);
    ~ViewerStats();
    ViewerStats(const ViewerStats&) = delete;
    ViewerStats& operator=(const ViewerStats&) = delete;

    // Starts playing over `protocol` (known once the viewer is set up) to
    // `remote` ("address:port"); once.
    void Begin(ViewerProtocol protocol, std::string remote);
    void AddSent(uint64_t bytes) { sent_.fetch_add(bytes, std::memory_order_relaxed); }
    void AddDropped(uint64_t packets) { dropped_.fetch_add(packets, std::memory_order_relaxed); }
    // The viewer was cut off for falling behind; counted once.
    void Cut();
    // No longer playing: leaves the viewers gauge and the stats list.
    void End() { ended_.store(true, std::memory_order_relaxed); }

    ViewerProtocol Protocol() const { return protocol_.load(std::memory_order_acquire); }
    // Once begun.
    const std::string& Remote() const { return remote_; }
    std::chrono::system_clock::time_point Since() const;
    uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }
    uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
    bool Playing() const {
        return begun_.load(std::memory_order_acquire) && !ended_.load(std::memory_order_relaxed);
    }

private:
    std::shared_ptr<StreamStats> stream_;
    std::string remote_;  // set before begun_
    std::atomic<ViewerProtocol> protocol_{ViewerProtocol::RtspTcp};
    std::atomic<int64_t> sinceNs_{0};
    std::atomic<uint64_t> sent_{0}, dropped_{0};
    std::atomic<bool> begun_{false}, ended_{false}, cut_{false};
};

class StreamStats : public std::enable_shared_from_this<StreamStats> {
public:
    explicit StreamStats(std::string path) : path_(std::move(path)) {}
    const std::string& Path() const { return path_; }

    // One frame from the source (a batch of the packets of one picture, or
    // an audio or control packet): on the ingest thread only. `video` with
    // its RTP timestamp `ts`; `key` when it starts a key picture.
    void OnFrame(uint64_t bytes, bool video, uint32_t ts, bool key);

    // A viewer of the path, playing once it has begun.
    std::shared_ptr<ViewerStats> AddViewer();

    struct Viewer {
        ViewerProtocol protocol;
        std::string remote;
        std::chrono::system_clock::time_point since;
        uint64_t sent = 0, dropped = 0;
    };
    struct Figures {
        uint64_t receivedBytes = 0, receivedFrames = 0, keyFrames = 0;
        uint64_t droppedPackets = 0, viewersCut = 0;
        std::array<uint64_t, ViewerProtocolCount> viewers{}, sentBytes{};
        uint64_t gopFrames = 0;
        double fps = 0, bitrateKbps = 0;
        int64_t lastFrameMsAgo = -1;  // -1: no frame yet
        std::vector<Viewer> viewerList;
    };
    // withViewers: also the list of the viewers playing now.
    Figures Read(bool withViewers) const;

private:
    friend class ViewerStats;
    void viewerGone(const ViewerStats& v);

    const std::string path_;
    std::atomic<uint64_t> bytes_{0}, frames_{0}, keyFrames_{0}, gopFrames_{0};
    std::atomic<int64_t> lastFrameNs_{0}, firstSec_{-1};
    // Per-second sums of the last seconds, for the rates over 5 s.
    struct Bucket {
        std::atomic<int64_t> sec{-1};
        std::atomic<uint64_t> bytes{0}, frames{0};
    };
    static constexpr size_t Buckets = 8;
    std::array<Bucket, Buckets> buckets_;
    // Ingest thread only.
    bool haveTs_ = false;
    uint32_t lastTs_ = 0;
    uint64_t sinceKey_ = 0;
    bool sawKey_ = false;

    // The viewers (joining, leaving, and a scrape; never per frame).
    mutable std::mutex viewersMu_;
    std::vector<ViewerStats*> viewers_;
    std::array<uint64_t, ViewerProtocolCount> goneSent_{};
    uint64_t goneDropped_ = 0;
    std::atomic<uint64_t> cut_{0};
};

// The figures of `path`, shared by everything that holds them: the
// path's stream and, for a camera, its record, so that a camera's
// counters go on across its reconnects.
std::shared_ptr<StreamStats> AcquireStreamStats(const std::string& path);
// The figures of `path` if anything holds them.
std::shared_ptr<StreamStats> FindStreamStats(const std::string& path);

// A camera's pull figures; live as long as its record.
struct CameraStats {
    explicit CameraStats(const std::string& path) : stream(AcquireStreamStats(path)) {}
    std::atomic<uint64_t> pullAttempts{0}, pullFailures{0}, reconnects{0};
    void SetLastError(std::string text);
    std::string LastError() const;
    const std::shared_ptr<StreamStats> stream;

private:
    mutable std::mutex mu_;
    std::string lastError_;
    bool pulledOnce_ = false;
    friend void NotePullSucceeded(CameraStats&);
};
// A pull of the camera succeeded: every success after the first is a reconnect.
void NotePullSucceeded(CameraStats& s);

}  // namespace camrelay::metrics
