#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "registry/etcd_client.hpp"
#include "support/scripted_peer.hpp"

using namespace camrelay;
using namespace camrelay::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n"
    "{\"header\":{\"revision\":\"7\"}}";

// One call from the loop `ex`, answered (or not) by the test meanwhile.
std::future<Result<boost::json::object>> Call(const std::shared_ptr<EtcdClient>& c, const Executor& ex) {
    auto done = std::make_shared<std::promise<Result<boost::json::object>>>();
    auto f = done->get_future();
    Spawn(ex, [](std::shared_ptr<EtcdClient> c,
                 std::shared_ptr<std::promise<Result<boost::json::object>>> done) -> Task<> {
        boost::json::object body;
        body["key"] = "AA==";
        done->set_value(co_await c->Call("/v3/kv/range", std::move(body)));
    }(c, done));
    return f;
}

}  // namespace

// Calls from one loop go over one connection kept open; one the server
// closed while idle is replaced without the caller seeing a failure.
TEST(EtcdClient, KeepsItsConnectionAndReplacesOneTheServerClosed) {
    ScriptedPeer etcd;
    auto client = EtcdClient::New("http://127.0.0.1:" + std::to_string(etcd.Port()), 2s);
    ASSERT_TRUE(client);
    const Executor ex = Runtime::Get().Next();

    auto first = Call(*client, ex);
    ASSERT_TRUE(etcd.Accept());
    auto req = etcd.ReadRequest();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->find("Connection: close"), std::string::npos) << *req;
    EXPECT_NE(req->find("POST /v3/kv/range HTTP/1.1"), std::string::npos) << *req;
    etcd.Send(kAnswer);
    auto r1 = first.get();
    ASSERT_TRUE(r1) << r1.error().String();
    EXPECT_EQ(JsonInt(r1->at("header").as_object(), "revision"), 7);

    // The same connection: no new accept.
    auto second = Call(*client, ex);
    ASSERT_TRUE(etcd.ReadRequest());
    etcd.Send(kAnswer);
    ASSERT_TRUE(second.get());

    // Closed by the server while idle: the next call goes over a new one.
    etcd.CloseConn();
    std::this_thread::sleep_for(50ms);
    auto third = Call(*client, ex);
    ASSERT_TRUE(etcd.Accept());
    ASSERT_TRUE(etcd.ReadRequest());
    etcd.Send(kAnswer);
    auto r3 = third.get();
    EXPECT_TRUE(r3) << r3.error().String();
}
