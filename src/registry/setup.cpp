/*
 * Turns the -db and -etcd options into one RegistrySetup, in two phases. OpenRegistry does the
 * opening that can fail: it reads the SQLite store, or probes etcd and loads the cluster, and
 * returns an error when that goes wrong. The object it returns keeps what was opened until Start
 * attaches it to the relay's registry. The cluster path blocks its caller on futures while
 * coroutines work on the runtime's loops, so it needs a thread that drives none of them.
 */
#include "registry/setup.hpp"

#include "app/ipc_manage.hpp"
#include <future>

#include "registry/cluster.hpp"
#include "registry/sqlite_store.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/textparse.hpp"

namespace camrelay {

namespace {

class MemoryOnly : public RegistrySetup {
public:
    void Start(std::shared_ptr<IpcManage>, std::shared_ptr<PathRegistry>) override {}
};

class SqliteSetup : public RegistrySetup {
public:
    SqliteSetup(std::string path, std::shared_ptr<SqliteBackend> backend, std::vector<CameraEntry> cameras)
        : path_(std::move(path)), backend_(std::move(backend)), cameras_(std::move(cameras)) {}

    // The cameras were read when the store was opened and are moved out here, so a second call
    // would restore nothing. They go straight to addIPC and not through SqliteBackend::Apply, as
    // the file already holds them.
    void Start(std::shared_ptr<IpcManage> reg, std::shared_ptr<PathRegistry>) override {
        reg->SetBackend(backend_);
        ProcessLogf("registry %s: %d cameras restored", QuoteText(path_), static_cast<int64_t>(cameras_.size()));
        // In the order of registration; the start queue paces them.
        Spawn(Runtime::Get().Next(), [](std::shared_ptr<IpcManage> reg, std::vector<CameraEntry> cams) -> Task<> {
            for (const auto& c : cams) co_await reg->addIPC(c.id, c.url);
        }(std::move(reg), std::move(cameras_)));
    }

private:
    std::string path_;
    std::shared_ptr<SqliteBackend> backend_;
    std::vector<CameraEntry> cameras_;
};

class ClusterSetup : public RegistrySetup {
public:
    explicit ClusterSetup(std::shared_ptr<Cluster> c) : cluster_(std::move(c)) {}
    void Start(std::shared_ptr<IpcManage> reg, std::shared_ptr<PathRegistry> paths) override {
        // Attached first, because the next line gives reg away.
        reg->SetBackend(cluster_);
        cluster_->Start(std::move(reg), std::move(paths));
    }

private:
    std::shared_ptr<Cluster> cluster_;
};

Result<std::unique_ptr<RegistrySetup>> openCluster(const ServiceSettings& s) {
    auto client = EtcdClient::New(s.etcdEndpoints);
    if (!client) return Errorf("-etcd: %s", client.error().String());
    // Before anything is served: a relay pointed at something that is not
    // etcd says so instead of serving an empty registry.
    std::promise<Result<std::string>> probed;
    // The lambda captures nothing: arguments live in the coroutine's frame, while captures would
    // vanish with the temporary lambda. probed can go by reference because this function waits
    // below until it is set.
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<EtcdClient> c, std::promise<Result<std::string>>& out) -> Task<> {
        try {
            out.set_value(co_await c->Probe());
        } catch (const std::exception& e) {
            // An escaping exception would leave the promise unset and the caller waiting in get()
            // for good.
            out.set_value(Error(e.what()));
        }
    }(*client, probed));
    auto version = probed.get_future().get();
    if (!version) return Errorf("-etcd %s: %s", s.etcdEndpoints, version.error().String());
    ClusterOptions opt;
    opt.prefix = s.etcdPrefix;
    // "/relay" becomes "/relay/" and an empty prefix becomes "/". Without the slash, a search by
    // prefix for "/relay" would match "/relay2/" too.
    if (opt.prefix.empty() || opt.prefix.back() != '/') opt.prefix += '/';
    opt.nodeID = s.nodeID.empty() ? Sprintf("%s:%d", s.localHost, s.HttpPort) : s.nodeID;
    // Tested after the default is filled in, so a slash in localHost is refused as well.
    if (opt.nodeID.find('/') != std::string::npos) return Errorf("-NodeID %s: no slash allowed", QuoteText(opt.nodeID));
    opt.host = s.localHost;
    opt.rtspPort = s.RtspPort;
    opt.flvPort = s.HttpflvPort;
    opt.rtmpPort = s.RtmpPort;
    opt.apiPort = s.HttpPort;
    ProcessLogf("cluster: etcd %s (version %s), prefix %s, node %s", s.etcdEndpoints, *version, QuoteText(opt.prefix),
                QuoteText(opt.nodeID));
    auto cluster = std::make_shared<Cluster>(std::move(*client), opt);
    std::promise<Error> loaded;
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<Cluster> c, std::promise<Error>& out) -> Task<> {
        try {
            out.set_value(co_await c->Load());
        } catch (const std::exception& e) {
            out.set_value(Error(e.what()));
        }
    }(cluster, loaded));
    if (Error err = loaded.get_future().get()) return Errorf("-etcd %s: %s", s.etcdEndpoints, err.String());
    return std::unique_ptr<RegistrySetup>(new ClusterSetup(std::move(cluster)));
}

}  // namespace

Result<std::unique_ptr<RegistrySetup>> OpenRegistry(const ServiceSettings& s) {
    if (!s.dbPath.empty() && !s.etcdEndpoints.empty())
        return Error("-db and -etcd cannot be used together: a cluster keeps its registry in etcd");
    if (!s.dbPath.empty()) {
        auto store = SqliteStore::Open(s.dbPath);
        if (!store) return Errorf("registry database %s: %s", QuoteText(s.dbPath), store.error().String());
        auto cams = (*store)->Load();
        if (!cams) return Errorf("registry database %s: %s", QuoteText(s.dbPath), cams.error().String());
        // Load comes before this because it runs on the calling thread, while SqliteBackend takes
        // the store over and starts a worker thread for it.
        auto backend = std::make_shared<SqliteBackend>(std::move(*store));
        return std::unique_ptr<RegistrySetup>(new SqliteSetup(s.dbPath, std::move(backend), std::move(*cams)));
    }
    if (!s.etcdEndpoints.empty()) return openCluster(s);
    return std::unique_ptr<RegistrySetup>(new MemoryOnly);
}

}  // namespace camrelay
