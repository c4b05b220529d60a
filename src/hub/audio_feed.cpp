/*
 * Turns the audio packets of a pusher's stream into FLV AAC bodies, unpacking AAC or transcoding
 * another codec, and shares each result among the callers. Acquire finds or builds the feed for
 * the pusher's current source epoch; where a transcoder is needed, install supplies it later and
 * wakes those registered through WhenReady. Convert then answers from a table of recent results or
 * runs convertLocked, whose codec state needs packets in sequence order. mu_ guards that state,
 * the table and the waiting callbacks, while Silence works through an atomic state of its own.
 */
#include "hub/audio_feed.hpp"

#include "audio/aac.hpp"
#include "audio/silence.hpp"
#include "audio/worker.hpp"
#include "hub/pusher.hpp"
#include "rtp/sdp_parser.hpp"

namespace camrelay {

std::shared_ptr<AudioFeed> AudioFeed::Acquire(Pusher& pusher) {
    auto& slot = pusher.AudioSlot();
    std::lock_guard lk(slot.mu);
    // Read before the description: a sender that takes over meanwhile
    // leaves a feed that its viewers make anew.
    const uint32_t epoch = pusher.SourceEpoch();
    // The slot refers to the feed weakly, so a feed lasts only while someone holds it. A live one
    // from another epoch is passed over and replaced below.
    if (auto f = std::static_pointer_cast<AudioFeed>(slot.feed.lock()); f && f->epoch_ == epoch) return f;
    auto track = FirstAudio(pusher.SDPRaw());
    if (!track) return nullptr;
    const std::string encoding = track->Encoding();
    const int clockRate = track->Rate();
    std::shared_ptr<AudioFeed> f(new AudioFeed());
    f->clock_ = pusher.Clock();
    f->epoch_ = epoch;
    f->clockRate_ = uint32_t(clockRate);
    f->owner_ = pusher.weak_from_this();
    std::string refusal;
    if (encoding == "MPEG4-GENERIC") {
        audio::AuHeaderConfig c;
        c.sizeLength = track->Param("sizelength");
        c.indexLength = track->Param("indexlength");
        c.indexDeltaLength = track->Param("indexdeltalength");
        c.ctsDeltaLength = track->Param("ctsdeltalength");
        c.dtsDeltaLength = track->Param("dtsdeltalength");
        c.randomAccessIndication = track->Param("randomaccessindication") != 0;
        c.streamStateIndication = track->Param("streamstateindication");
        c.auxiliaryDataSizeLength = track->Param("auxiliarydatasizelength");
        auto it = track->Fmtp.find("config");
        const auto asc = it == track->Fmtp.end() ? std::vector<uint8_t>() : DecodeHexPrefix(it->second);
        auto cfg = audio::ParseAudioSpecificConfig(asc);
        if (!cfg || !c.Valid() || clockRate <= 0) {
            refusal = "MPEG4-GENERIC without a usable config or AU header layout";
        } else {
            // An AU is 1024 samples; the RTP clock may run at another rate.
            const uint32_t ticks = uint32_t(int64_t(1024) * clockRate / cfg->sampleRate);
            // With an RTP clock of 90000 and a sample rate of 48000, ticks is 1024 * 90000 / 48000
            // = 1920; with equal rates it is 1024.
            f->aac_ = std::make_unique<audio::AacDepacketizer>(c, ticks);
            f->rate_ = cfg->sampleRate;
            f->channels_ = cfg->channels;
            f->source_ = "AAC";
            f->asc_ = asc;
            f->seqHeader_ = std::make_shared<const std::vector<uint8_t>>(audio::FlvAacSequenceHeader(asc));
        }
    } else if (audio::Transcodable(encoding)) {
        int channels = track->Channels;
        // Opus is announced as two channels whatever it carries; a stereo
        // stream says so in its parameters.
        if (encoding == "OPUS") channels = track->Param("sprop-stereo") == 1 ? 2 : 1;
        // The plan yields rate, channels and config without an encoder, so the sequence header
        // exists before the transcoder does.
        auto plan = audio::Transcoder::Plan(encoding, clockRate, channels);
        if (!plan) {
            refusal = encoding + " (" + plan.error().String() + ")";
        } else {
            f->rate_ = plan->rate;
            f->channels_ = plan->channels;
            f->source_ = encoding;
            f->asc_ = plan->asc;
            f->seqHeader_ = std::make_shared<const std::vector<uint8_t>>(audio::FlvAacSequenceHeader(plan->asc));
            // Opening the encoder may take a millisecond: off the loop.
            f->ready_ = false;
            // Holding f keeps the feed alive until install has run, even if its viewers leave
            // meanwhile; the pusher is held weakly, so a queued task does not prolong its life.
            auto open = [f, encoding, clockRate, channels, owner = pusher.weak_from_this()] {
                f->install(audio::Transcoder::Create(encoding, clockRate, channels), owner);
            };
            // The worker's queue is full (thousands of streams starting at
            // once): this one opens here.
            if (!audio::RunOffLoop(open)) open();
        }
    } else {
        refusal = encoding;
    }
    if (!refusal.empty()) {
        // The flag sits in the slot because no feed is kept after a refusal: later calls come
        // through here again and stay quiet.
        if (!std::exchange(slot.refusalLogged, true))
            pusher.Logger().Printf("audio codec %s cannot be carried to FLV/RTMP viewers: video only", refusal);
        return nullptr;
    }
    // No FLV/RTMP viewer has audio of the stream's now: the new one's
    // time base may be chosen afresh.
    f->clock_->Undecide();
    slot.feed = f;
    return f;
}

// A failed open also sets ready_, or the waiters would never run. Convert then returns results
// without frames instead of null.
void AudioFeed::install(Result<std::unique_ptr<audio::Transcoder>> t, const std::weak_ptr<Pusher>& owner) {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lk(mu_);
        if (t) transcoder_ = std::move(*t);
        ready_.store(true, std::memory_order_release);
        // Swapped under the same lock that WhenReady takes, so a callback is either in this list
        // or its caller sees ready_ set; none is lost.
        waiting.swap(waiters_);
    }
    // Its viewers go on without audio.
    if (!t)
        if (auto p = owner.lock())
            p->Logger().Printf("audio codec %s cannot be carried to FLV/RTMP viewers: %s", source_, t.error().String());
    // Run after mu_ is released, since a callback may call Convert or WhenReady, which lock it.
    for (auto& w : waiting) w();
}

std::shared_ptr<const std::vector<uint8_t>> AudioFeed::Silence() {
    int state = silenceState_.load(std::memory_order_acquire);
    // silence_ is read without a lock: it is written once, before the release store of kSilent
    // that this acquire load pairs with.
    if (state == kSilent) return silence_;
    // Only the caller that moves the state to kMaking starts the work; the others get null and may
    // ask again.
    if (state != kNoSilence || !silenceState_.compare_exchange_strong(state, kMaking)) return nullptr;
    auto make = [self = shared_from_this()] {
        auto frame = audio::SilentAacFrame(self->asc_);
        if (!frame) {
            if (auto p = self->owner_.lock())
                p->Logger().Printf("no silent AAC frame for the %s audio of FLV/RTMP viewers: %s", self->source_,
                                   frame.error().String());
            // This state is final: later calls return null without trying again.
            self->silenceState_.store(kNoneToHave, std::memory_order_release);
            return;
        }
        std::vector<uint8_t> body(std::begin(audio::FlvAacRawPrefix), std::end(audio::FlvAacRawPrefix));
        body.insert(body.end(), frame->begin(), frame->end());
        self->silence_ = std::make_shared<const std::vector<uint8_t>>(std::move(body));
        self->silenceState_.store(kSilent, std::memory_order_release);
    };
    // The worker's queue is full: asked again later.
    if (!audio::RunOffLoop(std::move(make))) silenceState_.store(kNoSilence, std::memory_order_release);
    return nullptr;
}

// False means fn was dropped and the caller goes on by itself; true means install will call it
// once.
bool AudioFeed::WhenReady(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    waiters_.push_back(std::move(fn));
    return true;
}

uint64_t AudioFeed::Converted() const {
    std::lock_guard lk(mu_);
    return converted_;
}

std::shared_ptr<const AudioOut> AudioFeed::Convert(const RTPPackPtr& pack, Work* work) {
    std::lock_guard lk(mu_);
    if (!ready_.load(std::memory_order_relaxed)) return nullptr;
    // Entries are keyed by address and hold the packet weakly, so remembering a result does not
    // keep its packet in memory.
    if (auto it = done_.find(pack.get()); it != done_.end()) {
        if (it->second.pack.lock() == pack) return it->second.out;
        // The address belongs to another packet now.
        done_.erase(it);
    }
    if (work) work->start = std::chrono::steady_clock::now();
    auto out = convertLocked(*pack);
    if (work) {
        work->end = std::chrono::steady_clock::now();
        work->done = true;
    }
    // A result without frames is remembered too: converting the packet again would fail the
    // sequence check and give null.
    if (out) {
        if (order_.size() >= kRemembered) {
            const auto [at, n] = order_.front();
            order_.pop_front();
            // An address can have been noted again for a newer packet. If it was noted as 5 and
            // then as 9, dropping the old 5 must leave entry 9 in place.
            if (auto it = done_.find(at); it != done_.end() && it->second.n == n) done_.erase(it);
        }
        const uint64_t n = ++noted_;
        order_.emplace_back(pack.get(), n);
        done_[pack.get()] = Done{pack, out, n};
    }
    return out;
}

std::shared_ptr<const AudioOut> AudioFeed::convertLocked(const RTPPack& p) {
    const auto& b = p.Buffer;
    if (b.size() < 12) return nullptr;
    // The payload, past the CSRC list, any header extension and padding.
    size_t off = 12 + 4 * size_t(b[0] & 0x0F);
    size_t end = b.size();
    if (off > end) return nullptr;
    if (b[0] & 0x10) {
        if (end - off < 4) return nullptr;
        // The extension's length field counts 32-bit words after its 4-byte head: a count of 2
        // moves off from 12 to 24.
        off += 4 + 4 * (size_t(b[off + 2]) << 8 | b[off + 3]);
        if (off > end) return nullptr;
    }
    if (b[0] & 0x20) {
        // The last byte counts the padding, itself included: 100 bytes ending in 4 leave end at
        // 96.
        const size_t pad = b[end - 1];
        if (pad > end - off) return nullptr;
        end -= pad;
    }
    // The order check takes the difference as signed 16 bits, so it survives the wrap: after
    // 65535, number 2 is 3 ahead and passes, while a repeat gives 0 and is refused.
    const uint16_t seq = uint16_t(b[2] << 8 | b[3]);
    // A codec's state follows the packets in order: one behind what was
    // converted already cannot go through it again.
    if (haveSeq_ && int16_t(uint16_t(seq - lastSeq_)) <= 0) return nullptr;
    haveSeq_ = true;
    lastSeq_ = seq;
    ++converted_;
    const uint32_t ts = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
    const std::span<const uint8_t> payload(b.data() + off, end - off);
    aus_.clear();
    if (aac_) {
        (void)aac_->Push(payload, ts, seq, (b[1] & 0x80) != 0, aus_);
    } else if (transcoder_) {
        (void)transcoder_->Push(payload, ts, aus_);
    }
    auto out = std::make_shared<AudioOut>();
    for (auto& au : aus_) {
        auto body = std::make_shared<std::vector<uint8_t>>();
        body->reserve(2 + au.bytes.size());
        body->insert(body->end(), std::begin(audio::FlvAacRawPrefix), std::end(audio::FlvAacRawPrefix));
        body->insert(body->end(), au.bytes.begin(), au.bytes.end());
        AudioOut::Frame fr;
        fr.body = std::move(body);
        // Without a time from the clock the frame still goes out, but timed is not set and videoTs
        // carries no converted time.
        if (auto v = clock_->AudioOnVideo(au.timestamp, clockRate_)) {
            fr.videoTs = *v;
            fr.timed = true;
        }
        out->frames.push_back(std::move(fr));
    }
    return out;
}

}  // namespace camrelay
