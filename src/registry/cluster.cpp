#include "registry/cluster.hpp"

#include <algorithm>
#include <set>

#include "app/ipc_manage.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"
#include "util/textparse.hpp"

namespace camrelay {

namespace json = boost::json;

namespace {

uint64_t fnv1a(std::string_view s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) {
        if (!out.empty()) out += ", ";
        out += s;
    }
    return out;
}

// Below etcd's default cap of operations per transaction (128).
constexpr size_t kOpsPerTxn = 100;

json::object compareMod(const std::string& key, int64_t rev) {
    return json::object{{"key", EtcdClient::B64(key)},
                        {"target", "MOD"},
                        {"result", "EQUAL"},
                        {"mod_revision", std::to_string(rev)}};
}

}  // namespace

uint64_t RendezvousWeight(std::string_view node, std::string_view camera) {
    return mix(fnv1a(node) ^ mix(fnv1a(camera)));
}

std::unordered_map<std::string, std::string> AssignOwners(std::vector<std::string> cameras,
                                                          std::vector<std::string> nodes) {
    std::unordered_map<std::string, std::string> out;
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    if (nodes.empty()) return out;
    std::sort(cameras.begin(), cameras.end());
    cameras.erase(std::unique(cameras.begin(), cameras.end()), cameras.end());
    // A bound on each node's share keeps one unlucky node from taking far
    // more than the others; cameras past it go to their next choice.
    const size_t cap = std::max<size_t>(1, (cameras.size() * 5 + nodes.size() * 4 - 1) / (nodes.size() * 4));
    std::unordered_map<std::string, size_t> load;
    std::vector<std::pair<uint64_t, const std::string*>> order(nodes.size());
    for (const auto& cam : cameras) {
        for (size_t i = 0; i < nodes.size(); ++i) order[i] = {RendezvousWeight(nodes[i], cam), &nodes[i]};
        std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : *a.second < *b.second;
        });
        for (const auto& [w, node] : order) {
            if (load[*node] < cap) {
                ++load[*node];
                out[cam] = *node;
                break;
            }
        }
    }
    return out;
}

Cluster::Cluster(std::shared_ptr<EtcdClient> etcd, ClusterOptions opt) : etcd_(std::move(etcd)), opt_(std::move(opt)) {}

void Cluster::Start(std::shared_ptr<IpcManage> local) {
    ex_ = Runtime::Get().Next();
    auto self = shared_from_this();
    Spawn(ex_, [](std::shared_ptr<Cluster> c, std::shared_ptr<IpcManage> l) -> Task<> { co_await c->run(l); }(self, local));
    Spawn(ex_, [](std::shared_ptr<Cluster> c, std::shared_ptr<IpcManage> l) -> Task<> { co_await c->leaseLoop(l); }(self, local));
    Spawn(ex_, [](std::shared_ptr<Cluster> c, std::shared_ptr<IpcManage> l) -> Task<> { co_await c->fenceLoop(l); }(self, local));
    Spawn(ex_, [](std::shared_ptr<Cluster> c) -> Task<> { co_await c->watchLoop(); }(self));
}

std::string Cluster::nodeValue() const {
    json::object o{{"id", opt_.nodeID},
                   {"host", opt_.host},
                   {"rtsp_port", opt_.rtspPort},
                   {"flv_port", opt_.flvPort},
                   {"rtmp_port", opt_.rtmpPort},
                   {"api_port", opt_.apiPort},
                   {"load", json::object{{"cameras", static_cast<int64_t>(owned_.size())}}}};
    return json::serialize(o);
}

void Cluster::warnForeign(const std::string& key, const std::string& what) {
    auto it = warned_.find(key);
    if (it != warned_.end() && it->second == what) return;
    warned_[key] = what;
    ProcessLogf("cluster: ignoring etcd key %s: %s (left as it is)", QuoteText(key), what);
}

void Cluster::fence(IpcManage& local, const std::string& why) {
    ++epoch_;
    if (lease_ != 0) abandoned_.push_back(lease_);
    lease_ = 0;
    if (!owned_.empty())
        ProcessLogf("cluster: %s: stopping the pulls of %d cameras before the lease can expire", why,
                    static_cast<int64_t>(owned_.size()));
    else
        ProcessLogf("cluster: %s", why);
    owned_.clear();
    statusWritten_.clear();
    lastNodeValue_.clear();
    Spawn(ex_, [](std::shared_ptr<IpcManage> l) -> Task<> { co_await l->delIPC("*"); }(local.shared_from_this()));
}

Task<> Cluster::fenceLoop(std::shared_ptr<IpcManage> local) {
    for (;;) {
        co_await SleepFor(std::chrono::milliseconds(200));
        if (lease_ != 0 && std::chrono::steady_clock::now() - renewedAt_ > opt_.fenceAfter)
            fence(*local, Sprintf("no lease renewal from etcd for %ds", static_cast<int64_t>(opt_.fenceAfter.count())));
    }
}

Task<> Cluster::leaseLoop(std::shared_ptr<IpcManage> local) {
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (lease_ == 0) {
            // The pulls of an abandoned lease are stopped already; its claims
            // would only keep others (and this relay) from the cameras.
            while (!abandoned_.empty()) {
                if (co_await etcd_->Revoke(abandoned_.back())) break;
                abandoned_.pop_back();
            }
            const uint64_t epoch = epoch_;
            auto g = co_await etcd_->Grant(opt_.leaseTTL.count());
            if (g && epoch == epoch_) {
                json::array ops;
                ops.push_back(EtcdClient::PutOp(nodesPrefix() + opt_.nodeID, nodeValue(), *g));
                auto put = co_await etcd_->Txn(json::array(), std::move(ops));
                if (put && epoch == epoch_) {
                    lease_ = *g;
                    renewedAt_ = now;
                    lastRenewTry_ = now;
                    lastNodeValue_ = nodeValue();
                    ProcessLogf("cluster: %s joined through etcd %s", QuoteText(opt_.nodeID), etcd_->Endpoints());
                }
            }
        } else if (now - lastRenewTry_ >= opt_.renewEvery) {
            lastRenewTry_ = now;
            const uint64_t epoch = epoch_;
            auto r = co_await etcd_->KeepAlive(lease_);
            if (epoch == epoch_) {
                if (r && *r > 0) {
                    renewedAt_ = now;
                } else if (!r) {
                    // A watch over a silent connection would show a frozen
                    // registry as current: read again.
                    etcd_->CancelWatch();
                } else {
                    fence(*local, "the lease expired in etcd");
                }
            }
        }
        co_await SleepFor(std::chrono::milliseconds(250));
    }
}

Task<Error> Cluster::Load() {
    auto snap = co_await read();
    if (!snap) co_return snap.error();
    std::lock_guard lk(mu_);
    cameras_ = snap->cameras;
    status_ = snap->status;
    co_return Error();
}

Task<> Cluster::run(std::shared_ptr<IpcManage> local) {
    for (;;) {
        co_await SleepFor(opt_.tick);
        try {
            co_await step(*local);
        } catch (const std::exception& e) {
            ProcessLogf("cluster: step failed: %s", e.what());
        }
    }
}

Task<> Cluster::watchLoop() {
    for (;;) {
        int64_t rev = 0;
        auto kvs = co_await etcd_->Range(opt_.prefix, rev);
        if (!kvs) {
            co_await SleepFor(std::chrono::seconds(1));
            continue;
        }
        view_.clear();
        for (auto& kv : *kvs) view_[kv.key] = std::move(kv);
        viewSynced_ = true;
        std::function<bool(const json::object&)> onResult = [this](const json::object& r) { return applyWatch(r); };
        co_await etcd_->Watch(opt_.prefix, rev + 1, std::move(onResult));
        viewSynced_ = false;
        co_await SleepFor(std::chrono::milliseconds(500));
    }
}

bool Cluster::applyWatch(const json::object& r) {
    // Compacted past our revision, or cancelled: read the whole prefix again.
    if (JsonInt(r, "compact_revision") != 0) return false;
    if (auto c = r.if_contains("canceled"); c && c->is_bool() && c->get_bool()) return false;
    auto evs = r.if_contains("events");
    if (!evs || !evs->is_array()) return true;
    for (const auto& ev : evs->as_array()) {
        if (!ev.is_object()) continue;
        auto kvv = ev.as_object().if_contains("kv");
        if (!kvv || !kvv->is_object()) continue;
        EtcdKV kv;
        if (!EtcdClient::ParseKV(kvv->as_object(), kv)) continue;
        auto type = ev.as_object().if_contains("type");
        if (type && type->is_string() && type->get_string() == "DELETE")
            view_.erase(kv.key);
        else
            view_[kv.key] = std::move(kv);
    }
    return true;
}

Task<Result<Cluster::Snapshot>> Cluster::read() {
    if (viewSynced_) {
        std::vector<EtcdKV> kvs;
        kvs.reserve(view_.size());
        for (const auto& [k, kv] : view_) kvs.push_back(kv);
        co_return parse(kvs);
    }
    int64_t revision = 0;
    auto kvs = co_await etcd_->Range(opt_.prefix, revision);
    if (!kvs) co_return kvs.error();
    co_return parse(*kvs);
}

Cluster::Snapshot Cluster::parse(const std::vector<EtcdKV>& kvs) {
    Snapshot snap;
    auto under = [](const std::string& key, const std::string& prefix, std::string& rest) {
        if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) return false;
        rest = key.substr(prefix.size());
        return true;
    };
    for (const auto& kv : kvs) {
        std::string id;
        if (under(kv.key, camerasPrefix(), id)) {
            boost::system::error_code ec;
            auto v = json::parse(kv.value, ec);
            const json::value* url = (!ec && v.is_object()) ? v.as_object().if_contains("url") : nullptr;
            if (!url || !url->is_string()) {
                warnForeign(kv.key, "not a camera record");
                continue;
            }
            snap.cameras.push_back({id, std::string(url->get_string()), kv.createRevision});
        } else if (under(kv.key, nodesPrefix(), id)) {
            boost::system::error_code ec;
            auto v = json::parse(kv.value, ec);
            const json::value* nid = (!ec && v.is_object()) ? v.as_object().if_contains("id") : nullptr;
            if (!nid || !nid->is_string() || nid->get_string() != id || kv.lease == 0) {
                warnForeign(kv.key, "not a relay's membership record");
                continue;
            }
            snap.nodes.push_back(id);
        } else if (under(kv.key, ownersPrefix(), id)) {
            snap.owners[id] = kv;
        } else if (under(kv.key, statusPrefix(), id)) {
            boost::system::error_code ec;
            auto v = json::parse(kv.value, ec);
            const json::value* sid = (!ec && v.is_object()) ? v.as_object().if_contains("id") : nullptr;
            if (!sid || !sid->is_string() || sid->get_string() != id) {
                warnForeign(kv.key, "not a camera status record");
                continue;
            }
            snap.status[id] = kv.value;
        }
    }
    std::stable_sort(snap.cameras.begin(), snap.cameras.end(),
                     [](const Camera& a, const Camera& b) { return a.createRevision < b.createRevision; });
    std::sort(snap.nodes.begin(), snap.nodes.end());
    return snap;
}

Task<> Cluster::step(IpcManage& local) {
    const uint64_t epoch = epoch_;
    auto snap = co_await read();
    if (!snap) {
        if (!etcdDown_) ProcessLogf("cluster: cannot read the registry: %s", snap.error().String());
        etcdDown_ = true;
        co_return;
    }
    if (etcdDown_) ProcessLogln("cluster: etcd answers again");
    etcdDown_ = false;
    {
        std::lock_guard lk(mu_);
        cameras_ = snap->cameras;
        status_ = snap->status;
    }
    // Without a lease the registry is only read: nothing is claimed.
    if (epoch != epoch_ || lease_ == 0) co_return;
    if (!std::binary_search(snap->nodes.begin(), snap->nodes.end(), opt_.nodeID)) {
        fence(local, "this relay's membership key is gone from etcd");
        co_return;
    }
    if (snap->nodes != lastNodes_) {
        ProcessLogf("cluster: %d relays: %s", static_cast<int64_t>(snap->nodes.size()), joined(snap->nodes));
        lastNodes_ = snap->nodes;
    }
    std::vector<std::string> ids;
    std::map<std::string, const Camera*> byId;
    for (const auto& c : snap->cameras) {
        ids.push_back(c.id);
        byId[c.id] = &c;
    }
    auto assign = AssignOwners(ids, snap->nodes);

    size_t moves = 0;
    const std::map<std::string, std::string> held = owned_;
    for (const auto& [id, url] : held) {
        if (epoch != epoch_) co_return;
        auto cam = byId.find(id);
        auto own = snap->owners.find(id);
        // A claim just made may not have reached the watched view yet: only
        // a key held by another lease means the claim is lost.
        const bool mine = own == snap->owners.end() ||
                          (own->second.value == opt_.nodeID && own->second.lease == lease_);
        if (cam == byId.end()) {
            co_await release(local, id);  // deleted through the API
        } else if (!mine) {
            ProcessLogf("cluster: camera %s: claim lost, stopping its pull", QuoteText(id));
            owned_.erase(id);
            statusWritten_.erase(id);
            co_await local.delIPC(id);
        } else if (assign[id] != opt_.nodeID) {
            if (moves < opt_.movesPerTick) {
                ++moves;
                co_await release(local, id);
            }
        } else if (cam->second->url != url) {
            owned_[id] = cam->second->url;
            co_await local.addIPC(id, cam->second->url);
        }
    }
    // Claims of this relay's lease that it does not pull (a release whose
    // delete did not reach etcd, a deleted camera) are given back.
    for (const auto& [id, kv] : snap->owners) {
        if (epoch != epoch_) co_return;
        if (kv.value != opt_.nodeID || kv.lease != lease_ || owned_.count(id)) continue;
        if (byId.count(id) && assign[id] == opt_.nodeID) continue;
        json::array cmp, ops;
        cmp.push_back(compareMod(ownersPrefix() + id, kv.modRevision));
        ops.push_back(EtcdClient::DeleteOp(ownersPrefix() + id));
        ops.push_back(EtcdClient::DeleteOp(statusPrefix() + id));
        co_await etcd_->Txn(std::move(cmp), std::move(ops));
    }
    for (const auto& cam : snap->cameras) {
        if (epoch != epoch_) co_return;
        if (assign[cam.id] == opt_.nodeID && !owned_.count(cam.id)) co_await claim(local, cam, *snap);
    }
    if (epoch != epoch_) co_return;
    co_await writeStatus(local);
}

Task<> Cluster::release(IpcManage& local, const std::string& id) {
    auto rec = local.Lookup(id);
    owned_.erase(id);
    statusWritten_.erase(id);
    co_await local.delIPC(id);
    // The pull ends before the claim goes: the next owner's session never
    // overlaps this one at the camera.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (rec && std::chrono::steady_clock::now() < until) {
        auto p = rec->GetPull();
        if ((!p || p->Stoped()) && !rec->Supervising()) break;
        co_await SleepFor(std::chrono::milliseconds(20));
    }
    const std::string key = ownersPrefix() + id;
    json::array cmp, ops;
    cmp.push_back(EtcdClient::CompareValue(key, opt_.nodeID));
    ops.push_back(EtcdClient::DeleteOp(key));
    ops.push_back(EtcdClient::DeleteOp(statusPrefix() + id));
    co_await etcd_->Txn(std::move(cmp), std::move(ops));
}

Task<> Cluster::claim(IpcManage& local, const Camera& cam, const Snapshot& snap) {
    const std::string key = ownersPrefix() + cam.id;
    const uint64_t epoch = epoch_;
    const int64_t lease = lease_;
    json::array compare;
    auto own = snap.owners.find(cam.id);
    if (own == snap.owners.end()) {
        compare.push_back(EtcdClient::CompareCreate(key, 0));
    } else if (own->second.value == opt_.nodeID) {
        // This relay's claim from an earlier lease (etcd came back): taken
        // over under the current one.
        compare.push_back(compareMod(key, own->second.modRevision));
    } else {
        co_return;  // another relay still holds it; it lets go first
    }
    json::array ops;
    ops.push_back(EtcdClient::PutOp(key, opt_.nodeID, lease));
    auto ok = co_await etcd_->Txn(std::move(compare), std::move(ops));
    if (!ok || !*ok || epoch != epoch_) co_return;
    owned_[cam.id] = cam.url;
    co_await local.addIPC(cam.id, cam.url);
}

Task<> Cluster::writeStatus(IpcManage& local) {
    json::array ops;
    std::vector<std::pair<std::string, std::string>> batch;
    auto flush = [&]() -> Task<bool> {
        if (ops.empty()) co_return true;
        const uint64_t epoch = epoch_;
        auto r = co_await etcd_->Txn(json::array(), std::move(ops));
        ops = json::array();
        if (!r || epoch != epoch_) {
            batch.clear();
            co_return false;
        }
        std::lock_guard lk(mu_);
        for (auto& [id, js] : batch) {
            status_[id] = js;
            statusWritten_[id] = std::move(js);
        }
        batch.clear();
        co_return true;
    };
    const std::vector<std::string> ids = [&] {
        std::vector<std::string> v;
        for (const auto& [id, url] : owned_) v.push_back(id);
        return v;
    }();
    for (const auto& id : ids) {
        auto rec = local.Lookup(id);
        if (!rec || !owned_.count(id)) continue;
        std::string js = rec->ToJSON();
        auto it = statusWritten_.find(id);
        if (it != statusWritten_.end() && it->second == js) continue;
        ops.push_back(EtcdClient::PutOp(statusPrefix() + id, js, lease_));
        batch.emplace_back(id, std::move(js));
        if (ops.size() >= kOpsPerTxn && !co_await flush()) co_return;
    }
    if (const std::string nv = nodeValue(); nv != lastNodeValue_) {
        ops.push_back(EtcdClient::PutOp(nodesPrefix() + opt_.nodeID, nv, lease_));
        lastNodeValue_ = nv;
    }
    if (!co_await flush()) lastNodeValue_.clear();
}

Task<Error> Cluster::Apply(std::vector<RegistryChange> changes, IpcManage&) {
    json::array ops;
    bool all = false;
    std::map<std::string, std::string> puts;  // the last URL of each id
    std::set<std::string> dels;
    std::vector<std::string> order;
    for (const auto& c : changes) {
        if (c.kind == RegistryChange::Kind::Add) {
            if (c.id.empty()) continue;
            if (!puts.count(c.id)) order.push_back(c.id);
            puts[c.id] = c.url;
        } else if (c.id == "*") {
            all = true;
        } else if (!c.id.empty()) {
            dels.insert(c.id);
        }
    }
    // etcd refuses a transaction that names one key twice.
    if (all) {
        ops.push_back(EtcdClient::DeleteOp(camerasPrefix(), true));
    } else {
        for (const auto& id : dels) ops.push_back(EtcdClient::DeleteOp(camerasPrefix() + id));
    }
    for (const auto& id : order) {
        json::object v{{"id", id}, {"url", puts[id]}};
        ops.push_back(EtcdClient::PutOp(camerasPrefix() + id, json::serialize(v)));
    }
    if (ops.empty()) co_return Error();
    // etcd caps the operations of one transaction (128 by default): a
    // longer request is written in several, in order.
    for (size_t from = 0; from < ops.size(); from += kOpsPerTxn) {
        json::array part;
        for (size_t i = from; i < std::min(ops.size(), from + kOpsPerTxn); ++i) part.push_back(std::move(ops[i]));
        auto r = co_await etcd_->Txn(json::array(), std::move(part));
        if (!r) co_return Errorf("the cluster registry cannot be written: %s", r.error().String());
    }
    std::lock_guard lk(mu_);
    if (all) cameras_.clear();
    std::erase_if(cameras_, [&](const Camera& c) { return dels.count(c.id) != 0; });
    for (const auto& id : order) {
        auto it = std::find_if(cameras_.begin(), cameras_.end(), [&](const Camera& c) { return c.id == id; });
        if (it == cameras_.end())
            cameras_.push_back({id, puts[id], INT64_MAX});
        else
            it->url = puts[id];
    }
    co_return Error();
}

std::optional<std::vector<std::string>> Cluster::QueryJSON(const std::string& id) const {
    std::vector<std::string> out;
    std::lock_guard lk(mu_);
    for (const auto& c : cameras_) {
        if (!id.empty() && c.id != id) continue;
        auto it = status_.find(c.id);
        out.push_back(it != status_.end() ? it->second : IpcInfo(c.id, "").ToJSON());
    }
    return out;
}

std::optional<int64_t> Cluster::Count() const {
    std::lock_guard lk(mu_);
    return static_cast<int64_t>(cameras_.size());
}

}  // namespace camrelay
