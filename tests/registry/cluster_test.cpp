#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "registry/cluster.hpp"
#include "registry/etcd_client.hpp"

using namespace camrelay;

namespace {

std::vector<std::string> Names(const std::string& stem, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
    return out;
}

TEST(AssignOwners, EveryNodeComputesTheSameBoundedAnswer) {
    const auto cams = Names("camera-", 300);
    const auto nodes = Names("10.0.0.", 7);
    const auto base = AssignOwners(cams, nodes);
    ASSERT_EQ(base.size(), cams.size());
    std::map<std::string, size_t> load;
    for (const auto& [cam, node] : base) {
        EXPECT_NE(std::find(nodes.begin(), nodes.end(), node), nodes.end());
        ++load[node];
    }
    // A quarter above an even share at most: ceil(300 * 5 / 28).
    for (const auto& [node, n] : load) EXPECT_LE(n, 54u) << node;

    // Whatever order a relay read the keys in.
    std::mt19937 rng(7);
    for (int i = 0; i < 5; ++i) {
        auto c = cams;
        auto n = nodes;
        std::shuffle(c.begin(), c.end(), rng);
        std::shuffle(n.begin(), n.end(), rng);
        EXPECT_EQ(AssignOwners(c, n), base);
    }
}

TEST(AssignOwners, WithoutTheBoundEachCameraGoesToItsHighestWeight) {
    // Two cameras over two nodes: a bound of two each never binds.
    const std::vector<std::string> nodes = {"a", "b"};
    for (const auto& cam : {std::string("x"), std::string("y")}) {
        auto got = AssignOwners({cam}, nodes);
        const auto want = RendezvousWeight("a", cam) >= RendezvousWeight("b", cam) ? "a" : "b";
        EXPECT_EQ(got[cam], want);
    }
    EXPECT_TRUE(AssignOwners(Names("c", 3), {}).empty());
}

TEST(AssignOwners, ADeadNodesCamerasGoToSurvivorsAndFewOthersMove) {
    const auto cams = Names("cam", 60);
    const auto nodes = Names("relay", 3);
    const auto before = AssignOwners(cams, nodes);
    const auto after = AssignOwners(cams, {nodes[0], nodes[1]});
    for (const auto& [cam, node] : after) EXPECT_NE(node, nodes[2]);
    // Cameras of a survivor stay where they were unless its bound is hit.
    size_t stayed = 0, survivorOwned = 0;
    for (const auto& [cam, node] : before) {
        if (node == nodes[2]) continue;
        ++survivorOwned;
        stayed += after.at(cam) == node;
    }
    EXPECT_GT(stayed, survivorOwned / 2);
}

// The membership record is rewritten for a change of a count, or of the
// bitrate by more than a fifth: not for the jitter of a rate.
TEST(NodeLoad, ChangedEnoughToBeWrittenAgain) {
    const NodeLoad base{.cameras = 10, .ingestKbps = 2000, .viewers = 3, .edgePulls = 1};
    struct Case {
        NodeLoad now;
        bool changed;
    };
    const Case cases[] = {
        {base, false},
        {{10, 2390, 3, 1}, false},
        {{10, 1610, 3, 1}, false},
        {{10, 2401, 3, 1}, true},
        {{10, 1599, 3, 1}, true},
        {{11, 2000, 3, 1}, true},
        {{10, 2000, 2, 1}, true},
        {{10, 2000, 3, 0}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoadChanged(base, c.now), c.changed) << c.now.cameras << " " << c.now.ingestKbps << " "
                                                        << c.now.viewers << " " << c.now.edgePulls;
    // A small stream: 64 kbit/s at least.
    const NodeLoad slow{.cameras = 1, .ingestKbps = 100};
    EXPECT_FALSE(LoadChanged(slow, {1, 160, 0, 0}));
    EXPECT_TRUE(LoadChanged(slow, {1, 170, 0, 0}));
    EXPECT_TRUE(LoadChanged({}, {0, 65, 0, 0}));
}

TEST(EtcdClient, Base64AndPrefixEnd) {
    for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                          std::string("/camrelay/cameras/\xff\x00x", 21)}) {
        std::string back;
        ASSERT_TRUE(EtcdClient::UnB64(EtcdClient::B64(s), back));
        EXPECT_EQ(back, s);
    }
    std::string out;
    EXPECT_FALSE(EtcdClient::UnB64("abc", out));
    EXPECT_EQ(EtcdClient::PrefixEnd("/p/"), "/p0");
    EXPECT_EQ(EtcdClient::PrefixEnd(std::string("a\xff", 2)), "b");
    EXPECT_FALSE(EtcdClient::New("ftp://x"));
    EXPECT_FALSE(EtcdClient::New(","));
    EXPECT_TRUE(EtcdClient::New("http://127.0.0.1:2379,http://127.0.0.1:2380"));
}

}  // namespace
