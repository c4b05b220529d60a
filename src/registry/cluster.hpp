#pragma once
// Cluster mode: the registry lives in etcd, shared by a fleet of relays;
// each camera is pulled by exactly one live relay, which holds a claim key
// bound to its lease.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/registry_backend.hpp"
#include "registry/etcd_client.hpp"
#include "util/async.hpp"

namespace camrelay {

class EdgePulls;
class IpcInfo;
class PathRegistry;

// The owner of each camera: rendezvous (highest random weight) hashing of
// the camera id over the nodes, bounded so that no node takes more than a
// quarter above an even share. Every node computes the same answer from the
// same cameras and nodes, whatever their order.
std::unordered_map<std::string, std::string> AssignOwners(std::vector<std::string> cameras,
                                                          std::vector<std::string> nodes);
uint64_t RendezvousWeight(std::string_view node, std::string_view camera);

// What a relay's membership record tells of its work.
struct NodeLoad {
    int64_t cameras = 0;     // cameras it has claimed and pulls
    int64_t ingestKbps = 0;  // what all its pulls receive
    int64_t viewers = 0;     // its viewers, of every output
    int64_t edgePulls = 0;   // cameras it pulls from their owners for its viewers
};
// Whether `now` differs enough from the load last written to be written
// again: any count, or the bitrate by more than a fifth (64 kbit/s at least).
bool LoadChanged(const NodeLoad& written, const NodeLoad& now);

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
    // Absent cameras claimed per tick, in transactions of up to 100.
    size_t claimsPerTick = 1000;
    // The membership record is rewritten at most this often, and only when
    // the load changed noticeably.
    std::chrono::seconds loadEvery{5};
    // A claim key bound to a lease that no relay holds is taken for a
    // stranger's after this long: any relay that held that lease has
    // fenced by then.
    std::chrono::seconds strangerAfter{20};
};

class Cluster : public RegistryBackend, public std::enable_shared_from_this<Cluster> {
public:
    Cluster(std::shared_ptr<EtcdClient> etcd, ClusterOptions opt);

    Task<Error> Apply(std::vector<RegistryChange> changes, IpcManage& local) override;
    std::optional<std::vector<std::string>> QueryJSON(const std::string& id) const override;
    std::optional<int64_t> Count() const override;
    bool Registered(const std::string& id) const override;

    // Reads the cluster's registry once, so that the API lists it from the
    // first request on.
    Task<Error> Load();
    // Runs the membership, claim and status loop for `local`, forever; with
    // `paths`, serves there the cameras that other relays pull (edge pulls).
    void Start(std::shared_ptr<IpcManage> local, std::shared_ptr<PathRegistry> paths = nullptr);

private:
    struct Camera {
        std::string id, url;
        int64_t createRevision = 0;
    };
    struct Node {
        std::string host;
        int64_t rtspPort = 0;
        int64_t lease = 0;
    };
    struct Snapshot {
        std::vector<Camera> cameras;  // in order of registration
        std::map<std::string, EtcdKV> owners;
        std::map<std::string, std::string> status;
        // Cameras whose status reads online: the lease it was written under.
        std::map<std::string, int64_t> onlineUnder;
        std::vector<std::string> nodes;
        std::map<std::string, Node> nodeInfo;
    };
    // A camera this relay no longer pulls whose claim stays until its pull
    // has ended.
    struct Releasing {
        std::shared_ptr<IpcInfo> rec;
        std::chrono::steady_clock::time_point since;
        bool warned = false;
    };
    struct Stranger {
        int64_t modRevision = 0;
        std::chrono::steady_clock::time_point since;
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
    static std::optional<Camera> parseCamera(const EtcdKV& kv, const std::string& id);
    // Where each camera that another live relay pulls and publishes is
    // played there.
    std::map<std::string, std::string> upstreams(const Snapshot& snap) const;
    // Stops the pull of a camera this relay holds; its claim goes once the
    // pull has ended (finishReleases).
    Task<> startRelease(IpcManage& local, const std::string& id);
    Task<> finishReleases();
    // Claims absent cameras, several per transaction; a transaction that
    // finds one taken is split.
    Task<> claimAbsent(IpcManage& local, std::vector<const Camera*> cams);
    // Claims one camera whose key holds `compare`'s revision: this relay's
    // claim of an earlier lease, or a stranger's value, kept at `aside`.
    Task<> claimOver(IpcManage& local, const Camera& cam, const EtcdKV& held, const std::string& aside);
    // A claim key that no relay wrote: without a lease, or bound to one no
    // relay holds for strangerAfter.
    bool strangerClaim(const std::string& id, const EtcdKV& kv, const Snapshot& snap);
    Task<> startPull(IpcManage& local, const Camera& cam);
    Task<> writeStatus(IpcManage& local);
    void fence(IpcManage& local, const std::string& why);
    NodeLoad currentLoad() const;
    std::string nodeValue(const NodeLoad& load) const;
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
    std::optional<NodeLoad> loadWritten_;
    std::chrono::steady_clock::time_point loadWrittenAt_{};
    std::chrono::steady_clock::time_point renewedAt_{};   // send time of the last good renewal
    std::chrono::steady_clock::time_point lastRenewTry_{};
    std::map<std::string, std::string> owned_;  // id -> url pulled here
    std::map<std::string, Releasing> releasing_;
    // The records of a fence's stopped pulls: no new lease (and no claim)
    // until every one has ended.
    std::vector<std::shared_ptr<IpcInfo>> draining_;
    std::chrono::steady_clock::time_point drainingSince_{};
    bool drainWarned_ = false;
    std::map<std::string, Stranger> strangers_;
    std::shared_ptr<PathRegistry> paths_;
    std::shared_ptr<EdgePulls> edges_;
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
