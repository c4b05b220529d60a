/*
 * Turns H.264 frames from a provider's stream into RTP packets for a pusher, so that RTSP players
 * can watch them. GetPuserFromOther gets the stream, wraps it in a source and starts the pusher,
 * but the source reads nothing until StartFeed calls Start. Run then takes frames from FrameChan,
 * Muxer hands their packets to RTPHandles, and FlushHandles run when no frame is waiting. The
 * stream's end or Stop ends the loop, and both close the stream.
 */
#include "hub/other2rtsp.hpp"

#include <mutex>
#include <random>

#include "hub/pusher.hpp"
#include "rtsp/configs.hpp"
#include "util/random.hpp"

namespace camrelay {

namespace {
// The process's general pseudo-random generator.
uint32_t RandomSSRC() {
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard lk(mu);
    // The shift leaves 63 random bits; dropping the low 31 of them below keeps 63 - 31 = 32, so
    // the cast loses nothing.
    const uint64_t draw = gen() >> 1;  // 63 bits
    return static_cast<uint32_t>(draw >> 31);
}

// Frames packetized in a row before the loop lets its other tasks run.
constexpr int kFramesPerTurn = 64;
}  // namespace

// Payload type 96, the 90000 clock and trackID=1 must agree with the source's VRtpPayloadType,
// Vfrequency and VControl.
std::string Other2RTSPSDP(const std::string& localIP) {
    return "v=0\n"
           "o=- 0 0 IN IP4 " + localIP + "\n"
           "s=SDP Descrption\n"
           "i=SDP Description\n"
           "a=type:broadcast\n"
           "a=tool:LIVE Streaming Media\n"
           "e=" + std::string(kOtherSourceContact) + "\n"
           "c=IN IP4 0.0.0.0\n"
           "t=0 0\n"
           "a=control:*\n"
           "a=range:npt=0-\n"
           "m=video 0 RTP/AVP 96\n"
           "a=rtpmap:96 H264/90000\n"
           "a=sendonly\n"
           "a=control:trackID=1";
}

Result<std::shared_ptr<Other2RTSPSource>> Other2RTSPSource::NewOther2RTSPSource(const std::shared_ptr<Stream>& media,
                                                                                 Executor ex,
                                                                                 const std::string& localIP) {
    if (!media || media->MediaInfo.Vcodec != CODEC_H264) return Error("unsupported codec");
    std::shared_ptr<Other2RTSPSource> s(new Other2RTSPSource());
    try {
        s->ID = ShortID();
    } catch (const std::exception& e) {
        // media is not set yet, so the destructor of s leaves the stream open and closing it falls
        // to the caller.
        return Error(std::string("no source identifier: ") + e.what());
    }
    s->Logger = NewRTSPLogger("[RTSP][other2rtsp-source: " + s->ID + "]");
    s->media = media;
    s->StreamID = media->MediaInfo.StreamID;
    s->URL = "/" + s->StreamID;
    s->Path = "/" + s->StreamID;
    s->StartAt = std::chrono::system_clock::now();
    s->SDPRaw = Other2RTSPSDP(localIP);
    s->rtp = NewRRtpTransfer();
    s->Vssrc = RandomSSRC();
    s->executor_ = ex ? ex : Runtime::Get().Next();
    return s;
}

Other2RTSPSource::~Other2RTSPSource() {
    if (media) media->Close();
}

std::string Other2RTSPSource::String() const { return Sprintf("OtherSource[%s]", URL); }

void Other2RTSPSource::Start() {
    if (started_.exchange(true)) return;
    // self is a parameter, so the coroutine frame keeps the source alive; a capture would die with
    // the temporary lambda.
    Spawn(executor_, [](std::shared_ptr<Other2RTSPSource> self) -> Task<> { co_await self->Run(); }(shared_from_this()));
}

Task<> Other2RTSPSource::Run() {
    auto self = shared_from_this();
    int inTurn = 0;
    while (!Stoped) {
        auto frame = media->FrameChan.TryRecv();
        if (!frame) {
            for (auto& h : FlushHandles) h();
            frame = co_await media->FrameChan.Recv();
            if (!frame) break;  // the producer closed the stream
            // Only frames found waiting count towards a turn: the 64th in a row posts to the loop
            // before it is packetized.
            inTurn = 0;
        } else if (++inTurn >= kFramesPerTurn) {
            // A long backlog: let the loop's other tasks (the players) run.
            co_await asio::post(executor_, asio::use_awaitable);
            inTurn = 0;
        }
        // Stop may have run during either co_await above; the frame in hand is then discarded.
        if (Stoped) break;
        if (!*frame) continue;
        if (Error err = Muxer(*frame)) {
            Logger.Println(err);
            media->Close();
            break;
        }
    }
    // When the producer ended the stream, StopHandles have not run yet, and the pusher needs them
    // to stop its players.
    if (!Stoped) Stop();
    media->Close();
}

void Other2RTSPSource::Stop() {
    // The flag is set before the handlers run, so a call that comes back through them returns
    // here.
    if (Stoped.exchange(true)) return;
    for (auto& h : StopHandles) h();
    // Nobody reads the stream any more: its producer must not wait for room.
    media->Close();
}

Error Other2RTSPSource::Muxer(const PacketPtr& packet) {
    // Audio and empty frames are skipped without an error, because Run ends the source on one.
    if (!packet || !packet->IsVideo || media->MediaInfo.Vcodec != CODEC_H264) return Error();
    auto packs = rtp->H2642Rtp(packet, VRtpPayloadType, Vssrc, Vfrequency);
    for (auto& h : RTPHandles) {
        for (const auto& p : packs) {
            h(p);
            InBytes.fetch_add(static_cast<int64_t>(p->Len()), std::memory_order_relaxed);
        }
    }
    return Error();
}

Result<std::shared_ptr<Pusher>> GetPuserFromOther(const std::shared_ptr<Modles>& modles, const std::string& streamID,
                                                  const std::string& localIP, Executor ex) {
    if (!modles) return Error("No ModlesInterface set");
    // What the RTSP side asks for: video 1, audio 5.
    auto stream = modles->GetStream(LiveStream(streamID, 1, 5));
    if (!stream) return Error("No stream found");
    auto source = Other2RTSPSource::NewOther2RTSPSource(stream, std::move(ex), localIP);
    if (!source) {
        stream->Close();
        return Error("NewOther2RTSPSource failed, " + source.error().String());
    }
    auto pusher = Pusher::NewOther2RTSPSourcePusher(*source);
    // One viewer per source, from the stream's start: nothing to cache.
    pusher->SetGopCacheEnable(false);
    // The pusher takes the source's executor as its loop, so packets from Run join its batch
    // inline.
    pusher->Start();
    return pusher;
}

}  // namespace camrelay
