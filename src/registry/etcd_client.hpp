#pragma once
// A small etcd v3 client over the HTTP/JSON gateway: one HTTP exchange per
// call over a kept-alive connection, never blocking a loop. Keys and values
// are bytes, base64 on the wire.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "util/error.hpp"
#include "util/runtime.hpp"

namespace camrelay {

struct EtcdKV {
    std::string key;
    std::string value;
    int64_t createRevision = 0;
    int64_t modRevision = 0;
    int64_t lease = 0;
};

class EtcdClient {
public:
    ~EtcdClient();
    // endpoints: comma-separated http://host:port URLs.
    static Result<std::shared_ptr<EtcdClient>> New(const std::string& endpoints,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(2));

    // POSTs body to path (for instance "/v3/kv/range") on the first
    // endpoint that answers, starting with the last one that did. An answer
    // that is not etcd's is an error that says so.
    Task<Result<boost::json::object>> Call(std::string path, boost::json::object body);

    // Checks that the endpoints are an etcd v3 cluster; the server version.
    Task<Result<std::string>> Probe();
    // Every key under prefix, and the revision of the store it was read at.
    Task<Result<std::vector<EtcdKV>>> Range(const std::string& prefix, int64_t& revision);
    Task<Result<int64_t>> Grant(int64_t ttlSeconds);
    // The lease's remaining TTL after renewal; 0 when the lease is gone.
    Task<Result<int64_t>> KeepAlive(int64_t lease);
    // Ends a lease now: the keys bound to it go at once.
    Task<Error> Revoke(int64_t lease);
    // A transaction: true when its comparisons held.
    Task<Result<bool>> Txn(boost::json::array compare, boost::json::array success,
                           boost::json::array failure = {});

    // Follows every change under prefix from startRevision on, handing
    // each message's "result" to onResult, until onResult answers false, the
    // stream ends or fails, or Cancel is called. Never returns success: the
    // caller reads again and watches anew.
    Task<Error> Watch(std::string prefix, int64_t startRevision,
                      std::function<bool(const boost::json::object& result)> onResult);
    // Ends the running Watch; called on the watcher's own loop.
    void CancelWatch();

    const std::string& Endpoints() const { return text_; }

    // A key-value of an answer or a watch event; false when it is not one.
    static bool ParseKV(const boost::json::object& o, EtcdKV& kv);
    static std::string B64(std::string_view s);
    static bool UnB64(std::string_view s, std::string& out);
    // The first key after every key that starts with prefix.
    static std::string PrefixEnd(std::string prefix);
    static boost::json::object PutOp(const std::string& key, const std::string& value, int64_t lease = 0);
    static boost::json::object DeleteOp(const std::string& key, bool prefix = false);
    static boost::json::object CompareCreate(const std::string& key, int64_t createRevision);
    static boost::json::object CompareValue(const std::string& key, const std::string& value);

private:
    struct Endpoint {
        std::string host, port, text;
    };
    // A connection left open after an exchange, for the next call from the
    // same loop to the same endpoint.
    struct Idle;
    EtcdClient(std::vector<Endpoint> eps, std::string text, std::chrono::milliseconds timeout);
    Task<Result<boost::json::object>> callOne(size_t ep, const std::string& path, const std::string& body);
    std::unique_ptr<Idle> takeIdle(size_t ep, const void* loop);
    void keepIdle(std::unique_ptr<Idle> c);

    std::vector<Endpoint> endpoints_;
    std::string text_;
    std::chrono::milliseconds timeout_;
    std::atomic<size_t> preferred_{0};
    std::mutex idleMu_;
    std::vector<std::unique_ptr<Idle>> idle_;  // a few at most (kMaxIdle)
    std::shared_ptr<asio::ip::tcp::socket> watchSocket_;
};

// An integer that the gateway writes as a string (int64 in JSON) or a number.
int64_t JsonInt(const boost::json::object& o, std::string_view key);

}  // namespace camrelay
