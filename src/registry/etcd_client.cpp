/*
 * Talks to etcd v3 through its JSON gateway: requests are HTTP POSTs whose keys and values travel
 * as base64 and whose 64-bit integers travel as decimal strings. The request methods build a body
 * and go through Call, which tries the endpoints in turn, beginning with the one that last
 * answered; callOne does one exchange on a kept or new connection. Watch stays apart, with a
 * socket of its own held open for the stream of changes. The idle connections are shared by all
 * loops under idleMu_, but one is handed out only to the loop that opened it.
 */
#include "registry/etcd_client.hpp"

#include <openssl/evp.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include "util/text.hpp"

namespace camrelay {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// The gateway writes 64-bit integers as strings and leaves out fields that are zero, so an absent
// key reads as 0. Text that is no number, or is out of range, also gives 0, which callers cannot
// tell from a real zero.
int64_t JsonInt(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end()) return 0;
    const auto& v = it->value();
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) return static_cast<int64_t>(v.get_uint64());
    if (v.is_string()) {
        try {
            return std::stoll(std::string(v.get_string()));
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

std::string EtcdClient::B64(std::string_view s) {
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // appends: 5 bytes need 8 + 1, and the resize below cuts the NUL off again.
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// `out` is meaningful only when this returns true. "YWI=" decodes to 3 bytes, loses one for its
// padding and gives "ab".
bool EtcdClient::UnB64(std::string_view s, std::string& out) {
    out.clear();
    if (s.size() % 4 != 0) return false;
    out.resize(s.size() / 4 * 3 + 1);
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                            static_cast<int>(s.size()));
    if (n < 0) return false;
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (!s.empty() && s.back() == '=') --len;
    if (s.size() >= 2 && s[s.size() - 2] == '=') --len;
    out.resize(len);
    return true;
}

// The end of a prefix range is the first key past it: the last byte plus one, so "/camrelay/" ends
// at "/camrelay0". A 0xff byte cannot be raised, so it is dropped and the byte before it is raised
// instead. When nothing is left, a single zero byte tells etcd to take every key from the start
// key on.
std::string EtcdClient::PrefixEnd(std::string prefix) {
    while (!prefix.empty()) {
        auto& c = prefix.back();
        if (static_cast<unsigned char>(c) != 0xff) {
            c = static_cast<char>(static_cast<unsigned char>(c) + 1);
            return prefix;
        }
        prefix.pop_back();
    }
    return std::string(1, '\0');
}

json::object EtcdClient::PutOp(const std::string& key, const std::string& value, int64_t lease) {
    json::object put{{"key", B64(key)}, {"value", B64(value)}};
    // Lease 0 means the key is bound to none and stays until it is deleted.
    if (lease != 0) put["lease"] = std::to_string(lease);
    return json::object{{"request_put", std::move(put)}};
}

json::object EtcdClient::DeleteOp(const std::string& key, bool prefix) {
    json::object del{{"key", B64(key)}};
    if (prefix) del["range_end"] = B64(PrefixEnd(key));
    return json::object{{"request_delete_range", std::move(del)}};
}

// A create revision of 0 holds only while the key does not exist, which makes a put conditional on
// nobody having written it. Any other value holds only for that same incarnation of the key:
// deleting and recreating it changes the revision.
json::object EtcdClient::CompareCreate(const std::string& key, int64_t createRevision) {
    return json::object{{"key", B64(key)},
                        {"target", "CREATE"},
                        {"result", "EQUAL"},
                        {"create_revision", std::to_string(createRevision)}};
}

json::object EtcdClient::CompareValue(const std::string& key, const std::string& value) {
    return json::object{{"key", B64(key)}, {"target", "VALUE"}, {"result", "EQUAL"}, {"value", B64(value)}};
}

Result<std::shared_ptr<EtcdClient>> EtcdClient::New(const std::string& endpoints, std::chrono::milliseconds timeout) {
    std::vector<Endpoint> eps;
    size_t pos = 0;
    while (pos <= endpoints.size()) {
        auto comma = endpoints.find(',', pos);
        std::string item = endpoints.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // One past the end stops the loop after the last item; the end itself would give one more,
        // empty round.
        pos = comma == std::string::npos ? endpoints.size() + 1 : comma + 1;
        if (item.empty()) continue;
        auto u = boost::urls::parse_uri(item);
        if (!u || u->scheme_id() != boost::urls::scheme::http || u->host().empty())
            return Errorf("etcd endpoint %s: only http://host:port URLs are supported", item);
        eps.push_back({u->host_address(), u->has_port() ? std::string(u->port()) : "2379", item});
    }
    if (eps.empty()) return Error("no etcd endpoint given");
    return std::shared_ptr<EtcdClient>(new EtcdClient(std::move(eps), endpoints, timeout));
}

namespace {
// Connections kept open, over all loops and endpoints: a relay calls from
// its cluster loop and, for API writes, from the API's.
constexpr size_t kMaxIdle = 4;
}  // namespace

// The stream's operations complete on the loop it was made on, so ep and loop together decide who
// may use it again.
struct EtcdClient::Idle {
    size_t ep;
    const void* loop;
    beast::tcp_stream stream;
};

EtcdClient::EtcdClient(std::vector<Endpoint> eps, std::string text, std::chrono::milliseconds timeout)
    : endpoints_(std::move(eps)), text_(std::move(text)), timeout_(timeout) {}

// Defined here because destroying the kept connections needs the full definition of Idle.
EtcdClient::~EtcdClient() = default;

// Takes the connection out of the pool, so that two calls never write on the same one. Null means
// the caller must connect.
std::unique_ptr<EtcdClient::Idle> EtcdClient::takeIdle(size_t ep, const void* loop) {
    std::lock_guard lk(idleMu_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if ((*it)->ep == ep && (*it)->loop == loop) {
            auto c = std::move(*it);
            idle_.erase(it);
            return c;
        }
    }
    return nullptr;
}

// When the pool is full, the oldest connection makes way. `out` has to be declared before the
// lock: locals are destroyed in reverse order, so its socket closes after the mutex is released.
void EtcdClient::keepIdle(std::unique_ptr<Idle> c) {
    std::unique_ptr<Idle> out;  // closed outside the lock
    std::lock_guard lk(idleMu_);
    if (idle_.size() >= kMaxIdle) {
        out = std::move(idle_.front());
        idle_.erase(idle_.begin());
    }
    idle_.push_back(std::move(c));
}

Task<Result<json::object>> EtcdClient::callOne(size_t epIndex, const std::string& path, const std::string& body) {
    const Endpoint& ep = endpoints_[epIndex];
    auto ex = co_await asio::this_coro::executor;
    const void* loop = LoopKey(ex);
    // One deadline for both rounds: the repeat gets only the time that the first round left.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::string failure;
    bhttp::response<bhttp::string_body> res;
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, path, 11};
    req.set(bhttp::field::host, ep.host + ":" + ep.port);
    req.set(bhttp::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    // A kept connection that the server closed meanwhile fails before any
    // answer: the request goes once more, on a new one. Every request here
    // may be repeated (a claim or a release that took effect fails its
    // comparison the second time and is seen at the next read).
    std::unique_ptr<Idle> conn = takeIdle(epIndex, loop);
    for (int round = 0; round < 2; ++round) {
        const bool reused = conn != nullptr;
        bool answered = false;
        failure.clear();
        try {
            if (!conn) {
                tcp::resolver resolver(ex);
                auto results = co_await resolver.async_resolve(ep.host, ep.port, asio::use_awaitable);
                conn.reset(new Idle{epIndex, loop, beast::tcp_stream(ex)});
                conn->stream.expires_at(deadline);
                co_await conn->stream.async_connect(results, asio::use_awaitable);
            }
            conn->stream.expires_at(deadline);
            co_await bhttp::async_write(conn->stream, req, asio::use_awaitable);
            beast::flat_buffer buf;
            bhttp::response_parser<bhttp::string_body> parser;
            // Beast's default limit for a response is 8 MB, which a range over a large prefix
            // could pass.
            parser.body_limit(256 * 1024 * 1024);
            co_await bhttp::async_read_header(conn->stream, buf, parser, asio::use_awaitable);
            // From here on the server has shown that it took the request, so a later failure is
            // reported and not repeated.
            answered = true;
            co_await bhttp::async_read(conn->stream, buf, parser, asio::use_awaitable);
            res = parser.release();
            conn->stream.expires_never();
            // Nothing may stay unread on a connection that is kept.
            if (res.keep_alive() && buf.size() == 0) {
                keepIdle(std::move(conn));
            } else {
                beast::error_code ec;
                conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            }
            conn.reset();
        } catch (const boost::system::system_error& e) {
            failure = e.code().message();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure.empty()) break;
        conn.reset();
        // Only a reused connection that failed before any answer earns the second round. That
        // round starts with conn empty and connects anew, so it is the last.
        if (!reused || answered || std::chrono::steady_clock::now() >= deadline) break;
    }
    if (!failure.empty()) co_return Errorf("etcd %s unreachable: %s", ep.text, failure);
    boost::system::error_code ec;
    json::value v = json::parse(res.body(), ec);
    if (ec || !v.is_object())
        co_return Errorf("%s is not an etcd v3 endpoint (HTTP %d, not a JSON answer)", ep.text,
                         static_cast<int>(res.result_int()));
    auto& o = v.as_object();
    // etcd's own refusals come here, with the reason in "message" or "error".
    if (res.result() != bhttp::status::ok) {
        std::string msg;
        if (auto m = o.if_contains("message"); m && m->is_string()) msg = std::string(m->get_string());
        else if (auto e = o.if_contains("error"); e && e->is_string()) msg = std::string(e->get_string());
        co_return Errorf("etcd %s answered HTTP %d: %s", ep.text, static_cast<int>(res.result_int()),
                         msg.empty() ? std::string("no reason given") : msg);
    }
    co_return std::move(o);
}

// With three endpoints and preferred_ at 1, the order is 1, 2, 0. Any error moves on to the next,
// a refusal by etcd as well as a lost connection, and the caller sees only the last one. The
// endpoint that answers becomes the first choice for later calls and for Watch.
Task<Result<json::object>> EtcdClient::Call(std::string path, json::object body) {
    const std::string text = json::serialize(body);
    const size_t first = preferred_.load();
    Error last;
    for (size_t i = 0; i < endpoints_.size(); ++i) {
        const size_t k = (first + i) % endpoints_.size();
        auto r = co_await callOne(k, path, text);
        if (r) {
            preferred_ = k;
            co_return r;
        }
        last = r.error();
    }
    co_return last;
}

Task<Result<std::string>> EtcdClient::Probe() {
    json::object req;
    auto r = co_await Call("/v3/maintenance/status", std::move(req));
    if (!r) co_return r.error();
    auto v = r->if_contains("version");
    // Another HTTP server may also answer with a JSON object; the header and version together tell
    // etcd from it.
    if (!r->contains("header") || !v || !v->is_string())
        co_return Errorf("%s is not an etcd v3 endpoint (its status answer has no version)", text_);
    co_return std::string(v->get_string());
}

// Fails on a missing key or on base64 that does not decode. An absent value is no failure: the
// gateway leaves out empty ones, and kv.value keeps what it had, so pass a fresh kv.
bool EtcdClient::ParseKV(const json::object& o, EtcdKV& kv) {
    auto k = o.if_contains("key");
    if (!k || !k->is_string() || !UnB64(k->get_string(), kv.key)) return false;
    if (auto v = o.if_contains("value"); v && v->is_string() && !UnB64(v->get_string(), kv.value)) return false;
    kv.createRevision = JsonInt(o, "create_revision");
    kv.modRevision = JsonInt(o, "mod_revision");
    kv.lease = JsonInt(o, "lease");
    return true;
}

// `revision` receives the store's revision at the time of the read; a watch started at the
// revision after it misses no change. Both parameters are references used across an await, so the
// caller must keep them alive until the task ends.
Task<Result<std::vector<EtcdKV>>> EtcdClient::Range(const std::string& prefix, int64_t& revision) {
    json::object req;
    req["key"] = B64(prefix);
    req["range_end"] = B64(PrefixEnd(prefix));
    auto r = co_await Call("/v3/kv/range", std::move(req));
    if (!r) co_return r.error();
    std::vector<EtcdKV> out;
    if (auto h = r->if_contains("header"); h && h->is_object()) revision = JsonInt(h->as_object(), "revision");
    auto kvs = r->if_contains("kvs");
    // No key under the prefix: the list is left out of the answer, which is a success with an
    // empty result.
    if (!kvs) co_return out;
    if (!kvs->is_array()) co_return Error("etcd range answer without a list of keys");
    for (const auto& item : kvs->as_array()) {
        EtcdKV kv;
        if (item.is_object() && ParseKV(item.as_object(), kv)) out.push_back(std::move(kv));
    }
    co_return out;
}

Task<Result<int64_t>> EtcdClient::Grant(int64_t ttl) {
    json::object req;
    req["TTL"] = std::to_string(ttl);
    auto r = co_await Call("/v3/lease/grant", std::move(req));
    if (!r) co_return r.error();
    int64_t id = JsonInt(*r, "ID");
    if (id == 0) co_return Error("etcd granted no lease");
    co_return id;
}

// A lease that has expired or was revoked is no error here: the answer then has no TTL, which
// reads as 0. Callers must check for that, since a successful result alone does not mean the lease
// lives.
Task<Result<int64_t>> EtcdClient::KeepAlive(int64_t lease) {
    json::object req;
    req["ID"] = std::to_string(lease);
    auto r = co_await Call("/v3/lease/keepalive", std::move(req));
    if (!r) co_return r.error();
    auto res = r->if_contains("result");
    if (!res || !res->is_object()) co_return Error("etcd keepalive answer without a result");
    co_return JsonInt(res->as_object(), "TTL");
}

// Closing the socket makes the pending operation in Watch fail, and so Watch returns. watchSocket_
// has no lock, so this belongs on the loop that runs Watch.
void EtcdClient::CancelWatch() {
    if (auto sock = watchSocket_) {
        boost::system::error_code ec;
        sock->close(ec);
    }
}

// Delivers changes from startRevision on, that one included, until onResult returns false, the
// stream ends or the socket is closed. It returns an error in each of these cases, and neither
// reconnects nor tries another endpoint: starting again is the caller's part.
Task<Error> EtcdClient::Watch(std::string prefix, int64_t startRevision,
                              std::function<bool(const json::object& result)> onResult) {
    const Endpoint& ep = endpoints_[preferred_.load() % endpoints_.size()];
    auto ex = co_await asio::this_coro::executor;
    json::object create;
    create["key"] = B64(prefix);
    create["range_end"] = B64(PrefixEnd(prefix));
    create["start_revision"] = std::to_string(startRevision);
    json::object body;
    body["create_request"] = std::move(create);
    std::string failure;
    try {
        tcp::resolver resolver(ex);
        auto results = co_await resolver.async_resolve(ep.host, ep.port, asio::use_awaitable);
        auto sock = std::make_shared<tcp::socket>(ex);
        watchSocket_ = sock;
        co_await asio::async_connect(*sock, results, asio::use_awaitable);
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/v3/watch", 11};
        req.set(bhttp::field::host, ep.host + ":" + ep.port);
        req.set(bhttp::field::content_type, "application/json");
        req.body() = json::serialize(body);
        req.prepare_payload();
        co_await bhttp::async_write(*sock, req, asio::use_awaitable);
        beast::flat_buffer buf;
        bhttp::response_parser<bhttp::empty_body> parser;
        // The answer is one response without an end; a body limit would cut it off once enough
        // changes had passed.
        parser.body_limit(boost::none);
        std::string pending;
        auto onChunk = [&pending](std::uint64_t, std::string_view data, boost::system::error_code& ec) {
            ec = {};
            pending.append(data);
            return data.size();
        };
        // The parser keeps a reference to the callback, not a copy, hence the named lambda that
        // lives as long as the reads. It takes the chunk data itself, which is why the body type
        // can be empty.
        parser.on_chunk_body(onChunk);
        co_await bhttp::async_read_header(*sock, buf, parser, asio::use_awaitable);
        if (parser.get().result() != bhttp::status::ok)
            co_return Errorf("etcd %s refused the watch: HTTP %d", ep.text, static_cast<int>(parser.get().result_int()));
        bool go = true;
        while (go && !parser.is_done()) {
            co_await bhttp::async_read_some(*sock, buf, parser, asio::use_awaitable);
            // The gateway ends each message with a newline.
            size_t nl;
            // Chunks need not match messages: one may bring several lines or part of one. Whole
            // lines are handled here, and an unfinished rest waits in `pending` for the next read.
            while (go && (nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                boost::system::error_code ec;
                auto v = json::parse(line, ec);
                if (ec || !v.is_object()) continue;
                auto r = v.as_object().if_contains("result");
                // A message without a result, such as an error from the gateway, ends the watch.
                if (!r || !r->is_object()) {
                    go = false;
                    break;
                }
                go = onResult(r->as_object());
            }
        }
        failure = "the watch ended";
    } catch (const boost::system::system_error& e) {
        failure = e.code().message();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    watchSocket_.reset();
    co_return Errorf("etcd %s watch: %s", ep.text, failure);
}

// etcd deletes every key bound to the lease along with it.
Task<Error> EtcdClient::Revoke(int64_t lease) {
    json::object req;
    req["ID"] = std::to_string(lease);
    auto r = co_await Call("/v3/lease/revoke", std::move(req));
    co_return r ? Error() : r.error();
}

// False means that a comparison did not hold and the `failure` operations ran; the gateway may
// leave out a false "succeeded", so its absence counts the same. An error instead leaves open
// whether the transaction took effect.
Task<Result<bool>> EtcdClient::Txn(json::array compare, json::array success, json::array failure) {
    json::object req;
    req["compare"] = std::move(compare);
    req["success"] = std::move(success);
    req["failure"] = std::move(failure);
    auto r = co_await Call("/v3/kv/txn", std::move(req));
    if (!r) co_return r.error();
    auto s = r->if_contains("succeeded");
    co_return s && s->is_bool() && s->get_bool();
}

}  // namespace camrelay
