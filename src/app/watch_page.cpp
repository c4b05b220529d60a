/*
 * Answers requests for the browser page from files built into the program. AddWatchPage registers
 * one GET route per file, and each route calls ServeWatchFile, which looks the path up again,
 * copies the bytes into the response and sets the type, caching and security headers.
 */
#include "app/watch_page.hpp"

#include <string>

#include "app/settings.hpp"

namespace camrelay {

namespace {

// Anything without a listed extension, "/" included, goes out as HTML. Since the response also
// sends nosniff, browsers will not correct a wrong type, so a new kind of file needs its own line.
std::string_view contentType(std::string_view path) {
    auto ends = [&](std::string_view ext) {
        return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
    };
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".txt")) return "text/plain; charset=utf-8";
    return "text/html; charset=utf-8";
}

// The page runs only what it ships; its media comes over WebSocket from
// the FLV port, another origin, and plays from Media Source blobs.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; media-src 'self' blob:; "
    "connect-src 'self' ws: wss:; worker-src 'self' blob:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace

bool ServeWatchFile(std::string_view path, HttpResponse& res) {
    for (const auto& [name, bytes] : WatchPageFiles()) {
        if (name != path) continue;
        // The built-in bytes are read-only, so the port is filled in on a copy.
        std::string body(bytes);
        if (path == "/") {
            // The page learns where the streams are played from.
            static constexpr std::string_view kPort = "@FLV_PORT@";
            // Only the first marker is replaced, and a page without one is sent as it is.
            if (auto at = body.find(kPort); at != std::string::npos)
                body.replace(at, kPort.size(), std::to_string(GetServiceSettings().HttpflvPort));
        }
        res.result(http::status::ok);
        res.set(http::field::content_type, contentType(path));
        res.set(http::field::cache_control, "no-cache");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Content-Security-Policy", kPolicy);
        res.set("X-Frame-Options", "DENY");
        res.set("Referrer-Policy", "no-referrer");
        res.body() = std::move(body);
        return true;
    }
    return false;
}

void AddWatchPage(Router& r) {
    for (const auto& entry : WatchPageFiles()) {
        std::string path(entry.first);
        // The path is captured by value because the loop's string is gone before a request
        // arrives.
        r.Handle(path, http::verb::get, [path](const HttpRequest&, HttpResponse& res) -> Task<> {
            ServeWatchFile(path, res);
            co_return;
        });
    }
}

}  // namespace camrelay
