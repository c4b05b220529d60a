#pragma once
// The management API: a small path-and-method router and its routes.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>

#include "app/ipc_manage.hpp"
#include "util/runtime.hpp"

namespace camrelay {

namespace http = boost::beast::http;

class PathRegistry;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;
using HttpHandler = std::function<Task<>(const HttpRequest&, HttpResponse&)>;

class Router {
public:
    void Handle(std::string path, http::verb method, HttpHandler h);

    // Whether a handler (which reads the body) would answer this request.
    bool Accepts(http::verb method, std::string_view target) const;
    // Answers one request: the route's handler, 301 to the clean path,
    // 405 for a known path with another method, 404 otherwise.
    Task<HttpResponse> Serve(const HttpRequest& req) const;

private:
    Task<HttpResponse> route(const HttpRequest& req) const;
    // The route a request counts under: its path when a route has it.
    std::string_view routeLabel(std::string_view target) const;

    struct Route {
        std::string path;
        http::verb method;
        HttpHandler handler;
    };
    std::vector<Route> routes_;
};

// Pieces of a request target: the decoded path and the raw query.
struct RequestTarget {
    std::string prefix;  // "scheme://host" of an absolute-form target
    std::string path;
    std::string rawQuery;
};
// False when the target is not a valid request URI.
bool ParseRequestTarget(std::string_view target, RequestTarget& out);
// Lexically cleaned absolute path; a trailing slash is kept.
std::string CleanPath(std::string_view p);
// Percent-encodes a path for a Location header.
std::string EscapePath(std::string_view p);
// First value of key in a raw query string ("" when absent).
std::string QueryValue(std::string_view rawQuery, std::string_view key);

// The router with the management routes over reg, and the figures of the
// streams published in `paths` (null: none), nothing started.
std::shared_ptr<Router> NewRestRouter(std::shared_ptr<IpcManage> reg, std::shared_ptr<PathRegistry> paths);
// Builds the router with the four management routes over reg and starts
// the status watcher of reg and `paths` on a task of its own.
std::shared_ptr<Router> LoadRestRoutes(std::shared_ptr<IpcManage> reg, std::shared_ptr<PathRegistry> paths);

// Whether a state-changing request may go on (ok), or the status that
// refuses it: 403 when it carries an Origin other than the API's own
// (http:// and the request's Host), 415 when its body is of a type a web
// page can send to another site without asking first. The platform's own
// requests (JSON, or a form type or no type without an Origin, as curl and
// scripts send them) pass.
http::status CrossSiteRefusal(const HttpRequest& req);

Task<> addipcHandler(IpcManage& reg, const HttpRequest& req, HttpResponse& res);
Task<> delipcHandler(IpcManage& reg, const HttpRequest& req, HttpResponse& res);
Task<> queryipcHandler(IpcManage& reg, const HttpRequest& req, HttpResponse& res);
Task<> keepaliveHandler(IpcManage& reg, const HttpRequest& req, HttpResponse& res);
// The Prometheus page and the per-stream figures.
Task<> metricsHandler(IpcManage& reg, const std::shared_ptr<PathRegistry>& paths, const HttpRequest& req,
                      HttpResponse& res);
Task<> statsHandler(IpcManage& reg, const std::shared_ptr<PathRegistry>& paths, const HttpRequest& req,
                    HttpResponse& res);

}  // namespace camrelay
