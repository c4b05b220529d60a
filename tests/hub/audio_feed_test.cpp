#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <optional>

#include "audio/worker.hpp"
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
    // Sender reports saying that video time `video` and audio time `audio`
    // are one instant.
    void SameInstant(uint32_t video, uint32_t audio) {
        for (auto [type, rtp] : {std::pair{RTP_TYPE_VIDEOCONTROL, video}, std::pair{RTP_TYPE_AUDIOCONTROL, audio}}) {
            std::vector<uint8_t> b = {0x80, 200, 0, 6, 0, 0, 0, 1};
            for (uint32_t v : {3900000000u, 0u, rtp, 1u, 1u})
                for (int sh = 24; sh >= 0; sh -= 8) b.push_back(uint8_t(v >> sh));
            pusher->QueueRTP(MakeRTPPack(type, std::move(b)));
        }
    }
    // An audio packet before the viewers come: the stream's audio comes,
    // and they are offered it (the first of a G.711 stream at `ts`).
    void AudioCame(uint32_t ts) {
        Audio(ts, std::vector<uint8_t>(160, 0xD5));
        EXPECT_TRUE(WaitFor([&] { return pusher->AudioComes(); }));
    }
    // A picture in two packets, with an audio packet between them: one frame.
    void PictureWithAudio(uint32_t vts, std::vector<uint8_t> first, std::vector<uint8_t> second, uint32_t ats,
                          std::vector<uint8_t> audio) {
        pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, vseq++, vts, false, std::move(first)));
        pusher->QueueRTP(Rtp(RTP_TYPE_AUDIO, aseq++, ats, true, std::move(audio)));
        pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, vseq++, vts, true, std::move(second)));
    }
};

// 48 kHz mono AAC-hbr, as GStreamer's rtpmp4gpay announces it.
const std::string kAac48k =
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1188;sizelength=13;indexlength=3;"
    "indexdeltalength=3\r\n";

// One AU in an RTP payload: its AU-headers-length, its header, the AU.
std::vector<uint8_t> AacPayload(const std::vector<uint8_t>& au) {
    std::vector<uint8_t> v{0x00, 0x10, uint8_t(au.size() >> 5), uint8_t((au.size() & 0x1F) << 3)};
    v.insert(v.end(), au.begin(), au.end());
    return v;
}
std::vector<uint8_t> Au(int k) { return {0x21, uint8_t(k), uint8_t(k >> 8), 0x5A}; }
std::vector<uint8_t> Tagged(const std::vector<uint8_t>& au) {
    std::vector<uint8_t> v{0xAF, 0x01};
    v.insert(v.end(), au.begin(), au.end());
    return v;
}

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

// What a viewer's writer on the stream's loop takes: a stream fed on its
// consumer's loop keeps its packets in the sink's queue for it.
std::vector<Out> TakeOn(const Executor& ex, Stream& s) {
    std::promise<std::vector<Out>> got;
    asio::post(ex, [&] {
        if (!s.Source) s.Source = s.Producer.lock();
        std::vector<PacketPtr> ps;
        s.Take(ps, size_t(1) << 20);
        std::vector<Out> out;
        for (auto& p : ps)
            out.push_back(Out{p->IsVideo, p->TimeStamp, p->Bytes(), p->Data.empty() ? nullptr : p->Data[0].owner.get()});
        got.set_value(std::move(out));
    });
    return got.get_future().get();
}

// A second of camera: 25 pictures (a key picture first, unless not `key`) and 50 packets of
// 20 ms A-law, interleaved as they would arrive.
void SendSecond(Published& pub, uint32_t vts, uint32_t ats, bool key = true) {
    for (int k = 0; k < 50; ++k) {
        if (k % 2 == 0) {
            const uint32_t ts = vts + uint32_t(k / 2) * 3600;
            if (k == 0 && key)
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
    pub.AudioCame(840);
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
    // The viewers may still be on the last packets (the frames above come
    // before them): once both are through, each was converted once.
    EXPECT_TRUE(WaitFor([&] {
        for (const auto& [id, p] : pub.pusher->GetPlayers())
            if (auto sink = std::dynamic_pointer_cast<Sink>(p); sink && sink->QueueLen() != 0) return false;
        return feed->Converted() >= 50u;
    }));
    EXPECT_EQ(feed->Converted(), 50u);
    EXPECT_EQ(feed->Source(), "PCMA");
    feed.reset();

    // The viewers leave: the feed goes with the last.
    s1->Close();
    s2->Close();
    SendSecond(pub, 180000, 9000);
    EXPECT_TRUE(WaitFor([&] { return pub.pusher->AudioSlot().feed.expired(); }));
}

// The transcoder is opened off the loops (up to a millisecond): the feed
// is handed out at once, and its viewers wait for it, losing nothing.
TEST(AudioFeed, TranscoderOpensOffTheLoops) {
    // The worker is kept busy meanwhile.
    std::promise<void> go;
    auto busy = go.get_future().share();
    ASSERT_TRUE(audio::RunOffLoop([busy] { busy.wait(); }));
    Published pub("/audio_feed_opening", kVideo + "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n");
    pub.AudioCame(840);
    auto s = Streams()->GetStream(Ask("audio_feed_opening"));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->HasAudio);
    EXPECT_EQ(s->AudioSampleRate, 8000);
    auto feed = AudioFeed::Acquire(*pub.pusher);
    ASSERT_TRUE(feed);
    EXPECT_FALSE(feed->Ready());
    ASSERT_TRUE(WaitFor([&] { return pub.pusher->GetPlayers().size() == 1; }));
    SendSecond(pub, 90000, 1000);
    EXPECT_EQ(feed->Converted(), 0u);
    go.set_value();
    std::vector<Out> got;
    ASSERT_TRUE(WaitFor([&] {
        auto more = Drain(*s);
        got.insert(got.end(), more.begin(), more.end());
        return feed->Converted() == 50 && std::count_if(got.begin(), got.end(), [](auto& o) { return !o.video; }) >= 6;
    }));
    EXPECT_TRUE(feed->Ready());
    EXPECT_TRUE(got.front().video);
    const auto firstAudio = std::find_if(got.begin(), got.end(), [](auto& o) { return !o.video; });
    EXPECT_EQ(firstAudio->bytes, (std::vector<uint8_t>{0xAF, 0x00, 0x15, 0x88}));
}

// A viewer that joins later gets the cached pictures with the audio of
// their span, in time order, converted once already.
TEST(AudioFeed, LateViewerGetsTheCachedAudio) {
    Published pub("/audio_feed_late", kVideo + "m=audio 0 RTP/AVP 0\r\n");
    pub.AudioCame(840);
    auto s1 = Streams()->GetStream(Ask("audio_feed_late"));
    ASSERT_TRUE(s1);
    ASSERT_TRUE(WaitFor([&] { return pub.pusher->GetPlayers().size() == 1; }));
    SendSecond(pub, 90000, 1000);
    ASSERT_TRUE(WaitFor([&] { return AudioFeed::Acquire(*pub.pusher)->Converted() == 50; }));
    auto s2 = Streams()->GetStream(Ask("audio_feed_late"));
    ASSERT_TRUE(s2);
    std::vector<Out> got;
    ASSERT_TRUE(WaitFor([&] {
        auto more = Drain(*s2);
        got.insert(got.end(), more.begin(), more.end());
        return std::count_if(got.begin(), got.end(), [](auto& o) { return !o.video; }) >= 6;
    }));
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.front().video);
    size_t audio = 0;
    uint32_t lastVideo = 0, lastAudio = 0;
    for (const auto& o : got) {
        if (o.video) {
            lastVideo = o.ts;
            continue;
        }
        ++audio;
        // The sequence header, then frames in time, each near the pictures
        // it came among (the encoder holds a frame or two back).
        EXPECT_EQ(o.bytes[1], audio == 1 ? 0x00 : 0x01) << audio;
        EXPECT_GE(o.ts, lastAudio) << audio;
        EXPECT_LE(o.ts, lastVideo + 200) << audio;
        EXPECT_GE(o.ts + 400, lastVideo) << audio;
        lastAudio = o.ts;
    }
    EXPECT_GE(audio, 6u);
    EXPECT_EQ(AudioFeed::Acquire(*pub.pusher)->Converted(), 50u);
}

// Audio that came inside a picture's frame goes before the picture when
// it is earlier, so that a new viewer's cached GOP is in time order, audio
// and video alike; passed-through AAC keeps its exact times and bytes.
TEST(AudioFeed, CachedAudioIsInTimeOrderWithThePictures) {
    Published pub("/audio_feed_order", kVideo + kAac48k);
    // 25 pictures a second; each frame holds the AU that began 10 ms
    // before its picture (after the first, which begins both tracks).
    constexpr int kPictures = 12;
    for (int k = 0; k < kPictures; ++k) {
        const uint32_t vts = 90000 + uint32_t(k) * 3600;
        const uint32_t ats = 5000 + uint32_t(k) * 1920 - (k == 0 ? 0 : 480);
        if (k == 0)
            pub.PictureWithAudio(vts, StapA({{0x67, 0x42, 0, 0x1e}, {0x68, 0xce}}), {0x65, 1, 2, 3}, ats,
                                 AacPayload(Au(k)));
        else
            pub.PictureWithAudio(vts, {0x41, uint8_t(k), 1}, {0x41, uint8_t(k), 2}, ats, AacPayload(Au(k)));
    }
    // The first viewer comes after: all of it is the cached GOP.
    ASSERT_TRUE(WaitFor([&] { return pub.pusher->GopCache().size() == size_t(2 * kPictures); }));
    auto s = Streams()->GetStream(Ask("audio_feed_order"));
    ASSERT_TRUE(s);
    std::vector<Out> got;
    auto audioCount = [&] { return std::count_if(got.begin(), got.end(), [](auto& o) { return !o.video; }); };
    ASSERT_TRUE(WaitFor([&] {
        auto more = Drain(*s);
        got.insert(got.end(), more.begin(), more.end());
        return audioCount() == kPictures + 1;
    }));
    std::vector<uint32_t> times;
    std::vector<std::vector<uint8_t>> audio;
    for (const auto& o : got) {
        times.push_back(o.ts);
        if (!o.video) audio.push_back(o.bytes);
    }
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << ::testing::PrintToString(times);
    ASSERT_EQ(audio.size(), size_t(kPictures + 1));
    EXPECT_EQ(audio[0], (std::vector<uint8_t>{0xAF, 0x00, 0x11, 0x88}));
    for (int k = 0; k < kPictures; ++k) EXPECT_EQ(audio[size_t(k) + 1], Tagged(Au(k))) << k;
    // Picture k at 40k ms, its audio 10 ms before it.
    for (size_t i = 1; i < got.size(); ++i) {
        if (got[i].video || got[i].bytes[1] != 0x01) continue;
        ASSERT_LT(i + 1, got.size());
        const auto& next = got[i + 1];
        if (got[i].ts > 0) {
            EXPECT_TRUE(next.video) << i;
            EXPECT_EQ(next.ts - got[i].ts, 10u) << i;
        }
    }
}

// A camera's audio comes ahead of the pictures taken with it (the video
// encoder's delay): a new viewer's cached GOP begins with the audio of its
// key picture's time, which came just before the key picture, among the
// pictures in time.
TEST(AudioFeed, CachedGopBeginsWithTheAudioOfItsKeyPicture) {
    Published pub("/audio_feed_lead", kVideo + kAac48k);
    pub.SameInstant(90000, 48000);
    const auto key = StapA({{0x67, 0x42, 0, 0x1e}, {0x68, 0xce}, {0x65, 1, 2, 3}});
    // A group before, without audio.
    pub.Video(0, key);
    pub.Video(3600, {0x41, 1});
    // The audio of the next key picture's time and after, 21.3 ms an AU,
    // ahead of it; then the pictures, and the audio of theirs.
    for (int k = 0; k < 4; ++k) pub.Audio(48000 + uint32_t(k) * 1024, AacPayload(Au(k)));
    pub.Video(90000, key);
    pub.Video(93600, {0x41, 2});
    pub.Video(97200, {0x41, 3});
    pub.Audio(48000 + 4 * 1024, AacPayload(Au(4)));
    pub.Video(100800, {0x41, 4});
    ASSERT_TRUE(WaitFor([&] {
        auto gop = pub.pusher->GopCache();
        return gop.size() == 4 && SeqOf(gop.back()) == uint16_t(pub.vseq - 1);
    }));
    auto s = Streams()->GetStream(Ask("audio_feed_lead"));
    ASSERT_TRUE(s);
    std::vector<Out> got;
    ASSERT_TRUE(WaitFor([&] {
        auto more = Drain(*s);
        got.insert(got.end(), more.begin(), more.end());
        return std::count_if(got.begin(), got.end(), [](auto& o) { return !o.video; }) == 6 &&
               std::count_if(got.begin(), got.end(), [](auto& o) { return o.video && o.ts == 120; }) == 1;
    }));
    std::vector<std::pair<char, uint32_t>> seen;
    for (const auto& o : got) {
        if (o.video && !seen.empty() && seen.back().first == 'v' && seen.back().second == o.ts) continue;
        seen.emplace_back(o.video ? 'v' : 'a', o.ts);
    }
    const std::vector<std::pair<char, uint32_t>> want = {{'v', 0},  {'a', 0},  {'a', 0},  {'a', 21}, {'v', 40},
                                                         {'a', 42}, {'a', 64}, {'v', 80}, {'a', 85}, {'v', 120}};
    EXPECT_EQ(seen, want);
}

// A picture larger than a frame of the pusher (its end in the next frame)
// keeps its units together: audio that came among them and is later than
// it goes after it.
TEST(AudioFeed, AudioNeverCutsAPicture) {
    Published pub("/audio_feed_big", kVideo + kAac48k);
    pub.SameInstant(90000, 48000);
    pub.Audio(48000 - 1024, AacPayload(Au(0)));
    ASSERT_TRUE(WaitFor([&] { return pub.pusher->AudioComes(); }));
    auto s = Streams()->GetStream(Ask("audio_feed_big"));
    ASSERT_TRUE(s);
    ASSERT_TRUE(WaitFor([&] { return pub.pusher->GetPlayers().size() == 1; }));
    pub.Video(90000, StapA({{0x67, 0x42, 0, 0x1e}, {0x68, 0xce}, {0x65, 1, 2, 3}}));
    // A picture of two slices in 300 and 400 FU-A packets, at 40 ms; audio
    // of that time comes among the second slice's first packets.
    auto slice = [&](int pieces, bool last) {
        for (int k = 0; k < pieces; ++k) {
            const uint8_t fu = uint8_t(k == 0 ? 0x81 : k == pieces - 1 ? 0x41 : 0x01);
            pub.pusher->QueueRTP(
                Rtp(RTP_TYPE_VIDEO, pub.vseq++, 93600, last && k == pieces - 1, {0x7C, fu, uint8_t(k), 7}));
            if (last && k == 50) pub.Audio(48000 + 1920, AacPayload(Au(1)));
        }
    };
    slice(300, false);
    slice(400, true);
    pub.Video(97200, {0x41, 3});
    std::vector<Out> got;
    ASSERT_TRUE(WaitFor([&] {
        auto more = Drain(*s);
        got.insert(got.end(), more.begin(), more.end());
        return !got.empty() && got.back().video && got.back().ts == 80;
    }));
    std::string kinds;
    for (const auto& o : got) kinds += o.video ? 'v' : 'a';
    // The key picture's three units, the two slices, the sequence header and
    // the frame, the next picture.
    ASSERT_EQ(kinds, "vvvvvaav");
    for (size_t i : {3, 4, 5, 6}) EXPECT_EQ(got[i].ts, 40u) << i;
}

// The feed remembers what recent packets gave, also when a packet's
// address is one an earlier, freed packet had (the packet blocks are
// reused at once): the latest packets stay remembered for a late viewer.
TEST(AudioFeed, ReusedPacketAddressesKeepTheirFrames) {
    Published pub("/audio_feed_reuse", kVideo + kAac48k);
    auto feed = AudioFeed::Acquire(*pub.pusher);
    ASSERT_TRUE(feed);
    // A few places that packets take in turn, as a block cache hands them out.
    constexpr size_t kPlaces = 7;
    std::array<std::optional<RTPPack>, kPlaces> places;
    std::array<RTPPackPtr, kPlaces> live;
    std::array<std::shared_ptr<const AudioOut>, kPlaces> first;
    const size_t total = AudioFeed::kRemembered * 3 / 2;
    for (size_t n = 0; n < total; ++n) {
        const size_t at = n % kPlaces;
        live[at].reset();
        auto bytes = Rtp(RTP_TYPE_AUDIO, uint16_t(n), uint32_t(n * 1024), true, AacPayload(Au(int(n))))->Buffer;
        places[at].emplace();
        places[at]->Type = RTPType{RTP_TYPE_AUDIO};
        places[at]->Buffer = std::vector<uint8_t>(bytes);
        // Owned by a count of its own, at the place's address.
        live[at] = RTPPackPtr(std::make_shared<int>(0), &*places[at]);
        first[at] = feed->Convert(live[at]);
        ASSERT_TRUE(first[at]);
        ASSERT_EQ(first[at]->frames.size(), 1u);
    }
    for (size_t at = 0; at < kPlaces; ++at) {
        auto again = feed->Convert(live[at]);
        EXPECT_EQ(again, first[at]) << at;
    }
    EXPECT_EQ(feed->Converted(), total);
}

// The first FLV/RTMP viewer of a stream with a cached GOP converts its
// audio a little at a time: the viewer's loop runs other work between.
TEST(AudioFeed, BacklogIsConvertedOverSeveralTurns) {
    Published pub("/audio_feed_backlog", kVideo + "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n");
    // Three seconds after a key picture, nobody watching yet.
    for (uint32_t sec = 0; sec < 3; ++sec) SendSecond(pub, 90000 + sec * 90000, 1000 + sec * 8000, sec == 0);
    ASSERT_TRUE(WaitFor([&] { return pub.pusher->GopCache().size() >= 75u; }));
    auto feed = AudioFeed::Acquire(*pub.pusher);
    ASSERT_TRUE(feed);
    const auto ex = Runtime::Get().Next();
    // What the loop's other work sees of the conversion, turn by turn.
    struct Seen {
        std::mutex mu;
        std::vector<uint64_t> counts;
        bool done = false;
    };
    auto seen = std::make_shared<Seen>();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [seen, feed, ex, until, again = std::weak_ptr(tick)] {
        const uint64_t n = feed->Converted();
        std::lock_guard lk(seen->mu);
        seen->counts.push_back(n);
        auto t = again.lock();
        if (n >= 150 || !t || std::chrono::steady_clock::now() > until) {
            seen->done = true;
            return;
        }
        asio::post(ex, *t);
    };
    asio::post(ex, *tick);
    auto s = Streams()->GetStreamOn(Ask("audio_feed_backlog"), ex);
    ASSERT_TRUE(s);
    ASSERT_TRUE(WaitFor([&] {
        TakeOn(ex, *s);
        std::lock_guard lk(seen->mu);
        return seen->done;
    }, std::chrono::seconds(15)));
    std::promise<void> left;
    asio::post(ex, [&] {
        s->Source.reset();
        left.set_value();
    });
    left.get_future().wait();
    std::lock_guard lk(seen->mu);
    EXPECT_EQ(seen->counts.back(), 150u);
    EXPECT_TRUE(std::any_of(seen->counts.begin(), seen->counts.end(), [](uint64_t n) { return n > 0 && n < 150; }))
        << ::testing::PrintToString(seen->counts);
}

// A new sender on the path with another audio codec: its viewers get its
// audio converted as its own, after a sequence header of its own.
TEST(AudioFeed, NewSenderGetsItsOwnAudio) {
    Published pub("/audio_feed_rebind", kVideo + "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n");
    pub.AudioCame(840);
    auto s = Streams()->GetStream(Ask("audio_feed_rebind"));
    ASSERT_TRUE(s);
    ASSERT_TRUE(WaitFor([&] { return pub.pusher->GetPlayers().size() == 1; }));
    SendSecond(pub, 90000, 1000);
    std::vector<Out> got;
    auto collect = [&](auto done) {
        return WaitFor([&] {
            auto more = Drain(*s);
            got.insert(got.end(), more.begin(), more.end());
            return done();
        });
    };
    auto headers = [&] {
        return std::count_if(got.begin(), got.end(), [](auto& o) { return !o.video && o.bytes[1] == 0x00; });
    };
    ASSERT_TRUE(collect([&] { return headers() == 1 && got.back().ts > 500; }));
    EXPECT_TRUE(WaitFor([&] { return AudioFeed::Acquire(*pub.pusher)->Converted() == 50; }));
    const size_t before = got.size();

    SocketPair sp2;
    auto next = MakeSession(sp2, "/audio_feed_rebind");
    next->VCodec = "H264";
    next->SDPRaw = kVideo + kAac48k;
    ASSERT_TRUE(pub.pusher->RebindSession(next));
    constexpr int kPictures = 8;
    for (int k = 0; k < kPictures; ++k) {
        const uint32_t vts = 777000 + uint32_t(k) * 3600;
        if (k == 0)
            pub.Video(vts, StapA({{0x67, 0x42, 0, 0x1e}, {0x68, 0xce}, {0x65, 1, 2, 3}}));
        else
            pub.Video(vts, {0x41, uint8_t(k)});
        pub.Audio(40000 + uint32_t(k) * 1920, AacPayload(Au(k)));
    }
    // The audio from the new sequence header on.
    std::vector<std::vector<uint8_t>> audio;
    auto since = [&] {
        audio.clear();
        bool from = false;
        for (size_t i = before; i < got.size(); ++i) {
            if (got[i].video) continue;
            from = from || got[i].bytes[1] == 0x00;
            if (from) audio.push_back(got[i].bytes);
        }
        return audio.size();
    };
    ASSERT_TRUE(collect([&] { return since() == size_t(kPictures + 1); })) << since();
    EXPECT_EQ(audio[0], (std::vector<uint8_t>{0xAF, 0x00, 0x11, 0x88}));
    for (int k = 0; k < kPictures; ++k) EXPECT_EQ(audio[size_t(k) + 1], Tagged(Au(k))) << k;
    auto feed = AudioFeed::Acquire(*pub.pusher);
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->Source(), "AAC");
    next->Stop();
}

// A stream's announced audio is offered once it came, while it comes: a
// browser player told of audio shows nothing until audio comes. It comes
// while some came since the last key picture or between the two before.
TEST(AudioFeed, AudioIsOfferedWhileItComes) {
    Published pub("/audio_feed_silent", kVideo + "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n");
    auto videoSecond = [&](uint32_t vts) {
        for (int k = 0; k < 25; ++k) {
            const uint32_t ts = vts + uint32_t(k) * 3600;
            if (k == 0)
                pub.Video(ts, StapA({{0x67, 0x42, 0, 0x1e}, {0x68, 0xce}, {0x65, 1, 2, 3}}));
            else
                pub.Video(ts, {0x41, uint8_t(k)});
        }
    };
    auto offered = [&] {
        auto s = Streams()->GetStream(Ask("audio_feed_silent"));
        EXPECT_TRUE(s);
        const bool audio = s && s->HasAudio;
        if (s) s->Close();
        return audio;
    };
    struct Step {
        const char* what;
        std::function<void()> send;
        bool audio;
    };
    uint32_t vts = 90000, ats = 1000;
    const std::vector<Step> steps = {
        {"nothing came yet", [] {}, false},
        {"pictures, no audio", [&] { videoSecond(vts); }, false},
        {"and more", [&] { videoSecond(vts += 90000); }, false},
        {"audio comes again", [&] { SendSecond(pub, vts += 90000, ats); }, true},
        {"a group with audio just ended", [&] { videoSecond(vts += 90000); }, true},
        {"a whole group without audio", [&] { videoSecond(vts += 90000); }, false},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        st.send();
        if (pub.vseq != 0) {
            // Each second is a group of its own: its last picture is in.
            ASSERT_TRUE(WaitFor([&] {
                auto gop = pub.pusher->GopCache();
                return gop.size() == 25 && SeqOf(gop.back()) == uint16_t(pub.vseq - 1);
            }));
        }
        EXPECT_EQ(offered(), st.audio);
    }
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

namespace {

// A viewer's audio tags after the sequence header, and the time of the
// last picture before each in the viewer's stream.
struct AudioTag {
    uint32_t ts;
    std::vector<uint8_t> bytes;
    uint32_t pictureBefore;
};
std::vector<AudioTag> AudioTags(const std::vector<Out>& got) {
    std::vector<AudioTag> tags;
    uint32_t picture = 0;
    for (const auto& o : got) {
        if (o.video) {
            picture = o.ts;
        } else if (o.bytes.size() >= 2 && o.bytes[1] == 0x01) {
            tags.push_back(AudioTag{o.ts, o.bytes, picture});
        }
    }
    return tags;
}

}  // namespace

// A camera whose audio stops while its viewers watch: once half a second
// of pictures went by without it, its viewers get silent frames from where
// the audio ended up to the pictures, and when the audio comes again it
// goes on from the silence, with neither a gap nor an overlap; AAC passed
// through keeps its own frames and times on either side.
TEST(AudioFeed, SilenceStandsInForAudioThatStops) {
    struct Case {
        const char* what;
        std::string path, sdp;
        uint32_t rate;             // the audio's RTP clock
        uint32_t perPacket;        // its ticks per packet
        uint32_t stopFrom, stopTo; // the packets that do not come
        double frameMs;            // an AAC frame
        bool passedThrough;
    };
    const std::vector<Case> cases = {
        // 75 frames of 21.3 ms missing, from 2005 ms to 3605 ms.
        {"AAC passed through, 48 kHz", "/audio_feed_stops_aac", kVideo + kAac48k, 48000, 1024, 94, 169, 64.0 / 3,
         true},
        // 20 ms packets missing from 2 s to 3.6 s.
        {"G.711 transcoded, 8 kHz", "/audio_feed_stops_pcma",
         kVideo + "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n", 8000, 160, 100, 180, 128, false},
    };
    constexpr uint32_t kEndMs = 4800;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Published pub(c.path, c.sdp);
        pub.SameInstant(90000, 0);
        auto payload = [&](uint32_t k) {
            if (c.passedThrough) return AacPayload(Au(int(k)));
            // A-law that is not silence, so that its AAC is not the silent frame.
            std::vector<uint8_t> v(160);
            for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 37 + k * 11);
            return v;
        };
        // The camera's packets in the order they come: pictures every
        // 40 ms, each before the audio of its time.
        struct Event {
            uint64_t us;
            bool video;
            uint32_t k;
        };
        std::vector<Event> events;
        for (uint32_t k = 0; uint64_t(k) * c.perPacket * 1000 / c.rate < kEndMs; ++k)
            if (k < c.stopFrom || k >= c.stopTo) events.push_back({uint64_t(k) * c.perPacket * 1000000 / c.rate, false, k});
        for (uint32_t k = 0; k * 40 < kEndMs; ++k) events.push_back({uint64_t(k) * 40000, true, k});
        std::stable_sort(events.begin(), events.end(),
                         [](const Event& a, const Event& b) { return a.us < b.us || (a.us == b.us && a.video && !b.video); });
        auto send = [&](const Event& e) {
            if (!e.video) return pub.Audio(e.k * c.perPacket, payload(e.k));
            if (e.k % 50 == 0)
                pub.Video(90000 + e.k * 3600, StapA({{0x67, 0x42, 0, 0x1e}, {0x68, 0xce}, {0x65, 1, 2, 3}}));
            else
                pub.Video(90000 + e.k * 3600, {0x41, uint8_t(e.k)});
        };
        // The first picture and its audio come before the viewer.
        size_t at = 0;
        send(events[at++]);
        while (!events[at].video) send(events[at++]);
        ASSERT_TRUE(WaitFor([&] { return pub.pusher->AudioComes(); }));
        auto s = Streams()->GetStream(Ask(c.path.substr(1)));
        ASSERT_TRUE(s && s->HasAudio);
        ASSERT_TRUE(WaitFor([&] { return pub.pusher->GetPlayers().size() == 1; }));
        // The silent frame is made off the loops at the first ask, and
        // taken at the next picture after: made here before, as the seconds
        // between pictures would leave it time to.
        auto feed = AudioFeed::Acquire(*pub.pusher);
        ASSERT_TRUE(feed);
        ASSERT_TRUE(WaitFor([&] { return feed->Silence() != nullptr; }));
        for (; at < events.size(); ++at) send(events[at]);
        std::vector<Out> got;
        const uint32_t lastPicture = kEndMs - 40;
        ASSERT_TRUE(WaitFor([&] {
            auto more = Drain(*s);
            got.insert(got.end(), more.begin(), more.end());
            return std::any_of(got.begin(), got.end(), [&](auto& o) { return o.video && o.ts == lastPicture; });
        }));
        const auto silence = feed->Silence();
        // AF 01 and the few bytes of a silent mono frame.
        EXPECT_EQ(silence->size(), 6u);

        // Audio, then silence, then audio again.
        const auto tags = AudioTags(got);
        std::string runs;
        for (const auto& t : tags) {
            const char kind = t.bytes == *silence ? 's' : 'a';
            if (runs.empty() || runs.back() != kind) runs += kind;
        }
        ASSERT_EQ(runs, "asa");
        // One frame after another throughout: the silence goes on where the
        // audio ended, and the audio where the silence ended.
        for (size_t i = 1; i < tags.size(); ++i) {
            const double step = double(tags[i].ts) - double(tags[i - 1].ts);
            EXPECT_NEAR(step, c.frameMs, 1.0) << i;
        }
        size_t firstSilent = 0;
        while (firstSilent < tags.size() && tags[firstSilent].bytes != *silence) ++firstSilent;
        ASSERT_GT(firstSilent, 0u);
        // It began half a second of pictures after the audio last came, not
        // before (the pictures before it are those up to the one that
        // started it, 40 ms before).
        const uint32_t came = tags[firstSilent - 1].pictureBefore;
        EXPECT_GE(tags[firstSilent].pictureBefore, came + kSilenceAfterMs - 40);
        EXPECT_LE(tags[firstSilent].pictureBefore, came + kSilenceAfterMs + 40);
        // From then on every picture, until the audio came again, had the
        // audio up to its time before it.
        double audioEnd = 0;
        for (const auto& o : got) {
            if (!o.video && o.bytes[1] == 0x01) audioEnd = std::max(audioEnd, o.ts + c.frameMs);
            if (o.video && o.ts > tags[firstSilent].pictureBefore && o.ts <= 3600) {
                EXPECT_GE(audioEnd, double(o.ts)) << o.ts;
            }
        }
        if (c.passedThrough) {
            // The camera's frames at their own times, the silence in the gap.
            for (size_t i = 0; i < tags.size(); ++i) {
                EXPECT_NEAR(double(tags[i].ts), std::floor(double(i) * c.frameMs), 1.0) << i;
                if (i < c.stopFrom || i >= c.stopTo)
                    EXPECT_EQ(tags[i].bytes, Tagged(Au(int(i)))) << i;
                else
                    EXPECT_EQ(tags[i].bytes, *silence) << i;
            }
        }
        s->Close();
    }
}

// A viewer told of audio that stopped as it came (it got none) gets
// silence from its first picture: a player told of audio shows no picture
// until audio comes.
TEST(AudioFeed, SilenceStartsAViewerWhoseAudioNeverCame) {
    Published pub("/audio_feed_stops_at_once", kVideo + kAac48k);
    pub.SameInstant(90000, 48000);
    // The last audio, a quarter of a second before the key picture: before
    // the viewer's start.
    pub.Audio(48000 - 12000, AacPayload(Au(0)));
    pub.Video(90000, StapA({{0x67, 0x42, 0, 0x1e}, {0x68, 0xce}, {0x65, 1, 2, 3}}));
    ASSERT_TRUE(WaitFor([&] { return pub.pusher->AudioComes(); }));
    auto s = Streams()->GetStream(Ask("audio_feed_stops_at_once"));
    ASSERT_TRUE(s && s->HasAudio);
    ASSERT_TRUE(WaitFor([&] { return pub.pusher->GetPlayers().size() == 1; }));
    // Half a second of pictures asks for the silent frame; the pictures
    // after it is made take it.
    for (uint32_t k = 1; k < 20; ++k) pub.Video(90000 + k * 3600, {0x41, uint8_t(k)});
    ASSERT_TRUE(WaitFor([&] { return AudioFeed::Acquire(*pub.pusher)->Silence() != nullptr; }));
    for (uint32_t k = 20; k < 25; ++k) pub.Video(90000 + k * 3600, {0x41, uint8_t(k)});
    std::vector<Out> got;
    ASSERT_TRUE(WaitFor([&] {
        auto more = Drain(*s);
        got.insert(got.end(), more.begin(), more.end());
        return std::any_of(got.begin(), got.end(), [&](auto& o) { return o.video && o.ts == 960; });
    }));
    auto silence = AudioFeed::Acquire(*pub.pusher)->Silence();
    ASSERT_TRUE(silence);
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> audio;
    for (const auto& o : got)
        if (!o.video) audio.emplace_back(o.ts, o.bytes);
    // The sequence header, then silence from 0 up to the last picture, 21.3 ms a frame.
    ASSERT_GE(audio.size(), 2u);
    EXPECT_EQ(audio[0].second, (std::vector<uint8_t>{0xAF, 0x00, 0x11, 0x88}));
    EXPECT_EQ(audio.size() - 1, size_t(960 * 3 / 64 + 1));
    for (size_t i = 1; i < audio.size(); ++i) {
        EXPECT_EQ(audio[i].second, *silence) << i;
        EXPECT_NEAR(double(audio[i].first), std::floor(double(i - 1) * 64 / 3), 1.0) << i;
    }
}
