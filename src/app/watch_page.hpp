#pragma once
// The watch page of the management port: a wall of the relay's streams in
// the browser, with everything it needs built into the program.
#include <span>
#include <string_view>
#include <utility>

#include "app/router.hpp"

namespace camrelay {

// The page's files by the path they are served under (generated at build
// time from src/app/watch and mpegts.js).
std::span<const std::pair<std::string_view, std::string_view>> WatchPageFiles();

// The answer to a GET of `path` when it is one of the page's files.
bool ServeWatchFile(std::string_view path, HttpResponse& res);

// Routes GET of the page ("/") and of its files on r.
void AddWatchPage(Router& r);

}  // namespace camrelay
