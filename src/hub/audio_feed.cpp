#include "hub/audio_feed.hpp"

#include "audio/aac.hpp"
#include "audio/sdp_audio.hpp"
#include "hub/pusher.hpp"

namespace camrelay {

namespace {

// Converted packets remembered for later viewers: some 40 s of 20 ms
// packets, more than a cached GOP spans.
constexpr size_t kRemembered = 2048;

std::vector<uint8_t> Unhex(const std::string& s) {
    std::vector<uint8_t> out;
    auto v = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        const int hi = v(s[i]), lo = v(s[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return out;
}

}  // namespace

std::shared_ptr<AudioFeed> AudioFeed::Acquire(Pusher& pusher) {
    auto& slot = pusher.AudioSlot();
    std::lock_guard lk(slot.mu);
    if (auto f = std::static_pointer_cast<AudioFeed>(slot.feed.lock())) return f;
    auto track = audio::FindAudioTrack(pusher.SDPRaw());
    if (!track) return nullptr;
    std::shared_ptr<AudioFeed> f(new AudioFeed());
    f->clock_ = pusher.Clock();
    f->clockRate_ = uint32_t(track->clockRate);
    std::string refusal;
    if (track->encoding == "MPEG4-GENERIC") {
        audio::AuHeaderConfig c;
        c.sizeLength = track->Param("sizelength");
        c.indexLength = track->Param("indexlength");
        c.indexDeltaLength = track->Param("indexdeltalength");
        c.ctsDeltaLength = track->Param("ctsdeltalength");
        c.dtsDeltaLength = track->Param("dtsdeltalength");
        c.randomAccessIndication = track->Param("randomaccessindication") != 0;
        c.streamStateIndication = track->Param("streamstateindication");
        c.auxiliaryDataSizeLength = track->Param("auxiliarydatasizelength");
        auto it = track->fmtp.find("config");
        const auto asc = it == track->fmtp.end() ? std::vector<uint8_t>() : Unhex(it->second);
        auto cfg = audio::ParseAudioSpecificConfig(asc);
        if (!cfg || !c.Valid() || track->clockRate <= 0) {
            refusal = "MPEG4-GENERIC without a usable config or AU header layout";
        } else {
            // An AU is 1024 samples; the RTP clock may run at another rate.
            const uint32_t ticks = uint32_t(int64_t(1024) * track->clockRate / cfg->sampleRate);
            f->aac_ = std::make_unique<audio::AacDepacketizer>(c, ticks);
            f->rate_ = cfg->sampleRate;
            f->channels_ = cfg->channels;
            f->source_ = "AAC";
            f->seqHeader_ = std::make_shared<const std::vector<uint8_t>>(audio::FlvAacSequenceHeader(asc));
        }
    } else if (audio::Transcodable(track->encoding)) {
        int channels = track->channels;
        // Opus is announced as two channels whatever it carries; a stereo
        // stream says so in its parameters.
        if (track->encoding == "OPUS") channels = track->Param("sprop-stereo") == 1 ? 2 : 1;
        auto t = audio::Transcoder::Create(track->encoding, track->clockRate, channels);
        if (!t) {
            refusal = track->encoding + " (" + t.error().String() + ")";
        } else {
            f->transcoder_ = std::move(*t);
            f->rate_ = f->transcoder_->SampleRate();
            f->channels_ = f->transcoder_->Channels();
            f->source_ = track->encoding;
            f->seqHeader_ =
                std::make_shared<const std::vector<uint8_t>>(audio::FlvAacSequenceHeader(f->transcoder_->Asc()));
        }
    } else {
        refusal = track->encoding;
    }
    if (!refusal.empty()) {
        if (!std::exchange(slot.refusalLogged, true))
            pusher.Logger().Printf("audio codec %s cannot be carried to FLV/RTMP viewers: video only", refusal);
        return nullptr;
    }
    slot.feed = f;
    return f;
}

uint64_t AudioFeed::Converted() const {
    std::lock_guard lk(mu_);
    return converted_;
}

std::shared_ptr<const AudioOut> AudioFeed::Convert(const RTPPackPtr& pack) {
    std::lock_guard lk(mu_);
    if (auto it = done_.find(pack.get()); it != done_.end()) {
        if (it->second.pack.lock() == pack) return it->second.out;
        // The address belongs to another packet now.
        done_.erase(it);
    }
    auto out = convertLocked(*pack);
    if (out) {
        if (order_.size() >= kRemembered) {
            done_.erase(order_.front());
            order_.pop_front();
        }
        order_.push_back(pack.get());
        done_[pack.get()] = Done{pack, out};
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
        off += 4 + 4 * (size_t(b[off + 2]) << 8 | b[off + 3]);
        if (off > end) return nullptr;
    }
    if (b[0] & 0x20) {
        const size_t pad = b[end - 1];
        if (pad > end - off) return nullptr;
        end -= pad;
    }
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
        if (auto v = clock_->AudioOnVideo(au.timestamp, clockRate_)) {
            fr.videoTs = *v;
            fr.timed = true;
        }
        out->frames.push_back(std::move(fr));
    }
    return out;
}

}  // namespace camrelay
