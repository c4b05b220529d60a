/*
 * Divides the registered cameras among the relays that share one etcd registry and keeps this
 * relay's pulls in line with its claims there. One loop joins and renews the lease, one mirrors
 * the registry, one fences when renewals stay away, and one runs step, which reads a snapshot,
 * computes the assignment, releases, claims and writes status. A claim is written before its pull
 * starts and deleted after the pull has ended. The loops share lease_, owned_ and releasing_;
 * epoch_ tells a coroutine that waited whether fence ran meanwhile. mu_ guards cameras_ and
 * status_, the copies that answer queries.
 */
#include "registry/cluster.hpp"

#include <algorithm>
#include <set>

#include "app/ipc_manage.hpp"
#include "hub/pusher.hpp"
#include "hub/registry.hpp"
#include "registry/edge_pulls.hpp"
#include "util/logger.hpp"
#include "util/url.hpp"
#include "util/text.hpp"
#include "util/textparse.hpp"

namespace camrelay {

namespace json = boost::json;

namespace {

// Relays compare these hashes without exchanging them, so the result must be the same on every
// build. Reading the bytes as unsigned char matters for that: a signed char would turn bytes above
// 127 into negative values on some platforms.
uint64_t fnv1a(std::string_view s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Spreads a small difference in the input over all 64 bits. Weights are compared as whole numbers,
// so without this step names that differ in one character could rank in a pattern.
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

// Below etcd's default cap of operations per transaction (128), which
// counts the comparisons and each branch's operations apart.
constexpr size_t kOpsPerTxn = 100;
// A release compares one key and deletes two.
constexpr size_t kReleasesPerTxn = kOpsPerTxn / 2;

// The pull of a camera this relay stopped is over: the record's stop was
// applied, no supervisor is starting one, and the last one has ended.
bool pullEnded(const std::shared_ptr<IpcInfo>& rec) {
    // A null record counts as ended, so a camera that had no local record does not hold up a
    // release or a drain.
    if (!rec) return true;
    auto p = rec->GetPull();
    return rec->Stoped() && !rec->Supervising() && (!p || p->Stoped());
}

// Holds when the key has not been written since revision `rev`. etcd's JSON interface takes keys
// in base64 and 64-bit integers as strings, hence the conversions.
json::object compareMod(const std::string& key, int64_t rev) {
    return json::object{{"key", EtcdClient::B64(key)},
                        {"target", "MOD"},
                        {"result", "EQUAL"},
                        {"mod_revision", std::to_string(rev)}};
}

}  // namespace

// `a` is the load last written and sets the scale: a bitrate change counts when it exceeds a fifth
// of it, and at least 64. From 1000 kbps, 1200 is no change and 1201 is; from 100 kbps the bound
// is 64, so 165 is the first higher value that counts. A change in any of the three counts is
// reported at once.
bool LoadChanged(const NodeLoad& a, const NodeLoad& b) {
    if (a.cameras != b.cameras || a.viewers != b.viewers || a.edgePulls != b.edgePulls) return true;
    const int64_t d = a.ingestKbps > b.ingestKbps ? a.ingestKbps - b.ingestKbps : b.ingestKbps - a.ingestKbps;
    return d > std::max<int64_t>(64, a.ingestKbps / 5);
}

// The camera's hash is mixed once before the two are joined. A plain XOR of both hashes would give
// the same weight with the names swapped, and a constant one for a node and a camera of the same
// name.
uint64_t RendezvousWeight(std::string_view node, std::string_view camera) {
    return mix(fnv1a(node) ^ mix(fnv1a(camera)));
}

// Each relay runs this on its own, so the result must depend on the two sets alone, not on their
// order or on duplicates: both are sorted and made unique first. Without nodes the map is empty.
// Since places are limited, the order in which cameras are served matters, and a new camera can
// push a later one to another node.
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
        // Highest weight first; equal weights fall back to the name, so that relays cannot
        // disagree on a tie. The pointers refer into `nodes`, which must not change from here on.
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

// The object must already be owned by a shared_ptr, since shared_from_this throws otherwise.
// Without `paths` there are no edge pulls and the load reports neither bitrate nor viewers;
// cameras are still claimed and pulled.
void Cluster::Start(std::shared_ptr<IpcManage> local, std::shared_ptr<PathRegistry> paths) {
    ex_ = Runtime::Get().Next();
    paths_ = paths;
    if (paths_) {
        edges_ = std::make_shared<EdgePulls>(paths_, EdgePulls::RtspPuller(paths_));
        edges_->Start(ex_);
    }
    auto self = shared_from_this();
    // The pointers are passed as parameters rather than captured: a coroutine keeps its parameters
    // in its own frame, while captures live in the lambda object, which is gone once this
    // statement ends. Each loop thus keeps the cluster alive.
    Spawn(ex_, [](std::shared_ptr<Cluster> c, std::shared_ptr<IpcManage> l) -> Task<> { co_await c->run(l); }(self, local));
    Spawn(ex_, [](std::shared_ptr<Cluster> c, std::shared_ptr<IpcManage> l) -> Task<> { co_await c->leaseLoop(l); }(self, local));
    Spawn(ex_, [](std::shared_ptr<Cluster> c, std::shared_ptr<IpcManage> l) -> Task<> { co_await c->fenceLoop(l); }(self, local));
    Spawn(ex_, [](std::shared_ptr<Cluster> c) -> Task<> { co_await c->watchLoop(); }(self));
}

NodeLoad Cluster::currentLoad() const {
    NodeLoad l;
    l.cameras = static_cast<int64_t>(owned_.size());
    if (edges_) l.edgePulls = static_cast<int64_t>(edges_->Size());
    if (!paths_) return l;
    // Summed as a fraction and rounded once at the end, so that many slow streams do not each lose
    // their part below 1 kbps.
    double kbps = 0;
    for (const auto& [path, p] : paths_->GetPushers()) {
        auto st = p->Stats();
        if (!st) continue;
        const auto f = st->Read(false);
        kbps += f.bitrateKbps;
        for (auto n : f.viewers) l.viewers += static_cast<int64_t>(n);
    }
    l.ingestKbps = static_cast<int64_t>(kbps + 0.5);
    return l;
}

// parse accepts a membership record only if its "id" equals the last part of its key, so this must
// stay the same nodeID that the key is built from.
std::string Cluster::nodeValue(const NodeLoad& load) const {
    json::object o{{"id", opt_.nodeID},
                   {"host", opt_.host},
                   {"rtsp_port", opt_.rtspPort},
                   {"flv_port", opt_.flvPort},
                   {"rtmp_port", opt_.rtmpPort},
                   {"api_port", opt_.apiPort},
                   {"load", json::object{{"cameras", load.cameras},
                                         {"ingest_kbps", load.ingestKbps},
                                         {"viewers", load.viewers},
                                         {"edge_pulls", load.edgePulls}}}};
    return json::serialize(o);
}

// The registry is parsed again at every step, so the last reason is kept per key and the log line
// appears once, then again only if the reason changes.
void Cluster::warnForeign(const std::string& key, const std::string& what) {
    auto it = warned_.find(key);
    if (it != warned_.end() && it->second == what) return;
    warned_[key] = what;
    ProcessLogf("cluster: ignoring etcd key %s: %s (left as it is)", QuoteText(key), what);
}

// Gives up the lease and everything held under it, without waiting. Setting lease_ to 0 stops step
// from claiming and sends leaseLoop to its joining branch, which first waits for draining_ to
// empty.
void Cluster::fence(IpcManage& local, const std::string& why) {
    // Coroutines suspended in an etcd call compare their saved value with this one when they
    // resume, and so drop an answer that belongs to the lease given up here.
    ++epoch_;
    if (lease_ != 0) abandoned_.push_back(lease_);
    lease_ = 0;
    if (!owned_.empty())
        ProcessLogf("cluster: %s: stopping the pulls of %d cameras before the lease can expire", why,
                    static_cast<int64_t>(owned_.size()));
    else
        ProcessLogf("cluster: %s", why);
    // The abandoned lease (its claims) is revoked, and a new one taken,
    // only once every one of these pulls has ended.
    for (auto& rec : local.queryIPC("")) draining_.push_back(std::move(rec));
    for (auto& [id, r] : releasing_) draining_.push_back(r.rec);
    drainingSince_ = std::chrono::steady_clock::now();
    drainWarned_ = false;
    owned_.clear();
    releasing_.clear();
    // Status and membership keys were bound to the old lease and go with it. Forgetting what was
    // written makes writeStatus send everything again under the next lease.
    statusWritten_.clear();
    loadWritten_.reset();
    // Spawned because fence is a plain function and cannot await. The shared pointer in the
    // coroutine's frame keeps the local registry alive until the stop is done.
    Spawn(ex_, [](std::shared_ptr<IpcManage> l) -> Task<> { co_await l->delIPC("*"); }(local.shared_from_this()));
}

// Kept apart from leaseLoop, which may itself be suspended in a renewal that gets no answer. This
// loop touches no network, so the age of the last renewal is checked about every 200 ms whatever
// etcd does. fenceAfter has to be shorter than the lease's life for the pulls to stop before
// others may claim the cameras.
Task<> Cluster::fenceLoop(std::shared_ptr<IpcManage> local) {
    for (;;) {
        co_await SleepFor(std::chrono::milliseconds(200));
        if (lease_ != 0 && std::chrono::steady_clock::now() - renewedAt_ > opt_.fenceAfter)
            fence(*local, Sprintf("no lease renewal from etcd for %ds", static_cast<int64_t>(opt_.fenceAfter.count())));
    }
}

Task<> Cluster::leaseLoop(std::shared_ptr<IpcManage> local) {
    for (;;) {
        // Taken before any request of this round. etcd counts the lease from when it handles the
        // request, so dating a renewal by its sending errs on the early side: one sent at second
        // 10 and answered at 13 counts from 10.
        const auto now = std::chrono::steady_clock::now();
        if (lease_ == 0) {
            std::erase_if(draining_, [](const std::shared_ptr<IpcInfo>& r) { return pullEnded(r); });
            if (!draining_.empty()) {
                if (!drainWarned_ && now - drainingSince_ > std::chrono::seconds(10)) {
                    drainWarned_ = true;
                    ProcessLogf("cluster: %d stopped pulls have not ended after 10 s: this relay rejoins once they have",
                                static_cast<int64_t>(draining_.size()));
                }
                co_await SleepFor(std::chrono::milliseconds(250));
                continue;
            }
            // The pulls of an abandoned lease have ended; its claims would
            // only keep others (and this relay) from the cameras.
            while (!abandoned_.empty()) {
                if (co_await etcd_->Revoke(abandoned_.back())) break;
                abandoned_.pop_back();
            }
            // Remembered across both requests below, so that their answers are used only if
            // nothing was fenced in between.
            const uint64_t epoch = epoch_;
            auto g = co_await etcd_->Grant(opt_.leaseTTL.count());
            if (g && epoch == epoch_) {
                const NodeLoad load = currentLoad();
                json::array ops;
                ops.push_back(EtcdClient::PutOp(nodesPrefix() + opt_.nodeID, nodeValue(load), *g));
                auto put = co_await etcd_->Txn(json::array(), std::move(ops));
                if (put && epoch == epoch_) {
                    // Set only after the membership key is in etcd. Until then step claims
                    // nothing, because the other relays could not yet count this one in their
                    // assignment.
                    lease_ = *g;
                    renewedAt_ = now;
                    lastRenewTry_ = now;
                    loadWritten_ = load;
                    loadWrittenAt_ = now;
                    ProcessLogf("cluster: %s joined through etcd %s", QuoteText(opt_.nodeID), etcd_->Endpoints());
                }
            }
        } else if (now - lastRenewTry_ >= opt_.renewEvery) {
            // Noted before the request, so a failed renewal is also followed by a pause of
            // renewEvery rather than by a retry every 250 ms.
            lastRenewTry_ = now;
            const uint64_t epoch = epoch_;
            auto r = co_await etcd_->KeepAlive(lease_);
            // After a fence the answer concerns an abandoned lease and must not refresh
            // renewedAt_. Otherwise there are three cases: a positive remaining time renews, no
            // answer leaves the old date running towards fenceAfter, and zero means the lease is
            // already gone.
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

// Fills the copies behind QueryJSON, Count and Registered with a single read, without claiming or
// pulling anything. On failure they stay as they were.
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
        // An exception must not leave this coroutine: it would end the loop, and with it all
        // claiming and releasing, while the lease went on being renewed.
        try {
            co_await step(*local);
        } catch (const std::exception& e) {
            ProcessLogf("cluster: step failed: %s", e.what());
        }
    }
}

// Keeps view_ equal to the registry so that step need not read the whole prefix each time. Each
// round loads everything, then follows changes until the watch ends for whatever reason, and
// starts over.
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
        // The range reports the revision it was read at, so watching from the next one neither
        // misses a change made in between nor applies one twice.
        co_await etcd_->Watch(opt_.prefix, rev + 1, std::move(onResult));
        // From here view_ may be stale. read() goes to etcd directly until the next round has
        // loaded it again.
        viewSynced_ = false;
        co_await SleepFor(std::chrono::milliseconds(500));
    }
}

// Applies one watch response to view_ and returns false when the view can no longer be continued.
// Events are applied in the order given, since the last one for a key decides. A malformed event
// is skipped, and one without a type is taken as a put, as etcd's JSON leaves out default values.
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

// Both ways end in parse, so callers see no difference. The synced view answers without a request
// but can lag behind this relay's own latest writes, which step allows for when it judges whether
// a claim is lost.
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

// The id comes from the key; an "id" inside the value is not looked at. Only a string "url" is
// required, and its content is not checked here.
std::optional<Cluster::Camera> Cluster::parseCamera(const EtcdKV& kv, const std::string& id) {
    boost::system::error_code ec;
    auto v = json::parse(kv.value, ec);
    const json::value* url = (!ec && v.is_object()) ? v.as_object().if_contains("url") : nullptr;
    if (!url || !url->is_string()) return std::nullopt;
    return Camera{id, std::string(url->get_string()), kv.createRevision};
}

Cluster::Snapshot Cluster::parse(const std::vector<EtcdKV>& kvs) {
    Snapshot snap;
    // A key equal to the bare prefix does not match, so an empty id cannot come out of this.
    auto under = [](const std::string& key, const std::string& prefix, std::string& rest) {
        if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) return false;
        rest = key.substr(prefix.size());
        return true;
    };
    for (const auto& kv : kvs) {
        std::string id;
        if (under(kv.key, camerasPrefix(), id)) {
            auto cam = parseCamera(kv, id);
            if (!cam) {
                warnForeign(kv.key, "not a camera record");
                continue;
            }
            snap.cameras.push_back(std::move(*cam));
        } else if (under(kv.key, nodesPrefix(), id)) {
            boost::system::error_code ec;
            auto v = json::parse(kv.value, ec);
            const json::object* o = (!ec && v.is_object()) ? &v.as_object() : nullptr;
            const json::value* nid = o ? o->if_contains("id") : nullptr;
            // A record without a lease would outlast its relay and keep receiving cameras in the
            // assignment that nobody pulls. One whose id differs from its key would give a relay a
            // name it does not claim under.
            if (!nid || !nid->is_string() || nid->get_string() != id || kv.lease == 0) {
                warnForeign(kv.key, "not a relay's membership record");
                continue;
            }
            snap.nodes.push_back(id);
            Node n;
            n.lease = kv.lease;
            if (auto h = o->if_contains("host"); h && h->is_string()) n.host = std::string(h->get_string());
            if (auto p = o->if_contains("rtsp_port"); p && p->is_int64()) n.rtspPort = p->get_int64();
            snap.nodeInfo[id] = std::move(n);
        } else if (under(kv.key, ownersPrefix(), id)) {
            snap.owners[id] = kv;
        } else if (under(kv.key, statusPrefix(), id)) {
            boost::system::error_code ec;
            auto v = json::parse(kv.value, ec);
            const json::object* o = (!ec && v.is_object()) ? &v.as_object() : nullptr;
            const json::value* sid = o ? o->if_contains("id") : nullptr;
            if (!sid || !sid->is_string() || sid->get_string() != id) {
                warnForeign(kv.key, "not a camera status record");
                continue;
            }
            // The lease is kept rather than a mere flag, so that upstreams can tell whether the
            // current owner wrote this status or an earlier session did.
            if (auto on = o->if_contains("online"); on && on->is_bool() && on->get_bool()) snap.onlineUnder[id] = kv.lease;
            snap.status[id] = kv.value;
        }
    }
    // Oldest registration first. Cameras created in one transaction share a revision, and the
    // stable sort leaves those in the order they were read.
    std::stable_sort(snap.cameras.begin(), snap.cameras.end(),
                     [](const Camera& a, const Camera& b) { return a.createRevision < b.createRevision; });
    // step looks itself up with a binary search and compares the list with the previous one; both
    // need this order.
    std::sort(snap.nodes.begin(), snap.nodes.end());
    return snap;
}

// Maps each camera owned by another relay to the address viewers here can be served from. Three
// leases must agree: that of the claim, of the owner's membership and of the online status. If the
// owner restarted, the old claim or status carries the former lease and the camera is left out
// until it is written anew.
std::map<std::string, std::string> Cluster::upstreams(const Snapshot& snap) const {
    std::map<std::string, std::string> up;
    for (const auto& cam : snap.cameras) {
        auto own = snap.owners.find(cam.id);
        if (own == snap.owners.end() || own->second.value == opt_.nodeID || own->second.lease == 0) continue;
        // Only the claim of a live relay, and only once that relay has the
        // camera online: the stream is pulled from the owner's republished
        // path, never from the camera.
        auto node = snap.nodeInfo.find(own->second.value);
        if (node == snap.nodeInfo.end() || node->second.lease != own->second.lease) continue;
        auto on = snap.onlineUnder.find(cam.id);
        if (on == snap.onlineUnder.end() || on->second != own->second.lease) continue;
        const Node& n = node->second;
        if (n.host.empty() || n.rtspPort <= 0 || n.rtspPort > 65535) continue;
        // A colon in the host means an IPv6 address, which needs brackets so that the port can be
        // told apart from it.
        const std::string host = n.host.find(':') != std::string::npos ? "[" + n.host + "]" : n.host;
        up[cam.id] = Sprintf("rtsp://%s:%d/rtsp_%s", host, n.rtspPort, EscapePathSegment(cam.id));
    }
    return up;
}

// Decides whether a claim may be replaced because no relay stands behind it. A claim without a
// lease qualifies at once, since it would never expire. One under an unknown lease must be seen
// unchanged for strangerAfter; each new write to the key has another revision and starts the wait
// again.
bool Cluster::strangerClaim(const std::string& id, const EtcdKV& kv, const Snapshot& snap) {
    // Every claim of a relay is bound to its lease.
    if (kv.lease == 0) return true;
    // A relay's, live or of a lease it abandoned (revoked soon).
    if (snap.nodeInfo.count(kv.value)) return false;
    for (const auto& [node, n] : snap.nodeInfo)
        if (n.lease == kv.lease) return false;
    // Bound to a lease no relay holds: it goes with that lease, unless
    // something else keeps the lease alive.
    const auto now = std::chrono::steady_clock::now();
    auto& s = strangers_[id];
    if (s.modRevision != kv.modRevision) s = Stranger{kv.modRevision, now};
    return now - s.since >= opt_.strangerAfter;
}

// One round: read, publish the copies, update edge pulls, then bring the claims in line. Releases
// come before claims, and nearly every wait is followed by a look at epoch_, since a fence during
// it empties owned_ and makes the rest of the round void.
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
    // Viewers are served from the owners whether or not this relay holds a
    // lease: pulling from another relay never touches a camera.
    if (edges_) {
        auto up = upstreams(*snap);
        // The snapshot can be older than owned_ and still name the previous owner. A camera pulled
        // here must not also be fetched from there.
        for (const auto& [id, url] : owned_) up.erase(id);
        edges_->SetUpstreams(std::move(up));
    }
    // Without a lease the registry is only read: nothing is claimed.
    if (epoch != epoch_ || lease_ == 0) co_return;
    // The other relays no longer count this one and will assign its cameras among themselves, so
    // its pulls have to stop even though the lease may still be alive.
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
    // A copy, because the branches below erase from owned_ and other coroutines can change it
    // while this one waits.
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
            co_await startRelease(local, id);  // deleted through the API
        } else if (!mine) {
            ProcessLogf("cluster: camera %s: claim lost, stopping its pull", QuoteText(id));
            // The key belongs to someone else now, so there is nothing to give back and the camera
            // skips releasing_.
            owned_.erase(id);
            statusWritten_.erase(id);
            co_await local.delIPC(id);
        } else if (assign[id] != opt_.nodeID) {
            // Spreads a rebalance over several steps. With a limit of 2 and 5 cameras to give
            // away, they go as 2, 2 and 1, and the waiting ones are still pulled here. Deleted
            // cameras are not counted.
            if (moves < opt_.movesPerTick) {
                ++moves;
                co_await startRelease(local, id);
            }
        } else if (cam->second->url != url) {
            // The claim is tied to the id, not the address, so a changed URL needs no new claim.
            owned_[id] = cam->second->url;
            co_await local.addIPC(id, cam->second->url);
        }
    }
    if (epoch != epoch_) co_return;
    // Placed after the loop above, so a camera whose pull ends at once is given back in this same
    // step.
    co_await finishReleases();
    // Claims of this relay's lease that it does not pull (a release whose
    // delete did not reach etcd, a deleted camera) are given back; not
    // those whose pull is still ending.
    for (const auto& [id, kv] : snap->owners) {
        if (epoch != epoch_) co_return;
        if (kv.value != opt_.nodeID || kv.lease != lease_ || owned_.count(id) || releasing_.count(id)) continue;
        // Still assigned here but not pulled: the claim stays, and the loop further down takes it
        // over.
        if (byId.count(id) && assign[id] == opt_.nodeID) continue;
        json::array cmp, ops;
        // The snapshot may be old. Comparing the revision makes the delete do nothing if the key
        // was written since.
        cmp.push_back(compareMod(ownersPrefix() + id, kv.modRevision));
        ops.push_back(EtcdClient::DeleteOp(ownersPrefix() + id));
        ops.push_back(EtcdClient::DeleteOp(statusPrefix() + id));
        co_await etcd_->Txn(std::move(cmp), std::move(ops));
    }
    // Forgets the waiting time of claims that vanished or changed, so the map does not grow with
    // cameras long settled.
    std::erase_if(strangers_, [&](const auto& s) {
        auto own = snap->owners.find(s.first);
        return own == snap->owners.end() || own->second.modRevision != s.second.modRevision;
    });
    std::vector<const Camera*> absent;
    for (const auto& cam : snap->cameras) {
        if (epoch != epoch_) co_return;
        if (assign[cam.id] != opt_.nodeID || owned_.count(cam.id) || releasing_.count(cam.id)) continue;
        auto own = snap->owners.find(cam.id);
        if (own == snap->owners.end()) {
            // Beyond claimsPerTick the rest waits for later steps. The pointers refer into snap,
            // which lives in this coroutine's frame until claimAbsent has returned.
            if (absent.size() < opt_.claimsPerTick) absent.push_back(&cam);
        } else if (own->second.value == opt_.nodeID) {
            // This relay's claim from an earlier lease (etcd came back), or
            // one whose answer was lost: taken over under the current lease.
            co_await claimOver(local, cam, own->second, "");
        } else if (strangerClaim(cam.id, own->second, *snap)) {
            // Kept beside, with its lease, rather than overwritten.
            co_await claimOver(local, cam, own->second,
                               Sprintf("%sforeign/owners/%s@%d", opt_.prefix, cam.id, own->second.modRevision));
        }
        // Otherwise another relay still holds it; it lets go first.
    }
    co_await claimAbsent(local, std::move(absent));
    if (epoch != epoch_) co_return;
    co_await writeStatus(local);
}

// To be called only once the claim is in etcd under the current lease. The camera enters owned_
// before the first wait, so that nothing running meanwhile takes it for unclaimed.
Task<> Cluster::startPull(IpcManage& local, const Camera& cam) {
    owned_[cam.id] = cam.url;
    // A pull for viewers from the previous owner gives the path up first.
    if (edges_) edges_->Drop(cam.id);
    co_await local.addIPC(cam.id, cam.url);
}

// The record is looked up before delIPC, because finishReleases needs it to see when the pull has
// ended. Moving the id from owned_ to releasing_ keeps step from claiming the camera again in the
// meantime; the key in etcd stays until then.
Task<> Cluster::startRelease(IpcManage& local, const std::string& id) {
    auto rec = local.Lookup(id);
    owned_.erase(id);
    statusWritten_.erase(id);
    releasing_[id] = Releasing{rec, std::chrono::steady_clock::now(), false};
    co_await local.delIPC(id);
}

Task<> Cluster::finishReleases() {
    // The pull ends before the claim goes: the next owner's session never
    // overlaps this one at the camera.
    std::vector<std::string> done;
    const auto now = std::chrono::steady_clock::now();
    for (auto& [id, r] : releasing_) {
        if (pullEnded(r.rec)) {
            done.push_back(id);
        } else if (!r.warned && now - r.since > std::chrono::seconds(10)) {
            r.warned = true;
            ProcessLogf("cluster: camera %s: its pull has not ended 10 s after it was stopped: its claim stays until it has",
                        QuoteText(id));
        }
    }
    const uint64_t epoch = epoch_;
    auto send = [&](std::span<const std::string> part) -> Task<Result<bool>> {
        json::array cmp, ops;
        for (const auto& id : part) {
            cmp.push_back(EtcdClient::CompareValue(ownersPrefix() + id, opt_.nodeID));
            ops.push_back(EtcdClient::DeleteOp(ownersPrefix() + id));
            ops.push_back(EtcdClient::DeleteOp(statusPrefix() + id));
        }
        co_return co_await etcd_->Txn(std::move(cmp), std::move(ops));
    };
    // With 120 finished releases the parts are 50, 50 and 20. Each id needs two deletes, so a full
    // part has 100 operations.
    for (size_t from = 0; from < done.size(); from += kReleasesPerTxn) {
        std::span<const std::string> part(done.data() + from, std::min(kReleasesPerTxn, done.size() - from));
        auto r = co_await send(part);
        if (epoch != epoch_) co_return;
        if (!r) co_return;  // etcd away: the next step tries again
        if (!*r) {
            // One of them is no longer this relay's: each on its own.
            for (const auto& id : part) {
                auto one = co_await send(std::span<const std::string>(&id, 1));
                if (epoch != epoch_) co_return;
                // Tests that etcd answered, not what it answered: a false result means the key is
                // not this relay's any more, so nothing is left to give back. Without an answer
                // the entry stays for the next step.
                if (one) releasing_.erase(id);
            }
            continue;
        }
        for (const auto& id : part) releasing_.erase(id);
    }
}

// Claims many cameras with few requests. A transaction succeeds as a whole or not at all, so one
// camera taken by another relay fails its part, and halving finds it. With 4 cameras and the third
// taken, the ranges tried are 0-4, 0-2, 2-4, 2-3 and 3-4; three are claimed and the single failure
// is dropped until a later step.
Task<> Cluster::claimAbsent(IpcManage& local, std::vector<const Camera*> cams) {
    for (size_t from = 0; from < cams.size(); from += kOpsPerTxn) {
        const uint64_t epoch = epoch_;
        const int64_t lease = lease_;
        // Halved where one of them is taken, down to single cameras.
        std::vector<std::pair<size_t, size_t>> todo{{from, std::min(cams.size(), from + kOpsPerTxn)}};
        while (!todo.empty()) {
            auto [b, e] = todo.back();
            todo.pop_back();
            json::array compare, ops;
            for (size_t i = b; i < e; ++i) {
                const std::string key = ownersPrefix() + cams[i]->id;
                // A create revision of 0 means the key does not exist, so of two relays trying at
                // once only one succeeds.
                compare.push_back(EtcdClient::CompareCreate(key, 0));
                ops.push_back(EtcdClient::PutOp(key, opt_.nodeID, lease));
            }
            auto ok = co_await etcd_->Txn(std::move(compare), std::move(ops));
            // The keys may have been written under a lease given up while waiting. No pull may
            // start on them, as they disappear with that lease.
            if (!ok || epoch != epoch_) co_return;
            if (*ok) {
                for (size_t i = b; i < e; ++i) co_await startPull(local, *cams[i]);
                if (epoch != epoch_) co_return;
            } else if (e - b > 1) {
                const size_t m = b + (e - b) / 2;
                // The upper half goes on the stack first, so the lower one is tried next and
                // cameras are claimed in their original order.
                todo.emplace_back(m, e);
                todo.emplace_back(b, m);
            }
        }
    }
}

// Replaces a claim key, provided it is still at the revision that was judged. A non-empty `aside`
// names a second key that receives the old value in the same transaction, so it is either both
// kept and replaced or left alone. The copy keeps the old lease; if that lease has just expired,
// etcd refuses the whole transaction and a later step looks again.
Task<> Cluster::claimOver(IpcManage& local, const Camera& cam, const EtcdKV& held, const std::string& aside) {
    const std::string key = ownersPrefix() + cam.id;
    const uint64_t epoch = epoch_;
    json::array compare, ops;
    compare.push_back(compareMod(key, held.modRevision));
    if (!aside.empty()) ops.push_back(EtcdClient::PutOp(aside, held.value, held.lease));
    ops.push_back(EtcdClient::PutOp(key, opt_.nodeID, lease_));
    auto ok = co_await etcd_->Txn(std::move(compare), std::move(ops));
    if (!ok && !aside.empty() && epoch == epoch_)
        ProcessLogf("cluster: camera %s: its claim key holds %s, which no relay wrote, and cannot be moved aside: %s",
                    QuoteText(cam.id), QuoteText(held.value), ok.error().String());
    if (!ok || !*ok || epoch != epoch_) co_return;
    if (!aside.empty())
        ProcessLogf("cluster: camera %s: its claim key held %s, which no relay wrote (%s): kept at %s, and the camera "
                    "is pulled here",
                    QuoteText(cam.id), QuoteText(held.value),
                    held.lease == 0 ? std::string("no lease") : std::string("a lease no relay holds"), QuoteText(aside));
    co_await startPull(local, cam);
}

// Writes the status of owned cameras that differs from what was last written, bound to the lease
// so that it vanishes with this relay.
Task<> Cluster::writeStatus(IpcManage& local) {
    json::array ops;
    std::vector<std::pair<std::string, std::string>> batch;
    auto flush = [&]() -> Task<bool> {
        if (ops.empty()) co_return true;
        const uint64_t epoch = epoch_;
        auto r = co_await etcd_->Txn(json::array(), std::move(ops));
        ops = json::array();
        // statusWritten_ is left unchanged on failure, so the next step finds the same difference
        // and sends it again.
        if (!r || epoch != epoch_) {
            batch.clear();
            co_return false;
        }
        // Taken after the wait, so the mutex is not held while suspended. Updating status_ here
        // lets queries on this relay show the new status before it comes back through the
        // registry.
        std::lock_guard lk(mu_);
        for (auto& [id, js] : batch) {
            status_[id] = js;
            statusWritten_[id] = std::move(js);
        }
        batch.clear();
        co_return true;
    };
    // A copy of the ids, since flush can suspend and owned_ may change then. That is also why each
    // id is checked against owned_ again below.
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
    // The load is for the operator: written seldom, when it moved.
    const auto now = std::chrono::steady_clock::now();
    std::optional<NodeLoad> load;
    // loadEvery is the least time between two writes, not a period: once it has passed, each step
    // compares, and the first real change is written. After the loop at most 99 operations are
    // pending, so this one still fits into the transaction.
    if (now - loadWrittenAt_ >= opt_.loadEvery) {
        const NodeLoad cur = currentLoad();
        if (!loadWritten_ || LoadChanged(*loadWritten_, cur)) {
            ops.push_back(EtcdClient::PutOp(nodesPrefix() + opt_.nodeID, nodeValue(cur), lease_));
            load = cur;
        }
    }
    // flush stands first so that it runs even when there is no load to record; it sends the
    // remaining statuses too.
    if (co_await flush() && load) {
        loadWritten_ = load;
        loadWrittenAt_ = now;
    }
}

// Writes the requested changes to etcd, where the relays pick them up in their steps; no pull is
// started or stopped here. An id both added and deleted in one request ends up added, whatever the
// order, and the last URL given for it counts.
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
    std::set<std::string> deleted;  // keys; etcd refuses a transaction that names one key twice
    if (all) {
        // Every camera record, but nothing else that lies under the prefix.
        int64_t revision = 0;
        auto kvs = co_await etcd_->Range(camerasPrefix(), revision);
        if (!kvs) co_return Errorf("the cluster registry cannot be read: %s", kvs.error().String());
        for (const auto& kv : *kvs) {
            if (kv.key.size() <= camerasPrefix().size()) continue;
            const std::string id = kv.key.substr(camerasPrefix().size());
            // Records that are added again are overwritten rather than deleted, so they keep their
            // create revision and with it their place in the list.
            if (parseCamera(kv, id) && !puts.count(id)) deleted.insert(kv.key);
        }
    }
    for (const auto& id : dels)
        if (!puts.count(id)) deleted.insert(camerasPrefix() + id);
    for (const auto& key : deleted) ops.push_back(EtcdClient::DeleteOp(key));
    for (const auto& id : order) {
        json::object v{{"id", id}, {"url", puts[id]}};
        // Written without a lease: a registration must outlive the relay that accepted it.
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
    // Repeats the changes on the local copy, so a query right after this call already shows them.
    // Deleting before adding gives the same outcome as in etcd.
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

// An empty id selects all cameras, and an unknown one gives an empty list. A camera nobody has
// reported on yet is shown with the status of a fresh record, so it does not drop out of the
// answer.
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

// Counts the cameras registered in the whole cluster, not those pulled by this relay.
std::optional<int64_t> Cluster::Count() const {
    std::lock_guard lk(mu_);
    return static_cast<int64_t>(cameras_.size());
}

bool Cluster::Registered(const std::string& id) const {
    std::lock_guard lk(mu_);
    return std::any_of(cameras_.begin(), cameras_.end(), [&](const auto& c) { return c.id == id; });
}

}  // namespace camrelay
