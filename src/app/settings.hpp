#pragma once
// Process-wide values taken from the command line. Written once during
// start-up, before any task that reads them exists; read without locks.
#include <cstdint>
#include <string>

namespace camrelay {

struct ServiceSettings {
    std::string callBackUrl;  // status posts go here; empty: never posted
    std::string localHost;    // host part of every reported stream URL
    int64_t RtspPort = 554;
    int64_t HttpflvPort = 1936;
    int64_t RtmpPort = 1935;
    int64_t HttpPort = 1088;
    // UDP ports that RTP over UDP may use; kept here until the port-pair
    // allocator owns them.
    int64_t udpPortMin = 20000;
    int64_t udpPortMax = 40000;
    // Where the camera registry is kept besides memory: a SQLite file on
    // this host, or an etcd cluster shared by a fleet of relays.
    std::string dbPath;
    std::string etcdEndpoints;  // comma-separated URLs
    std::string nodeID;         // empty: PublicIP:APIPort
    std::string etcdPrefix = "/camrelay/";
};

ServiceSettings& GetServiceSettings();

}  // namespace camrelay
