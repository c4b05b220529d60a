#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "rtp/rtp_parser.hpp"
#include "rtsp/configs.hpp"
#include "rtsp/response_reader.hpp"
#include "rtsp_client/rtsp_client.hpp"
#include "support/capture_sink.hpp"
#include "support/mem_reader.hpp"
#include "support/scripted_peer.hpp"
#include "support/wait_for.hpp"

using namespace camrelay;
using namespace std::chrono_literals;
using camrelay::testing::CaptureSink;
using camrelay::testing::MemReader;
using camrelay::testing::ScriptedPeer;
using camrelay::testing::WaitFor;

namespace {

ResponseResult ReadFromMemory(std::string_view bytes, bool stopped, std::string* transcript = nullptr) {
    asio::io_context ctx;
    MemReader reader(bytes);
    std::atomic<bool> flag{stopped};
    std::string t;
    auto fut = asio::co_spawn(ctx, ReadRTSPResponse(reader, flag, t), asio::use_future);
    ctx.run();
    if (transcript) *transcript = t;
    return fut.get();
}

}  // namespace

TEST(ReadRTSPResponse, HeadRules) {
    std::string transcript;
    auto [resp, err] = ReadFromMemory(
        "RTSP/1.0 401 Unauthorized here\r\n"
        "CSeq: 3\r\n"
        "WWW-Authenticate: Basic realm=\"x\"\r\n"
        "WWW-Authenticate: Digest realm=\"x\", nonce=\"y\"\r\n"
        "Session:  12345678;timeout=60 \r\n"
        "Content-Base: rtsp://h/a/\r\n"
        "content-location:rtsp://h:8554/b \r\n"
        "Date: Fri, 18 Dec 2026 10:00:00 GMT\r\n"
        "Content-Length: 5\r\n"
        "\r\n"
        "hello",
        false, &transcript);
    ASSERT_TRUE(resp);
    EXPECT_EQ(err.String(), "Response StatusCode is :401");
    EXPECT_EQ(resp->Version, "RTSP/1.0");
    EXPECT_EQ(resp->StatusCode, 401);
    EXPECT_EQ(resp->Status, "Unauthorized");  // only the first word of the reason
    EXPECT_EQ(resp->Body, "hello");
    EXPECT_EQ(resp->HeaderText("CSeq"), "3");
    EXPECT_EQ(resp->HeaderText("Session"), "12345678;timeout=60");
    EXPECT_EQ(resp->Header.count("Date"), 0u);  // a value with a colon is dropped...
    // ...but for the URL headers, which tell what the controls are relative to.
    EXPECT_EQ(resp->HeaderText("Content-Base"), "rtsp://h/a/");
    EXPECT_EQ(resp->HeaderText("content-location"), "rtsp://h:8554/b");
    ASSERT_TRUE(resp->Header["WWW-Authenticate"].IsList());
    EXPECT_EQ(resp->Header["WWW-Authenticate"].List()->size(), 2u);
    EXPECT_EQ(transcript.substr(transcript.size() - 9), "\r\n\r\nhello");
}

TEST(ReadRTSPResponse, StatusAndLengthCases) {
    struct Case {
        std::string bytes;
        bool stopped;
        bool hasResp;
        std::string err;
        std::string body;
    };
    const Case cases[] = {
        {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", false, true, "", ""},
        {"RTSP/1.0 300 Multiple\r\n\r\n", false, true, "", ""},
        {"RTSP/1.0 301 Moved\r\n\r\n", false, true, "Response StatusCode is :301", ""},
        {"RTSP/1.0 199 Early\r\n\r\n", false, true, "Response StatusCode is :199", ""},
        {"RTSP/1.0 200\r\n\r\n", false, false, "StatusCode Line error:RTSP/1.0 200", ""},
        {"\r\nRTSP/1.0 200 OK\r\n\r\n", false, false, "StatusCode Line error:", ""},
        {"RTSP/1.0 2x0 OK\r\n\r\n", false, false, "strconv.Atoi: parsing \"2x0\": invalid syntax", ""},
        {"RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\nrest", false, true, "", ""},
        {"RTSP/1.0 200 OK\r\nContent-Length: -4\r\n\r\nrest", false, true, "", ""},
        {"RTSP/1.0 200 OK\r\nContent-Length:3\r\n\r\nabcdef", false, true, "", "abc"},
        {"RTSP/1.0 200 OK\r\nContent-Length: 3x\r\n\r\n", false, false,
         "strconv.Atoi: parsing \"3x\": invalid syntax", ""},
        {"RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nshort", false, false, "Read content err.ContentLength:10", ""},
        {"RTSP/1.0 200 OK\r\nContent-Length: 9000000000\r\n\r\n", false, false,
         "RTSP body too large.ContentLength:9000000000", ""},
        {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n", false, false, "EOF", ""},
        {"RTSP/1.0 200 OK\nCSeq: 1\n\n", false, true, "", ""},  // bare line feeds end lines too
        {"RTSP/1.0 200 OK\r\n\r\n", true, false, "Client Stoped.", ""},
        {"RTSP/1.0 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", false, false, "RTSP head too long", ""},
        {"RTSP/1.0 200 OK\r\n" + std::string(3000, 'x').append("\r\n") + std::string(20, 'y') + "\r\n", false,
         false, "EOF", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 60));
        auto [resp, err] = ReadFromMemory(c.bytes, c.stopped);
        EXPECT_EQ(resp.has_value(), c.hasResp);
        EXPECT_EQ(err.String(), c.err);
        if (resp) {
            EXPECT_EQ(resp->Body, c.body);
        }
    }
    // Many short header lines add up to the same head limit.
    std::string many = "RTSP/1.0 200 OK\r\n";
    while (many.size() < kMaxRTSPHeadBytes + 100) many += "X-Filler: 0123456789\r\n";
    auto [resp, err] = ReadFromMemory(many + "\r\n", false);
    EXPECT_FALSE(resp);
    EXPECT_EQ(err.String(), "RTSP head too long");
}

namespace {

// An io_context on its own thread, like one loop of the runtime.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        guard_.emplace(asio::make_work_guard(ioc_));
        thread_ = std::thread([this] { ioc_.run(); });
    }
    void TearDown() override {
        for (auto& c : clients_) c->Stop();
        guard_.reset();
        thread_.join();
    }

    std::shared_ptr<RTSPClient> MakeClient(std::string url, int64_t keepaliveMillis = 0) {
        // The clients log into the test's sink, with its debug setting.
        auto context = std::make_shared<RtspContext>(*CurrentRtspContext());
        context->Log = sink_;
        context->Settings.SetDebugLogEnable(debug_ ? 1 : 0);
        auto c = NewRTSPClient(std::move(url), keepaliveMillis, "TestAgent/1.0", std::move(context));
        EXPECT_TRUE(c) << c.error().String();
        clients_.push_back(*c);
        return *c;
    }

    tcp::socket Connect(ScriptedPeer& peer) {
        tcp::socket s(ioc_);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), peer.Port()));
        EXPECT_TRUE(peer.Accept());
        return s;
    }

    template <class T>
    std::future<T> Run(Task<T> task) {
        return asio::co_spawn(ioc_, std::move(task), asio::use_future);
    }

    // Reads one request, checks its first line and CSeq, and answers it.
    std::string Expect(ScriptedPeer& peer, const std::string& firstLine, int cseq, const std::string& answer) {
        auto req = peer.ReadRequest();
        EXPECT_TRUE(req) << "no request, wanted " << firstLine;
        if (!req) return "";
        EXPECT_TRUE(req->starts_with(firstLine + "\r\n")) << *req;
        EXPECT_NE(req->find("\r\nCSeq: " + std::to_string(cseq) + "\r\n"), std::string::npos) << *req;
        EXPECT_NE(req->find("\r\nUser-Agent: TestAgent/1.0\r\n"), std::string::npos) << *req;
        requests_.push_back(*req);
        if (!answer.empty()) peer.Send(answer);
        return *req;
    }

    static std::string OK(int cseq, const std::string& extra = "", const std::string& body = "") {
        std::string s = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra;
        if (!body.empty()) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return s + "\r\n" + body;
    }

    // Answers OPTIONS, DESCRIBE (one video track), SETUP and PLAY.
    void ServeMinimal(ScriptedPeer& peer, const std::string& base) {
        Expect(peer, "OPTIONS " + base + " RTSP/1.0", 1, OK(1));
        Expect(peer, "DESCRIBE " + base + " RTSP/1.0", 2,
               OK(2, "Content-Type: application/sdp\r\n",
                  "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n"));
        Expect(peer, "SETUP " + base + "/track1 RTSP/1.0", 3, OK(3, "Session: s1\r\n"));
        Expect(peer, "PLAY " + base + " RTSP/1.0", 4, OK(4, "Session: s1\r\n"));
    }

    static std::string RTP(uint16_t seq, std::string_view payload = "xyz") {
        std::string p = {'\x80', '\x60', char(seq >> 8), char(seq & 0xff), 0, 0, 0, 1, 0, 0, 0, 2};
        return p + std::string(payload);
    }

    asio::io_context ioc_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
    std::thread thread_;
    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
    bool debug_ = false;  // the clients made next log each step
    std::vector<std::shared_ptr<RTSPClient>> clients_;
    std::vector<std::string> requests_;
};

// Collects packets delivered to a client's RTPHandles.
struct Collector {
    std::mutex mu;
    std::vector<RTPPackPtr> packs;
    void Install(RTSPClient& c) {
        c.RTPHandles.push_back([this](const RTPPackPtr& p) {
            std::lock_guard lk(mu);
            packs.push_back(p);
        });
    }
    bool WaitFor(size_t n, std::chrono::milliseconds timeout = 5s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lk(mu);
                if (packs.size() >= n) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::vector<RTPPackPtr> Get() {
        std::lock_guard lk(mu);
        return packs;
    }
};

}  // namespace

TEST_F(ClientTest, RequestsNumberCSeqAndHideCredentials) {
    ScriptedPeer peer;
    auto client = MakeClient("rtsp://admin:secret@camera.test:8554/live/ch1?x=1");
    client->AttachConn(Connect(peer), 2s);
    EXPECT_EQ(client->String(), "client[rtsp://camera.test:8554/live/ch1?x=1]");

    RTSPClient::HeaderMap h{{"Require", "implicit-play"}};
    auto first = Run(client->Request("OPTIONS", h));
    Expect(peer, "OPTIONS rtsp://camera.test:8554/live/ch1?x=1 RTSP/1.0", 1, OK(1, "Public: OPTIONS, PLAY\r\n"));
    auto [resp, err] = first.get();
    ASSERT_TRUE(resp);
    EXPECT_FALSE(err) << err.String();
    EXPECT_EQ(resp->HeaderText("Public"), "OPTIONS, PLAY");
    EXPECT_EQ(h["User-Agent"], "TestAgent/1.0");  // the caller's map receives the agent

    RTSPClient::HeaderMap none;
    EXPECT_FALSE(Run(client->RequestNoResp("OPTIONS", none)).get());  // consumes CSeq 2
    Expect(peer, "OPTIONS rtsp://camera.test:8554/live/ch1?x=1 RTSP/1.0", 2, "");
    RTSPClient::HeaderMap setup{{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}};
    auto third = Run(client->RequestWithPath("SETUP", "rtsp://camera.test:8554/live/ch1/track1", setup, true));
    Expect(peer, "SETUP rtsp://camera.test:8554/live/ch1/track1 RTSP/1.0", 3,
           "RTSP/1.0 401 Unauthorized\r\nCSeq: 3\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n");
    auto [resp3, err3] = third.get();
    ASSERT_TRUE(resp3);
    EXPECT_EQ(resp3->StatusCode, 401);
    EXPECT_EQ(err3.String(), "Response StatusCode is :401");
    EXPECT_EQ(client->Seq, 3);

    for (const auto& r : requests_) EXPECT_EQ(r.find("secret"), std::string::npos) << r;
    for (const auto& l : sink_->Lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST_F(ClientTest, CheckAuthPicksTheDigestChallenge) {
    auto client = MakeClient("rtsp://u:p@h/a");
    auto with = [](std::vector<std::string> values, int status = 401) {
        Response r;
        r.StatusCode = status;
        if (values.size() == 1) r.Header["WWW-Authenticate"] = values[0];
        if (values.size() > 1) r.Header["WWW-Authenticate"] = values;
        return r;
    };
    const std::string digest = R"(Digest realm="r", nonce="n")";
    struct Case {
        Response resp;
        bool ok;
        std::string errOrPrefix;
    };
    const Case cases[] = {
        {with({digest}, 200), true, ""},
        {with({}), true, ""},
        {with({"Negotiate abc"}), true, ""},
        {with({"Negotiate abc", "Kerberos"}), false, "auth error"},
        // Digest wins over Basic in any order.
        {with({"Basic realm=\"r\"", digest}), true, "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"rtsp://h:554/a\""},
        {with({digest, "Basic realm=\"r\""}), true, "Digest username=\"u\""},
        {with({digest}), true, "Digest username=\"u\""},
        // Basic only when nothing better is offered: user "u", password "p".
        {with({"Basic realm=\"r\""}), true, "Basic dTpw"},
        {with({"basic realm=\"r\""}), true, "Basic dTpw"},
        {with({"Basic realm=\"r\"", "Basic realm=\"q\""}), true, "Basic dTpw"},
        {with({"Negotiate abc", "Basic realm=\"r\""}), true, "Basic dTpw"},
    };
    for (const auto& c : cases) {
        auto got = client->checkAuth("DESCRIBE", c.resp);
        ASSERT_EQ(got.ok(), c.ok) << c.errOrPrefix;
        if (c.ok) {
            if (c.errOrPrefix.empty())
                EXPECT_EQ(*got, "");
            else if (c.errOrPrefix.starts_with("Basic"))
                EXPECT_EQ(*got, c.errOrPrefix);
            else
                EXPECT_TRUE(got->starts_with(c.errOrPrefix)) << *got;
        } else {
            EXPECT_EQ(got.error().String(), c.errOrPrefix);
        }
    }
    // Without credentials a Basic challenge has no answer: the 401 stands.
    auto anonymous = MakeClient("rtsp://h/a");
    auto none = anonymous->checkAuth("DESCRIBE", with({"Basic realm=\"r\""}));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
}

TEST(TrackURL, BaseAndControlAsPlayersJoinThem) {
    struct Case {
        std::string contentBase, contentLocation, request, control, want;
    };
    const Case cases[] = {
        // GStreamer's answer to a URL with a query.
        {"rtsp://h/cam/", "", "rtsp://h/cam?c1", "stream=0", "rtsp://h/cam/stream=0"},
        {"", "", "rtsp://h/cam?c1", "stream=0", "rtsp://h/cam?c1/stream=0"},
        {"", "rtsp://h/loc", "rtsp://h/cam", "trackID=1", "rtsp://h/loc/trackID=1"},
        {"rtsp://h/base", "rtsp://h/loc", "rtsp://h/cam", "trackID=1", "rtsp://h/base/trackID=1"},
        {"", "", "rtsp://h/live/", "trackID=1", "rtsp://h/live/trackID=1"},
        {"rtsp://h/a//", "", "rtsp://h/x", "//t1", "rtsp://h/a/t1"},  // exactly one "/" between
        {"rtsp://h/a/", "", "rtsp://h/x", "RTSP://other/abs/t", "RTSP://other/abs/t"},
        {"rtsp://h/a/", "", "rtsp://h/x", "rtsps://other/abs/t", "rtsps://other/abs/t"},
        {"rtsp://h/cam/realmonitor?channel=1&subtype=0/", "", "rtsp://h/cam/realmonitor?channel=1&subtype=0",
         "trackID=0", "rtsp://h/cam/realmonitor?channel=1&subtype=0/trackID=0"},
        // Credentials of a base never reach a request line.
        {"rtsp://u:p@h/cam/", "", "rtsp://h/cam", "s0", "rtsp://h/cam/s0"},
        // A base that cannot name the stream is passed over.
        {"/cam/", "", "rtsp://h/cam", "s0", "rtsp://h/cam/s0"},
        {"http://h/cam/", "rtsp://h/loc/", "rtsp://h/cam", "s0", "rtsp://h/loc/s0"},
        {"rtsp:///cam/", "", "rtsp://h/cam", "s0", "rtsp://h/cam/s0"},
    };
    for (const auto& c : cases) {
        Response r;
        if (!c.contentBase.empty()) r.Header["Content-Base"] = c.contentBase;
        if (!c.contentLocation.empty()) r.Header["Content-Location"] = c.contentLocation;
        EXPECT_EQ(TrackURL(ControlBaseURL(r, c.request), c.control), c.want) << c.contentBase << " " << c.control;
    }
    Response lower;
    lower.Header["Content-base"] = "rtsp://h/b/";
    EXPECT_EQ(ControlBaseURL(lower, "rtsp://h/x"), "rtsp://h/b/");
}

TEST_F(ClientTest, FullNegotiationWithDigestThenMediaThenIdleStop) {
    ScriptedPeer peer;
    auto client = MakeClient("rtsp://admin:secret@camera.test/live/");
    Collector got;
    got.Install(*client);
    std::atomic<int> stops{0};
    std::vector<int> order;
    std::atomic<bool> handled{false};
    client->StopHandles.push_back([&] { order.push_back(1), ++stops; });
    client->StopHandles.push_back([&] { order.push_back(2), handled = true; });

    auto started = Run(client->StartOnConn(Connect(peer), 1s));
    const std::string base = "rtsp://camera.test/live/";
    // Responses are computed with hashlib (see digest_test.cpp) for admin/Cam/secret, nonce 4b1d and
    // uri rtsp://camera.test:554/live/ (the port is added to the uri, not to the request line).
    const std::string challenge =
        "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Digest realm=\"Cam\", nonce=\"4b1d\"\r\n\r\n";
    auto authFor = [](const std::string& response) {
        return "Authorization: Digest username=\"admin\", realm=\"Cam\", nonce=\"4b1d\", "
               "uri=\"rtsp://camera.test:554/live/\", response=\"" +
               response + "\"\r\n";
    };
    auto opt = Expect(peer, "OPTIONS " + base + " RTSP/1.0", 1, OK(1));
    EXPECT_NE(opt.find("\r\nRequire: implicit-play\r\n"), std::string::npos);
    EXPECT_EQ(opt.find("Authorization"), std::string::npos);
    auto d1 = Expect(peer, "DESCRIBE " + base + " RTSP/1.0", 2, challenge);
    EXPECT_NE(d1.find("\r\nAccept: application/sdp\r\n"), std::string::npos);
    const std::string sdp =
        "v=0\r\n"
        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=control:trackID=2\r\n"
        "m=application 0 RTP/AVP 107\r\na=control:trackID=3\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:RTSP://camera.test/live/trackID=1\r\n";
    auto d2 = Expect(peer, "DESCRIBE " + base + " RTSP/1.0", 3, OK(3, "", sdp));
    EXPECT_NE(d2.find(authFor("2165910b99f65a3ebfc6ce8e28986e72")), std::string::npos) << d2;
    EXPECT_NE(d2.find("\r\nAccept: application/sdp\r\n"), std::string::npos);
    // Audio comes first in the description; it still gets channels 2-3, video 0-1.
    auto s1 = Expect(peer, "SETUP rtsp://camera.test/live/trackID=2 RTSP/1.0", 4,
                     OK(4, "Session: 66334873;timeout=60\r\nTransport: RTP/AVP/TCP;interleaved=6-7\r\n"));
    EXPECT_NE(s1.find("\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"), std::string::npos) << s1;
    EXPECT_EQ(s1.find("Session:"), std::string::npos);
    EXPECT_NE(s1.find(authFor("2e2e2a199c7141ab368b3ac38f543be2")), std::string::npos) << s1;
    auto s2 = Expect(peer, "SETUP RTSP://camera.test/live/trackID=1 RTSP/1.0", 5, OK(5, "Session: 66334873;timeout=60\r\n"));
    EXPECT_NE(s2.find("\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"), std::string::npos) << s2;
    // The id alone goes back, without the answer's timeout parameter.
    EXPECT_NE(s2.find("\r\nSession: 66334873\r\n"), std::string::npos) << s2;
    auto play = Expect(peer, "PLAY " + base + " RTSP/1.0", 6, OK(6));
    EXPECT_NE(play.find("\r\nSession: 66334873\r\n"), std::string::npos) << play;
    EXPECT_NE(play.find(authFor("5aa2d4ee4f1fdec61a75a20ec2f86ac5")), std::string::npos) << play;

    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    Error err = started.get();
    ASSERT_FALSE(err) << err.String();
    EXPECT_EQ(client->Status, "OK");
    EXPECT_EQ(client->SDPRaw, sdp);
    EXPECT_EQ(client->AControl, "trackID=2");
    EXPECT_EQ(client->ACodec, "MPEG4-GENERIC");
    EXPECT_EQ(client->VControl, "RTSP://camera.test/live/trackID=1");
    EXPECT_EQ(client->VCodec, "H264");

    // Media in order; an unknown channel and an RTSP message in between are skipped.
    peer.SendFrame(0, RTP(1, "v1"));
    peer.SendFrame(5, "ignored");
    peer.SendFrame(2, RTP(7, "a1"));
    // Its body looks like a frame header and must be consumed as body.
    peer.Send("RTSP/1.0 200 OK\r\nCSeq: 7\r\nContent-Length: 4\r\n\r\n" + std::string("$\0\0\1", 4));
    peer.SendFrame(3, "rtcp-a");
    peer.SendFrame(1, "rtcp-v");
    peer.SendFrame(0, RTP(2, "v2"));
    ASSERT_TRUE(got.WaitFor(5));
    auto packs = got.Get();
    ASSERT_EQ(packs.size(), 5u);
    const std::pair<int, std::string> want[] = {
        {RTP_TYPE_VIDEO, RTP(1, "v1")},      {RTP_TYPE_AUDIO, RTP(7, "a1")}, {RTP_TYPE_AUDIOCONTROL, "rtcp-a"},
        {RTP_TYPE_VIDEOCONTROL, "rtcp-v"}, {RTP_TYPE_VIDEO, RTP(2, "v2")},
    };
    for (size_t i = 0; i < packs.size(); ++i) {
        EXPECT_EQ(packs[i]->Type.value, want[i].first) << i;
        EXPECT_EQ(std::string(packs[i]->Buffer.begin(), packs[i]->Buffer.end()), want[i].second) << i;
    }
    EXPECT_EQ(client->InBytes.load(), int64_t(14 + 4 + 14 + 4 + 6 + 4 + 6 + 4 + 14 + 4));
    EXPECT_EQ(sink_->Count("unknow rtp pack type, channel:5"), 1u);

    // Silence longer than the timeout ends the client: stop handlers once, in order, connection closed.
    EXPECT_TRUE(WaitFor([&] { return handled.load(); }, 3s));
    EXPECT_TRUE(client->Stoped.load());
    EXPECT_TRUE(peer.WaitForEOF(2s));
    client->Stop();
    client->Stop();
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(client->GetConn(), nullptr);

    for (const auto& r : requests_) EXPECT_EQ(r.substr(0, r.find("\r\n")).find("secret"), std::string::npos) << r;
    for (const auto& l : sink_->Lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST_F(ClientTest, KeepaliveOptionsAreSentAndTheirAnswersSkipped) {
    ScriptedPeer peer;
    auto client = MakeClient("rtsp://127.0.0.1/cam", 100);
    Collector got;
    got.Install(*client);
    auto started = Run(client->StartOnConn(Connect(peer), 5s));
    ServeMinimal(peer, "rtsp://127.0.0.1/cam");
    ASSERT_FALSE(started.get());

    auto ka = Expect(peer, "OPTIONS rtsp://127.0.0.1/cam RTSP/1.0", 5,
                     "RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_NE(ka.find("\r\nRequire: implicit-play\r\n"), std::string::npos);
    EXPECT_EQ(ka.find("Session"), std::string::npos);
    peer.SendFrame(0, RTP(1));
    ASSERT_TRUE(got.WaitFor(1));
    Expect(peer, "OPTIONS rtsp://127.0.0.1/cam RTSP/1.0", 6, "");
    EXPECT_TRUE(WaitFor([&] { return sink_->Count("<<<[IN]\nRTSP/1.0 200 OK\r\nCSeq: 5\r\n") == 1; }));

    client->Stop();
    EXPECT_TRUE(peer.WaitForEOF(2s));
    // The read and keepalive tasks end and let go of the client.
    EXPECT_TRUE(WaitFor([&] { return client.use_count() == 2; })) << client.use_count();
    // A read error after Stop is expected and not logged.
    EXPECT_EQ(sink_->Count("client.connRW.ReadByte err"), 0u);
}

TEST_F(ClientTest, LostPacketDiagnostics) {
    debug_ = true;
    ScriptedPeer peer;
    auto client = MakeClient("rtsp://127.0.0.1/cam");
    Collector got;
    got.Install(*client);
    auto started = Run(client->StartOnConn(Connect(peer), 5s));
    ServeMinimal(peer, "rtsp://127.0.0.1/cam");
    ASSERT_FALSE(started.get());
    for (uint16_t sn : {10, 13, 14, 65535, 0, 5}) peer.SendFrame(0, RTP(sn));
    ASSERT_TRUE(got.WaitFor(6));
    auto lost = [&](std::string_view needle) { return sink_->Count(needle); };
    EXPECT_EQ(lost("client[rtsp://127.0.0.1/cam], 2 packets lost, current SN=13, last SN=10\n"), 1u);
    EXPECT_EQ(lost("65520 packets lost, current SN=65535, last SN=14"), 1u);
    // 65535 -> 0 is in order; after SN 0 nothing is compared.
    EXPECT_EQ(lost("packets lost"), 2u);
    EXPECT_EQ(lost("read rtp frame."), 0u);  // the first statistics line comes after about 20 s
    client->Stop();
    EXPECT_TRUE(WaitFor([&] { return client.use_count() == 2; }));
}

TEST_F(ClientTest, StartFailures) {
    {
        auto client = MakeClient("http://127.0.0.1:1/x");
        EXPECT_EQ(Run(client->Start(1s)).get().String(), "RTSP url is invalid");
        EXPECT_EQ(client->Status, "Error");
    }
    {
        // A closed port fails at the connect step.
        uint16_t port;
        {
            tcp::acceptor probe(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            port = probe.local_endpoint().port();
        }
        auto client = MakeClient("rtsp://127.0.0.1:" + std::to_string(port) + "/x");
        Error err = Run(client->Start(1s)).get();
        EXPECT_TRUE(err.String().starts_with("dial tcp 127.0.0.1:" + std::to_string(port) + ": ")) << err.String();
    }
    {
        // 401 without a challenge: the first error decides.
        ScriptedPeer peer;
        auto client = MakeClient("RTSP://127.0.0.1:" + std::to_string(peer.Port()) + "/x");
        auto started = Run(client->Start(2s));
        ASSERT_TRUE(peer.Accept());
        Expect(peer, "OPTIONS rtsp://127.0.0.1:" + std::to_string(peer.Port()) + "/x RTSP/1.0", 1, OK(1));
        Expect(peer, "DESCRIBE rtsp://127.0.0.1:" + std::to_string(peer.Port()) + "/x RTSP/1.0", 2,
               "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n\r\n");
        EXPECT_EQ(started.get().String(), "Response StatusCode is :401");
        EXPECT_EQ(client->Status, "Error");
    }
}

// UDP transport: the SETUP names the two ports the client bound, datagrams
// on them reach the handlers as media of their kind, the control
// connection has no read deadline any more while keepalives carry the
// session, and Stop gives the ports back.
TEST_F(ClientTest, UDPTransport) {
    ScriptedPeer peer;
    auto client = MakeClient("rtsp://127.0.0.1/cam", 200);
    client->TransType = TransType{TRANS_TYPE_UDP};
    Collector got;
    got.Install(*client);
    auto started = Run(client->StartOnConn(Connect(peer), 500ms));
    Expect(peer, "OPTIONS rtsp://127.0.0.1/cam RTSP/1.0", 1, OK(1));
    Expect(peer, "DESCRIBE rtsp://127.0.0.1/cam RTSP/1.0", 2,
           OK(2, "", "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n"));
    auto setup = Expect(peer, "SETUP rtsp://127.0.0.1/cam/track1 RTSP/1.0", 3, OK(3, "Session: u7;timeout=60\r\n"));
    const std::string key = "\r\nTransport: RTP/AVP/UDP;unicast;client_port=";
    const auto at = setup.find(key);
    ASSERT_NE(at, std::string::npos) << setup;
    int rtp = 0, rtcp = 0;
    ASSERT_EQ(std::sscanf(setup.c_str() + at + key.size(), "%d-%d", &rtp, &rtcp), 2) << setup;
    EXPECT_EQ(rtcp, rtp + 1);
    ASSERT_NE(client->UDPServer, nullptr);
    EXPECT_EQ(client->UDPServer->VPort, rtp);
    Expect(peer, "PLAY rtsp://127.0.0.1/cam RTSP/1.0", 4, OK(4, "Session: u7;timeout=60\r\n"));
    ASSERT_FALSE(started.get());

    asio::io_context sender;
    udp::socket out(sender, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string media = RTP(9, "v"), report = "rtcp-v";
    out.send_to(asio::buffer(media), udp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(rtp)));
    out.send_to(asio::buffer(report), udp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(rtcp)));
    ASSERT_TRUE(got.WaitFor(2));
    auto packs = got.Get();
    std::map<int, std::string> byType;
    for (const auto& p : packs) byType[p->Type.value] = std::string(p->Buffer.begin(), p->Buffer.end());
    EXPECT_EQ(byType[RTP_TYPE_VIDEO], media);
    EXPECT_EQ(byType[RTP_TYPE_VIDEOCONTROL], report);
    EXPECT_EQ(client->InBytes.load(), int64_t(media.size() + report.size()));

    // Three times the 500 ms timeout without a byte on the control
    // connection: still streaming, keepalives going out with the session.
    auto ka = Expect(peer, "OPTIONS rtsp://127.0.0.1/cam RTSP/1.0", 5, "");
    EXPECT_NE(ka.find("\r\nSession: u7\r\n"), std::string::npos) << ka;
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(client->Stoped.load());

    client->Stop();
    EXPECT_TRUE(peer.WaitForEOF(2s));
    EXPECT_EQ(client->UDPServer, nullptr);
    // The pair is free again once closed on the client's loop.
    EXPECT_TRUE(WaitFor([&] {
        boost::system::error_code ec;
        udp::socket probe(sender);
        probe.open(udp::v4(), ec);
        probe.bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(rtp)), ec);
        return !ec;
    }));
}

TEST_F(ClientTest, StopDuringNegotiationEndsIt) {
    ScriptedPeer peer;
    auto client = MakeClient("rtsp://127.0.0.1/cam");
    std::atomic<int> stops{0};
    client->StopHandles.push_back([&] { ++stops; });
    auto started = Run(client->StartOnConn(Connect(peer), 0ns));  // no deadline
    ASSERT_TRUE(peer.ReadRequest());
    std::thread a([&] { client->Stop(); });
    std::thread b([&] { client->Stop(); });
    a.join();
    b.join();
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(started.get());
    EXPECT_EQ(client->Status, "Error");
    EXPECT_EQ(stops.load(), 1);
    EXPECT_TRUE(peer.WaitForEOF(2s));
}

// A camera reached through a URL with a query answers with a Content-Base:
// the tracks are set up under it and PLAY goes to it.
TEST_F(ClientTest, SetupFollowsContentBase) {
    ScriptedPeer peer;
    auto client = MakeClient("rtsp://127.0.0.1/cam?c1");
    auto started = Run(client->StartOnConn(Connect(peer), 5s));
    Expect(peer, "OPTIONS rtsp://127.0.0.1/cam?c1 RTSP/1.0", 1, OK(1));
    Expect(peer, "DESCRIBE rtsp://127.0.0.1/cam?c1 RTSP/1.0", 2,
           OK(2, "Content-Base: rtsp://127.0.0.1/cam/\r\n",
              "v=0\r\na=control:*\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n"));
    Expect(peer, "SETUP rtsp://127.0.0.1/cam/stream=0 RTSP/1.0", 3, OK(3, "Session: s1\r\n"));
    Expect(peer, "PLAY rtsp://127.0.0.1/cam/ RTSP/1.0", 4, OK(4, "Session: s1\r\n"));
    ASSERT_FALSE(started.get());
}

// A camera that offers only Basic gets it after its challenge, and on every
// later request; no log line shows the credentials.
TEST_F(ClientTest, BasicAuthenticationAfterTheChallengeOnly) {
    ScriptedPeer peer;
    auto client = MakeClient("rtsp://admin:qsecret@127.0.0.1/cam");
    const std::string value = "Basic YWRtaW46cXNlY3JldA==";  // admin:qsecret
    ::testing::internal::CaptureStderr();
    auto started = Run(client->StartOnConn(Connect(peer), 5s));
    const std::string base = "rtsp://127.0.0.1/cam";
    auto opt = Expect(peer, "OPTIONS " + base + " RTSP/1.0", 1, OK(1));
    auto d1 = Expect(peer, "DESCRIBE " + base + " RTSP/1.0", 2,
                     "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n");
    auto d2 = Expect(peer, "DESCRIBE " + base + " RTSP/1.0", 3,
                     OK(3, "", "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n"));
    auto setup = Expect(peer, "SETUP " + base + "/track1 RTSP/1.0", 4, OK(4, "Session: s1\r\n"));
    auto play = Expect(peer, "PLAY " + base + " RTSP/1.0", 5, OK(5, "Session: s1\r\n"));
    ASSERT_FALSE(started.get());
    // A second client of the same camera does not tell again.
    auto again = MakeClient("rtsp://admin:qsecret@127.0.0.1/cam");
    Response challenge;
    challenge.StatusCode = 401;
    challenge.Header["WWW-Authenticate"] = "Basic realm=\"cam\"";
    EXPECT_EQ(*again->checkAuth("DESCRIBE", challenge), value);
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(opt.find("Authorization"), std::string::npos) << opt;
    EXPECT_EQ(d1.find("Authorization"), std::string::npos) << d1;
    for (const auto& r : {d2, setup, play}) EXPECT_NE(r.find("\r\nAuthorization: " + value + "\r\n"), std::string::npos) << r;
    EXPECT_EQ(sink_->Count("Authorization: Basic ***\r\n"), 3u);
    for (const auto& l : sink_->Lines()) {
        EXPECT_EQ(l.find("qsecret"), std::string::npos) << l;
        EXPECT_EQ(l.find("YWRtaW46cXNlY3JldA"), std::string::npos) << l;
    }
    size_t notices = 0;
    for (size_t at = err.find("Basic authentication"); at != std::string::npos;
         at = err.find("Basic authentication", at + 1))
        ++notices;
    EXPECT_EQ(notices, 1u) << err;
    EXPECT_NE(err.find("\"rtsp://127.0.0.1/cam\""), std::string::npos) << err;
    EXPECT_EQ(err.find("qsecret"), std::string::npos) << err;
}

namespace {

size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

bool UDPPortFree(int port) {
    asio::io_context ctx;
    boost::system::error_code ec;
    udp::socket probe(ctx);
    probe.open(udp::v4(), ec);
    probe.bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port)), ec);
    return !ec;
}

}  // namespace

// A camera that refuses interleaving (461) gets a UDP port pair and receive
// tasks; when the negotiation fails after that, all of it is given back at
// once, attempt after attempt, as the supervisor's retries make them.
TEST_F(ClientTest, FailedStartAfterUDPSetupReleasesPortsAndSockets) {
    enum class Fault { PlayRefused, SecondSetupRefused, PlayUnanswered };
    const std::pair<Fault, int> modes[] = {{Fault::PlayRefused, 20}, {Fault::SecondSetupRefused, 3},
                                           {Fault::PlayUnanswered, 3}};
    std::optional<size_t> baseline;
    for (auto [fault, attempts] : modes) {
        for (int attempt = 0; attempt < attempts; ++attempt) {
            SCOPED_TRACE(::testing::Message() << "fault " << int(fault) << " attempt " << attempt);
            ScriptedPeer peer;
            const std::string base = "rtsp://127.0.0.1:" + std::to_string(peer.Port()) + "/cam";
            auto created = NewRTSPClient(base, 0, "TestAgent/1.0");
            ASSERT_TRUE(created);
            auto client = std::move(*created);
            auto started = Run(client->Start(300ms));
            ASSERT_TRUE(peer.Accept());
            Expect(peer, "OPTIONS " + base + " RTSP/1.0", 1, OK(1));
            std::string sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";
            if (fault == Fault::SecondSetupRefused) sdp += "m=audio 0 RTP/AVP 0\r\na=control:track2\r\n";
            Expect(peer, "DESCRIBE " + base + " RTSP/1.0", 2, OK(2, "", sdp));
            Expect(peer, "SETUP " + base + "/track1 RTSP/1.0", 3,
                   "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\n\r\n");
            auto udpSetup = Expect(peer, "SETUP " + base + "/track1 RTSP/1.0", 4, OK(4, "Session: s1\r\n"));
            int rtp = 0;
            const auto at = udpSetup.find("client_port=");
            ASSERT_NE(at, std::string::npos) << udpSetup;
            rtp = std::atoi(udpSetup.c_str() + at + 12);
            ASSERT_GT(rtp, 0);
            EXPECT_FALSE(UDPPortFree(rtp));  // held while negotiating
            if (fault == Fault::SecondSetupRefused) {
                auto s2 = Expect(peer, "SETUP " + base + "/track2 RTSP/1.0", 5,
                                 "RTSP/1.0 454 Session Not Found\r\nCSeq: 5\r\n\r\n");
                EXPECT_NE(s2.find("RTP/AVP/UDP"), std::string::npos) << s2;
            } else {
                Expect(peer, "PLAY " + base + " RTSP/1.0", 5,
                       fault == Fault::PlayRefused ? "RTSP/1.0 500 Internal Server Error\r\nCSeq: 5\r\n\r\n" : "");
            }
            ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
            EXPECT_TRUE(started.get());
            EXPECT_EQ(client->Status, "Error");
            EXPECT_EQ(client->UDPServer, nullptr);
            EXPECT_EQ(client->GetConn(), nullptr);
            EXPECT_TRUE(peer.WaitForEOF(2s));
            EXPECT_TRUE(WaitFor([&] { return UDPPortFree(rtp) && UDPPortFree(rtp + 1); })) << rtp;
            // The receive tasks end and let go of the client.
            EXPECT_TRUE(WaitFor([&] { return client.use_count() == 1; })) << client.use_count();
            client.reset();
            if (!baseline) {
                baseline = OpenDescriptors();
            } else {
                EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= *baseline; }))
                    << OpenDescriptors() << " descriptors open, " << *baseline << " after the first attempt";
            }
        }
    }
}
