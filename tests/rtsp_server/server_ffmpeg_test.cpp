// The in-process server with ffmpeg as the real peer, for the settings that
// have no command-line flag (closeOld, authorization).
#include <gtest/gtest.h>

#include <sstream>

#include "rtmp/server.hpp"
#include "rtsp/configs.hpp"
#include "rtsp/fixtures.hpp"
#include "hub/pusher.hpp"
#include "hub/rtsp_stream.hpp"
#include "support/process.hpp"
#include "util/random.hpp"

using namespace camrelay;
using namespace camrelay::testing;

namespace {
std::string Url(const std::string& path, const std::string& userinfo = "", int port = StartedServerPort()) {
    return "rtsp://" + userinfo + "127.0.0.1:" + std::to_string(port) + path;
}

// Two servers over one registry of their own: the second lets a new sender
// take a published path over (closeOld).
struct TakeoverServers {
    // Must stay the first member: both servers take it in their initializers, and members are
    // initialized in declaration order.
    std::shared_ptr<PathRegistry> paths = PathRegistry::New();
    TestServer plain{paths, GetServer()->Context()};
    TestServer takeover{paths, ContextWith([](RtspContext& c) { c.Settings.SetCloseOld(1); })};
    // The leading :: is needed because this member hides the free function of the same name.
    std::string Url(const std::string& path) const { return ::Url(path, "", plain.port); }
    std::string TakeoverUrl(const std::string& path) const { return ::Url(path, "", takeover.port); }
};
// A child's log file, removed with the test.
struct TmpLog {
    std::string path;
    // The random ID keeps runs that overlap from writing to the same file. Declare the log before
    // the Child that uses it, so that the Child is destroyed first and the file is removed after
    // it.
    explicit TmpLog(const std::string& name) : path("/tmp/camrelay-test-" + name + "-" + ShortID() + ".log") {}
    ~TmpLog() { std::remove(path.c_str()); }
    operator const std::string&() const { return path; }
};

struct OneUser : AuthInterface {
    // Hands back the plain password for the one known name; any other name yields an error rather
    // than an empty password.
    Result<std::string> GetPwd(const std::string& user) override {
        if (user == "alice") return std::string("s3cret");
        return Error("no such user");
    }
};
}  // namespace

// A second sender takes a published path over; the player keeps playing.
TEST(ServerWithFfmpeg, CloseOldTakeover) {
    TakeoverServers srv;
    auto Url = [&](const std::string& path) { return srv.Url(path); };
    const std::string path = "/ffmpeg/takeover-" + ShortID();
    const TmpLog firstLog("first");
    Child first(FfmpegPushArgs(Url(path), 30), firstLog);
    // The child publishes in its own time, so the registry is polled. A failure has to end the
    // test here, since the pusher is dereferenced just below.
    ASSERT_TRUE(WaitFor([&] { return srv.paths->GetPusher(path) != nullptr; }, std::chrono::seconds(15)));
    auto pusher = srv.paths->GetPusher(path);
    // Taken before the takeover, as the value that later tells the old source from the new one.
    const auto firstSession = pusher->GetSource();

    const TmpLog playLog("player");
    // Counts frames, not time: the new sender's timestamps start elsewhere.
    Child player({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "info", "-rtsp_transport", "tcp", "-i", Url(path),
                  "-fps_mode", "passthrough", "-frames:v", "200", "-an", "-f", "null", "-"},
                 playLog);
    ASSERT_TRUE(WaitFor([&] { return pusher->GetPlayers().size() == 1; }, std::chrono::seconds(10)));
    // At 25 pictures a second the player gets about 50 of its 200 frames in this time, so the rest
    // have to come from the second sender.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const TmpLog secondLog("second");
    Child second(FfmpegPushArgs(srv.TakeoverUrl(path), 30), secondLog);
    const bool rebound = WaitFor([&] { return pusher->GetSource() != firstSession; }, std::chrono::seconds(15));
    ASSERT_TRUE(rebound);
    // The takeover swaps the source inside the existing pusher and registers no new one, which is
    // why attached players survive it.
    EXPECT_EQ(srv.paths->GetPusher(path), pusher);
    EXPECT_TRUE(firstSession->IsStoped());
    // The first sender's connection was closed under it.
    EXPECT_GE(first.Wait(std::chrono::seconds(10)), 0);

    // The same player stays attached and now receives the second sender's stream.
    auto players = pusher->GetPlayers();
    ASSERT_EQ(players.size(), 1u);
    auto rtspPlayer = std::dynamic_pointer_cast<RtspPlayer>(players.begin()->second);
    ASSERT_TRUE(rtspPlayer);
    auto playerSession = std::dynamic_pointer_cast<Session>(rtspPlayer->Session);
    ASSERT_TRUE(playerSession);
    // The counter is read only after the source has changed, so growth from here on shows that
    // data still flows after the takeover.
    const int64_t before = playerSession->OutBytes;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_GT(playerSession->OutBytes - before, 1000);
    EXPECT_EQ(player.Wait(std::chrono::seconds(30)), 0) << ReadFile(playLog);
    const auto log = ReadFile(playLog);
    // ffmpeg repeats its progress report, so the last "frame=" holds the final count. Adding 6
    // skips that text, and atoi skips the padding: "frame=  200" gives 200.
    auto pos = log.rfind("frame=");
    ASSERT_NE(pos, std::string::npos) << log;
    EXPECT_EQ(std::atoi(log.c_str() + pos + 6), 200) << log;
}

// A second sender takes the path over while an RTMP viewer (ffprobe) plays
// it: the viewer's clock runs on across the change, without a jump, though
// the new sender's RTP timestamps start anywhere.
TEST(ServerWithFfmpeg, TakeoverKeepsTheRtmpViewersClock) {
    TakeoverServers srv;
    auto Url = [&](const std::string& path) { return srv.Url(path); };
    const std::string id = "tkclock-" + ShortID();
    const std::string path = "/" + id;
    // Port 0 lets the system choose a free port; BoundPort turns non-zero once it is known.
    // Sharing the registry lets the RTMP side find what the RTSP senders publish.
    auto rtmpSrv = rtmp::Server::NewRtmpServer("127.0.0.1:0", std::make_shared<RTSPStream>(srv.paths));
    std::atomic<bool> ended{false};
    // The server and flag are passed as parameters, not captured: parameters live in the
    // coroutine's frame, while captures would die with the temporary lambda at the first
    // suspension.
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<rtmp::Server> s, std::atomic<bool>& e) -> Task<> {
        (void)co_await s->Start();
        e = true;
    }(rtmpSrv, ended));
    ASSERT_TRUE(WaitFor([&] { return rtmpSrv->BoundPort() != 0; }));
    const TmpLog firstLog("tk-first");
    Child first(FfmpegPushArgs(Url(path), 30), firstLog);
    ASSERT_TRUE(WaitFor([&] { return srv.paths->GetPusher(path) != nullptr; }, std::chrono::seconds(15)));
    auto pusher = srv.paths->GetPusher(path);
    const auto firstSession = pusher->GetSource();

    const TmpLog probeLog("tk-probe");
    // Prints one decode time per video packet over a 7-second interval. The stream is addressed as
    // /live/ plus the ID, though it is published under the ID alone.
    Child probe({"ffprobe", "-hide_banner", "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "packet=dts_time", "-of", "csv=p=0", "-read_intervals", "%+7",
                 "rtmp://127.0.0.1:" + std::to_string(rtmpSrv->BoundPort()) + "/live/" + id},
                probeLog);
    ASSERT_TRUE(WaitFor([&] { return pusher->GetPlayers().size() == 1; }, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const TmpLog secondLog("tk-second");
    Child second(FfmpegPushArgs(srv.TakeoverUrl(path), 30), secondLog);
    const bool rebound = WaitFor([&] { return pusher->GetSource() != firstSession; }, std::chrono::seconds(15));
    ASSERT_TRUE(rebound);
    EXPECT_EQ(probe.Wait(std::chrono::seconds(40)), 0) << ReadFile(probeLog);
    std::istringstream lines(ReadFile(probeLog));
    std::vector<double> times;
    for (std::string line; std::getline(lines, line);) {
        char* end = nullptr;
        const double t = std::strtod(line.c_str(), &end);
        // Keeps a line only if the whole of it is a number, so blank lines and values such as
        // "N/A" are dropped.
        if (end != line.c_str() && *end == '\0') times.push_back(t);
    }
    // About 7 s of pictures at 25 a second, across the change.
    ASSERT_GT(times.size(), 120u) << ReadFile(probeLog);
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 0.0) << i;
        // The usual step is 0.04 s. Equal times are allowed and a pause of up to half a second is
        // tolerated at the change, but a step back or a larger leap fails.
        EXPECT_LT(times[i] - times[i - 1], 0.5) << i;
    }
    rtmpSrv->Stop();
    // The coroutine writes to the local flag through a reference, so the test waits for Start to
    // return before leaving the scope.
    WaitFor([&] { return ended.load(); });
}

TEST(ServerWithFfmpeg, DigestAuthorization) {
    const std::string path = "/ffmpeg/auth-" + ShortID();
    auto paths = PathRegistry::New();
    // Both settings are made before the server is built: the password source and the switch that
    // turns authorization on.
    TestServer srv(paths, ContextWith([](RtspContext& c) {
                       c.Auth = std::make_shared<OneUser>();
                       c.Settings.SetAuthorizationEnable(1);
                   }));
    auto Url = [&](const std::string& path, const std::string& userinfo) { return ::Url(path, userinfo, srv.port); };

    const TmpLog senderLog("auth-sender");
    // Publishing is given credentials too, since the setting belongs to the whole server.
    Child sender(FfmpegPushArgs(Url(path, "alice:s3cret@"), 30), senderLog);
    EXPECT_TRUE(WaitFor([&] { return paths->GetPusher(path) != nullptr; }, std::chrono::seconds(15)));

    const TmpLog badLog("auth-bad");
    // The user name is a known one, so the password lookup succeeds and the refusal must come from
    // the wrong password.
    Child bad({"ffprobe", "-hide_banner", "-rtsp_transport", "tcp", Url(path, "alice:wrong@")}, badLog);
    EXPECT_NE(bad.Wait(std::chrono::seconds(20)), 0);
    // A non-zero exit could have other causes, such as a missing stream; the 401 in the log ties
    // it to authorization.
    EXPECT_NE(ReadFile(badLog).find("401"), std::string::npos) << ReadFile(badLog);

    const TmpLog goodLog("auth-good");
    // Same path and user with the right password, which shows that the stream itself was playable.
    Child good(FfmpegPlayArgs(Url(path, "alice:s3cret@"), 2), goodLog);
    EXPECT_EQ(good.Wait(std::chrono::seconds(20)), 0) << ReadFile(goodLog);
}
