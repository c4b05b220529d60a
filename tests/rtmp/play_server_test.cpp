// The RTMP play server on loopback with real clients and a provider that
// plays the H.264 fixture (640x360) from its start to every new stream:
// players get the stream and its picture size, publishers and unknown names
// are refused, and a player that leaves closes its stream.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "rtmp/server.hpp"
#include "rtp/h264_fixture.hpp"
#include "support/process.hpp"
#include "util/random.hpp"

using namespace camrelay;
using namespace camrelay::testing;

namespace {

// The fixture file wherever the test runs from: the header's directory may be
// recorded relative to the build directory.
std::filesystem::path H264Fixture() {
    auto p = FixtureDir() / "h264_640x360.h264";
    if (std::filesystem::exists(p)) return p;
    // The fallback starts from the running binary's real path and climbs two directories, so a
    // binary in root/build/tests resolves to root/tests/fixtures. The result is not checked for
    // existence here.
    return std::filesystem::canonical("/proc/self/exe").parent_path() / "../../tests/fixtures/h264_640x360.h264";
}

// Splits the fixture into NAL units and times them at 40 ms per picture. All slices of a picture
// share its time, and any other unit takes the time of the picture that follows it. Units ahead of
// the first slice get (-1 + 1) * 40 = 0, picture 0 gets 0, a parameter set after it gets 40, and
// so does picture 1.
std::vector<TimedNalu> Nalus() {
    std::vector<TimedNalu> out;
    int picture = -1;
    for (auto& n : SplitAnnexB(ReadFileBytes(H264Fixture()))) {
        // The low five bits of the first byte are the NAL unit type; 1 is a slice of a non-IDR
        // picture and 5 a slice of an IDR picture.
        const int type = n[0] & 0x1F;
        if (type == 1 || type == 5) {
            // The first slice of a picture starts it (first_mb_in_slice 0: the top bit set).
            if (n.size() > 1 && (n[1] & 0x80)) ++picture;
            // The max keeps a slice that comes before any picture start at time 0; -1 * 40 would
            // wrap to a huge unsigned value.
            out.push_back({n, uint32_t(std::max(picture, 0) * 40)});
        } else {
            out.push_back({n, uint32_t((picture + 1) * 40)});
        }
    }
    return out;
}

// A provider that knows one name and records what it was asked for and what it handed out. The
// server calls it from runtime threads while the test thread reads the records, so both lists are
// guarded by the mutex and the accessors return copies.
class FixtureModles : public Modles {
public:
    std::shared_ptr<Stream> GetStream(const MediaInfo& info) override {
        {
            std::lock_guard lk(mu);
            asked.push_back(info);
        }
        // The request is already recorded at this point, so a refused name still shows up in
        // Asked() but adds nothing to Streams().
        if (info.StreamID != "rtsp_cam1") return nullptr;
        auto s = std::make_shared<Stream>();
        s->HasVideo = true;
        s->MediaInfo = info;
        {
            std::lock_guard lk(mu);
            streams.push_back(s);
        }
        // The feed task gets its own shared pointer, which keeps the stream alive for as long as
        // it is being fed.
        Spawn(Runtime::Get().Next(), feed(s));
        return s;
    }
    std::vector<MediaInfo> Asked() {
        std::lock_guard lk(mu);
        return asked;
    }
    std::vector<std::shared_ptr<Stream>> Streams() {
        std::lock_guard lk(mu);
        return streams;
    }

private:
    // The fixture over and over at its own pace, until the stream is closed.
    static Task<> feed(std::shared_ptr<Stream> s) {
        // Parsed once, on the first feed, and then shared read-only by all later ones.
        static const auto nalus = Nalus();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        uint32_t last = 0;
        // At most 100 passes of 1200 ms each, about two minutes, which outlasts the client's 60
        // second limit.
        for (uint32_t loop = 0; loop < 100; ++loop) {
            for (const auto& n : nalus) {
                auto bytes = std::make_shared<std::vector<uint8_t>>(n.bytes);
                auto p = std::make_shared<Packet>();
                p->IsVideo = true;
                // Each pass is shifted by 1200 ms so that times keep rising: a unit at 40 ms is
                // sent at 2440 in pass 2. Times must not go backwards, because the unsigned
                // difference taken for the timer below would wrap.
                p->TimeStamp = n.ms + loop * 1200;
                // The slice only views the bytes; the shared pointer stored beside the span keeps
                // them alive until the packet is gone.
                p->Data.push_back({std::span<const uint8_t>(*bytes), bytes});
                // Units with the same time go out without a wait between them, so the slices of
                // one picture stay together.
                if (p->TimeStamp != last) {
                    timer.expires_after(std::chrono::milliseconds(p->TimeStamp - last));
                    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                    last = p->TimeStamp;
                }
                if (!co_await s->Send(std::move(p))) co_return;
            }
        }
    }

    std::mutex mu;
    std::vector<MediaInfo> asked;
    std::vector<std::shared_ptr<Stream>> streams;
};

// A server on a free loopback port for the length of a scope. The provider is declared before the
// server because the server's initializer uses it.
struct Running {
    std::shared_ptr<FixtureModles> m = std::make_shared<FixtureModles>();
    std::shared_ptr<rtmp::Server> srv = rtmp::Server::NewRtmpServer("127.0.0.1:0", m);
    std::atomic<bool> ended{false};

    Running() {
        Runtime::Get().Start();
        // The server and the flag are passed as parameters, not captured: the lambda object dies
        // at the end of this statement, while parameters live in the coroutine's frame.
        Spawn(Runtime::Get().Next(), [](std::shared_ptr<rtmp::Server> s, std::atomic<bool>& e) -> Task<> {
            (void)co_await s->Start();
            e = true;
        }(srv, ended));
        // Start runs on another thread, so the port is polled for up to 5 s (500 times 10 ms).
        // Tests check for a nonzero port themselves.
        for (int i = 0; i < 500 && srv->BoundPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Running() {
        // The start task writes to a member of this object, so the destructor gives it up to 5 s
        // to finish after the stop.
        srv->Stop();
        for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string URL(const std::string& path) const {
        return "rtmp://127.0.0.1:" + std::to_string(srv->BoundPort()) + path;
    }
};

std::string Tmp(const std::string& what) { return "/tmp/camrelay-rtmpplay-" + what + "-" + ShortID(); }

// The condition is tested before the clock, so one that already holds succeeds whatever the limit.
// It runs on the calling thread about every 20 ms.
bool WaitFor(const std::function<bool()>& f, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Each case runs a real ffmpeg or ffprobe process against a server and provider of its own, so the
// counts of requests and streams start from zero.
TEST(RtmpPlayServer, RealClients) {
    ASSERT_GT(Nalus().size(), 30u);
    const std::string media = Tmp("in") + ".h264";
    {
        // The temporary file stream is closed at the end of this statement, so the file is
        // complete before a client opens it.
        std::ofstream(media, std::ios::binary) << std::string(
            [] {
                auto b = ReadFileBytes(H264Fixture());
                return std::string(b.begin(), b.end());
            }());
    }
    struct Case {
        const char* name;
        std::vector<std::string> argv;  // {URL} stands for the URL of `path`
        std::string path;
        bool clientOK;
        std::string out;                          // in the client's output
        std::vector<std::string> logged;          // in the server's log
        std::vector<std::string> notLogged;
        bool playing;                             // a stream was handed out
    };
    const Case cases[] = {
        {"ffprobe sees H.264 at the SPS's size",
         {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height", "-of",
          "compact=p=0", "{URL}"},
         "/live/rtsp_cam1",
         true,
         "codec_name=h264|width=640|height=360",
         {"handleConn: IsPublisher=false", "new player: <key: live/rtsp_cam1, URL: {URL}, UID: ", "player  <key: live/rtsp_cam1"},
         {},
         true},
        // (The fixture has two slices per picture, each its own message, which
        // ffmpeg's decoder takes for damaged pictures: it is read, not decoded.)
        {"ffmpeg reads three seconds without errors",
         {"ffmpeg", "-hide_banner", "-v", "error", "-xerror", "-i", "{URL}", "-t", "3", "-c", "copy", "-f", "null", "-"},
         "/live/rtsp_cam1",
         true,
         "",
         {"new player: "},
         {},
         true},
        {"a publisher is refused",
         {"ffmpeg", "-hide_banner", "-v", "error", "-re", "-i", media, "-c", "copy", "-t", "5", "-f", "flv", "{URL}"},
         "/live/x",
         false,
         "",
         {"handle publish req done", "handleConn: IsPublisher=true", "Is Publisher, not support"},
         {"new player: "},
         false},
        {"an unknown name is not found",
         {"ffprobe", "-v", "error", "-rw_timeout", "5000000", "{URL}"},
         "/live/rtsp_nobody",
         false,
         "",
         {"handle play req done", "Not Found"},
         {"new player: "},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Running r;
        ASSERT_NE(r.srv->BoundPort(), 0);
        const std::string url = r.URL(c.path), log = Tmp("client") + ".log";
        std::vector<std::string> argv;
        // Only an argument that is exactly {URL} is replaced; in the expected log texts below it
        // is replaced inside the text.
        for (auto a : c.argv) argv.push_back(a == "{URL}" ? url : a);
        ::testing::internal::CaptureStderr();
        int rc;
        {
            Child client(argv, log);
            rc = client.Wait(std::chrono::seconds(60));
        }
        // The server notices the client's end.
        if (c.playing) {
            // The check for an empty list must come first, since it guards the access to element
            // 0.
            EXPECT_TRUE(WaitFor([&] { return !r.m->Streams().empty() && r.m->Streams()[0]->FrameChan.Closed(); },
                                std::chrono::seconds(10)));
        }
        // Leaves time for the server's last log lines; what it writes after the capture ends is
        // not in serverLog.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string serverLog = ::testing::internal::GetCapturedStderr();
        const std::string clientOut = ReadFile(log);
        std::remove(log.c_str());
        EXPECT_EQ(rc == 0, c.clientOK) << rc << "\n" << clientOut;
        if (!c.out.empty()) {
            EXPECT_NE(clientOut.find(c.out), std::string::npos) << clientOut;
        }
        if (c.clientOK) {
            // Without its first letter the word matches both "Error" and "error".
            EXPECT_EQ(clientOut.find("rror"), std::string::npos) << clientOut;
        }
        for (auto want : c.logged) {
            if (auto at = want.find("{URL}"); at != std::string::npos) want.replace(at, 5, url);
            EXPECT_NE(serverLog.find(want), std::string::npos) << want << "\n" << serverLog;
        }
        for (const auto& no : c.notLogged) EXPECT_EQ(serverLog.find(no), std::string::npos) << no << "\n" << serverLog;
        EXPECT_EQ(r.m->Streams().size(), c.playing ? 1u : 0u);
        // A publisher is refused before the provider is asked, while every player leads to exactly
        // one request, also for an unknown name.
        if (c.path != "/live/x") {
            auto asked = r.m->Asked();
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].StreamID, c.path.substr(c.path.rfind('/') + 1));
            EXPECT_TRUE(asked[0].IsLive);
            EXPECT_EQ(asked[0].Vcodec, 2);
            EXPECT_EQ(asked[0].Acodec, 6);
        } else {
            EXPECT_TRUE(r.m->Asked().empty());
        }
    }
    std::remove(media.c_str());
}

TEST(RtmpPlayServer, ListenFailureIsReturned) {
    Running first;
    ASSERT_NE(first.srv->BoundPort(), 0);
    // The second server asks for the port the first one still holds. It needs no provider, as it
    // never gets to serve a player.
    auto second = rtmp::Server::NewRtmpServer("127.0.0.1:" + std::to_string(first.srv->BoundPort()), nullptr);
    std::promise<Error> got;
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<rtmp::Server> s, std::promise<Error>& p) -> Task<> {
        p.set_value(co_await s->Start());
    }(second, got));
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Error e = f.get();
    EXPECT_NE(e.String().find("address already in use"), std::string::npos) << e.String();
}

}  // namespace

// A player's URL names the stream the relay wrote it for, also when the
// camera's id holds dots or escapes; a name up to its first dot is still
// looked for after that.
TEST(RtmpPlayNames, WholeDecodedSegmentThenUpToItsFirstDot) {
    struct Case {
        const char* url;
        std::vector<std::string> names;
    };
    // The names are compared in order, the whole segment first. Escapes are decoded once, so %2541
    // becomes %41 and not A; a malformed escape or a URL without a slash gives no names at all.
    for (const auto& c : {Case{"rtmp://h:1935/live/rtsp_cam1", {"rtsp_cam1"}},
                          Case{"rtmp://h:1935/live/rtsp_cam_1.a-b~", {"rtsp_cam_1.a-b~", "rtsp_cam_1"}},
                          Case{"rtmp://h:1935/live/rtsp_sp%20ace", {"rtsp_sp ace"}},
                          Case{"rtmp://h:1935/live/rtsp_q%3Fx%23h%2541%C3%BC", {"rtsp_q?x#h%41\xC3\xBC"}},
                          Case{"rtmp://h:1935/live/test.flv", {"test.flv", "test"}},
                          Case{"rtmp://h:1935/live/bad%zz", {}},
                          Case{"no-slash", {}}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(rtmp::PlayNames(c.url), c.names);
    }
}
