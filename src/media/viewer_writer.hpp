#pragma once
// The write loop of a stream-based viewer (HTTP-FLV, RTMP, and whatever
// else writes a stream as pictures onto one connection). An output adds
// only what is its own: how one picture is muxed, and how a write is framed
// and sent.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "media/stream.hpp"
#include "util/async.hpp"
#include "util/error.hpp"

namespace camrelay {

// Once a viewer has had its first key frame, each of its writes waits for
// its loop's next tick, at most ViewerWriteMerge, so that the pictures that
// arrive meanwhile leave with it in one write. FLV and RTMP players keep a
// buffer of a second or more, and on a busy relay most of what a viewer
// costs is per write, not per byte: a longer wait means fewer writes.
inline constexpr std::chrono::milliseconds ViewerWriteMerge{400};

class WriteMerge {
public:
    // Notes a packet going into a write: merging starts after a key frame.
    void Took(const Packet& p) {
        if (!keyed_) keyed_ = IsKeyUnit(p);
    }
    // From the writer's drain hook: true when the picture is left to the
    // writer's task for the tick (the task is woken to wait for it).
    bool Defer(Stream& s) {
        if (holding_) return true;
        if (!keyed_) return false;
        holding_ = true;
        s.FrameChan.Kick();
        return true;
    }
    // After the task woke: new pictures wait for the tick; a write left by
    // the drain hook does not.
    void Woken(Stream& s) { holding_ = holding_ || (keyed_ && s.Ready()); }
    // Whether the task is to wait for the tick before it writes; cleared.
    bool TakeHold() { return std::exchange(holding_, false); }
    // Resumes at the next tick of the loop behind ex, the writer's own.
    Task<> Tick(const Executor& ex) {
        if (tick_ == nullptr) tick_ = &LoopTick::Of(ex);
        return tick_->Next(ViewerWriteMerge);
    }
    // A coded unit of an IDR picture.
    static bool IsKeyUnit(const Packet& p) {
        return !p.Data.empty() && !p.Data.front().Data.empty() && (p.Data.front().Data[0] & 0x1f) == 5;
    }

private:
    bool keyed_ = false;
    bool holding_ = false;
    LoopTick* tick_ = nullptr;  // looked up once: the lookup takes asio's registry lock
};

// What one viewer's writer has done; its own, on its loop, never shared.
struct ViewerCounts {
    uint64_t pictures = 0;
    uint64_t writes = 0;
    uint64_t bytes = 0;  // of the writes that left whole
};

// One viewer's writer over its stream. Everything queued is muxed picture
// by picture (the units of one time, or up to the producer's end mark) into
// the output's pending write, which then leaves in one gathered write: the
// first key frame at once, from the producer's hand-over (Stream::Drain)
// when the stream is fed from the writer's loop, then at the merge tick. A
// write the socket did not take whole is finished by the task before
// anything else is written.
class ViewerWriter {
public:
    explicit ViewerWriter(Stream& stream) : stream_(stream) {}
    virtual ~ViewerWriter() { Unhook(); }
    ViewerWriter(const ViewerWriter&) = delete;
    ViewerWriter& operator=(const ViewerWriter&) = delete;

    // Writes until the stream ends (Ended() then true), a mux or a write
    // fails (that error) or the output stops; the caller's task on `ex`,
    // the loop of the output's connection.
    Task<Error> Run(Executor ex);
    bool Ended() const { return ended_; }
    const ViewerCounts& Counts() const { return counts_; }

protected:
    // The per-output step: the NAL units of one picture (one time) into the
    // pending write. An error ends the viewer.
    virtual Error MuxPicture(std::span<const PacketPtr> units) = 0;
    // Bytes muxed and not yet handed to the socket.
    virtual size_t Gathered() const = 0;
    // Frames the pending write and sends it as far as the socket takes it
    // without waiting; whole false leaves the rest to FinishWrite.
    virtual Error WriteNow(bool& whole) = 0;
    // Sends the rest of a write that did not leave whole.
    virtual Task<Error> FinishWrite() = 0;
    // Ends the viewer between writes (its server stopped).
    virtual bool Stopped() const { return false; }
    // The producer's hand-over writes nothing (the viewer is closing).
    virtual bool Resting() const { return false; }

    // Takes the writer's hooks off the stream; a derived writer that owns
    // its stream calls it before the stream may go.
    void Unhook();

    Stream& stream_;

private:
    // The drain hook: a picture was queued on this loop.
    void drain();
    // Muxes what is queued, up to the write limit.
    Error fill();
    Error muxPicture();
    // Writes what fill gathered; partial_ when the socket did not take it all.
    Error send();
    // A write of n bytes has left whole.
    void wrote(size_t n);

    WriteMerge merge_;
    ViewerCounts counts_;
    bool ended_ = false;
    bool partial_ = false;
    size_t unfinished_ = 0;  // bytes of the write that did not leave whole
    bool hooked_ = false;
    Error drainError_;
    std::vector<PacketPtr> picture_;
    std::vector<PacketPtr> taken_;  // from the queue, not yet muxed
};

}  // namespace camrelay
