#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <sys/socket.h>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "app/http_server.hpp"
#include "app/ipc_manage.hpp"
#include "app/router.hpp"
#include "hub/pusher.hpp"
#include "hub/registry.hpp"
#include "rtsp/fixtures.hpp"

using namespace camrelay;
using namespace camrelay::testing;
using namespace std::chrono_literals;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

HttpResponse get(uint16_t port, const std::string& target) {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{5, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    HttpRequest req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    p.body_limit(64 << 20);
    http::read(sock, buf, p);
    return p.release();
}

// The value of one sample line of a scrape, or -1 when it is absent.
double sample(const std::string& page, const std::string& series) {
    std::istringstream in(page);
    for (std::string line; std::getline(in, line);)
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
            return std::stod(line.substr(series.size() + 1));
    return -1;
}

class MetricsApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        IpcManage::Options opt;
        opt.retryInterval = 20ms;
        reg = IpcManage::New(opt);
        // Every pull fails the way a camera refusing its credentials does.
        reg->SetPullFactory([](const std::string& url, const std::string&, const std::string&, int,
                          int) -> Result<std::shared_ptr<Pull>> {
            return Error("pull " + url + ": 401 Unauthorized");
        });
        auto r = HttpServer::Listen(0, NewRestRouter(reg, paths));
        ASSERT_TRUE(r) << r.error().String();
        srv = *r;
        asio::co_spawn(srv->GetExecutor(), srv->Serve(), [](std::exception_ptr, Error) {});
        Spawn(Runtime::Get().Next(), [](std::shared_ptr<IpcManage> r) -> Task<> { co_await r->startWorker(); }(reg));
        Spawn(Runtime::Get().Next(), [](std::shared_ptr<IpcManage> r) -> Task<> { co_await r->stopWorker(); }(reg));
    }
    void TearDown() override {
        if (srv) srv->Close();
        if (reg) {
            reg->Close();
            for (auto& r : reg->queryIPC("")) r->Stop();
        }
    }
    void run(Task<> t) {
        std::promise<void> done;
        Spawn(Runtime::Get().Next(), [](Task<> t, std::promise<void>& d) -> Task<> {
            co_await std::move(t);
            d.set_value();
        }(std::move(t), done));
        ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    }

    std::shared_ptr<IpcManage> reg;
    // The routes' own registry of published paths, not the process's.
    std::shared_ptr<PathRegistry> paths = PathRegistry::New();
    std::shared_ptr<HttpServer> srv;
};

}  // namespace

TEST_F(MetricsApiTest, CamerasOnThePageWithEscapedIdsUntilDeleted) {
    const std::string odd = "we\"ird\\cam\nx";
    const std::string oddLabel = R"(we\"ird\\cam\nx)";
    run(reg->addIPC(odd, "rtsp://admin:s3cret@127.0.0.1:1/h264"));
    run(reg->addIPC("cam1", "rtsp://127.0.0.1:1/other"));

    // The counters only go up while the supervisor retries.
    std::string page;
    double last = 0;
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(100ms);
        auto res = get(srv->Port(), "/metrics");
        ASSERT_EQ(res.result_int(), 200);
        EXPECT_EQ(res[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
        page = res.body();
        const double attempts = sample(page, "camrelay_camera_pull_attempts_total{id=\"" + oddLabel + "\"}");
        EXPECT_GE(attempts, last + 1) << page;
        last = attempts;
    }
    EXPECT_GE(sample(page, "camrelay_camera_pull_failures_total{id=\"" + oddLabel + "\"}"), 1);
    EXPECT_EQ(sample(page, "camrelay_cameras"), 2);
    EXPECT_EQ(sample(page, "camrelay_cameras_online"), 0);
    EXPECT_EQ(sample(page, "camrelay_camera_online{id=\"cam1\"}"), 0);
    EXPECT_NE(page.find("# TYPE camrelay_camera_pull_attempts_total counter\n"), std::string::npos);
    EXPECT_EQ(page.find("s3cret"), std::string::npos);
    EXPECT_GT(sample(page, "process_resident_memory_bytes"), 0);
    EXPECT_GE(sample(page, "camrelay_threads"), 1);
    EXPECT_EQ(sample(page, "camrelay_build_info{version=\"" CAMRELAY_TEST_VERSION "\"}"), 1);
    // Requests by route, the unknown paths under one label (the counts are
    // the process's: other tests' requests are in them too).
    const std::string other404 = "camrelay_api_requests_total{route=\"other\",code=\"404\"}";
    const double before = std::max(0.0, sample(page, other404));
    get(srv->Port(), "/no/such/path");
    page = get(srv->Port(), "/metrics").body();
    EXPECT_GE(sample(page, "camrelay_api_requests_total{route=\"/metrics\",code=\"200\"}"), 3);
    EXPECT_EQ(sample(page, other404), before + 1);

    run(reg->delIPC(odd));
    std::this_thread::sleep_for(50ms);
    page = get(srv->Port(), "/metrics").body();
    EXPECT_EQ(page.find(oddLabel), std::string::npos) << page;
    EXPECT_EQ(sample(page, "camrelay_cameras"), 1);
}

TEST_F(MetricsApiTest, StatsOfOneCameraAllAndUnknown) {
    run(reg->addIPC("cam1", "rtsp://admin:s3cret@127.0.0.1:1/h264"));
    std::this_thread::sleep_for(100ms);

    auto res = get(srv->Port(), "/manage/stats?id=nope");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res.body(), R"({"list":[]})");

    for (const std::string target : {"/manage/stats?id=cam1", "/manage/stats"}) {
        SCOPED_TRACE(target);
        res = get(srv->Port(), target);
        ASSERT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body().find("s3cret"), std::string::npos) << res.body();
        auto v = boost::json::parse(res.body());
        const auto& list = v.at("list").as_array();
        ASSERT_EQ(list.size(), 1u);
        const auto& cam = list[0].as_object();
        const std::vector<std::string> keys = {"id",           "path",           "online",   "codec",
                                               "width",        "height",         "fps",      "bitrate_kbps",
                                               "gop_frames",   "received_bytes", "last_frame_ms_ago",
                                               "reconnects",   "last_error",     "viewers"};
        ASSERT_EQ(cam.size(), keys.size());
        size_t i = 0;
        for (const auto& kv : cam) EXPECT_EQ(kv.key(), keys[i++]);
        EXPECT_EQ(cam.at("id").as_string(), "cam1");
        EXPECT_EQ(cam.at("path").as_string(), "/rtsp_cam1");
        EXPECT_FALSE(cam.at("online").as_bool());
        EXPECT_EQ(cam.at("received_bytes").as_int64(), 0);
        EXPECT_TRUE(cam.at("last_frame_ms_ago").is_null());
        const std::string err(cam.at("last_error").as_string());
        EXPECT_NE(err.find("401 Unauthorized"), std::string::npos) << err;
        EXPECT_TRUE(cam.at("viewers").as_array().empty());
    }
}

TEST_F(MetricsApiTest, StreamsOfTheRegistryGivenAreShownWithEveryProtocol) {
    SocketPair sp;
    auto session = MakeSession(sp, "/pushed_here");
    session->VCodec = "H264";
    auto pusher = Pusher::NewPusher(session);
    ASSERT_TRUE(paths->AddPusher(pusher));
    pusher->QueueRTP(Rtp(RTP_TYPE_VIDEO, 0, 3000, true, {0x65, 1}));
    ASSERT_TRUE(WaitFor([&] { return pusher->Stats() && pusher->Stats()->Read(false).receivedFrames == 1; }));

    const std::string page = get(srv->Port(), "/metrics").body();
    const std::string path = "path=\"/pushed_here\"";
    EXPECT_EQ(sample(page, "camrelay_stream_received_frames_total{" + path + "}"), 1) << page;
    EXPECT_EQ(sample(page, "camrelay_stream_key_frames_total{" + path + "}"), 1) << page;
    // Every protocol reads 0 while nobody watches, so that a rate over it
    // is defined from the start.
    for (const char* proto : {"rtsp_tcp", "rtsp_udp", "flv", "rtmp", "ws_flv"}) {
        SCOPED_TRACE(proto);
        const std::string labels = "{" + path + ",protocol=\"" + proto + "\"}";
        EXPECT_EQ(sample(page, "camrelay_stream_viewers" + labels), 0) << page;
        EXPECT_EQ(sample(page, "camrelay_stream_sent_bytes_total" + labels), 0) << page;
    }
    auto list = boost::json::parse(get(srv->Port(), "/manage/stats").body()).at("list").as_array();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("path").as_string(), "/pushed_here");
    EXPECT_EQ(list[0].at("id").as_string(), "");

    paths->RemovePusher(pusher);
    session->Stop();
    EXPECT_EQ(get(srv->Port(), "/metrics").body().find("/pushed_here"), std::string::npos);
}
