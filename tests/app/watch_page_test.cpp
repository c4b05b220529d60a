#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "app/router.hpp"
#include "app/settings.hpp"
#include "app/watch_page.hpp"

using namespace camrelay;

namespace {

HttpResponse Get(const Router& r, const std::string& target, http::verb method = http::verb::get) {
    HttpRequest req{method, target, 11};
    std::promise<HttpResponse> done;
    asio::co_spawn(Runtime::Get().Next(), r.Serve(req), [&](std::exception_ptr, HttpResponse res) {
        done.set_value(std::move(res));
    });
    return done.get_future().get();
}

TEST(WatchPage, PageAndFilesAreServedWithTheirTypesAndTheFlvPort) {
    const int64_t savedPort = GetServiceSettings().HttpflvPort;
    GetServiceSettings().HttpflvPort = 2936;
    auto r = NewRestRouter(IpcManage::New(), nullptr);
    auto page = Get(*r, "/?streams=rtsp_a,rtsp_b");
    EXPECT_EQ(page.result(), http::status::ok);
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(page.body().find(R"(<meta name="camrelay-flv-port" content="2936">)"), std::string::npos);
    EXPECT_NE(page["Content-Security-Policy"].find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(page["X-Content-Type-Options"], "nosniff");
    GetServiceSettings().HttpflvPort = savedPort;

    struct Case {
        const char* path;
        const char* type;
    };
    for (const auto& c : {Case{"/static/watch.js", "text/javascript; charset=utf-8"},
                          Case{"/static/watch.css", "text/css; charset=utf-8"},
                          Case{"/static/mpegts.js", "text/javascript; charset=utf-8"}}) {
        SCOPED_TRACE(c.path);
        auto res = Get(*r, c.path);
        EXPECT_EQ(res.result(), http::status::ok);
        EXPECT_EQ(res[http::field::content_type], c.type);
        EXPECT_GT(res.body().size(), 100u);
    }
    EXPECT_EQ(Get(*r, "/static/nothing.js").result(), http::status::not_found);
    EXPECT_EQ(Get(*r, "/", http::verb::post).result(), http::status::method_not_allowed);
    EXPECT_EQ(Get(*r, "/static/../static/watch.js").result(), http::status::moved_permanently);
}

TEST(WatchPage, EveryFileIsBuiltIn) {
    std::vector<std::string> paths;
    for (const auto& [path, bytes] : WatchPageFiles()) {
        EXPECT_FALSE(bytes.empty()) << path;
        paths.emplace_back(path);
    }
    for (const char* want : {"/", "/static/watch.js", "/static/watch.css", "/static/mpegts.js"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want;
}

}  // namespace
