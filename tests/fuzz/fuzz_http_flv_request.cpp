// An HTTP-FLV request as a viewer sends it: the head parsed with the
// server's limits, then the stream its target names.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "flv/http_flv_server.hpp"
#include "media/stream.hpp"

using namespace camrelay;
namespace http = boost::beast::http;

#define CHECK(cond)                    \
    do {                               \
        if (!(cond)) __builtin_trap(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(flv::MaxRequestHead);
    parser.body_limit(flv::MaxRequestBody);
    parser.eager(true);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_header_done()) return 0;
    const auto& req = parser.get();
    const std::string_view target(req.target().data(), req.target().size());
    auto route = flv::RouteLive(target);
    if (route.status == 200) {
        CHECK(route.text.empty());
        // The decoding of a name that was in the target after a "/": up to
        // its first ".", or, for a name with dots, up to the ".flv" after it.
        auto raw = StreamID(target);
        CHECK(raw.ok());
        CHECK(raw->find('.') == std::string::npos);
        CHECK(target.find("/" + *raw) != std::string_view::npos);
        CHECK(!route.id.empty());
        if (target.find('%') == std::string_view::npos)
            CHECK(route.id == *raw ||
                  (route.id.starts_with(*raw + ".") && target.find("/" + route.id + ".flv") != std::string_view::npos));
        else if (route.id.find('.') == std::string::npos)
            CHECK(route.id.size() <= raw->size());
    } else {
        CHECK(route.status == 400 && route.text == "invalid path");
    }
    return 0;
}
