#include <gtest/gtest.h>

#include <algorithm>

#include "hub/audio_feed.hpp"
#include "hub/pusher.hpp"
#include "hub/registry.hpp"
#include "hub/rtsp_stream.hpp"
#include "hub/sink.hpp"
#include "rtsp/fixtures.hpp"
#include "rtsp_server/server.hpp"

using namespace camrelay;
using namespace camrelay::testing;

namespace {

const std::shared_ptr<PathRegistry>& Paths() {
    static const auto paths = PathRegistry::New();
    return paths;
}
const std::shared_ptr<RTSPStream>& Streams() {
    static const auto streams = std::make_shared<RTSPStream>(Paths());
    return streams;
}


const std::string kVideo =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n";

struct Published {
    SocketPair sp;
    std::shared_ptr<Session> session;
    std::shared_ptr<Pusher> pusher;
    uint16_t vseq = 0, aseq = 0;

    Published(const std::string& path, const std::string& sdp) {
        session = MakeSession(sp, path);
        session->VCodec = "H264";
        session->SDPRaw = sdp;
        pusher = Pusher::NewPusher(session);
        EXPECT_TRUE(Paths()->AddPusher(pusher));
    }
    ~Published() { session->Stop(); }
    void Video(uint32_t ts, std::vector<uint8_t> payload) {
        pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, vseq++, ts, true, std::move(payload)));
    }
    void Audio(uint32_t ts, std::vector<uint8_t> payload) {
        pusher->QueueRTP(Rtp(RTP_TYPE_AUDIO, aseq++, ts, true, std::move(payload)));
    }
};

MediaInfo Ask(const std::string& id) {
    MediaInfo m;
    m.IsLive = true;
    m.StreamID = id;
    m.Vcodec = 2;
    m.Acodec = 6;
    return m;
}

struct Out {
    bool video;
    uint32_t ts;
    std::vector<uint8_t> bytes;
    const void* owner;
};

std::vector<Out> Drain(Stream& s) {
    std::vector<Out> out;
    while (auto p = s.FrameChan.TryRecv())
        out.push_back(Out{(*p)->IsVideo, (*p)->TimeStamp, (*p)->Bytes(),
                          (*p)->Data.empty() ? nullptr : (*p)->Data[0].owner.get()});
    return out;
}

std::vector<uint8_t> StapA(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> v{0x78};
    for (const auto& u : units) {
        v.push_back(uint8_t(u.size() >> 8));
        v.push_back(uint8_t(u.size()));
        v.insert(v.end(), u.begin(), u.end());
    }
    return v;
}

// A second of camera: 25 pictures (a key picture first) and 50 packets of
// 20 ms A-law, interleaved as they would arrive.
void SendSecond(Published& pub, uint32_t vts, uint32_t ats) {
    for (int k = 0; k < 50; ++k) {
        if (k % 2 == 0) {
            const uint32_t ts = vts + uint32_t(k / 2) * 3600;
            if (k == 0)
                pub.Video(ts, StapA({{0x67, 0x42, 0, 0x1e}, {0x68, 0xce}, {0x65, 1, 2, 3}}));
            else
                pub.Video(ts, {0x41, uint8_t(k)});
        }
        pub.Audio(ats + uint32_t(k) * 160, std::vector<uint8_t>(160, 0xD5));
    }
}

}  // namespace

// A G.711 camera's viewers get AAC: the FLV header says so, the sequence
// header comes before the first frame, the frames lie among the pictures
// in time, each packet is transcoded once for all viewers, and the
// transcoder goes with the last viewer.
TEST(AudioFeed, G711IsTranscodedOnceForAllViewers) {
    Published pub("/audio_feed_pcma", kVideo + "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n");
    auto s1 = Streams()->GetStream(Ask("audio_feed_pcma"));
    auto s2 = Streams()->GetStream(Ask("audio_feed_pcma"));
    ASSERT_TRUE(s1 && s2);
    EXPECT_TRUE(s1->HasAudio);
    EXPECT_EQ(s1->AudioSampleRate, 8000);
    EXPECT_EQ(s1->AudioChannels, 1);
    ASSERT_TRUE(WaitFor([&] { return pub.pusher->GetPlayers().size() == 2; }));
    SendSecond(pub, 90000, 1000);

    std::vector<Out> got1, got2;
    ASSERT_TRUE(WaitFor([&] {
        for (auto [s, g] : {std::pair{s1, &got1}, std::pair{s2, &got2}}) {
            auto more = Drain(*s);
            g->insert(g->end(), more.begin(), more.end());
        }
        auto audio = [](const std::vector<Out>& g) { return std::count_if(g.begin(), g.end(), [](auto& o) { return !o.video; }); };
        return audio(got1) >= 6 && audio(got2) >= 6;
    }));
    std::vector<Out> a1, a2;
    for (auto& o : got1)
        if (!o.video) a1.push_back(o);
    for (auto& o : got2)
        if (!o.video) a2.push_back(o);
    EXPECT_TRUE(got1.front().video);
    EXPECT_EQ(a1.front().bytes, (std::vector<uint8_t>{0xAF, 0x00, 0x15, 0x88}));
    uint32_t last = 0;
    for (size_t i = 1; i < a1.size(); ++i) {
        EXPECT_EQ(a1[i].bytes[0], 0xAF);
        EXPECT_EQ(a1[i].bytes[1], 0x01);
        EXPECT_GE(a1[i].ts, last);
        last = a1[i].ts;
        // Both viewers hold the very same frame.
        if (i < a2.size()) {
            EXPECT_EQ(a1[i].owner, a2[i].owner);
        }
    }
    // 128 ms a frame, on the pictures' time: the audio lies within the second.
    EXPECT_LE(a1.back().ts, 1100u);
    auto feed = AudioFeed::Acquire(*pub.pusher);
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->Converted(), 50u);
    EXPECT_EQ(feed->Source(), "PCMA");
    feed.reset();

    // The viewers leave: the feed goes with the last.
    s1->Close();
    s2->Close();
    SendSecond(pub, 180000, 9000);
    EXPECT_TRUE(WaitFor([&] { return pub.pusher->AudioSlot().feed.expired(); }));
}

// A viewer that joins later gets the cached pictures with the audio of
// their span, in time order, converted once already.
TEST(AudioFeed, LateViewerGetsTheCachedAudio) {
    Published pub("/audio_feed_late", kVideo + "m=audio 0 RTP/AVP 0\r\n");
    auto s1 = Streams()->GetStream(Ask("audio_feed_late"));
    ASSERT_TRUE(s1);
    ASSERT_TRUE(WaitFor([&] { return pub.pusher->GetPlayers().size() == 1; }));
    SendSecond(pub, 90000, 1000);
    ASSERT_TRUE(WaitFor([&] { return AudioFeed::Acquire(*pub.pusher)->Converted() == 50; }));
    auto s2 = Streams()->GetStream(Ask("audio_feed_late"));
    ASSERT_TRUE(s2);
    std::vector<Out> got;
    WaitFor([&] {
        auto more = Drain(*s2);
        got.insert(got.end(), more.begin(), more.end());
        return std::count_if(got.begin(), got.end(), [](auto& o) { return !o.video; }) >= 6;
    });
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.front().video);
    size_t audio = 0;
    uint32_t lastVideo = 0;
    for (const auto& o : got) {
        if (o.video) {
            lastVideo = o.ts;
            continue;
        }
        ++audio;
        // Each frame lies near the pictures it came among.
        EXPECT_LE(o.ts, lastVideo + 200) << audio;
    }
    EXPECT_GE(audio, 6u);
    EXPECT_EQ(AudioFeed::Acquire(*pub.pusher)->Converted(), 50u);
}

// A codec that cannot be carried leaves the stream video only.
TEST(AudioFeed, UncarriedCodecLeavesVideoOnly) {
    Published pub("/audio_feed_g726", kVideo + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G726-32/8000\r\n");
    auto s = Streams()->GetStream(Ask("audio_feed_g726"));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->HasAudio);
    EXPECT_FALSE(AudioFeed::Acquire(*pub.pusher));
    EXPECT_TRUE(pub.pusher->AudioSlot().refusalLogged);
}
