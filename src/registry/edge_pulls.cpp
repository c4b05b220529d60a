/*
 * Serves a path of the form /rtsp_<id> to viewers here by pulling the stream from the relay that
 * publishes it, with one shared pull per camera. Resolve, installed as the path registry's
 * resolver, finds or creates the camera's entry in edges_ and waits; bringUp, spawned on ex_, runs
 * the puller and wakes the waiters; sweep ends pulls that nobody watches. SetUpstreams and Drop
 * change which cameras may be pulled and cut the pulls that no longer fit. mu_ guards both maps
 * and the changing fields of each entry. Start must come before the first Resolve, since it sets
 * ex_.
 */
#include "registry/edge_pulls.hpp"

#include <vector>

#include "hub/pusher.hpp"
#include "hub/registry.hpp"
#include "rtsp_client/rtsp_pull.hpp"
#include "util/logger.hpp"
#include "util/textparse.hpp"

namespace camrelay {

namespace {
// Used both to read the id out of a viewer's path and to build the path a pull is published under;
// the two must agree.
constexpr std::string_view kCameraPath = "/rtsp_";
}  // namespace

// "/rtsp_cam1" gives "cam1"; a bare "/rtsp_" gives "", since an empty id names no camera.
std::string EdgeCameraID(const std::string& path) {
    if (path.size() <= kCameraPath.size() || path.compare(0, kCameraPath.size(), kCameraPath) != 0) return "";
    return path.substr(kCameraPath.size());
}

EdgePulls::Puller EdgePulls::RtspPuller(std::shared_ptr<PathRegistry> paths) {
    return [paths](std::string url, std::string path) -> Task<Result<std::shared_ptr<Pusher>>> {
        // Over TCP, with keepalives, as the relay pulls a camera.
        auto p = RtspPull::NewRtspPull(url, path, "camrelay-edge", 0, 30, paths);
        if (!p) co_return p.error();
        if (Error err = co_await (*p)->Start(5)) co_return err;
        co_return (*p)->GetPusher();
    };
}

EdgePulls::EdgePulls(std::shared_ptr<PathRegistry> paths, Puller puller, EdgeOptions opt)
    : paths_(std::move(paths)), puller_(std::move(puller)), opt_(opt) {}

void EdgePulls::Start(Executor ex) {
    ex_ = std::move(ex);
    // The registry keeps this resolver while paths_ keeps the registry, so a strong pointer here
    // would be a cycle.
    std::weak_ptr<EdgePulls> weak = shared_from_this();
    paths_->SetPathResolver([weak](std::string path) -> Task<std::shared_ptr<Pusher>> {
        auto self = weak.lock();
        if (!self) co_return nullptr;
        co_return co_await self->Resolve(std::move(path));
    });
    // The object comes in as a parameter, not a capture: the lambda is gone after this statement,
    // while parameters live in the coroutine's frame. checkLoop never returns, so this reference
    // also keeps the object alive for the bringUp tasks, which hold only `this`.
    Spawn(ex_, [](std::shared_ptr<EdgePulls> self) -> Task<> { co_await self->checkLoop(); }(shared_from_this()));
}

// Null means either no entry or one whose pull is still coming up; the latter is stopped later by
// bringUp.
std::shared_ptr<Pusher> EdgePulls::eraseLocked(const std::string& id) {
    auto it = edges_.find(id);
    if (it == edges_.end()) return nullptr;
    auto p = it->second->pusher;
    edges_.erase(it);
    return p;
}

void EdgePulls::SetUpstreams(std::map<std::string, std::string> upstreams) {
    std::vector<std::pair<std::string, std::shared_ptr<Pusher>>> ended;
    {
        std::lock_guard lk(mu_);
        upstreams_ = std::move(upstreams);
        for (auto it = edges_.begin(); it != edges_.end();) {
            auto up = upstreams_.find(it->first);
            if (up != upstreams_.end() && up->second == it->second->url) {
                ++it;
                continue;
            }
            // A pull still coming up is stopped by bringUp when it sees
            // itself gone.
            ended.emplace_back(it->first, it->second->pusher);
            it = edges_.erase(it);
        }
    }
    for (auto& [id, p] : ended) {
        if (!p) continue;
        ProcessLogf("cluster: camera %s: its owner changed or stopped publishing it: ending its pull for viewers",
                    QuoteText(id));
        p->Stop();
    }
}

// The upstream goes under the same lock as the entry, so that no Resolve can start a new pull of
// this camera in between.
void EdgePulls::Drop(const std::string& id) {
    std::shared_ptr<Pusher> p;
    {
        std::lock_guard lk(mu_);
        upstreams_.erase(id);
        p = eraseLocked(id);
    }
    if (!p) return;
    ProcessLogf("cluster: camera %s: pulled here from now on: ending its pull from the relay that had it",
                QuoteText(id));
    // Stopping it takes it out of the registry: the path is free for the
    // camera's own pull.
    p->Stop();
    paths_->RemovePusher(p);
}

size_t EdgePulls::Size() const {
    std::lock_guard lk(mu_);
    return edges_.size();
}

Task<std::shared_ptr<Pusher>> EdgePulls::Resolve(std::string path) {
    const std::string id = EdgeCameraID(path);
    if (id.empty()) co_return nullptr;
    std::shared_ptr<Edge> e;
    bool start = false;
    {
        std::lock_guard lk(mu_);
        auto it = edges_.find(id);
        // One that ended on its own (its upstream went) is not swept yet:
        // the next viewer pulls again, perhaps from a new owner.
        if (it != edges_.end() && it->second->done && (!it->second->pusher || it->second->pusher->Stoped())) {
            edges_.erase(it);
            it = edges_.end();
        }
        if (it != edges_.end()) {
            e = it->second;
        } else {
            auto up = upstreams_.find(id);
            if (up == upstreams_.end()) co_return nullptr;
            e = std::make_shared<Edge>();
            e->id = id;
            e->url = up->second;
            e->busyAt = std::chrono::steady_clock::now();
            // Entered under the same lock as the lookup, so viewers arriving together share one
            // pull instead of starting two.
            edges_[id] = e;
            start = true;
        }
    }
    if (start) Spawn(ex_, bringUp(e));

    // Each viewer counts its own wait: with 5 s, viewers arriving at 0 s and 2 s give up at 5 s
    // and 7 s. Giving up yields null for that viewer only; the pull itself goes on.
    const auto deadline = std::chrono::steady_clock::now() + opt_.wait;
    bool timerSet = false;
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (e->done) {
                auto p = e->pusher;
                co_return p && !p->Stoped() ? p : nullptr;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) co_return nullptr;
        if (!timerSet) {
            // Wakes this waiter at its deadline; the others recheck theirs.
            timerSet = true;
            Spawn(co_await asio::this_coro::executor, [](std::shared_ptr<Edge> e,
                                                         std::chrono::steady_clock::time_point at) -> Task<> {
                asio::steady_timer t(co_await asio::this_coro::executor);
                t.expires_at(at);
                boost::system::error_code ec;
                co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                e->ready.Notify();
            }(e, deadline));
        }
        co_await e->ready.Wait();
    }
}

Task<> EdgePulls::bringUp(std::shared_ptr<Edge> e) {
    auto r = co_await puller_(e->url, std::string(kCameraPath) + e->id);
    bool current;
    {
        std::lock_guard lk(mu_);
        auto it = edges_.find(e->id);
        // Compared by pointer, not by id: the entry may have been dropped and replaced by a newer
        // one for the same camera while the puller ran.
        current = it != edges_.end() && it->second == e;
        // Set on every outcome, or the waiters would sit until their deadlines. Without a pusher
        // they get null.
        e->done = true;
        if (r && current) {
            e->pusher = *r;
            // The linger time starts when the stream is up, not when the pull was asked for.
            e->busyAt = std::chrono::steady_clock::now();
        } else if (current) {
            // A failed pull leaves no entry, so the next viewer tries afresh.
            edges_.erase(it);
        }
    }
    if (!r) {
        ProcessLogf("cluster: camera %s: cannot pull it from %s for a viewer: %s", QuoteText(e->id),
                    QuoteText(e->url), r.error().String());
    } else if (!current) {
        // Its owner changed, or this relay took the camera, meanwhile.
        (*r)->Stop();
    } else {
        ProcessLogf("cluster: camera %s: pulled from %s for its viewers here", QuoteText(e->id), QuoteText(e->url));
    }
    e->ready.Notify();
}

Task<> EdgePulls::checkLoop() {
    for (;;) {
        co_await SleepFor(opt_.check);
        sweep();
    }
}

// Entries still coming up are left to bringUp. With a linger of 30 s, a camera last seen with a
// player at second 100 is ended by the first sweep from second 130 on. Its upstream stays known,
// so a later viewer brings up a new pull.
void EdgePulls::sweep() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, std::shared_ptr<Pusher>>> idle;
    {
        std::lock_guard lk(mu_);
        for (auto it = edges_.begin(); it != edges_.end();) {
            auto& e = *it->second;
            if (!e.done) {
                ++it;
                continue;
            }
            if (!e.pusher || e.pusher->Stoped()) {
                ProcessLogf("cluster: camera %s: its pull from %s ended", QuoteText(e.id), QuoteText(e.url));
                it = edges_.erase(it);
                continue;
            }
            // Viewers of every output are players of the pusher.
            if (e.pusher->PlayerCount() != 0) {
                e.busyAt = now;
            } else if (now - e.busyAt >= opt_.linger) {
                idle.emplace_back(e.id, e.pusher);
                it = edges_.erase(it);
                continue;
            }
            ++it;
        }
    }
    for (auto& [id, p] : idle) {
        ProcessLogf("cluster: camera %s: no viewer here for %ds: ending its pull", QuoteText(id),
                    static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(opt_.linger).count()));
        p->Stop();
    }
}

}  // namespace camrelay
