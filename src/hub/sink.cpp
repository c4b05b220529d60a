#include "hub/sink.hpp"

#include <algorithm>
#include <utility>

#include "metrics/stream_stats.hpp"
#include "rtp/sdp_parser.hpp"
#include "rtsp/configs.hpp"
#include "hub/pusher.hpp"
#include "util/random.hpp"

namespace camrelay {

std::shared_ptr<Sink> newSink(const std::shared_ptr<Stream>& media, const std::shared_ptr<camrelay::Pusher>& pusher,
                              Executor ex) {
    std::string id;
    try {
        id = ShortID();
    } catch (const std::exception&) {
        return nullptr;
    }
    std::shared_ptr<Sink> s(new Sink());
    s->ID = std::move(id);
    s->Pusher = pusher;
    s->media = media;
    s->ex_ = std::move(ex);
    s->rtpTransfer = NewRRtpTransfer();
    s->logger = NewRTSPLogger("[RTSP][Sink\xEF\xBC\x9A" + s->ID + "]");
    if (media->FeedLoop != nullptr && media->FeedLoop == LoopKey(s->ex_)) {
        // The viewer's writer runs on this loop and takes from the queue.
        s->pulls_ = true;
        media->Producer = s;
    }
    std::weak_ptr<Sink> weak = s;
    s->StopHandles.push_back([weak] {
        auto self = weak.lock();
        if (!self) return;
        try {
            if (self->Pusher) self->Pusher->RemovePlayer(self);
        } catch (...) {
        }
        if (self->media) self->media->Close();
    });
    return s;
}

std::string Sink::String() const { return "Sink[" + ID + "]"; }

size_t Sink::QueueLen() {
    std::lock_guard lk(mu);
    return queue.Packets();
}

bool Sink::Queued() {
    std::lock_guard lk(mu);
    return !queue.Empty();
}

size_t Sink::Pull(std::vector<PacketPtr>& out, size_t max) {
    const size_t before = out.size();
    RTPFramePtr frame;
    // Resting (a backlog's audio, or the audio's transcoder being opened):
    // the rest is handed over when it ends.
    while (out.size() - before < max && !resting_.load(std::memory_order_relaxed) && !awaitFeed()) {
        size_t skip = 0;
        {
            std::lock_guard lk(mu);
            if (!queue.PopFront(frame, skip)) break;
        }
        if (paused.load(std::memory_order_relaxed)) continue;
        convert(frame, skip, out);
    }
    return out.size() - before;
}

void Sink::enqueue(std::span<const RTPFramePtr> frames) {
    if (Stoped.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard lk(mu);
        if (paused.load(std::memory_order_relaxed) && dropPacketWhenPaused) return;
        push(frames);
    }
    cond.Notify();
}

void Sink::push(std::span<const RTPFramePtr> frames) {
    unoffered_ = true;
    if (size_t d = queue.Push(frames, queueLimit).dropped) {
        dropped_.fetch_add(d, std::memory_order_relaxed);
        if (media->Viewer) media->Viewer->AddDropped(d);
    }
}

void Sink::QueueFrame(const RTPFramePtr& frame) {
    // pending_ belongs to the sink's loop: tested there only.
    if (RunningIn(ex_) && pending_.empty() && !Stoped.load(std::memory_order_relaxed) &&
        !paused.load(std::memory_order_relaxed) && !resting_.load(std::memory_order_relaxed) &&
        (!audio_ || audio_->Ready())) {
        if (pulls_) {
            // The viewer left: nobody takes from the queue any more.
            if (media->FrameChan.Closed()) return Stop();
            // Queued for the writer, which takes it now or at its tick.
            {
                std::lock_guard lk(mu);
                push(std::span<const RTPFramePtr>(&frame, 1));
                unoffered_ = false;
            }
            media->Offer({}, true);
            return;
        }
        bool idle;
        {
            std::lock_guard lk(mu);
            idle = queue.Empty();
        }
        // Nothing waits and the task is idle: converted and handed to the
        // viewer here, without waking the task.
        if (idle) return convertFrom(frame, 0);
    }
    enqueue(std::span<const RTPFramePtr>(&frame, 1));
}

void Sink::convertFrom(const RTPFramePtr& frame, size_t start, bool handOver) {
    convert(frame, start, units_);
    auto& out = units_;
    if (!Stoped.load() && (!out.empty() || (handOver && unhanded_))) {
        const size_t put = media->Offer(out, handOver);
        unhanded_ = !handOver && put == out.size() && (unhanded_ || put != 0);
        if (put < out.size()) {
            if (media->FrameChan.Closed()) {
                out.clear();
                Stop();
                return;
            }
            // The viewer's queue is full: the task waits to send the rest.
            pending_.assign(std::make_move_iterator(out.begin() + long(put)), std::make_move_iterator(out.end()));
            cond.Notify();
        }
    }
    out.clear();
}

void Sink::convert(const RTPFramePtr& frame, size_t start, std::vector<PacketPtr>& out) {
    if (!convertible()) return;
    if (frame->epoch != 0 && frame->epoch != epoch_) {
        // Another sender took the path over: its timestamps and parameter
        // sets are its own, and no unit of the old one goes on.
        epoch_ = frame->epoch;
        if (timed_) {
            rtpTransfer->RestartTimeline();
            newSource_ = true;
        }
        paramsSent_ = false;
        carry_.reset();
        // The audio is the new sender's too: its codec may be another, and
        // a new sequence header goes before its first frame.
        if (wantsAudio_ && Pusher && (!audio_ || audio_->Epoch() != frame->epoch)) {
            auto feed = AudioFeed::Acquire(*Pusher);
            if (feed != audio_) {
                audioStarted_ = silent_ = resuming_ = false;
                silence_.reset();
                audioShiftUs_ = 0;
                audioCameMs_ = lastMs_;
            }
            audio_ = std::move(feed);
            early_.clear();
            held_.clear();
        }
    }
    auto onError = [this](const Error& e) { logger.Printf("GetFrame err, %v", e.String()); };
    std::shared_ptr<const SinkUnits> u;
    auto alone = [&](RtpTransfer& t) {
        u = std::make_shared<const SinkUnits>(DepacketizeFrame(*frame, start, t, onError));
        if (!t.Fragmenting()) carry_.reset();
    };
    if (carry_) {
        // An earlier frame left a unit open: only this sink's state can finish it.
        alone(*carry_);
    } else if (start == 0) {
        // The whole frame: every sink of it shares one conversion. It holds
        // copies, so a stalled viewer keeps no RTP packet alive.
        u = frame->Derived.Get<SinkUnits>(
            [&] { return std::make_shared<const SinkUnits>(DepacketizeFrame(*frame, 0, onError)); });
        if (u->open) {
            carry_ = std::make_unique<RtpTransfer>();
            DepacketizeFrame(*frame, u->openFrom, *carry_);
        }
    } else {
        // What the queue limit left of a frame is this sink's alone.
        carry_ = std::make_unique<RtpTransfer>();
        alone(*carry_);
    }
    // The frame ends its picture when its last video packet has the marker
    // bit and leaves no unit open.
    bool ends = !u->open;
    if (ends) {
        ends = false;
        for (size_t k = frame->packs.size(); k-- > start;) {
            const auto& b = frame->packs[k]->Buffer;
            if (frame->packs[k]->Type.value != RTP_TYPE_VIDEO) continue;
            ends = b.size() >= 2 && (b[1] & 0x80) != 0;
            break;
        }
    }
    const size_t base = out.size();
    pictureStarts_.clear();
    for (const auto& g : u->groups) {
        const int64_t pts = rtpTransfer->CalPts(g.timestamp);
        uint32_t ms = static_cast<uint32_t>(pts * 1000 / 90000);
        // Writers join the units of one time into one picture, so another
        // picture must not share its time: one whose timestamp steps back
        // (a B-frame) goes 1 ms after the last picture.
        if (timed_) {
            if (g.timestamp == lastTimestamp_ && !newSource_)
                ms = lastMs_;
            else if (ms <= lastMs_ && lastMs_ - ms < 1000)
                ms = lastMs_ + 1;
        }
        // Audio may go before a picture, never among its units.
        if (!timed_ || ms != lastMs_) pictureStarts_.emplace_back(out.size(), ms);
        if (!timed_) audioCameMs_ = ms;
        timed_ = true;
        newSource_ = false;
        lastTimestamp_ = g.timestamp;
        lastMs_ = ms;
        if (!paramsSent_) sendParams(ms, out);
        GroupPackets(u, g, ms, out, ends && &g == &u->groups.back());
    }
    if (!u->groups.empty()) pictureOpen_ = !ends;
    if (audio_) {
        convertAudio(*frame, start, audioUnits_);
        if (!u->groups.empty()) coverSilence(audioUnits_);
        mergeAudio(out, base, audioUnits_);
    }
}

void Sink::mergeAudio(std::vector<PacketPtr>& out, size_t base, std::vector<PacketPtr>& audio) {
    // Audio ahead of the viewer's last picture waits for the pictures of
    // its time (a camera's audio comes before the pictures taken with it),
    // a second at most. Both are in time order.
    constexpr uint32_t kHoldMs = 1000;
    constexpr size_t kHoldFrames = 64;
    if (!held_.empty()) {
        audio.insert(audio.begin(), std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
        held_.clear();
    }
    if (audio.empty()) return;
    // A picture left open (its end in the next frame) is not cut by audio.
    auto ahead = [&](const PacketPtr& p) {
        return (p->TimeStamp > lastMs_ || (pictureOpen_ && p->TimeStamp == lastMs_)) &&
               p->TimeStamp - lastMs_ <= kHoldMs;
    };
    size_t keep = audio.size();
    if (pictureOpen_ && audio.size() <= kHoldFrames) keep = 0;
    while (keep > 0 && ahead(audio[keep - 1]) && audio.size() - keep < kHoldFrames) --keep;
    held_.assign(std::make_move_iterator(audio.begin() + long(keep)), std::make_move_iterator(audio.end()));
    audio.resize(keep);
    if (audio.empty()) return;
    // Mostly a frame holds audio or pictures, not both.
    if (pictureStarts_.empty() || audio.front()->TimeStamp >= pictureStarts_.back().second) {
        out.insert(out.end(), std::make_move_iterator(audio.begin()), std::make_move_iterator(audio.end()));
        audio.clear();
        return;
    }
    merged_.clear();
    size_t a = 0, next = 0;
    for (size_t i = base; i < out.size(); ++i) {
        if (next < pictureStarts_.size() && pictureStarts_[next].first == i) {
            while (a < audio.size() && audio[a]->TimeStamp < pictureStarts_[next].second)
                merged_.push_back(std::move(audio[a++]));
            ++next;
        }
        merged_.push_back(std::move(out[i]));
    }
    while (a < audio.size()) merged_.push_back(std::move(audio[a++]));
    out.resize(base);
    out.insert(out.end(), std::make_move_iterator(merged_.begin()), std::make_move_iterator(merged_.end()));
    merged_.clear();
    audio.clear();
}

void Sink::noteAudioWork(const AudioFeed::Work& w) {
    if (!w.done) return;
    // A conversion that follows the last closely continues its go.
    if (w.start - burstEnd_ > kAudioTurn) burstStart_ = w.start;
    burstEnd_ = w.end;
    if (burstEnd_ - burstStart_ < kAudioTurn || resting_.exchange(true)) return;
    asio::post(ex_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->resume();
    });
}

bool Sink::awaitFeed() {
    if (!audio_ || audio_->Ready()) return false;
    if (resting_.exchange(true)) return true;
    const bool waits = audio_->WhenReady([weak = weak_from_this(), ex = ex_] {
        asio::post(ex, [weak] {
            if (auto self = weak.lock()) self->resume();
        });
    });
    if (!waits) resting_ = false;
    return waits;
}

void Sink::resume() {
    burstStart_ = burstEnd_ = {};
    resting_ = false;
    if (Stoped.load()) return;
    // The writer that takes from the queue hears of the rest; the task,
    // waiting meanwhile, goes on.
    if (pulls_) media->Offer({}, true);
    cond.Notify();
}

void Sink::QueueFrames(std::span<const RTPFramePtr> frames) { enqueue(frames); }

void Sink::convertAudio(const RTPFrame& frame, size_t start, std::vector<PacketPtr>& out) {
    // Kept while the viewer has no picture; a cached GOP holds a few frames
    // of audio before its key picture, not more.
    constexpr size_t kEarlyFrames = 64;
    if (timed_ && !early_.empty()) {
        for (const auto& f : early_) placeAudio(f, out);
        early_.clear();
    }
    for (size_t k = start; k < frame.packs.size(); ++k) {
        const auto& pack = frame.packs[k];
        if (pack->Type.value != RTP_TYPE_AUDIO) continue;
        AudioFeed::Work w;
        auto a = audio_->Convert(pack, &w);
        noteAudioWork(w);
        if (!a) continue;
        for (const auto& f : a->frames) {
            if (!f.timed) continue;
            if (timed_)
                placeAudio(f, out);
            else if (early_.size() < kEarlyFrames)
                early_.push_back(f);
        }
    }
}

void Sink::placeAudio(const AudioOut::Frame& f, std::vector<PacketPtr>& out) {
    const int rate = audio_->SampleRate();
    const int64_t frameUs = rate > 0 ? int64_t(1024) * 1000000 / rate : 0;
    const int64_t half = frameUs / 2;
    // Audio is placed by the viewer's last picture: nothing from before its start.
    int64_t us = int64_t(lastMs_) * 1000 + int64_t(int32_t(f.videoTs - lastTimestamp_)) * 1000000 / VideoClockRate;
    audioCameMs_ = lastMs_;
    // A frame mostly after the viewer's start begins it; at 8 kHz
    // a frame lasts 128 ms, too long to wait for the next.
    if (us + audioShiftUs_ < -half) return;
    if (silent_ || resuming_) {
        // The audio comes again after silence stood in for it: the silence
        // stops where it is, and the audio goes on from its end. Frames of
        // a time the silence mostly covered are dropped, for the viewer
        // has had that time's audio: the transcoder's last frames from
        // before the stop (just after where the silence began), or audio
        // that runs behind the pictures (a little behind the silence's
        // end, which ran up to them). Others further back are a timeline
        // of the sender's own, which goes on from the silence.
        constexpr int64_t kTailUs = 1000000, kBehindUs = 2000000;
        int64_t gap = us - audioEndUs_;
        const bool tail = us >= silenceFromUs_ - half && us < silenceFromUs_ + kTailUs;
        silent_ = false;
        resuming_ = true;
        if (gap <= -half && (tail || gap > -kBehindUs)) return;
        // Silence up to it, when it comes ahead of the silence's end, but
        // not for audio far ahead of the pictures.
        if (us - int64_t(lastMs_) * 1000 <= 1000000) {
            for (int n = 0; gap >= half && n < 64; ++n) {
                addSilentFrame(out);
                gap = us - audioEndUs_;
            }
        }
        // Less than half a frame off: moved onto the silence's end, and its
        // next frames with it.
        if (gap < half) audioShiftUs_ = audioEndUs_ - us;
        resuming_ = false;
    }
    us = std::max<int64_t>(us + audioShiftUs_, 0);
    addAudio(f.body, us, us + frameUs, out);
}

void Sink::addAudio(const std::shared_ptr<const std::vector<uint8_t>>& body, int64_t us, int64_t endUs,
                    std::vector<PacketPtr>& out) {
    uint32_t ms = uint32_t(us / 1000);
    if (audioTimed_ && ms < lastAudioMs_) ms = lastAudioMs_;
    auto add = [&](const std::shared_ptr<const std::vector<uint8_t>>& b) {
        auto p = NewCachedPacket();
        p->IsVideo = false;
        p->TimeStamp = ms;
        // A tag of its own: the writers hold nothing back for it.
        p->PictureEnd = true;
        p->Data.push_back(FrameSlice{std::span<const uint8_t>(*b), b});
        out.push_back(std::move(p));
    };
    if (!audioStarted_) add(audio_->SequenceHeader());
    audioStarted_ = audioTimed_ = true;
    lastAudioMs_ = ms;
    audioEndUs_ = endUs;
    add(body);
}

int64_t Sink::silentFrameStart(int64_t n) const {
    // Counted from the run's start, so that rounding never adds up.
    return silenceFromUs_ + n * 1024 * 1000000 / audio_->SampleRate();
}

void Sink::addSilentFrame(std::vector<PacketPtr>& out) {
    const int64_t at = silentFrameStart(silentFrames_);
    ++silentFrames_;
    addAudio(silence_, at, silentFrameStart(silentFrames_), out);
}

void Sink::coverSilence(std::vector<PacketPtr>& out) {
    if (audio_->SampleRate() <= 0) return;
    const int64_t pictureUs = int64_t(lastMs_) * 1000;
    if (!silent_) {
        if (int64_t(lastMs_) - int64_t(audioCameMs_) < int64_t(kSilenceAfterMs)) return;
        // The audio came again, and stopped before it reached the silence's
        // end: the silence goes on.
        if (resuming_) {
            resuming_ = false;
            silent_ = true;
        }
    }
    if (!silent_) {
        // From the end of the viewer's audio; a viewer that got none yet
        // (told of audio that stopped as it came) from its first picture.
        const int64_t from = audioTimed_ ? audioEndUs_ : int64_t(audioCameMs_) * 1000;
        if (from > pictureUs) return;
        // Made off the loop at the first ask: the pictures to come take it.
        silence_ = audio_->Silence();
        if (!silence_) return;
        silent_ = true;
        silenceFromUs_ = from;
        silentFrames_ = 0;
    }
    // Up to the last picture; a long wait for the silent frame is made up
    // over the next pictures.
    for (int n = 0; n < 64 && silentFrameStart(silentFrames_) <= pictureUs; ++n) addSilentFrame(out);
}

void Sink::QueueRTP(const RTPPackPtr& pack) {
    if (!pack) {
        logger.Printf("player queue enter nil pack, drop it");
        return;
    }
    QueueRTPs(std::span<const RTPPackPtr>(&pack, 1));
}

void Sink::QueueRTPs(std::span<const RTPPackPtr> packs) {
    auto frame = FrameOfPacks(packs);
    if (!frame) return;
    enqueue(std::span<const RTPFramePtr>(&frame, 1));
}

void Sink::Pause(bool p) {
    {
        std::lock_guard lk(mu);
        if (p && dropPacketWhenPaused) queue.Clear();
        paused = p;
    }
}

void Sink::Start() {
    // Stopped before the pusher attached it (the viewer left at once): the
    // stop handler's removal came too early, so leave now.
    if (Stoped.load()) {
        if (Pusher) Pusher->RemovePlayer(shared_from_this());
        return;
    }
    Spawn(ex_, [](std::shared_ptr<Sink> self) -> Task<> { co_await self->run(); }(shared_from_this()));
}

void Sink::Stop() {
    {
        // Under the queue's lock, so that the loop cannot test the flag and
        // then miss the wake-up.
        std::lock_guard lk(mu);
        if (Stoped.exchange(true)) return;
        if (!pulls_) queue.Clear();
    }
    cond.Notify();
    for (auto& h : StopHandles) {
        try {
            h();
        } catch (...) {
        }
    }
}

bool Sink::convertible() { return Pusher && Pusher->IsH264() && (media->HasVideo || !media->HasAudio); }

void Sink::sendParams(uint32_t ms, std::vector<PacketPtr>& out) {
    // Senders that announce SPS and PPS only in the session description
    // (ffmpeg does) never repeat them in the stream: without these a viewer
    // could not start decoding.
    paramsSent_ = true;
    if (!Pusher) return;
    auto sdp = ParseSDP(Pusher->SDPRaw());
    auto it = sdp.find("video");
    if (it == sdp.end()) return;
    for (auto& set : it->second.SpropParameterSets) {
        if (set.empty()) continue;
        const int type = set[0] & 0x1F;
        if (type != 7 && type != 8) continue;
        auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(set));
        auto p = std::make_shared<Packet>();
        p->IsVideo = true;
        p->TimeStamp = ms;
        p->Data.push_back(FrameSlice{std::span<const uint8_t>(*bytes), bytes});
        out.push_back(std::move(p));
    }
}

SinkUnits DepacketizeFrame(const RTPFrame& frame, size_t start, const std::function<void(const Error&)>& onError) {
    RtpTransfer t;
    return DepacketizeFrame(frame, start, t, onError);
}

SinkUnits DepacketizeFrame(const RTPFrame& frame, size_t start, RtpTransfer& t,
                           const std::function<void(const Error&)>& onError) {
    SinkUnits u;
    auto open = [&] {
        const size_t at = u.bytes.size();
        u.bytes.resize(at + 4);
        return at;
    };
    auto close = [&](size_t at) {
        const size_t len = u.bytes.size() - at - 4;
        uint8_t* l = u.bytes.data() + at;
        l[0] = uint8_t(len >> 24);
        l[1] = uint8_t(len >> 16);
        l[2] = uint8_t(len >> 8);
        l[3] = uint8_t(len);
        u.units.push_back(SinkUnits::Unit{at + 4, len});
    };
    auto append = [&](std::span<const uint8_t> b) { u.bytes.insert(u.bytes.end(), b.begin(), b.end()); };
    for (size_t k = start; k < frame.packs.size(); ++k) {
        const auto& pack = frame.packs[k];
        if (pack->Type.value != RTP_TYPE_VIDEO) continue;
        const uint64_t starts = t.FragmentStarts();
        auto r = t.GetH264FrameSlices(pack);
        if (t.FragmentStarts() != starts) u.openFrom = k;
        if (!r.ok()) {
            if (onError) onError(r.error());
            continue;
        }
        FrameInfo* f = *r;
        if (f == nullptr || f->SubFrameInfos.empty()) continue;
        if (u.bytes.empty()) u.bytes.reserve(frame.bytes + 64);
        const auto& subs = f->SubFrameInfos;
        SinkUnits::Group g{f->Timestamp, u.units.size(), 0};
        // The entries of an aggregation packet are whole NAL units; only
        // they point into their packet without an RTP header view (a
        // fragmented unit starts with its rebuilt header byte, owned by none).
        if (subs[0].RtpData.empty() && subs[0].owner != nullptr) {
            for (const auto& e : subs) {
                const size_t at = open();
                append(e.Data);
                close(at);
            }
        } else {
            const size_t at = open();
            for (const auto& e : subs) append(e.Data);
            close(at);
        }
        g.count = u.units.size() - g.first;
        u.groups.push_back(g);
    }
    u.open = t.Fragmenting();
    return u;
}

void GroupPackets(const std::shared_ptr<const SinkUnits>& u, const SinkUnits::Group& g, uint32_t ms,
                  std::vector<PacketPtr>& out, bool pictureEnd) {
    for (size_t i = g.first; i < g.first + g.count; ++i) {
        const auto& unit = u->units[i];
        auto p = NewCachedPacket();
        p->IsVideo = true;
        p->TimeStamp = ms;
        p->PictureEnd = pictureEnd && i + 1 == g.first + g.count;
        p->Data.push_back(FrameSlice{std::span<const uint8_t>(u->bytes.data() + unit.off, unit.len), u});
        p->Shared = u;
        out.push_back(std::move(p));
    }
}

Task<> Sink::run() {
    auto self = shared_from_this();
    RTPFramePtr frame;
    while (!Stoped.load()) {
        if (resting_.load() || awaitFeed()) {
            // Converting a backlog's audio: on at the loop's next turn; or
            // the audio's transcoder is being opened.
            co_await cond.Wait();
            continue;
        }
        if (!pending_.empty()) {
            // Left when the viewer's queue was full: waits for room.
            for (auto& p : pending_) {
                if (Stoped.load()) break;
                if (media->FrameChan.TrySend(p)) continue;
                const bool ok = !media->FrameChan.Closed() && co_await media->Send(std::move(p));
                if (!ok) Stop();
            }
            pending_.clear();
            continue;
        }
        if (pulls_) {
            if (media->FrameChan.Closed()) {
                Stop();
                continue;
            }
            // The writer takes what is queued; it is told once of what came.
            bool any;
            {
                std::lock_guard lk(mu);
                any = std::exchange(unoffered_, false) && !queue.Empty();
            }
            if (any) media->Offer({}, true);
            co_await cond.Wait();
            continue;
        }
        // One frame per turn: what waits stays in the queue, under its limit.
        size_t skip = 0;
        bool took, more;
        {
            std::lock_guard lk(mu);
            took = queue.PopFront(frame, skip);
            more = !queue.Empty();
        }
        if (!took) {
            // The rest of a backlog went (paused, or dropped): what was
            // queued of it still reaches the viewer.
            if (std::exchange(unhanded_, false)) media->Offer({}, true);
            // Wake-ups without packets are expected (a notice that came
            // while the task was busy), so they are not logged.
            co_await cond.Wait();
            continue;
        }
        if (paused.load()) continue;
        // A backlog (a new viewer's cached GOP) reaches the viewer at its
        // end, so that it leaves in one write rather than one per frame.
        convertFrom(frame, skip, !more);
        frame.reset();
    }
    pending_.clear();
    // The last viewer gone frees the stream's transcoder with its feed.
    audio_.reset();
}

}  // namespace camrelay
