#include "media/viewer_writer.hpp"

#include "metrics/stream_stats.hpp"
#include "util/net.hpp"
#include "util/runtime.hpp"

namespace camrelay {

namespace {
// Bytes gathered into one write before it leaves (a viewer's backlog).
constexpr size_t kMaxWriteBytes = 1 << 20;
// Packets taken from the queue at a time; the write limit is checked
// between takes.
constexpr size_t kTakeAtOnce = 32;
// Units one picture holds at most: a producer that never ends its
// pictures cannot make a viewer hold its units without bound.
constexpr size_t kMaxPictureUnits = 4096;
}  // namespace

void ViewerWriter::Unhook() {
    if (!hooked_) return;
    hooked_ = false;
    stream_.Drain = nullptr;
    stream_.Source.reset();
}

Task<Error> ViewerWriter::Run(Executor ex) {
    // Fed from this loop: a picture is written as soon as it is queued,
    // until writes are merged, and the producer keeps its packets for us.
    if (stream_.FeedLoop != nullptr && stream_.FeedLoop == LoopKey(ex)) {
        hooked_ = true;
        stream_.Source = stream_.Producer.lock();
        stream_.Drain = [this] { drain(); };
    }
    Error err;
    while (!Stopped()) {
        if ((err = std::exchange(drainError_, Error()))) break;
        if (partial_) {
            partial_ = false;
            if ((err = co_await FinishWrite())) break;
            wrote(std::exchange(unfinished_, 0));
            continue;
        }
        if (merge_.TakeHold()) co_await merge_.Tick(ex);
        if ((err = fill())) break;
        if (Gathered() != 0) {
            if ((err = send())) break;
            continue;
        }
        if (stream_.FrameChan.Closed() && !stream_.Ready()) {
            ended_ = true;
            break;
        }
        co_await stream_.FrameChan.WaitReady();
        merge_.Woken(stream_);
    }
    Unhook();
    co_return err;
}

void ViewerWriter::drain() {
    if (drainError_ || partial_ || Resting()) return;
    if (Stopped()) {
        stream_.FrameChan.Kick();  // the task ends the viewer
        return;
    }
    // Merging: the task writes it at the tick, with what comes meanwhile.
    if (merge_.Defer(stream_)) return;
    Error err = fill();
    if (!err && Gathered() != 0) err = send();
    // A failure, or what the socket did not take, is the task's.
    if (err || partial_) {
        drainError_ = err;
        stream_.FrameChan.Kick();
    }
}

Error ViewerWriter::fill() {
    // A picture is muxed once a unit of another time comes, or its
    // producer marks its end; one the pass ends in is kept for the next
    // unless it is known whole.
    while (Gathered() < kMaxWriteBytes) {
        taken_.clear();
        if (stream_.Take(taken_, kTakeAtOnce) == 0) break;
        for (auto& p : taken_) {
            if (!p) continue;
            merge_.Took(*p);
            if (!picture_.empty() && picture_.back()->TimeStamp != p->TimeStamp) {
                if (Error e = muxPicture()) return e;
            }
            const bool ends = stream_.MarksPictureEnds && p->PictureEnd;
            picture_.push_back(std::move(p));
            if (ends || picture_.size() >= kMaxPictureUnits) {
                if (Error e = muxPicture()) return e;
            }
        }
    }
    ClearKeeping(taken_);
    if (picture_.empty() || stream_.MarksPictureEnds || stream_.Ready()) return Error();
    return muxPicture();
}

Error ViewerWriter::muxPicture() {
    Error e = MuxPicture(picture_);
    picture_.clear();
    ++counts_.pictures;
    return e;
}

Error ViewerWriter::send() {
    const size_t n = Gathered();
    bool whole = true;
    Error e = WriteNow(whole);
    partial_ = !e && !whole;
    ++counts_.writes;
    // A write counts once it has left whole: the rest of one the socket
    // did not take waits for FinishWrite, and a failed one never left.
    if (partial_)
        unfinished_ = n;
    else if (!e)
        wrote(n);
    return e;
}

void ViewerWriter::wrote(size_t n) {
    counts_.bytes += n;
    if (stream_.Viewer) stream_.Viewer->AddSent(n);
}

}  // namespace camrelay
