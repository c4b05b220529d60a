#include <gtest/gtest.h>

#include <future>
#include <sys/socket.h>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "app/http_server.hpp"
#include "app/ipc_manage.hpp"
#include "app/router.hpp"

using namespace camrelay;
using namespace std::chrono_literals;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// A blocking client on its own socket; every read gives up after 5 s so a
// server fault fails the test instead of hanging it.
class Client {
public:
    explicit Client(uint16_t port) : sock_(ioc_) {
        sock_.connect({asio::ip::make_address("127.0.0.1"), port});
        timeval tv{5, 0};
        ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    HttpResponse Do(http::verb method, const std::string& target, const std::string& body = {}) {
        HttpRequest req{method, target, 11};
        req.set(http::field::host, "127.0.0.1");
        if (method == http::verb::post) {
            req.body() = body;
            req.prepare_payload();
        }
        http::write(sock_, req);
        return Read();
    }
    // Write errors are left to the following read: the server may answer
    // and close before the whole request is sent.
    void WriteRaw(const std::string& s) {
        boost::system::error_code ec;
        asio::write(sock_, asio::buffer(s), ec);
    }
    HttpResponse Read() {
        http::response_parser<http::string_body> p;
        p.body_limit(64 << 20);
        http::read(sock_, buf_, p);
        return p.release();
    }
    // True when the server has closed the connection.
    bool Closed() {
        char c;
        boost::system::error_code ec;
        sock_.read_some(asio::buffer(&c, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

private:
    asio::io_context ioc_;
    tcp::socket sock_;
    beast::flat_buffer buf_;
};

class ApiTest : public ::testing::Test {
protected:
    void Serve(IpcManage::Options opt = {}, HttpServer::Limits limits = {}) {
        reg = IpcManage::New(opt);  // without a pull factory: every pull attempt fails
        auto r = HttpServer::Listen(0, NewRestRouter(reg, nullptr), limits);
        ASSERT_TRUE(r) << r.error().String();
        srv = *r;
        asio::co_spawn(srv->GetExecutor(), srv->Serve(), [](std::exception_ptr, Error) {});
    }
    void TearDown() override {
        if (srv) srv->Close();
        if (reg) {
            reg->Close();
            for (auto& r : reg->queryIPC("")) r->Stop();
        }
    }
    uint16_t Port() const { return srv->Port(); }
    void RunWorker(Task<> (IpcManage::*w)()) {
        Spawn(Runtime::Get().Next(), [](std::shared_ptr<IpcManage> r, Task<> (IpcManage::*w)()) -> Task<> {
            co_await ((*r).*w)();
        }(reg, w));
    }

    std::shared_ptr<IpcManage> reg;
    std::shared_ptr<HttpServer> srv;
};

const std::string kJson = "application/json";

}  // namespace

TEST_F(ApiTest, RoutesAnswersAndRegistryChangesOnOneConnection) {
    Serve();
    struct Step {
        http::verb method;
        std::string target, body;
        unsigned status;
        std::string want;         // expected body
        std::string contentType;  // "" means none
        std::string location = "";
    };
    using V = http::verb;
    const std::string none;
    const std::vector<Step> steps = {
        {V::get, "/manage/keepalive", "", 200, R"({"ipc_num":0})", kJson},
        {V::post, "/manage/addipc", R"({"list":[]})", 200, "", kJson},
        {V::post, "/manage/addipc", "", 400, "", kJson},
        {V::post, "/manage/addipc", "not json", 400, "", kJson},
        // A bad entry anywhere leaves the earlier ones unapplied.
        {V::post, "/manage/addipc", R"({"list":[{"id":"a","rtspurl":"u1"},{"id":5}]})", 400, "", kJson},
        {V::get, "/manage/keepalive", "", 200, R"({"ipc_num":0})", kJson},
        {V::post, "/manage/addipc", R"({"list":[{"rtspurl":"x"},{"Id":"cam<1>","RTSPURL":"rtsp://h/1"}]})", 200,
         "", kJson},
        {V::get, "/manage/keepalive", "", 200, R"({"ipc_num":1})", kJson},
        {V::get, "/manage/queryipc?x=1&id=cam%3C1%3E&id=other", "", 200,
         R"({"list":[{"id":"cam\u003c1\u003e","online":false,"publish_rtsp":"","publish_flv":"",)"
         R"("publish_rtmp":"","publish_hls":"","publish_ws":""}]})",
         kJson},
        {V::get, "/manage/queryipc?id=nope", "", 200, R"({"list":[]})", kJson},
        {V::get, "/manage/addipc", "", 405, "", none},
        {V::post, "/manage/queryipc", "{}", 405, "", none},
        {V::get, "/manage/other", "", 404, "404 page not found\n", "text/plain; charset=utf-8"},
        {V::get, "/manage/keepalive/", "", 404, "404 page not found\n", "text/plain; charset=utf-8"},
        {V::get, "//manage//keepalive?x=1&y", "", 301, "", none, "/manage/keepalive?x=1&y"},
        {V::get, "/manage/./x/../keepalive", "", 301, "", none, "/manage/keepalive"},
        {V::get, "/../manage/a%20b", "", 301, "", none, "/manage/a%20b"},
        {V::get, "/manage/%6beepalive", "", 200, R"({"ipc_num":1})", kJson},
        {V::post, "/manage/delipc", R"({"list":[1]})", 400, "", kJson},
        {V::post, "/manage/delipc", "", 400, "", kJson},
        {V::post, "/manage/delipc", R"({"list":["*"]})", 200, "", kJson},
        {V::get, "/manage/keepalive", "", 200, R"({"ipc_num":0})", kJson},
    };
    Client c(Port());
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(http::to_string(s.method)) + " " + s.target + " " + s.body);
        auto res = c.Do(s.method, s.target, s.body);
        EXPECT_EQ(res.result_int(), s.status);
        EXPECT_EQ(res.body(), s.want);
        EXPECT_EQ(std::string(res[http::field::content_type]), s.contentType);
        EXPECT_EQ(std::string(res[http::field::location]), s.location);
        EXPECT_TRUE(res.keep_alive());
    }
}

TEST_F(ApiTest, QueryWithoutIdListsEveryCamera) {
    // Room for every start: no worker takes them here.
    Serve({std::chrono::seconds(5), 10000});
    Client c(Port());
    std::string body = R"({"list":[)";
    for (int i = 0; i < 10000; ++i) {
        if (i) body += ',';
        body += R"({"id":"cam-)" + std::to_string(i) +
                R"(","rtspurl":"rtsp://admin:secret@192.168.100.200:554/Streaming/Channels/101"})";
    }
    body += "]}";
    ASSERT_GT(body.size(), 800'000u);
    EXPECT_EQ(c.Do(http::verb::post, "/manage/addipc", body).result_int(), 200u);
    EXPECT_EQ(c.Do(http::verb::get, "/manage/keepalive").body(), R"({"ipc_num":10000})");

    auto res = c.Do(http::verb::get, "/manage/queryipc");
    ASSERT_EQ(res.result_int(), 200u);
    auto v = boost::json::parse(res.body());
    const auto& list = v.at("list").as_array();
    ASSERT_EQ(list.size(), 10000u);
    std::set<std::string> ids;
    for (const auto& r : list) {
        const auto& o = r.as_object();
        ASSERT_EQ(o.size(), 7u);
        ids.insert(std::string(o.at("id").as_string()));
    }
    EXPECT_EQ(ids.size(), 10000u);
    EXPECT_TRUE(ids.count("cam-9999"));
}

TEST_F(ApiTest, OversizedRequestsAreRefused) {
    Serve();
    {
        Client c(Port());
        c.WriteRaw("POST /manage/addipc HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string((4 << 20) + 1) +
                   "\r\n\r\n");
        EXPECT_EQ(c.Read().result_int(), 413u);
        EXPECT_TRUE(c.Closed());
    }
    {
        // A chunked body that grows past the cap.
        Client c(Port());
        c.WriteRaw("POST /manage/addipc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::string chunk(1 << 20, ' ');
        std::string head = "100000\r\n";
        for (int i = 0; i < 5; ++i) c.WriteRaw(head + chunk + "\r\n");
        EXPECT_EQ(c.Read().result_int(), 413u);
    }
    {
        Client c(Port());
        c.WriteRaw("GET /manage/keepalive HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n");
        EXPECT_EQ(c.Read().result_int(), 431u);
    }
    {
        Client c(Port());
        c.WriteRaw("BAD REQUEST LINE\r\n\r\n");
        EXPECT_EQ(c.Read().result_int(), 400u);
    }
    // The server still answers.
    Client c(Port());
    EXPECT_EQ(c.Do(http::verb::get, "/manage/keepalive").result_int(), 200u);
}

TEST_F(ApiTest, ExpectContinueGetsTheBodySent) {
    Serve();
    Client c(Port());
    std::string body = R"({"list":[{"id":"a","rtspurl":"u"}]})";
    c.WriteRaw("POST /manage/addipc HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_EQ(c.Read().result_int(), 100u);
    c.WriteRaw(body);
    EXPECT_EQ(c.Read().result_int(), 200u);
    EXPECT_EQ(c.Do(http::verb::get, "/manage/keepalive").body(), R"({"ipc_num":1})");
}

TEST_F(ApiTest, RequestsAreServedConcurrently) {
    // A stop queue of one with no worker makes a delete of two cameras wait.
    Serve({5s, 1});
    RunWorker(&IpcManage::startWorker);
    Client a(Port()), b(Port());
    EXPECT_EQ(a.Do(http::verb::post, "/manage/addipc",
                   R"({"list":[{"id":"a","rtspurl":"u"},{"id":"b","rtspurl":"u"}]})")
                  .result_int(),
              200u);
    auto pending = std::async(std::launch::async, [&] {
        return a.Do(http::verb::post, "/manage/delipc", R"({"list":["*"]})").result_int();
    });
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(b.Do(http::verb::get, "/manage/keepalive").body(), R"({"ipc_num":0})");
    RunWorker(&IpcManage::stopWorker);
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get(), 200u);

    // Many clients at once, each over one kept-alive connection.
    std::vector<std::future<int>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::async(std::launch::async, [&] {
            Client c(Port());
            int ok = 0;
            for (int j = 0; j < 25; ++j) ok += c.Do(http::verb::get, "/manage/keepalive").result_int() == 200;
            return ok;
        }));
    }
    for (auto& f : clients) EXPECT_EQ(f.get(), 25);
}

TEST(RequestTarget, PathsAndQueries) {
    struct C {
        std::string in, clean;
    };
    for (const auto& c : std::vector<C>{{"/", "/"},
                                        {"", "/"},
                                        {"a/b", "/a/b"},
                                        {"//a///b/", "/a/b/"},
                                        {"/a/./b/.", "/a/b"},
                                        {"/a/../../b", "/b"},
                                        {"/..", "/"},
                                        {"/a/b/../", "/a/"}}) {
        EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    }
    EXPECT_EQ(EscapePath("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
    EXPECT_EQ(QueryValue("id=a+b%21&id=2", "id"), "a b!");
    EXPECT_EQ(QueryValue("x=1;id=2&id=3", "id"), "3");
    EXPECT_EQ(QueryValue("id=%zz&id=ok", "id"), "ok");
    EXPECT_EQ(QueryValue("id", "id"), "");
    EXPECT_EQ(QueryValue("", "id"), "");
    RequestTarget t;
    EXPECT_TRUE(ParseRequestTarget("http://h:1/a%2Fb?q=1", t));
    EXPECT_EQ(t.prefix, "http://h:1");
    EXPECT_EQ(t.path, "/a/b");
    EXPECT_EQ(t.rawQuery, "q=1");
    EXPECT_FALSE(ParseRequestTarget("/a%zz", t));
    EXPECT_FALSE(ParseRequestTarget("relative", t));
}

TEST_F(ApiTest, IdleAndUnfinishedConnectionsAreClosed) {
    HttpServer::Limits limits;
    limits.requestTimeout = 400ms;
    limits.idleTimeout = 1200ms;
    Serve({}, limits);
    auto closedWithin = [](Client& c) {
        auto start = std::chrono::steady_clock::now();
        bool closed = c.Closed();
        return std::make_pair(closed, std::chrono::steady_clock::now() - start);
    };
    {
        // Silent from the start: a request is due within the request time.
        Client c(Port());
        auto [closed, took] = closedWithin(c);
        EXPECT_TRUE(closed);
        EXPECT_LT(took, 1000ms);
    }
    {
        // A body that never completes.
        Client c(Port());
        c.WriteRaw("POST /manage/addipc HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{}");
        auto [closed, took] = closedWithin(c);
        EXPECT_TRUE(closed);
        EXPECT_LT(took, 1000ms);
    }
    {
        // Between requests the connection may idle past the request time,
        // but not past the idle time.
        Client c(Port());
        EXPECT_EQ(c.Do(http::verb::get, "/manage/keepalive").result_int(), 200u);
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(c.Do(http::verb::get, "/manage/keepalive").result_int(), 200u);
        auto [closed, took] = closedWithin(c);
        EXPECT_TRUE(closed);
        EXPECT_GT(took, 900ms);
        EXPECT_LT(took, 2500ms);
    }
}

// What a web page can send to another site without a preflight is refused;
// what the platform's scripts send passes.
TEST(CrossSiteRefusal, ContentTypeAndOrigin) {
    struct Case {
        const char* contentType;  // nullptr: none
        const char* origin;       // nullptr: none
        const char* host;
        http::status want;
    };
    using S = http::status;
    const std::vector<Case> cases = {
        {"application/json", nullptr, "127.0.0.1:1088", S::ok},
        {"Application/JSON; charset=utf-8", nullptr, "127.0.0.1:1088", S::ok},
        {nullptr, nullptr, "127.0.0.1:1088", S::ok},
        {"application/x-www-form-urlencoded", nullptr, "127.0.0.1:1088", S::ok},  // curl -d
        {"application/json", "http://127.0.0.1:1088", "127.0.0.1:1088", S::ok},
        {"application/json", "HTTP://Relay.Local:1088", "relay.local:1088", S::ok},
        {"text/plain", nullptr, "127.0.0.1:1088", S::unsupported_media_type},
        {"multipart/form-data; boundary=b", nullptr, "127.0.0.1:1088", S::unsupported_media_type},
        {"", nullptr, "127.0.0.1:1088", S::unsupported_media_type},
        {"application/x-www-form-urlencoded", "http://127.0.0.1:1088", "127.0.0.1:1088",
         S::unsupported_media_type},
        {"application/json", "http://evil.example", "127.0.0.1:1088", S::forbidden},
        {"text/plain", "http://evil.example", "127.0.0.1:1088", S::forbidden},
        {"application/json", "null", "127.0.0.1:1088", S::forbidden},
        {"application/json", "http://127.0.0.1:1089", "127.0.0.1:1088", S::forbidden},
        {"application/json", "https://127.0.0.1:1088", "127.0.0.1:1088", S::forbidden},
        {"application/json", "http://127.0.0.1:1088", "", S::forbidden},
    };
    for (const auto& c : cases) {
        HttpRequest req{http::verb::post, "/manage/delipc", 11};
        if (*c.host) req.set(http::field::host, c.host);
        if (c.contentType) req.set(http::field::content_type, c.contentType);
        if (c.origin) req.set(http::field::origin, c.origin);
        EXPECT_EQ(CrossSiteRefusal(req), c.want)
            << (c.contentType ? c.contentType : "(none)") << " / " << (c.origin ? c.origin : "(none)");
    }
    HttpRequest fetched{http::verb::post, "/manage/delipc", 11};
    fetched.set(http::field::content_type, "application/json");
    fetched.set("Sec-Fetch-Site", "cross-site");
    EXPECT_EQ(CrossSiteRefusal(fetched), S::forbidden);
}

// A refused call answers with the handlers' JSON type, an empty body, and
// changes nothing.
TEST(CrossSiteRefusal, RefusedCallsLeaveTheRegistryAlone) {
    auto reg = IpcManage::New();
    HttpRequest add{http::verb::post, "/manage/addipc", 11};
    add.set(http::field::content_type, "text/plain");
    add.body() = R"({"list":[{"id":"a","rtspurl":"rtsp://127.0.0.1:9/a"}]})";
    HttpResponse res;
    std::promise<void> done;
    asio::co_spawn(Runtime::Get().Next(), addipcHandler(*reg, add, res), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().get();
    EXPECT_EQ(res.result(), http::status::unsupported_media_type);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_TRUE(res.body().empty());
    EXPECT_EQ(reg->ipcNum(), 0);
}
