#pragma once
// Reads one RTSP response off a buffered connection, as the pull client does.
// Works on any reader with RichConn's ReadLine/ReadFull, so that it can also
// be driven from memory.
#include <atomic>
#include <cctype>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/system/system_error.hpp>

#include "rtsp/io_error.hpp"
#include "rtsp/limits.hpp"
#include "rtsp/response.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"
#include "util/textparse.hpp"

namespace camrelay {

// A response (possibly with an error, e.g. for a status outside 200..300),
// or an error alone.
using ResponseResult = std::pair<std::optional<Response>, Error>;

// Content-Base and Content-Location hold a URL, colons and all, and tell
// where a description's controls are relative to.
inline bool IsURLHeaderName(std::string_view name) {
    auto same = [&](std::string_view want) {
        if (name.size() != want.size()) return false;
        for (size_t i = 0; i < want.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(name[i])) != want[i]) return false;
        return true;
    };
    return same("content-base") || same("content-location");
}

// Reads a response head and its body. Header lines are split at every ":"
// and kept only when that gives exactly two pieces (the URL headers above
// are kept whole); a repeated name turns into a list. `transcript` receives every line (with "\r\n") and the body.
// Stops with "Client Stoped." once `stopped` is seen set before the head ends.
template <class Reader>
Task<ResponseResult> ReadRTSPResponse(Reader& r, const std::atomic<bool>& stopped, std::string& transcript) {
    std::map<std::string, HeaderValue> headers;
    int statusCode = 0;
    std::string status;
    int64_t contentLen = 0;
    size_t headBytes = 0;
    bool firstLine = true;
    while (!stopped.load()) {
        std::string line;
        Error readErr;
        if (headBytes >= kMaxRTSPHeadBytes) co_return ResponseResult{std::nullopt, Error("RTSP head too long")};
        try {
            line = co_await r.ReadLine(kMaxRTSPHeadBytes - headBytes);
        } catch (const boost::system::system_error& e) {
            readErr = IOError(e);
        }
        if (readErr) co_return ResponseResult{std::nullopt, readErr};
        headBytes += line.size() + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        transcript += line;
        transcript += "\r\n";

        if (firstLine) {
            firstLine = false;
            auto parts = SplitText(line, " ");
            if (parts.size() < 3) co_return ResponseResult{std::nullopt, Errorf("StatusCode Line error:%s", line)};
            auto code = Atoi(parts[1]);
            if (!code) co_return ResponseResult{std::nullopt, code.error()};
            if (*code < INT32_MIN || *code > INT32_MAX)
                co_return ResponseResult{std::nullopt, Errorf("strconv.Atoi: parsing %s: value out of range",
                                                              QuoteText(parts[1]))};
            statusCode = static_cast<int>(*code);
            status = parts[2];
        } else if (line.empty()) {
            std::string body;
            if (contentLen > 0) {
                if (static_cast<uint64_t>(contentLen) > kMaxRTSPBodyBytes)
                    co_return ResponseResult{std::nullopt, Errorf("RTSP body too large.ContentLength:%d", contentLen)};
                body.resize(static_cast<size_t>(contentLen));
                bool failed = false;
                try {
                    co_await r.ReadFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size()));
                } catch (const boost::system::system_error&) {
                    failed = true;
                }
                if (failed)
                    co_return ResponseResult{std::nullopt, Errorf("Read content err.ContentLength:%d", contentLen)};
                transcript += body;
            }
            Response resp;
            resp.Version = "RTSP/1.0";
            resp.StatusCode = statusCode;
            resp.Status = std::move(status);
            resp.Body = std::move(body);
            resp.Header = std::move(headers);
            Error err;
            if (statusCode < 200 || statusCode > 300) err = Errorf("Response StatusCode is :%d", statusCode);
            co_return ResponseResult{std::move(resp), std::move(err)};
        }

        auto parts = SplitText(line, ":");
        if (parts.size() == 2 || (parts.size() > 2 && IsURLHeaderName(parts[0]))) {
            std::string name(parts[0]);
            std::string value(TrimSpace(std::string_view(line).substr(parts[0].size() + 1)));
            auto it = headers.find(name);
            if (it == headers.end())
                headers.emplace(std::move(name), HeaderValue(std::move(value)));
            else
                it->second.Append(std::move(value));
        }
        if (line.starts_with("Content-Length:")) {
            auto n = Atoi(TrimSpace(std::string_view(line).substr(15)));
            if (!n) co_return ResponseResult{std::nullopt, n.error()};
            contentLen = *n;
        }
    }
    co_return ResponseResult{std::nullopt, Error("Client Stoped.")};
}

}  // namespace camrelay
