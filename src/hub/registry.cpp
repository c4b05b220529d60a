/*
 * Maps each path to the one pusher that serves it and announces arrivals and departures on two
 * channels. A pusher enters through AddPusher, which starts it, and leaves through RemovePusher,
 * often by way of the callback given to it on entry. The map is guarded by pushersLock, the two
 * installable callbacks by reservedMu; channel sends happen with neither held.
 */
#include "hub/registry.hpp"

#include "hub/pusher.hpp"
#include "hub/source.hpp"
#include "rtsp/configs.hpp"
#include "util/runtime.hpp"

namespace camrelay {

PathRegistry::PathRegistry() : Logger(NewRTSPLogger("[RTSP]")) {}

// Shared ownership is required: AddPusher and offerEvent call weak_from_this and shared_from_this.
std::shared_ptr<PathRegistry> PathRegistry::New() { return std::shared_ptr<PathRegistry>(new PathRegistry()); }

bool PathRegistry::AddPusher(const std::shared_ptr<Pusher>& pusher) {
    bool added = false;
    {
        std::unique_lock lk(pushersLock);
        auto path = pusher->Path();
        if (!pushers.contains(path)) {
            pushers[path] = pusher;
            added = true;
            Logger.Printf("%v start, now pusher size[%d]", pusher->String(), pushers.size());
        }
    }
    if (!added) return false;
    // Held weakly both ways: the registry holds the pusher, not the
    // reverse.
    pusher->setLeave([reg = weak_from_this(), weak = std::weak_ptr<Pusher>(pusher)] {
        auto r = reg.lock();
        auto p = weak.lock();
        if (r && p) r->RemovePusher(p);
    });
    // Runs after pushersLock is released, because the leave callback takes that lock again through
    // RemovePusher.
    pusher->Start();
    offerEvent(true, pusher);
    return true;
}

void PathRegistry::RemovePusher(const std::shared_ptr<Pusher>& pusher) {
    bool removed = false;
    {
        std::unique_lock lk(pushersLock);
        auto it = pushers.find(pusher->Path());
        // The ID must match too: if A left and B now holds the same path, a late removal of A
        // leaves B in place. A repeated removal finds nothing and raises no event.
        if (it != pushers.end() && it->second->ID() == pusher->ID()) {
            auto text = it->second->String();
            pushers.erase(it);
            removed = true;
            Logger.Printf("%v end, now pusher size[%d]\n", text, pushers.size());
        }
    }
    if (removed) offerEvent(false, pusher);
}

// A dropped event would leave a camera's status wrong for good, or a camera
// that stopped never pulled again, so a burst beyond the queue waits on a
// task of its own. Each pusher raises at most one add and one remove event,
// which bounds what can wait.
void PathRegistry::offerEvent(bool add, const std::shared_ptr<Pusher>& pusher) {
    auto& ch = add ? addPusherCh : removePusherCh;
    if (ch.TrySend(pusher) || ch.Closed()) return;
    // The lambda captures nothing: coroutine parameters are copied into its frame, while captures
    // would die with the temporary lambda at the first suspension.
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<PathRegistry> self, bool add, std::shared_ptr<Pusher> p) -> Task<> {
        co_await (add ? self->addPusherCh : self->removePusherCh).Send(std::move(p));
    }(shared_from_this(), add, pusher));
}

std::shared_ptr<Pusher> PathRegistry::GetPusher(const std::string& path) {
    std::shared_lock lk(pushersLock);
    auto it = pushers.find(path);
    return it == pushers.end() ? nullptr : it->second;
}

Task<std::shared_ptr<Pusher>> PathRegistry::FindPusher(std::string path) {
    if (auto p = GetPusher(path)) co_return p;
    PathResolver r;
    {
        std::lock_guard lk(reservedMu);
        // Copied so that the mutex is not held across the co_await, where the coroutine may resume
        // on another thread.
        r = resolver_;
    }
    if (!r) co_return nullptr;
    co_return co_await r(std::move(path));
}

void PathRegistry::SetPathResolver(PathResolver r) {
    std::lock_guard lk(reservedMu);
    resolver_ = std::move(r);
}

std::map<std::string, std::shared_ptr<Pusher>> PathRegistry::GetPushers() {
    std::shared_lock lk(pushersLock);
    return pushers;
}

size_t PathRegistry::GetPusherSize() {
    std::shared_lock lk(pushersLock);
    return pushers.size();
}

// Returns 0 when the path is free, 1 with the pusher when the session took it over, -1 when the
// pusher refused. The exclusive lock keeps the entry from being removed or replaced between lookup
// and rebind.
std::pair<int, std::shared_ptr<Pusher>> PathRegistry::TryAttachToPusher(const std::shared_ptr<Source>& session) {
    std::unique_lock lk(pushersLock);
    auto it = pushers.find(session->GetPath());
    if (it == pushers.end()) return {0, nullptr};
    auto pusher = it->second;
    if (pusher->RebindSession(session)) {
        session->GetLogger().Printf("Attached to a pusher");
        return {1, pusher};
    }
    return {-1, nullptr};
}

void PathRegistry::SetReservedPathCheck(std::function<bool(const std::string&)> f) {
    std::lock_guard lk(reservedMu);
    reserved_ = std::move(f);
}

bool PathRegistry::IsReservedPath(const std::string& path) {
    std::function<bool(const std::string&)> f;
    {
        std::lock_guard lk(reservedMu);
        f = reserved_;
    }
    // Called outside the lock, so the check may itself use the registry; with none installed, no
    // path is reserved.
    return f && f(path);
}

void PathRegistry::Close() {
    {
        std::unique_lock lk(pushersLock);
        pushers.clear();
    }
    // Once closed, offerEvent drops its event instead of spawning a waiting send.
    addPusherCh.Close();
    removePusherCh.Close();
}

}  // namespace camrelay
