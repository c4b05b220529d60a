#pragma once
// Cluster mode: the registry lives in etcd, shared by a fleet of relays;
// each camera is pulled by exactly one live relay, which holds a claim key
// bound to its lease.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/registry_backend.hpp"
#include "registry/etcd_client.hpp"
#include "util/async.hpp"

namespace camrelay {

// The owner of each camera: rendezvous (highest random weight) hashing of
// the camera id over the nodes, bounded so that no node takes more than a
// quarter above an even share. Every node computes the same answer from the
// same cameras and nodes, whatever their order.
std::unordered_map<std::string, std::string> AssignOwners(std::vector<std::string> cameras,
                                                          std::vector<std::string> nodes);
uint64_t RendezvousWeight(std::string_view node, std::string_view camera);

struct ClusterOptions {
    std::string prefix = "/camrelay/";
    std::string nodeID;
    std::string host;
    int64_t rtspPort = 0, flvPort = 0, rtmpPort = 0, apiPort = 0;
    std::chrono::seconds leaseTTL{10};
    std::chrono::seconds renewEvery{3};
    // Past this without a renewal, the relay stops its pulls: well before
    // etcd can let the lease expire and hand the cameras to others.
    std::chrono::seconds fenceAfter{7};
    std::chrono::milliseconds tick{1000};
    // Cameras handed to another relay per tick when the assignment moves.
    size_t movesPerTick = 5;
};

class Cluster : public RegistryBackend, public std::enable_shared_from_this<Cluster> {
public:
    Cluster(std::shared_ptr<EtcdClient> etcd, ClusterOptions opt);

    Task<Error> Apply(std::vector<RegistryChange> changes, IpcManage& local) override;
    std::optional<std::vector<std::string>> QueryJSON(const std::string& id) const override;
    std::optional<int64_t> Count() const override;

    // Reads the cluster's registry once, so that the API lists it from the
    // first request on.
    Task<Error> Load();
    // Runs the membership, claim and status loop for `local`, forever.
    void Start(std::shared_ptr<IpcManage> local);

private:
    struct Camera {
        std::string id, url;
        int64_t createRevision = 0;
    };
    struct Snapshot {
        std::vector<Camera> cameras;  // in order of registration
        std::map<std::string, EtcdKV> owners;
        std::map<std::string, std::string> status;
        std::vector<std::string> nodes;
    };

    Task<> run(std::shared_ptr<IpcManage> local);
    Task<> leaseLoop(std::shared_ptr<IpcManage> local);
    Task<> fenceLoop(std::shared_ptr<IpcManage> local);
    Task<> step(IpcManage& local);
    Task<Result<Snapshot>> read();
    Snapshot parse(const std::vector<EtcdKV>& kvs);
    // Keeps view_ equal to the prefix in etcd: one read, then its changes.
    Task<> watchLoop();
    bool applyWatch(const boost::json::object& result);
    Task<> release(IpcManage& local, const std::string& id);
    Task<> claim(IpcManage& local, const Camera& cam, const Snapshot& snap);
    Task<> writeStatus(IpcManage& local);
    void fence(IpcManage& local, const std::string& why);
    std::string nodeValue() const;
    void warnForeign(const std::string& key, const std::string& what);

    std::string camerasPrefix() const { return opt_.prefix + "cameras/"; }
    std::string nodesPrefix() const { return opt_.prefix + "nodes/"; }
    std::string ownersPrefix() const { return opt_.prefix + "owners/"; }
    std::string statusPrefix() const { return opt_.prefix + "status/"; }

    std::shared_ptr<EtcdClient> etcd_;
    ClusterOptions opt_;
    // The three tasks of the cluster run on this loop, so that the state
    // below is touched by one thread; they meet only at their awaits, so
    // each rechecks epoch_ after one.
    Executor ex_;
    uint64_t epoch_ = 0;  // counts fences
    int64_t lease_ = 0;
    // Leases given up by a fence, revoked once etcd answers again: their
    // claims and stale status go at once instead of at their expiry.
    std::vector<int64_t> abandoned_;
    // The prefix as the watch last showed it; read directly while not synced.
    std::map<std::string, EtcdKV> view_;
    bool viewSynced_ = false;
    std::string lastNodeValue_;
    std::chrono::steady_clock::time_point renewedAt_{};   // send time of the last good renewal
    std::chrono::steady_clock::time_point lastRenewTry_{};
    std::map<std::string, std::string> owned_;  // id -> url pulled here
    std::map<std::string, std::string> statusWritten_;
    std::vector<std::string> lastNodes_;
    std::map<std::string, std::string> warned_;
    bool etcdDown_ = false;

    // What the API reads, from any loop.
    mutable std::mutex mu_;
    std::vector<Camera> cameras_;
    std::map<std::string, std::string> status_;
};

}  // namespace camrelay
