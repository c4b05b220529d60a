/*
 * Keeps the registry of cameras and, for each one, a coroutine that tries to pull its stream until
 * a pull succeeds. addIPC stores a record and queues it; startWorker calls its Start, which spawns
 * supervise to create, start and finally adopt a pull. MarkOnline and MarkOffline match stream
 * events to the record's own pull and report each change as JSON through the shared
 * StatusReporter. delIPC takes records out of the map and queues them for stopWorker. Stopping is
 * final: a new address gets a new record.
 */
#include "app/ipc_manage.hpp"

#include "app/json_text.hpp"
#include "util/logger.hpp"
#include "util/textparse.hpp"
#include "util/url.hpp"

namespace camrelay {

namespace {

// Posts a pull's Stop onto a loop so that the caller never waits for it.
void stopPullLater(std::shared_ptr<Pull> p) {
    asio::post(Runtime::Get().Next(), [p = std::move(p)] { p->Stop(); });
}

}  // namespace

void StatusReporter::Set(StatusSink sink) {
    std::lock_guard lk(mu_);
    sink_ = std::move(sink);
}

// Copies the sink under the lock and calls it outside, so a slow sink does not block Set or other
// cameras' reports. A sink that was just replaced may therefore still receive a report already
// under way. Without a sink the JSON is dropped.
void StatusReporter::Report(const std::string& id, std::string json) const {
    StatusSink sink;
    {
        std::lock_guard lk(mu_);
        sink = sink_;
    }
    if (sink) sink(id, std::move(json));
}

// Members are initialised in the order of their declaration, so Stats reads the member ID, already
// filled, and not the moved-from parameter. Camera "7" gets "/rtsp_7", the same path that attempt
// gives its pull.
IpcInfo::IpcInfo(std::string id, std::string addr, std::chrono::steady_clock::duration retry,
                 std::shared_ptr<const StatusReporter> rep, std::shared_ptr<const PullMaker> pullMaker)
    : ID(std::move(id)),
      Stats(std::make_shared<metrics::CameraStats>("/rtsp_" + ID)),
      pullAddr(std::move(addr)),
      retryInterval(retry),
      reporter(std::move(rep)),
      pulls(std::move(pullMaker)) {}

std::string IpcInfo::GetPullAddr() const {
    std::lock_guard lk(lock);
    return pullAddr;
}

void IpcInfo::SetPullAddr(std::string url) {
    std::lock_guard lk(lock);
    pullAddr = std::move(url);
}

bool IpcInfo::Stoped() const {
    std::lock_guard lk(lock);
    return stoped;
}

std::shared_ptr<Pull> IpcInfo::GetPull() const {
    std::lock_guard lk(lock);
    return pull;
}

bool IpcInfo::Supervising() const {
    std::lock_guard lk(lock);
    return supervising;
}

// With onlineBy null there is no pull whose end could turn the record offline: MarkOffline refuses
// it, and it reads online until Stop or until a real stream replaces it. Nothing is reported here.
void IpcInfo::SetOnline(std::string rtsp, std::string flv, std::string rtmp, std::string ws) {
    std::lock_guard lk(lock);
    Online = true;
    onlineBy = nullptr;
    PublishRtsp = std::move(rtsp);
    PublishFlv = std::move(flv);
    PublishRtmp = std::move(rtmp);
    PublishWS = std::move(ws);
}

bool IpcInfo::Live() const {
    std::lock_guard lk(lock);
    return liveLocked();
}

// The Online flag can lag behind the stream, so a record whose pull has stopped counts as offline
// even before MarkOffline arrives. The caller holds the lock.
bool IpcInfo::liveLocked() const { return Online && !(onlineBy && onlineBy->Stoped()); }

// Builds the text from a temporary record that has its own mutex. Callers already hold this
// record's lock, and calling ToJSON on it would lock the same non-recursive mutex twice.
std::string IpcInfo::offlineJSON() const {
    IpcInfo off(ID, "");
    return off.ToJSON();
}

// Called with the lock held, so two changes of one camera cannot reach the sink in swapped order.
// In return the sink must not call a method that locks this record, or it deadlocks.
void IpcInfo::reportLocked(std::string json) const {
    if (reporter) reporter->Report(ID, std::move(json));
}

bool IpcInfo::MarkOnline(const Pusher& pusher, std::string rtsp, std::string flv, std::string rtmp,
                         std::string ws) {
    std::lock_guard lk(lock);
    if (stoped) return false;
    std::shared_ptr<Pull> own;
    // The stream can be published while its pull is still being started, before adopt has moved it
    // to `pull`, so both places are checked.
    if (starting && starting->Publishes(pusher)) {
        own = starting;
    } else if (pull && pull->Publishes(pusher)) {
        own = pull;
    }
    // A stream that has already ended is not reported: its end may have
    // been handled before this start.
    if (!own || own->Stoped()) return false;
    // A repeated event for the same pull changes nothing and is not reported twice.
    if (Online && onlineBy == own) return false;
    // The stream before this one ended unnoticed: say so first, so that
    // the changes reach the platform in order.
    if (Online) reportLocked(offlineJSON());
    Online = true;
    onlineBy = std::move(own);
    PublishRtsp = std::move(rtsp);
    PublishFlv = std::move(flv);
    PublishRtmp = std::move(rtmp);
    PublishWS = std::move(ws);
    std::string json;
    appendJSONLocked(json);
    reportLocked(std::move(json));
    return true;
}

// Only the pull that made the record online can take it offline. A late end event of an earlier
// stream matches no onlineBy and leaves the newer stream's state alone.
bool IpcInfo::MarkOffline(const Pusher& pusher) {
    std::lock_guard lk(lock);
    if (!Online || !onlineBy || !onlineBy->Publishes(pusher)) return false;
    Online = false;
    onlineBy = nullptr;
    PublishRtsp.clear();
    PublishFlv.clear();
    PublishRtmp.clear();
    PublishWS.clear();
    reportLocked(offlineJSON());
    return true;
}

void IpcInfo::appendJSONLocked(std::string& out) const {
    // Read once, so that the flag and the URLs agree within one document even if the pull stops
    // while it is being written.
    const bool live = liveLocked();
    static const std::string none;
    out += "{\"id\":";
    AppendJSONString(out, ID);
    out += live ? ",\"online\":true" : ",\"online\":false";
    out += ",\"publish_rtsp\":";
    AppendJSONString(out, live ? PublishRtsp : none);
    out += ",\"publish_flv\":";
    AppendJSONString(out, live ? PublishFlv : none);
    out += ",\"publish_rtmp\":";
    AppendJSONString(out, live ? PublishRtmp : none);
    out += ",\"publish_hls\":";
    AppendJSONString(out, PublishHLS);
    out += ",\"publish_ws\":";
    AppendJSONString(out, live ? PublishWS : none);
    out += '}';
}

void IpcInfo::AppendJSON(std::string& out) const {
    std::lock_guard lk(lock);
    appendJSONLocked(out);
}

std::string IpcInfo::ToJSON() const {
    std::string s;
    AppendJSON(s);
    return s;
}

void IpcInfo::Start() {
    {
        std::lock_guard lk(lock);
        // A stopped record is never pulled again.
        if (stoped) return;
        // A second supervisor would only fight the first for the path.
        if (supervising) return;
        // The stream that ended was not this record's: its pull still runs.
        if (pull && !pull->Stoped()) return;
        // Set under the same lock as the checks above and before the spawn, so of two simultaneous
        // Start calls only one gets through.
        supervising = true;
    }
    // The coroutine holds its own reference, so a record removed from the registry lives until its
    // supervisor ends. Start therefore needs a record owned by a shared_ptr.
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<IpcInfo> self) -> Task<> {
        co_await self->supervise();
    }(shared_from_this()));
}

Result<std::shared_ptr<Pull>> IpcInfo::attempt() {
    try {
        if (!pulls) return Error("RTSP pull not available");
        return pulls->New(pullAddr, "/rtsp_" + ID, "Lunvex", 0, 30);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

// Turns exceptions into an Error. One that escaped would end supervise with `supervising` still
// true, and no later Start could spawn a new supervisor.
Task<Error> IpcInfo::attemptStart(std::shared_ptr<Pull> p) {
    std::string what;
    try {
        co_return co_await p->Start(5);
    } catch (const std::exception& e) {
        what = e.what();
    }
    co_return Error(what);
}

namespace {

// Keeps a peer's text from breaking the log line it is quoted in.
std::string printable(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

}  // namespace

void IpcInfo::logFailure(const Error& err) {
    using namespace std::chrono_literals;
    std::string reason = printable(err ? err.String() : std::string("unknown error"));
    auto now = std::chrono::steady_clock::now();
    // A new reason is logged at once, the same one after a minute. With the default 5 s retry and
    // attempts that fail immediately, about eleven failures in a row stay silent between two
    // lines.
    if (reason == lastFailure && now - lastFailureLogged < 60s) return;
    lastFailure = reason;
    lastFailureLogged = now;
    ProcessLogf("camera %s: pull from %s failed: %s", QuoteText(ID), QuoteText(RedactedURL(pullAddr)), reason);
}

Task<> IpcInfo::supervise() {
    for (;;) {
        {
            // Stop does not interrupt an attempt or the retry wait; it is noticed here, at the
            // start of the next round, or in adopt. Until then Supervising still reads true.
            std::lock_guard lk(lock);
            if (stoped) {
                supervising = false;
                co_return;
            }
        }
        auto p = attempt();
        Stats->pullAttempts.fetch_add(1, std::memory_order_relaxed);
        Error err;
        if (p) {
            {
                std::lock_guard lk(lock);
                // Must be set before the pull is started, or MarkOnline would not recognise a
                // stream published during the start.
                starting = *p;
            }
            err = co_await attemptStart(*p);
            if (!err) {
                metrics::NotePullSucceeded(*Stats);
                // Cleared before adopt, which gives up `supervising`: after that another
                // supervisor may run and use this unlocked field.
                lastFailure.clear();
                adopt(std::move(*p));
                co_return;
            }
            // Held only to the end of this branch; the lock must be released before the retry wait
            // suspends the coroutine.
            std::lock_guard lk(lock);
            starting = nullptr;
        } else {
            err = p.error();
        }
        Stats->pullFailures.fetch_add(1, std::memory_order_relaxed);
        Stats->SetLastError(err ? err.String() : std::string("unknown error"));
        logFailure(err);
        co_await SleepFor(retryInterval);
    }
}

// Moves the pull from `starting` to `pull` in one locked step, so that MarkOnline finds it in one
// of the two at any moment.
void IpcInfo::adopt(std::shared_ptr<Pull> p) {
    bool stopNow = false;
    {
        std::lock_guard lk(lock);
        starting = nullptr;
        // A Stop that came while the attempt ran did not see this pull.
        if (stoped) {
            stopNow = true;
        } else {
            pull = p;
            supervising = false;
        }
    }
    if (stopNow) {
        // Supervising until the pull is stopped: whoever waits for the end
        // of this record's pulls sees none running once it reads false.
        p->Stop();
        std::lock_guard lk(lock);
        supervising = false;
        return;
    }
    // A stream that ended while this supervisor was still running had its
    // restart suppressed above; take it up now.
    if (p->Stoped()) Start();
}

// Tests the raw Online flag rather than liveLocked, so a stream that has ended but was not yet
// reported still gets its offline report. A second call finds Online false and reports nothing. A
// pull still being started is not touched here; adopt stops it.
void IpcInfo::Stop() {
    std::shared_ptr<Pull> p;
    {
        std::lock_guard lk(lock);
        const bool wasOnline = Online;
        stoped = true;
        Online = false;
        onlineBy = nullptr;
        PublishRtsp.clear();
        PublishFlv.clear();
        PublishRtmp.clear();
        PublishHLS.clear();
        PublishWS.clear();
        p = pull;
        if (wasOnline) reportLocked(offlineJSON());
    }
    if (p) stopPullLater(std::move(p));
}

IpcManage::IpcManage(Options opt)
    : opt_(opt), addIpcCh(opt.queueSize), deleteIpcCh(opt.queueSize) {}

std::shared_ptr<IpcManage> IpcManage::New(Options opt) {
    return std::shared_ptr<IpcManage>(new IpcManage(opt));
}

IpcInfoPtr IpcManage::Lookup(const std::string& id) const {
    std::shared_lock lk(mapLock);
    auto it = ipcList.find(id);
    return it == ipcList.end() ? nullptr : it->second;
}

// The same address is a no-op, even while the camera's pull keeps failing. Another address stops
// the old record for good and puts a new one in its place.
Task<> IpcManage::addIPC(const std::string& id, const std::string& rtspAddr) {
    if (id.empty()) co_return;
    IpcInfoPtr old = Lookup(id);
    if (old) {
        if (old->GetPullAddr() == rtspAddr) co_return;
        old->Stop();
    }
    auto rec = std::make_shared<IpcInfo>(id, rtspAddr, opt_.retryInterval, reporter_, pulls_);
    {
        std::unique_lock lk(mapLock);
        ipcList[id] = rec;
    }
    std::function<void(const std::string&)> claim;
    {
        std::lock_guard lk(claimMu_);
        claim = claimPath_;
    }
    // Runs after claimMu_ is released, so the callback may itself use the setters, and before the
    // record is queued, so the path is claimed before the pull can start.
    if (claim) claim(id);
    co_await addIpcCh.Send(std::move(rec));
}

void IpcManage::SetClaimPath(std::function<void(const std::string&)> f) {
    std::lock_guard lk(claimMu_);
    claimPath_ = std::move(f);
}

void IpcManage::SetBackend(std::shared_ptr<RegistryBackend> b) {
    std::lock_guard lk(claimMu_);
    backend_ = std::move(b);
}

std::shared_ptr<RegistryBackend> IpcManage::Backend() const {
    std::lock_guard lk(claimMu_);
    return backend_;
}

Task<> IpcManage::delIPC(const std::string& id) {
    if (id == "*") {
        std::vector<IpcInfoPtr> all;
        {
            std::unique_lock lk(mapLock);
            all.reserve(ipcList.size());
            for (auto& [k, v] : ipcList) all.push_back(v);
            ipcList = {};
        }
        // Sent after the map lock is released, because Send may wait for room in the queue and
        // would otherwise block every lookup.
        for (auto& r : all) co_await deleteIpcCh.Send(std::move(r));
        co_return;
    }
    IpcInfoPtr rec = Lookup(id);
    if (!rec) co_return;
    {
        std::unique_lock lk(mapLock);
        auto it = ipcList.find(id);
        // Only the record looked up; a replacement registered meanwhile stays.
        if (it != ipcList.end() && it->second == rec) ipcList.erase(it);
    }
    co_await deleteIpcCh.Send(std::move(rec));
}

// An unknown id gives an empty list. The empty id can stand for all records because addIPC never
// registers one; their order is unspecified.
std::vector<IpcInfoPtr> IpcManage::queryIPC(const std::string& id) const {
    std::vector<IpcInfoPtr> out;
    std::shared_lock lk(mapLock);
    if (!id.empty()) {
        auto it = ipcList.find(id);
        if (it != ipcList.end()) out.push_back(it->second);
        return out;
    }
    out.reserve(ipcList.size());
    for (auto& [k, v] : ipcList) out.push_back(v);
    return out;
}

int64_t IpcManage::ipcNum() const {
    std::shared_lock lk(mapLock);
    return static_cast<int64_t>(ipcList.size());
}

Task<> IpcManage::startWorker() {
    while (auto rec = co_await addIpcCh.Recv()) (*rec)->Start();
}

// The two queues need no order between them: if a record is stopped before startWorker reaches it,
// its Start finds `stoped` set and returns.
Task<> IpcManage::stopWorker() {
    while (auto rec = co_await deleteIpcCh.Recv()) (*rec)->Stop();
}

// Closes the queues only; supervisors and pulls already running go on.
void IpcManage::Close() {
    addIpcCh.Close();
    deleteIpcCh.Close();
}

}  // namespace camrelay
