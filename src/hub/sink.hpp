#pragma once
// A pusher's RTP turned into H.264 NAL units for one FLV or RTMP viewer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "media/stream.hpp"
#include "rtp/rtp_transfer.hpp"
#include "hub/audio_feed.hpp"
#include "hub/player.hpp"
#include "util/async.hpp"
#include "util/logger.hpp"
#include "util/runtime.hpp"

namespace camrelay {

class Pusher;

// Packets a sink queues at most, and at most ViewerQueueMaxBytes of them.
constexpr int64_t SinkQueueLimit = 10240;
// Audio conversion one sink does in one go before it lets its loop turn.
constexpr std::chrono::microseconds kAudioTurn{300};
// Pictures without the stream's audio before silence stands in for it, for
// a viewer told of audio. Transcoded G.711 comes up to some 300 ms after
// the pictures of its time (128 ms frames and the encoder's delay).
constexpr uint32_t kSilenceAfterMs = 500;

// One more player of a pusher, living on its viewer's event loop: the
// pusher hands it each frame once (one thread hop) and the sink queues the
// packets (at most 10240 and 32 MiB, the oldest dropped). When the stream
// is fed from its consumer's loop (Stream::FeedLoop: the viewer's writer),
// this queue is the viewer's only one from the first frame on, the cached
// GOP included: the writer pulls the frames, depacketized, when it writes
// (Stream::Producer), and a stalled writer leaves them here. For a consumer
// on another loop (the stream-to-RTSP source) the task depacketizes them
// and sends the units down the Stream's frame queue (1024); while that is
// full the task waits with the rest of one frame's units (pending_) and
// this queue absorbs the backlog. Either way a slow viewer only ever loses
// its own old packets.
class Sink : public Player, public StreamSource, public std::enable_shared_from_this<Sink> {
public:
    std::string GetID() const override { return ID; }
    void Pause(bool paused) override;
    void QueueRTP(const RTPPackPtr& pack) override;
    void QueueRTPs(std::span<const RTPPackPtr> packs) override;
    Executor GetExecutor() const override { return ex_; }
    void QueueFrame(const RTPFramePtr& frame) override;
    void QueueFrames(std::span<const RTPFramePtr> frames) override;
    bool WantsCachedAudio() const override { return audio_ != nullptr; }
    void Start() override;
    void Stop() override;
    std::string String() const override;

    // StreamSource, for the viewer's writer on the sink's loop.
    size_t Pull(std::vector<PacketPtr>& out, size_t max) override;
    bool Queued() override;

    bool IsStoped() const { return Stoped.load(); }
    size_t QueueLen();
    // The stream's audio, when the viewer takes it; before the sink is attached.
    void SetAudioFeed(std::shared_ptr<AudioFeed> feed) {
        audio_ = std::move(feed);
        wantsAudio_ = audio_ != nullptr;
    }
    // Packets dropped by the queue limit so far.
    uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

    camrelay::Logger logger;
    std::atomic<bool> Stoped{false};
    std::shared_ptr<camrelay::Pusher> Pusher;
    std::string ID;
    std::vector<std::function<void()>> StopHandles;

private:
    friend std::shared_ptr<Sink> newSink(const std::shared_ptr<Stream>& media,
                                         const std::shared_ptr<camrelay::Pusher>& pusher, Executor ex);
    Sink() = default;
    void enqueue(std::span<const RTPFramePtr> frames);
    Task<> run();
    // Whether the pusher's video is what this sink converts (H.264) and
    // the viewer takes video.
    bool convertible();
    // Converts a frame from its packet `start` on and queues the result for
    // the viewer without waiting, handing it over unless more frames follow
    // at once; what the viewer's full queue did not take is left to the
    // task (pending_).
    void convertFrom(const RTPFramePtr& frame, size_t start, bool handOver = true);
    // The packets of a frame from its packet `start` on, appended to out.
    void convert(const RTPFramePtr& frame, size_t start, std::vector<PacketPtr>& out);
    // Queues under mu, counting what the limits dropped.
    void push(std::span<const RTPFramePtr> frames);
    // The SPS and PPS of the pusher's description, once, before the first unit.
    void sendParams(uint32_t ms, std::vector<PacketPtr>& out);

    std::mutex mu;  // guards queue and paused (the cond of the sink)
    FrameQueue queue;
    // The viewer's writer takes the frames from the queue itself, on the
    // sink's loop (fixed at creation); what is queued when the sink stops
    // is then still the writer's to take.
    bool pulls_ = false;
    // Queued since the writer was last told (under mu): a wake-up of the
    // task tells it only of what came meanwhile.
    bool unoffered_ = false;
    AsyncEvent cond;
    int64_t queueLimit = SinkQueueLimit;
    bool dropPacketWhenPaused = true;
    std::atomic<bool> paused{false};
    std::atomic<uint64_t> dropped_{0};

    std::unique_ptr<RtpTransfer> rtpTransfer;
    std::shared_ptr<Stream> media;
    Executor ex_;
    bool paramsSent_ = false;  // the description's SPS and PPS went first
    // The last picture's RTP timestamp and time, on the sink's loop.
    bool timed_ = false;
    // The pusher's source the last frame came from: a new sender's clock
    // goes on from this viewer's time (RtpTransfer::RestartTimeline).
    uint32_t epoch_ = 0;
    bool newSource_ = false;
    uint32_t lastTimestamp_ = 0;
    uint32_t lastMs_ = 0;
    // On the sink's loop only: units the viewer's full queue did not take,
    // which the task sends.
    std::vector<PacketPtr> pending_;
    std::vector<PacketPtr> units_;  // convertFrom's room, kept between frames
    bool unhanded_ = false;         // units queued for the viewer, not yet handed over
    // A unit left open by an earlier frame, continued by this sink alone.
    std::unique_ptr<RtpTransfer> carry_;
    // The audio of the frame's packets from `start` on, timed against the
    // viewer's video.
    void convertAudio(const RTPFrame& frame, size_t start, std::vector<PacketPtr>& out);
    // One converted frame placed by the viewer's last picture.
    void placeAudio(const AudioOut::Frame& f, std::vector<PacketPtr>& out);
    // An audio tag of `body` for the span [us, endUs) of the viewer's time
    // (microseconds), after the sequence header when it is the first.
    void addAudio(const std::shared_ptr<const std::vector<uint8_t>>& body, int64_t us, int64_t endUs,
                  std::vector<PacketPtr>& out);
    // A player told of audio stops its time at the end of the audio it
    // has: once the stream's audio has not come for kSilenceAfterMs of
    // pictures, silent frames go on from where it ended, up to the last
    // picture, until it comes again.
    void coverSilence(std::vector<PacketPtr>& out);
    // The next silent frame of the run.
    void addSilentFrame(std::vector<PacketPtr>& out);
    int64_t silentFrameStart(int64_t n) const;
    // Audio that came before the viewer's first picture (the cache keeps
    // what came just before its key picture): placed once it is there.
    std::vector<AudioOut::Frame> early_;
    // The frame's audio `audio` put among its pictures in `out` from `base`
    // on: before the first picture later than it; what is later than the
    // last is held (held_) for the pictures to come.
    void mergeAudio(std::vector<PacketPtr>& out, size_t base, std::vector<PacketPtr>& audio);
    // A backlog's audio (a new viewer's cached GOP, whose packets no viewer
    // converted yet) is converted a little at a time: after kAudioTurn of
    // conversion in one go the sink rests until its loop's next turn, so
    // that its other connections are not kept waiting.
    void noteAudioWork(const AudioFeed::Work& w);
    // The feed is not ready yet: the sink rests until it is (true).
    bool awaitFeed();
    // The end of a rest: what waits is converted.
    void resume();
    std::shared_ptr<AudioFeed> audio_;
    bool wantsAudio_ = false;    // the viewer was given audio: a new sender's feed is taken
    bool audioStarted_ = false;  // the AAC sequence header of audio_ went
    bool audioTimed_ = false;    // some audio went, at lastAudioMs_ last
    uint32_t lastAudioMs_ = 0;
    int64_t audioEndUs_ = 0;     // and the end of its span (microseconds)
    // The viewer's picture time when the stream's audio came last (or its
    // first picture's).
    uint32_t audioCameMs_ = 0;
    // Silent frames stand in for the audio: the run's start and length,
    // and the frame.
    bool silent_ = false;
    // The audio came again, not yet up to the silence's end.
    bool resuming_ = false;
    int64_t silenceFromUs_ = 0;
    int64_t silentFrames_ = 0;
    std::shared_ptr<const std::vector<uint8_t>> silence_;
    // What the audio is moved by (less than half a frame either way) so
    // that it goes on from the silence without a gap or an overlap.
    int64_t audioShiftUs_ = 0;
    std::vector<PacketPtr> audioUnits_, merged_;  // convert's room, kept between frames
    std::vector<PacketPtr> held_;
    bool pictureOpen_ = false;  // the last frame with pictures did not end its last
    // Picture starts in convert's output: where, and at what time.
    std::vector<std::pair<size_t, uint32_t>> pictureStarts_;
    std::chrono::steady_clock::time_point burstStart_{}, burstEnd_{};
    std::atomic<bool> resting_{false};
};

// A frame's H.264 NAL units, depacketized once for all the sinks of the
// frame: copied into one buffer, each after its 4-byte big-endian length,
// so that a viewer writes a unit as one piece rather than one per RTP
// packet, and no viewer depacketizes or touches the RTP packets again.
struct SinkUnits : SharedBytes {
    struct Unit {
        size_t off;  // of the NAL unit in bytes, just after its length
        size_t len;
    };
    // One depacketized unit: a NAL unit, or the NAL units of one
    // aggregation packet; they share one time.
    struct Group {
        uint32_t timestamp;
        size_t first;
        size_t count;
    };
    std::vector<Unit> units;
    std::vector<Group> groups;
    // The frame ended inside a fragmented unit, begun by packet openFrom
    // (a key frame larger than a batch, or a sender's stray marker bit).
    bool open = false;
    size_t openFrom = 0;
};

// Depacketizes the video packets of `frame` from packet `start` on with
// `t`, which holds what is left open from earlier frames. `onError` hears
// of every packet the depacketizer refused.
SinkUnits DepacketizeFrame(const RTPFrame& frame, size_t start, RtpTransfer& t,
                           const std::function<void(const Error&)>& onError = {});
// The same with a depacketizer of its own: what the frame holds alone.
SinkUnits DepacketizeFrame(const RTPFrame& frame, size_t start,
                           const std::function<void(const Error&)>& onError = {});

// The packets for a viewer of one group of `u` at `ms`: one packet per NAL
// unit, also for the units of an aggregation packet (joined they would read
// as one broken unit). Each keeps `u` alive.
// With `pictureEnd` the last of them ends its picture (Packet::PictureEnd).
void GroupPackets(const std::shared_ptr<const SinkUnits>& u, const SinkUnits::Group& g, uint32_t ms,
                  std::vector<PacketPtr>& out, bool pictureEnd = false);

// A sink for `media` fed by `pusher`, not yet attached; it lives on the
// loop `ex` (the viewer connection's). Null when no identifier can be drawn.
std::shared_ptr<Sink> newSink(const std::shared_ptr<Stream>& media, const std::shared_ptr<Pusher>& pusher,
                              Executor ex);

}  // namespace camrelay
