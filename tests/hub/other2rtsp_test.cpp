/*
 * Exercises the path that turns a stream of H.264 units into RTP packets for RTSP viewers. In the
 * threaded test a producer coroutine sends timed units into a Stream, the source takes them from
 * there and packetizes them, the pusher fans the packets out, and a recording player keeps them.
 * The kept packets are then turned back into units and compared with the fixture. Other tests
 * check the session description, call the muxer directly without threads, and send a packet made
 * of several views through a real socket pair.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "rtp/h264_fixture.hpp"
#include "rtp/rtp_transfer.hpp"
#include "rtsp/configs.hpp"
#include "rtsp/fixtures.hpp"
#include "hub/other2rtsp.hpp"
#include "hub/pusher.hpp"

using namespace camrelay;
using namespace camrelay::testing;

namespace {

using Bytes = std::vector<uint8_t>;

// Called inline by the fan-out; records every packet.
class RecordingPlayer : public Player {
public:
    std::string GetID() const override { return "recording"; }
    void Pause(bool) override {}
    void QueueRTP(const RTPPackPtr& p) override {
        // In the threaded test packets arrive on another thread while the test polls the count, so
        // every access to the list takes the lock.
        std::lock_guard lk(mu);
        got.push_back(p);
    }
    void Start() override {}
    void Stop() override { ++stops; }
    std::string String() const override { return "recording"; }
    // Returns a copy, so the caller can walk it while more packets are being queued.
    std::vector<RTPPackPtr> Got() {
        std::lock_guard lk(mu);
        return got;
    }
    size_t Count() {
        std::lock_guard lk(mu);
        return got.size();
    }
    std::atomic<int> stops{0};

private:
    std::mutex mu;
    std::vector<RTPPackPtr> got;
};

std::shared_ptr<Stream> H264Stream(const std::string& id, CodecType vcodec = CODEC_H264) {
    auto s = std::make_shared<Stream>();
    s->HasVideo = true;
    s->MediaInfo.StreamID = id;
    s->MediaInfo.Vcodec = vcodec;
    return s;
}

// The NAL units a receiver gets back from these packets.
std::vector<Bytes> Depacketize(const std::vector<RTPPackPtr>& packs) {
    // One receiver serves the whole list because a fragmented unit is put together across several
    // packets.
    RtpTransfer rx;
    std::vector<Bytes> out;
    for (const auto& p : packs) {
        const auto w = WireBytes(*p);
        auto r = rx.GetH264FrameSlices(MakeRTPPack(RTP_TYPE_VIDEO, w));
        // A fragment that does not complete its unit yields nothing yet. A packet that fails is
        // skipped too, and shows up as a missing unit when the caller compares the lists.
        if (!r.ok() || !*r) continue;
        // Payload type 24 is a STAP-A, where each entry is a unit of its own. Otherwise the
        // entries are pieces of one unit and are joined in order. Byte 12 is the first one after
        // the fixed RTP header.
        if ((w[12] & 0x1F) == 24) {
            for (const auto& e : (*r)->SubFrameInfos) out.emplace_back(e.Data.begin(), e.Data.end());
        } else {
            Bytes unit;
            for (const auto& e : (*r)->SubFrameInfos) unit.insert(unit.end(), e.Data.begin(), e.Data.end());
            out.push_back(std::move(unit));
        }
    }
    return out;
}

// Feeds the fixture (once, or looped with rising times) and reports whether
// the stream let it go (Send answered false).
Task<> Produce(std::shared_ptr<Stream> s, bool loop, std::shared_ptr<std::promise<bool>> released) {
    const auto units = FixtureTimedNalus();
    // An empty fixture counts as refused; otherwise the looping mode would spin forever without
    // sending anything.
    bool refused = units.empty();
    for (uint32_t round = 0; !refused && (round == 0 || loop); ++round) {
        for (const auto& u : units) {
            // Each round shifts the times by 1200 ms, so a unit at 40 ms goes out at 1240 ms in
            // the second round.
            if (!co_await s->Send(NaluPacket(u.bytes, round * 1200 + u.ms))) {
                refused = true;
                break;
            }
        }
    }
    // Looping mode leaves the stream open, so that a closed queue can only be the work of the
    // other side.
    if (!loop) s->Close();
    released->set_value(refused);
}

}  // namespace

TEST(Other2RTSPSource, DescriptionAndFields) {
    const std::string sdp = Other2RTSPSDP("");
    EXPECT_EQ(sdp.back(), '1');  // no line feed after the last line
    EXPECT_EQ(sdp.find('\r'), std::string::npos);
    std::vector<std::string> lines;
    // Splits on line feeds and keeps the last piece: "a\nb" gives two lines, while a trailing feed
    // would add an empty third.
    for (size_t at = 0;;) {
        size_t nl = sdp.find('\n', at);
        lines.push_back(sdp.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    const std::vector<std::string> want = {
        "v=0", "o=- 0 0 IN IP4 ", "s=SDP Descrption", "i=SDP Description", "a=type:broadcast",
        "a=tool:LIVE Streaming Media", std::string("e=") + kOtherSourceContact, "c=IN IP4 0.0.0.0", "t=0 0",
        "a=control:*", "a=range:npt=0-", "m=video 0 RTP/AVP 96", "a=rtpmap:96 H264/90000", "a=sendonly",
        "a=control:trackID=1"};
    EXPECT_EQ(lines, want);
    EXPECT_TRUE(Other2RTSPSDP("10.1.2.3").starts_with("v=0\no=- 0 0 IN IP4 10.1.2.3\ns=")) << Other2RTSPSDP("10.1.2.3");

    auto media = H264Stream("cam7");
    auto src = Other2RTSPSource::NewOther2RTSPSource(media);
    ASSERT_TRUE(src.ok()) << src.error().String();
    auto pusher = Pusher::NewOther2RTSPSourcePusher(*src);
    EXPECT_EQ((*src)->SDPRaw, Other2RTSPSDP(GetConfigs().GetLocalPublicIP()));
    EXPECT_EQ(pusher->SDPRaw(), (*src)->SDPRaw);
    EXPECT_EQ(pusher->Path(), "/cam7");
    EXPECT_EQ(pusher->URL(), "/cam7");
    EXPECT_EQ(pusher->String(), "OtherSource[/cam7]");
    EXPECT_EQ(pusher->TransType(), "OTHERSOURCE");
    EXPECT_EQ(pusher->VControl(), "trackID=1");
    EXPECT_EQ(pusher->VCodec(), "h264");
    EXPECT_EQ(pusher->AControl(), "");
    EXPECT_EQ(pusher->ID(), (*src)->ID);
    EXPECT_EQ(pusher->Logger().Prefix(), "[RTSP][other2rtsp-source: " + (*src)->ID + "]");
    EXPECT_FALSE(pusher->Stoped());

    // Only H.264 is taken; a refused stream is left to the caller.
    auto other = H264Stream("cam8", 1);
    auto refused = Other2RTSPSource::NewOther2RTSPSource(other);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().String(), "unsupported codec");
}

// Every handler sees every packet and each hand-over is counted; audio is
// dropped; the packets are views of the frame's bytes.
TEST(Other2RTSPSource, MuxerHandsPacketsToEveryHandler) {
    auto src = *Other2RTSPSource::NewOther2RTSPSource(H264Stream("mux"));
    std::vector<RTPPackPtr> a, b;
    // The muxer calls its handlers inline, so both lists are complete when it returns and need no
    // lock.
    src->RTPHandles.push_back([&](const RTPPackPtr& p) { a.push_back(p); });
    src->RTPHandles.push_back([&](const RTPPackPtr& p) { b.push_back(p); });

    // Too big for one packet, so the IDR has to be fragmented; the two small parameter sets travel
    // together instead.
    Bytes idr(3000, 0x11);
    idr[0] = 0x65;
    auto idrPacket = NaluPacket(idr, 80);
    for (auto p : {NaluPacket({0x67, 0x42, 0, 0x1e}, 80), NaluPacket({0x68, 0xce, 0x3c, 0x80}, 80), idrPacket})
        EXPECT_FALSE(src->Muxer(p));
    ASSERT_EQ(a.size(), 4u);  // STAP-A, then three fragments
    EXPECT_EQ(b.size(), a.size());
    int64_t bytes = 0;
    for (const auto& p : a) bytes += static_cast<int64_t>(p->Len());
    // The counter grows once per handler, so with two handlers 1000 packet bytes count as 2000.
    EXPECT_EQ(src->InBytes.load(), 2 * bytes);
    for (const auto& p : a) {
        EXPECT_TRUE(p->Buffer.empty());
        const auto w = WireBytes(*p);
        // The mask drops the marker bit and leaves the payload type, which must match the 96
        // announced in the description.
        EXPECT_EQ(w[1] & 0x7F, 96);
        EXPECT_EQ((uint32_t(w[8]) << 24 | uint32_t(w[9]) << 16 | uint32_t(w[10]) << 8 | w[11]), src->Vssrc);
        // 80 ms on the 90 kHz clock is 7200, shared by all four packets because they belong to one
        // picture.
        EXPECT_EQ((uint32_t(w[4]) << 24 | uint32_t(w[5]) << 16 | uint32_t(w[6]) << 8 | w[7]), 80u * 90);
    }
    // The last fragment's data is the frame's own memory.
    const auto& tail = a.back()->SlicedBuffers.back();
    // Compares addresses, not contents: the ends coincide only if the payload was never copied.
    EXPECT_EQ(tail.data() + tail.size(), idrPacket->Data[0].Data.data() + idr.size());

    // The bytes would pass as a video slice, so only the cleared flag can cause the drop.
    auto audio = std::make_shared<Packet>(*NaluPacket({0x41, 1, 2}, 120));
    audio->IsVideo = false;
    EXPECT_FALSE(src->Muxer(audio));
    EXPECT_EQ(a.size(), 4u);
    EXPECT_EQ(src->InBytes.load(), 2 * bytes);
}

// The two ways a source ends, with the loop, the pusher, the producer and
// the player each on a thread of their own: the stream comes to its end
// (the player has every unit, byte for byte, and is stopped), or its last
// player leaves (the producer, waiting for room, is let go at once).
TEST(Other2RTSPSource, EndsWithItsStreamOrItsLastPlayer) {
    const auto units = FixtureTimedNalus();
    ASSERT_GT(units.size(), 60u) << "fixture not found from " << FixtureDir();
    for (bool playerLeaves : {false, true}) {
        SCOPED_TRACE(playerLeaves ? "last player leaves" : "stream ends");
        auto media = H264Stream("ends");
        auto src = *Other2RTSPSource::NewOther2RTSPSource(media, Runtime::Get().Next());
        auto pusher = Pusher::NewOther2RTSPSourcePusher(src);
        pusher->SetGopCacheEnable(false);
        pusher->Start();
        auto player = std::make_shared<RecordingPlayer>();
        // The player joins before the source starts; joining later could miss the first units and
        // break the comparison below.
        pusher->AddPlayer(player);
        ASSERT_TRUE(pusher->HasPlayer(player));

        // Shared with the coroutine, so the promise outlives this scope if an assertion returns
        // early.
        auto released = std::make_shared<std::promise<bool>>();
        auto done = released->get_future();
        Spawn(Runtime::Get().Next(), Produce(media, playerLeaves, released));
        src->Start();

        if (playerLeaves) {
            ASSERT_TRUE(WaitFor([&] { return player->Count() > 500; }))
                << player->Count() << " packets, " << src->InBytes.load() << " bytes in, queue "
                << media->FrameChan.Size() << (src->IsStoped() ? ", stopped" : "");
            pusher->RemovePlayer(player);
            // The wait is bounded, so a producer stuck in Send fails the test instead of hanging
            // it.
            ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            EXPECT_TRUE(done.get());
            EXPECT_TRUE(src->IsStoped());
            EXPECT_TRUE(pusher->Stoped());
            EXPECT_TRUE(media->FrameChan.Closed());
            EXPECT_EQ(player->stops.load(), 0);  // it had left already
        } else {
            ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            EXPECT_FALSE(done.get());
            // The producer finishes once its last unit is accepted, which can be before the source
            // has drained the queue, so the stop has to be awaited.
            ASSERT_TRUE(WaitFor([&] { return src->IsStoped() && player->stops.load() == 1; }));
            EXPECT_TRUE(pusher->GetPlayers().empty());
            EXPECT_EQ(Depacketize(player->Got()), AsPacketized(units));
            int64_t bytes = 0;
            for (const auto& p : player->Got()) bytes += static_cast<int64_t>(p->Len());
            // With the pusher as sole handler and one player, bytes in and bytes out both equal
            // what the player holds.
            EXPECT_EQ(src->InBytes.load(), bytes);
            EXPECT_EQ(pusher->OutBytes(), bytes);
        }
        // Nothing more arrives once it has ended.
        const size_t n = player->Count();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(player->Count(), n);
    }
}

// A packet held as views goes out as one interleaved frame of its pieces.
TEST(Other2RTSPSource, SessionSendsPacketsInPieces) {
    SocketPair sp;
    auto session = MakeSession(sp);
    session->vRTPChannel = 2;
    auto bytes = std::make_shared<const Bytes>(Bytes{0x80, 0x60, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7, 0x7c, 0x85, 1, 2, 3});
    auto pack = std::make_shared<RTPPack>();
    pack->Type = RTPType{RTP_TYPE_VIDEO};
    std::span<const uint8_t> all(*bytes);
    // Cuts the 17 bytes into the 12-byte RTP header, the 2 fragment header bytes and 3 bytes of
    // data.
    pack->SlicedBuffers = {all.first(12), all.subspan(12, 2), all.subspan(14)};
    // The views own nothing; the packet must hold the buffer for as long as it may still be
    // waiting to be sent.
    pack->owners = {bytes};
    ASSERT_FALSE(session->SendRTP(pack));

    Bytes want(4 + bytes->size());
    // The prefix is a dollar sign, the channel and a 16-bit big-endian length, here 0 and 17,
    // giving 21 bytes in all. One prefix covers all three pieces.
    want[0] = '$', want[1] = 2, want[2] = 0, want[3] = uint8_t(bytes->size());
    std::copy(bytes->begin(), bytes->end(), want.begin() + 4);
    Bytes got(want.size());
    boost::system::error_code ec;
    asio::read(sp.client, asio::buffer(got), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, want);
    // The count includes the 4-byte prefix, and may be updated only after the client has read the
    // data, hence the wait.
    EXPECT_TRUE(WaitFor([&] { return session->OutBytes.load() == static_cast<int64_t>(want.size()); }));
    session->Stop();
}
