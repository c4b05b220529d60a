#pragma once
// Frame hand-off between the RTSP side and the FLV/RTMP side.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/async.hpp"
#include "util/error.hpp"
#include "util/once_slot.hpp"

namespace camrelay {

namespace metrics {
class ViewerStats;
}

using CodecType = int;
constexpr CodecType CODEC_H264 = 2;

// A read-only view onto bytes owned by someone else; `owner` keeps them alive.
struct FrameSlice {
    std::span<const uint8_t> Data;
    std::shared_ptr<const void> owner;
};

// NAL units that the packets of many viewers point into, each right after
// its 4-byte big-endian length, with one slot for what an output derives
// from them once for all its viewers (its ready-cut form).
struct SharedBytes {
    std::vector<uint8_t> bytes;
    OnceSlot Derived;
};

// One H.264 NAL unit (no start code, no length prefix) as its slices.
struct Packet {
    bool IsVideo = false;
    uint32_t TimeStamp = 0;
    std::vector<FrameSlice> Data;
    // When set, Data is one slice that lies in Shared's bytes.
    std::shared_ptr<const SharedBytes> Shared;
    // The last unit of its picture, from a producer that says so
    // (Stream::MarksPictureEnds).
    bool PictureEnd = false;

    size_t Size() const;
    std::vector<uint8_t> Bytes() const;
};
using PacketPtr = std::shared_ptr<const Packet>;

// An empty packet, taken from this thread's spent ones when it has any:
// each viewer gets packets of its own for every picture, and two heap
// allocations apiece were a fair share of what a viewer costs. A spent
// packet keeps nothing of what it pointed to.
std::shared_ptr<Packet> NewCachedPacket();

struct MediaInfo {
    bool IsLive = false;
    std::string StreamID;
    CodecType Vcodec = 0;
    CodecType Acodec = 0;
};

// A live stream by its identifier with the codecs `vcodec` and `acodec`.
MediaInfo LiveStream(std::string id, CodecType vcodec, CodecType acodec);
// A live H.264 stream by its identifier, with `acodec` as audio: what a
// viewer asks for (audio 6) and what the RTSP provider answers (audio 4).
inline MediaInfo LiveH264(std::string id, CodecType acodec) { return LiveStream(std::move(id), CODEC_H264, acodec); }
constexpr CodecType ViewerAcodec = 6;

// A producer that keeps what it has for a consumer on its own loop until
// the consumer takes it (Stream::Producer), instead of queuing it on the
// stream: the viewer then has one queue, the producer's.
class StreamSource {
public:
    virtual ~StreamSource() = default;
    // Appends what is queued as packets, about `max` at most; how many.
    virtual size_t Pull(std::vector<PacketPtr>& out, size_t max) = 0;
    virtual bool Queued() = 0;
};

constexpr size_t StreamQueueCapacity = 1024;

struct Stream {
    explicit Stream(size_t capacity = StreamQueueCapacity) : FrameChan(capacity) {}

    Chan<PacketPtr> FrameChan;
    bool HasVideo = false;
    bool HasAudio = false;
    camrelay::MediaInfo MediaInfo;
    // The producer sets PictureEnd on the last unit of every picture it
    // has whole: a writer holds a picture's units until then, or until a
    // unit of another time. Otherwise a picture is taken as whole when the
    // queue runs empty.
    bool MarksPictureEnds = false;
    // The AAC the stream carries when HasAudio (for onMetaData).
    int AudioSampleRate = 0;
    int AudioChannels = 0;

    // The figures of the viewer this stream feeds (null when unknown): the
    // producer counts its drops, the writer its writes.
    std::shared_ptr<metrics::ViewerStats> Viewer;

    // Waits while the queue is full; false once closed (the packet is dropped).
    Task<bool> Send(PacketPtr p) { return FrameChan.Send(std::move(p)); }
    void Close() { FrameChan.Close(); }

    // The loop that feeds this stream, when its provider feeds it from the
    // consumer's own loop (fixed before the stream is handed out), else null.
    const void* FeedLoop = nullptr;
    // Installed by a consumer that runs on FeedLoop, and used there only:
    // the producer calls it after queuing a picture instead of waking the
    // consumer, which writes the picture at once, as an RTSP player would.
    std::function<void()> Drain;
    // Queues a picture's packets and hands them to the consumer; the
    // caller runs on FeedLoop when Drain is set. Returns how many were
    // taken: fewer when the queue filled up or was closed. A producer with
    // more pictures at hand may leave the hand-over (handOver false) to the
    // last of them; a queue that filled up is handed over in any case.
    size_t Offer(std::span<PacketPtr> ps, bool handOver = true);

    // A producer on FeedLoop that keeps its packets for the consumer names
    // itself here before the stream is handed out, and then never queues on
    // the frame queue: the consumer on FeedLoop must take with Take. The
    // consumer holds it in Source, beside Drain, from its start until it
    // leaves (on FeedLoop only), so that what the producer queued before it
    // stopped is still taken. Only the consumer holds the producer this
    // way: a stream handed out and never consumed keeps no producer alive.
    std::weak_ptr<StreamSource> Producer;
    std::shared_ptr<StreamSource> Source;
    // What is queued, from the frame queue first, then from Source; about
    // `max` at most.
    size_t Take(std::vector<PacketPtr>& out, size_t max);
    // Something is queued.
    bool Ready() { return FrameChan.Size() != 0 || (Source && Source->Queued()); }
};

// A provider of streams by name; each call hands out a stream of its own.
class Modles {
public:
    virtual ~Modles() = default;
    virtual std::shared_ptr<Stream> GetStream(const struct MediaInfo& info) = 0;
    // The same for a consumer that runs on the loop `ex`: a provider that
    // can feed the stream from that loop does so.
    virtual std::shared_ptr<Stream> GetStreamOn(const struct MediaInfo& info, const Executor& ex) {
        (void)ex;
        return GetStream(info);
    }
    // The same for a consumer that may wait a moment: a provider that can
    // bring up a stream that is not there yet (a pull from another relay)
    // does so.
    virtual Task<std::shared_ptr<Stream>> FindStreamOn(struct MediaInfo info, Executor ex) {
        co_return GetStreamOn(info, ex);
    }
};

// Stream identifier of a URL or path: the last segment up to its first ".".
Result<std::string> StreamID(std::string_view url);

}  // namespace camrelay
