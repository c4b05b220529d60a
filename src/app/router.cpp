/*
 * Parses request targets, matches them against a table of routes and answers the management calls.
 * A request goes from Serve to route, which parses and cleans the path, redirects if cleaning
 * changed it, and otherwise runs the handler whose path and method both match; Serve then counts
 * the outcome. The handlers that change cameras go through the registry's backend when there is
 * one and to the registry itself otherwise. Pages that are slow to build are rendered on threads
 * of their own while the request's coroutine waits. Routes have to be registered before requests
 * are served, since the table has no lock.
 */
#include "app/router.hpp"

#include <atomic>
#include <cctype>
#include <thread>

#include <boost/url.hpp>

#include "app/camera_watch.hpp"
#include "app/json_text.hpp"
#include "app/status_watch.hpp"
#include "app/watch_page.hpp"
#include "app/metrics_page.hpp"
#include "metrics/counters.hpp"
#include "metrics/exposition.hpp"
#include "util/async.hpp"

namespace camrelay {

namespace {

int unhex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; plusIsSpace for query components. False on a bad escape.
bool unescape(std::string_view s, bool plusIsSpace, std::string& out) {
    out.clear();
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must be there: "%41" at the end of s passes, "%4" does not.
            if (i + 2 >= s.size()) return false;
            int h = unhex(s[i + 1]), l = unhex(s[i + 2]);
            if (h < 0 || l < 0) return false;
            // "%2F" gives 2 * 16 + 15 = 47, a slash. In a path it then separates segments like one
            // sent unescaped.
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return true;
}

// The 11 is HTTP/1.1. With an empty body the response carries no content headers.
HttpResponse plainResponse(http::status st, std::string body = {}) {
    HttpResponse res{st, 11};
    if (!body.empty()) {
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set("X-Content-Type-Options", "nosniff");
        res.body() = std::move(body);
    }
    return res;
}

}  // namespace

bool ParseRequestTarget(std::string_view target, RequestTarget& out) {
    out = {};
    if (target == "*") {
        out.path = "*";
        return true;
    }
    std::string_view rawPath;
    if (!target.empty() && target[0] == '/') {
        auto q = target.find('?');
        // Without a "?" q is npos and the whole target is the path.
        rawPath = target.substr(0, q);
        if (q != std::string_view::npos) out.rawQuery = std::string(target.substr(q + 1));
    } else {
        auto u = boost::urls::parse_absolute_uri(target);
        if (!u || !u->has_authority()) return false;
        out.prefix = std::string(u->scheme()) + "://" + std::string(u->encoded_authority());
        rawPath = u->encoded_path();
        if (u->has_query()) out.rawQuery = std::string(u->encoded_query());
    }
    // The path is decoded here but the query is not: decoding first would turn an escaped "&"
    // inside a value into a separator.
    return unescape(rawPath, false, out.path);
}

// Resolves "." and "..", drops empty segments and makes the path absolute: "/a//b/./c/../d/"
// becomes "/a/b/d/". A path that comes back unchanged is already clean, which is how Accepts and
// route test it.
std::string CleanPath(std::string_view p) {
    // Built by appending: g++ 12 at -O3 warns falsely on "/" + std::string.
    std::string in;
    in.reserve(p.size() + 1);
    if (p.empty() || p[0] != '/') in += '/';
    in.append(p);
    // The segments are views into in, which must not change until out is built.
    std::vector<std::string_view> segs;
    std::string_view rest(in);
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // A ".." at the root has nothing to remove and is dropped: "/../x" gives "/x".
            if (!segs.empty()) segs.pop_back();
            continue;
        }
        segs.push_back(seg);
    }
    std::string out;
    for (auto s : segs) {
        out += '/';
        out += s;
    }
    if (out.empty()) return "/";
    // A trailing slash is kept, so "/a/" and "/a" remain different routes.
    if (in.back() == '/') out += '/';
    return out;
}

// The reverse of the decoding for use in a Location header: a space, 0x20, becomes "%20". A "%" is
// escaped as well, so decoding the result gives p again.
std::string EscapePath(std::string_view p) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : p) {
        bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                    c == '+' || c == ',' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@';
        // isalnum follows the locale and might accept bytes above 0x7f; these are always escaped.
        if (keep && c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Returns the first value whose decoded key matches: "id=a+b&id=c" gives "a b". Pairs that do not
// decode are skipped rather than failing the request, and a missing key looks the same as an empty
// value.
std::string QueryValue(std::string_view rawQuery, std::string_view key) {
    std::string_view rest = rawQuery;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        // Pairs with ";" are not accepted as separators or content.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        auto eq = pair.find('=');
        std::string k, v;
        if (!unescape(pair.substr(0, eq), true, k)) continue;
        if (!unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true, v)) continue;
        if (k == key) return v;
    }
    return {};
}

void Router::Handle(std::string path, http::verb method, HttpHandler h) {
    routes_.push_back(Route{std::move(path), method, std::move(h)});
}

// Tells beforehand whether route would reach a handler, by the same tests. A path that would only
// be redirected is not accepted.
bool Router::Accepts(http::verb method, std::string_view target) const {
    RequestTarget t;
    if (!ParseRequestTarget(target, t) || CleanPath(t.path) != t.path) return false;
    for (const auto& r : routes_)
        if (r.path == t.path && r.method == method) return true;
    return false;
}

Task<HttpResponse> Router::Serve(const HttpRequest& req) const {
    HttpResponse res = co_await route(req);
    // Counted after the response exists, so redirects and refusals are included with their real
    // status.
    metrics::CountApiRequest(routeLabel(req.target()), res.result_int());
    co_return res;
}

// Yields only registered paths or "other": using the path as sent would let clients create any
// number of label values. The method is not looked at, so a 405 is counted under its route.
std::string_view Router::routeLabel(std::string_view target) const {
    RequestTarget t;
    if (ParseRequestTarget(target, t))
        for (const auto& r : routes_)
            if (r.path == t.path) return r.path;
    return "other";
}

// The order decides the answer: 400 for an unparsable target, 301 for an unclean path, then the
// handler, and last 405 or 404. A handler starts with status 200 and changes it if it has to.
Task<HttpResponse> Router::route(const HttpRequest& req) const {
    RequestTarget t;
    if (!ParseRequestTarget(req.target(), t)) co_return plainResponse(http::status::bad_request, "400 Bad Request");
    // "/manage//stats?id=7" is sent on to "/manage/stats?id=7"; the query is passed along as
    // received, still encoded.
    if (std::string clean = CleanPath(t.path); clean != t.path) {
        HttpResponse res{http::status::moved_permanently, 11};
        std::string loc = t.prefix + EscapePath(clean);
        if (!t.rawQuery.empty()) loc += "?" + t.rawQuery;
        res.set(http::field::location, loc);
        co_return res;
    }
    bool pathKnown = false;
    for (const auto& r : routes_) {
        if (r.path != t.path) continue;
        // Remembered because the same path may be registered again with another method; only after
        // the whole table is a wrong method certain.
        pathKnown = true;
        if (r.method != req.method()) continue;
        HttpResponse res{http::status::ok, 11};
        co_await r.handler(req, res);
        co_return res;
    }
    if (pathKnown) co_return HttpResponse{http::status::method_not_allowed, 11};
    co_return plainResponse(http::status::not_found, "404 page not found\n");
}

namespace {

// Brings header values to one form for comparison: surrounding blanks and letter case do not
// count.
std::string lowerTrimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A change the registry's backend could not make durable: nothing was
// changed, and the client may try again.
void refuseChange(HttpResponse& res, const Error& err) {
    // The text goes through the JSON writer, since quotes or control characters in it would break
    // the body.
    std::string body = "{\"error\":";
    AppendJSONString(body, err.String());
    body += '}';
    res.body() = std::move(body);
    res.result(http::status::service_unavailable);
}

}  // namespace

// Returns ok to let a request through, otherwise the status to refuse it with: 403 for a foreign
// origin, 415 for a content type not accepted. The changing handlers call it before they look at
// the body.
http::status CrossSiteRefusal(const HttpRequest& req) {
    const bool hasOrigin = req.find(http::field::origin) != req.end();
    if (hasOrigin) {
        const std::string origin = lowerTrimmed(req[http::field::origin]);
        const std::string host = lowerTrimmed(req[http::field::host]);
        if (host.empty() || origin != "http://" + host) return http::status::forbidden;
    }
    if (auto it = req.find("Sec-Fetch-Site"); it != req.end() && lowerTrimmed(it->value()) == "cross-site")
        return http::status::forbidden;
    // A browser sends text/plain, multipart/form-data and the form type to
    // any site without a preflight; only JSON needs the site's consent.
    // Scripts and curl (whose -d sends the form type) send no Origin.
    if (req.find(http::field::content_type) == req.end()) return http::status::ok;
    const std::string_view ct = req[http::field::content_type];
    // Parameters are cut off first, so "application/json; charset=utf-8" counts as JSON.
    const std::string media = lowerTrimmed(ct.substr(0, ct.find(';')));
    if (media == "application/json") return http::status::ok;
    if (media == "application/x-www-form-urlencoded" && !hasOrigin) return http::status::ok;
    return http::status::unsupported_media_type;
}

// Checks the sender, then the body, and touches the registry only when both pass. The whole body
// is decoded before the first camera is added, so a bad entry at the end leaves nothing half done.
Task<> addipcHandler(IpcManage& reg, const HttpRequest& req, HttpResponse& res) {
    res.set(http::field::content_type, "application/json");
    if (auto st = CrossSiteRefusal(req); st != http::status::ok) {
        res.result(st);
        co_return;
    }
    if (req.body().empty()) {
        res.result(http::status::bad_request);
        co_return;
    }
    auto list = DecodeAddIpcRequest(req.body());
    if (!list) {
        res.result(http::status::bad_request);
        co_return;
    }
    if (auto backend = reg.Backend()) {
        std::vector<RegistryChange> changes;
        changes.reserve(list->size());
        for (const auto& e : *list) changes.push_back({RegistryChange::Kind::Add, e.id, e.rtspurl});
        // All entries go in one call, so the backend can accept or refuse the request as a whole.
        // On an error the reply is 503 with the reason.
        if (Error err = co_await backend->Apply(std::move(changes), reg)) {
            refuseChange(res, err);
            co_return;
        }
    } else {
        for (const auto& e : *list) co_await reg.addIPC(e.id, e.rtspurl);
    }
    res.result(http::status::ok);
}

// Goes through the same steps as addipcHandler. The ids are passed on as received, including "*",
// which in a change means every camera.
Task<> delipcHandler(IpcManage& reg, const HttpRequest& req, HttpResponse& res) {
    res.set(http::field::content_type, "application/json");
    if (auto st = CrossSiteRefusal(req); st != http::status::ok) {
        res.result(st);
        co_return;
    }
    if (req.body().empty()) {
        res.result(http::status::bad_request);
        co_return;
    }
    auto ids = DecodeDelIpcRequest(req.body());
    if (!ids) {
        res.result(http::status::bad_request);
        co_return;
    }
    if (auto backend = reg.Backend()) {
        std::vector<RegistryChange> changes;
        changes.reserve(ids->size());
        for (const auto& id : *ids) changes.push_back({RegistryChange::Kind::Del, id, {}});
        if (Error err = co_await backend->Apply(std::move(changes), reg)) {
            refuseChange(res, err);
            co_return;
        }
    } else {
        for (const auto& id : *ids) co_await reg.delIPC(id);
    }
    res.result(http::status::ok);
}

Task<> queryipcHandler(IpcManage& reg, const HttpRequest& req, HttpResponse& res) {
    res.set(http::field::content_type, "application/json");
    RequestTarget t;
    // The result is not checked: route has already parsed this same target before calling the
    // handler.
    ParseRequestTarget(req.target(), t);
    const std::string id = QueryValue(t.rawQuery, "id");
    if (auto backend = reg.Backend()) {
        // A backend that knows more cameras supplies finished JSON records, which are joined as
        // they are. On nullopt control falls through to the relay's own registry.
        if (auto records = backend->QueryJSON(id)) {
            std::string body = "{\"list\":[";
            for (size_t i = 0; i < records->size(); ++i) {
                if (i) body += ',';
                body += (*records)[i];
            }
            body += "]}";
            res.body() = std::move(body);
            res.result(http::status::ok);
            co_return;
        }
    }
    auto list = reg.queryIPC(id);
    try {
        std::string body = "{\"list\":[";
        // An estimate of 160 bytes per camera, so 100 cameras reserve 16016; longer records just
        // make the string grow.
        body.reserve(16 + list.size() * 160);
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) body += ',';
            list[i]->AppendJSON(body);
        }
        body += "]}";
        res.body() = std::move(body);
        res.result(http::status::ok);
    } catch (const std::exception&) {
        res.body().clear();
        res.result(http::status::internal_server_error);
    }
    co_return;
}

Task<> keepaliveHandler(IpcManage& reg, const HttpRequest&, HttpResponse& res) {
    res.set(http::field::content_type, "application/json");
    int64_t n = reg.ipcNum();
    // The backend's count replaces the relay's own only when it has one to give.
    if (auto backend = reg.Backend())
        if (auto cluster = backend->Count()) n = *cluster;
    res.body() = "{\"ipc_num\":" + std::to_string(n) + "}";
    res.result(http::status::ok);
    co_return;
}

namespace {

// A page of 10,000 cameras takes a good part of a second to build: off the
// event loops, whose other connections must not wait for it. At most a few
// are built at once; past that (or when building fails) the page is empty.
constexpr int MaxPagesAtOnce = 4;
std::atomic<int> pagesBuilding{0};

// Runs render on a new thread and suspends the caller until it is done. Whatever goes wrong, from
// a full house to a failed render, comes back as an empty string, which the handlers turn into
// 503.
Task<std::string> renderOffLoop(std::function<std::string()> render) {
    // fetch_add returns the count before the addition: with 4 pages under way it gives 4, and the
    // place is handed back. Adding first and testing after keeps two callers from both taking the
    // last place.
    if (pagesBuilding.fetch_add(1) >= MaxPagesAtOnce) {
        pagesBuilding.fetch_sub(1);
        co_return std::string();
    }
    struct Job {
        AsyncEvent done;
        std::string page;
    };
    // Shared by the coroutine and the thread, so it lives until both have let go of it, in
    // whichever order they finish.
    auto job = std::make_shared<Job>();
    try {
        std::thread([job, render = std::move(render)] {
            try {
                job->page = render();
            } catch (const std::exception&) {
                job->page.clear();
            }
            // The place is freed here and not by the waiting coroutine. Notify comes last because
            // the page must be complete before the waiter reads it.
            pagesBuilding.fetch_sub(1);
            job->done.Notify();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: no page either.
        pagesBuilding.fetch_sub(1);
        co_return std::string();
    }
    co_await job->done.Wait();
    co_return std::move(job->page);
}

}  // namespace

Task<> metricsHandler(IpcManage& reg, const std::shared_ptr<PathRegistry>& paths, const HttpRequest&,
                      HttpResponse& res) {
    res.set(http::field::content_type, metrics::TextContentType);
    // The render runs on another thread, so it holds its own reference to the registry instead of
    // relying on the caller's.
    auto self = reg.shared_from_this();
    // Named, not a temporary in the co_await: g++ 12 frees such temporaries twice.
    std::function<std::string()> render = [self, paths] { return metrics::RenderMetrics(*self, paths); };
    res.body() = co_await renderOffLoop(std::move(render));
    res.result(res.body().empty() ? http::status::service_unavailable : http::status::ok);
    co_return;
}

Task<> statsHandler(IpcManage& reg, const std::shared_ptr<PathRegistry>& paths, const HttpRequest& req,
                    HttpResponse& res) {
    res.set(http::field::content_type, "application/json");
    RequestTarget t;
    ParseRequestTarget(req.target(), t);
    auto self = reg.shared_from_this();
    // The id is captured as a string of its own and does not point into the request.
    std::function<std::string()> render = [self, paths, id = QueryValue(t.rawQuery, "id")] {
        return metrics::RenderStats(*self, paths, id);
    };
    res.body() = co_await renderOffLoop(std::move(render));
    res.result(res.body().empty() ? http::status::service_unavailable : http::status::ok);
    co_return;
}

// Builds the table without starting any background work. Each route's closure holds the registry
// by shared pointer, so the registry lives at least as long as the router.
std::shared_ptr<Router> NewRestRouter(std::shared_ptr<IpcManage> reg, std::shared_ptr<PathRegistry> paths) {
    auto r = std::make_shared<Router>();
    auto route = [&](const char* path, http::verb m,
                     Task<> (*h)(IpcManage&, const HttpRequest&, HttpResponse&)) {
        r->Handle(path, m, [reg, h](const HttpRequest& req, HttpResponse& res) { return h(*reg, req, res); });
    };
    route("/manage/addipc", http::verb::post, addipcHandler);
    route("/manage/delipc", http::verb::post, delipcHandler);
    route("/manage/queryipc", http::verb::get, queryipcHandler);
    route("/manage/keepalive", http::verb::get, keepaliveHandler);
    AddWatchPage(*r);
    // A second helper because these handlers also take the published paths, which may be null.
    auto figures = [&](const char* path, Task<> (*h)(IpcManage&, const std::shared_ptr<PathRegistry>&,
                                                     const HttpRequest&, HttpResponse&)) {
        r->Handle(path, http::verb::get,
                  [reg, paths, h](const HttpRequest& req, HttpResponse& res) { return h(*reg, paths, req, res); });
    };
    figures("/manage/stats", statsHandler);
    figures("/metrics", metricsHandler);
    return r;
}

// Adds the running part to the table: each call starts another status watch on one of the
// runtime's loops, so call it once per registry. paths is copied into the router first and moved
// only afterwards.
std::shared_ptr<Router> LoadRestRoutes(std::shared_ptr<IpcManage> reg, std::shared_ptr<PathRegistry> paths) {
    auto r = NewRestRouter(reg, paths);
    Spawn(Runtime::Get().Next(), statusWatch(reg, std::move(paths)));
    return r;
}

}  // namespace camrelay
