#include "app/callback.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include "metrics/counters.hpp"

namespace camrelay {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::string CallbackURLProblem(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return "not a URL";
    if (parsed->scheme_id() != boost::urls::scheme::http) return "only http:// is supported";
    if (parsed->host().empty()) return "no host";
    return "";
}

// A limit of 0 is raised to 1, as Post would otherwise drop the body it has just queued.
StatusPoster::StatusPoster(std::string url, std::chrono::steady_clock::duration budget, size_t maxPending)
    : url_(std::move(url)), budget_(budget), maxPending_(maxPending == 0 ? 1 : maxPending) {}

std::shared_ptr<StatusPoster> StatusPoster::New(std::string url, std::chrono::steady_clock::duration budget,
                                                size_t maxPending) {
    return std::shared_ptr<StatusPoster>(new StatusPoster(std::move(url), budget, maxPending));
}

void StatusPoster::Post(const std::string& camera, std::string body) {
    bool startTask;
    {
        std::lock_guard lk(mu_);
        auto [it, fresh] = pending_.try_emplace(camera);
        it->second.push_back(std::move(body));
        if (it->second.size() > maxPending_) {
            it->second.pop_front();
            metrics::CountCallback(metrics::CallbackResult::Dropped);
        }
        startTask = fresh;
    }
    if (startTask) Spawn(Runtime::Get().Next(), deliver(shared_from_this(), camera));
}

bool StatusPoster::WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    return idle_.wait_until(lk, deadline, [this] { return pending_.empty(); });
}

Task<> StatusPoster::deliver(std::shared_ptr<StatusPoster> self, std::string camera) {
    for (;;) {
        std::string body;
        {
            std::lock_guard lk(self->mu_);
            auto it = self->pending_.find(camera);
            if (it->second.empty()) {
                self->pending_.erase(it);
                if (self->pending_.empty()) self->idle_.notify_all();
                co_return;
            }
            body = std::move(it->second.front());
            it->second.pop_front();
        }
        bool ok = false;
        try {
            ok = co_await PostJSON(self->url_, std::move(body), self->budget_);
        } catch (const std::exception&) {
            // A failed post never stalls the camera's later posts.
        }
        metrics::CountCallback(ok ? metrics::CallbackResult::Ok : metrics::CallbackResult::Failed);
    }
}

Task<bool> PostJSON(std::string url, std::string body, std::chrono::steady_clock::duration budget) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) co_return false;
    const auto& u = *parsed;
    if (u.scheme_id() != boost::urls::scheme::http || u.host().empty()) co_return false;
    std::string host = u.host_address();
    std::string port = u.has_port() ? std::string(u.port()) : "80";
    std::string target = std::string(u.encoded_path());
    if (target.empty()) target = "/";
    if (u.has_query()) target += "?" + std::string(u.encoded_query());
    std::string hostHeader = std::string(u.encoded_host_and_port());

    auto ex = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + budget;
    try {
        tcp::resolver resolver(ex);
        asio::steady_timer timer(ex, deadline);
        auto resolved = co_await (resolver.async_resolve(host, port, asio::use_awaitable) ||
                                  timer.async_wait(asio::use_awaitable));
        if (resolved.index() != 0) co_return false;
        auto results = std::get<0>(std::move(resolved));

        beast::tcp_stream stream(ex);
        stream.expires_at(deadline);
        co_await stream.async_connect(results, asio::use_awaitable);

        http::request<http::string_body> req{http::verb::post, target, 11};
        req.set(http::field::host, hostHeader);
        req.set(http::field::connection, "close");
        req.body() = std::move(body);
        req.prepare_payload();
        stream.expires_at(deadline);
        co_await http::async_write(stream, req, asio::use_awaitable);

        beast::flat_buffer buf;
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024);
        stream.expires_at(deadline);
        co_await http::async_read(stream, buf, parser, asio::use_awaitable);
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        co_return parser.get().result_int() / 100 == 2;
    } catch (const std::exception&) {
        // Unreachable, slow or failing callback servers are ignored.
    }
    co_return false;
}

}  // namespace camrelay
