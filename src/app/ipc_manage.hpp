#pragma once
// The in-memory camera registry and the pull supervisor of each camera.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/pull.hpp"
#include "app/registry_backend.hpp"
#include "metrics/stream_stats.hpp"
#include "util/async.hpp"
#include "util/runtime.hpp"

namespace camrelay {

class Pusher;

// Receives a camera's JSON record at every change of its published state,
// in the order of the changes of that camera.
using StatusSink = std::function<void(const std::string& id, std::string json)>;

// The sink shared by a registry and its records; settable at any time.
class StatusReporter {
public:
    void Set(StatusSink sink);
    void Report(const std::string& id, std::string json) const;

private:
    mutable std::mutex mu_;
    StatusSink sink_;
};

// One managed camera. The status and publish fields are read and written
// under `lock`; ID and the pull address never change after creation.
class IpcInfo : public std::enable_shared_from_this<IpcInfo> {
public:
    IpcInfo(std::string id, std::string pullAddr,
            std::chrono::steady_clock::duration retryInterval = std::chrono::seconds(5),
            std::shared_ptr<const StatusReporter> reporter = nullptr,
            std::shared_ptr<const PullMaker> pulls = nullptr);

    std::string ID;
    bool Online = false;
    std::string PublishRtsp;
    std::string PublishFlv;
    std::string PublishRtmp;
    std::string PublishHLS;
    std::string PublishWS;
    // Pull attempts, failures and the figures of the camera's path; they
    // outlive the camera's reconnects.
    const std::shared_ptr<metrics::CameraStats> Stats;

    // Starts a supervisor that pulls the camera, retrying until a pull
    // succeeds or the record is stopped. At most one supervisor runs per
    // record, and none while the record's last pull is still streaming.
    void Start();
    // Marks the record stopped and offline and stops its pull; never waits.
    // A record that was online reports the change.
    void Stop();

    // The stream of `pusher` was published. When it comes from this
    // record's own pull (the one being started or the one adopted) and
    // still runs, marks the record online with the URLs and reports it.
    bool MarkOnline(const Pusher& pusher, std::string rtsp, std::string flv, std::string rtmp,
                    std::string ws = {});
    // The stream of `pusher` ended. When it is the stream that made the
    // record online, marks the record offline and reports it.
    bool MarkOffline(const Pusher& pusher);

    std::string GetPullAddr() const;
    void SetPullAddr(std::string url);

    bool Stoped() const;
    // The pull that succeeded last, or null.
    std::shared_ptr<Pull> GetPull() const;
    bool Supervising() const;
    // Whether the record reads online (as its JSON form tells).
    bool Live() const;

    // Marks the record online with the URLs, without a stream behind it.
    void SetOnline(std::string rtsp, std::string flv, std::string rtmp, std::string ws = {});
    // The JSON form, members in fixed order, read under the lock. A record
    // whose stream has ended reads offline, without URLs, at once.
    std::string ToJSON() const;
    void AppendJSON(std::string& out) const;

    mutable std::mutex lock;

private:
    Task<> supervise();
    Result<std::shared_ptr<Pull>> attempt();
    Task<Error> attemptStart(std::shared_ptr<Pull> p);
    void adopt(std::shared_ptr<Pull> p);
    // One process-log line per failure, repeated at most once a minute
    // while the reason stays the same.
    void logFailure(const Error& err);
    bool liveLocked() const;
    void appendJSONLocked(std::string& out) const;
    void reportLocked(std::string json) const;
    std::string offlineJSON() const;

    std::string pullAddr;
    bool stoped = false;
    std::shared_ptr<Pull> pull;
    // The pull being started by the supervisor, until it is adopted.
    std::shared_ptr<Pull> starting;
    // The pull whose stream made the record online.
    std::shared_ptr<Pull> onlineBy;
    bool supervising = false;
    std::chrono::steady_clock::duration retryInterval;
    std::shared_ptr<const StatusReporter> reporter;
    std::shared_ptr<const PullMaker> pulls;
    // Touched by the supervisor only (one at a time per record).
    std::string lastFailure;
    std::chrono::steady_clock::time_point lastFailureLogged;
};

using IpcInfoPtr = std::shared_ptr<IpcInfo>;

// The registry of cameras keyed by identifier, with its start and stop
// queues. Start-up makes the one that serves the API; tests make their own.
class IpcManage : public std::enable_shared_from_this<IpcManage> {
public:
    struct Options {
        std::chrono::steady_clock::duration retryInterval = std::chrono::seconds(5);
        size_t queueSize = 1024;
    };

    static std::shared_ptr<IpcManage> New(Options opt);
    static std::shared_ptr<IpcManage> New() { return New(Options{}); }

    // Registers or replaces a camera; an empty id changes nothing. Waits
    // while the start queue is full: no start is ever dropped.
    Task<> addIPC(const std::string& id, const std::string& rtspAddr);
    // Removes one camera, or every camera for "*". Waits while the stop
    // queue is full.
    Task<> delIPC(const std::string& id);
    // The record of id, or every record for an empty id.
    std::vector<IpcInfoPtr> queryIPC(const std::string& id) const;
    int64_t ipcNum() const;
    // The registered record of id, or null.
    IpcInfoPtr Lookup(const std::string& id) const;

    // Take records off the start / stop queue, forever (until Close).
    Task<> startWorker();
    Task<> stopWorker();
    // Ends the workers; records still queued are left alone.
    void Close();

    size_t StartQueued() { return addIpcCh.Size(); }

    // Where the records report their changes of state.
    void SetStatusSink(StatusSink sink) { reporter_->Set(std::move(sink)); }
    // How the records pull their cameras; until set, every attempt fails.
    void SetPullFactory(PullFactory f) { pulls_->Set(std::move(f)); }
    // Called with the id of every camera registered (or given a new URL),
    // once its record is in the registry and before its pull starts: the
    // camera's path is its pull's from then on.
    void SetClaimPath(std::function<void(const std::string&)> f);

    // Where the API's changes are made durable before this registry
    // follows them; null: memory only.
    void SetBackend(std::shared_ptr<RegistryBackend> b);
    std::shared_ptr<RegistryBackend> Backend() const;

private:
    explicit IpcManage(Options opt);

    Options opt_;
    std::shared_ptr<StatusReporter> reporter_ = std::make_shared<StatusReporter>();
    std::shared_ptr<PullMaker> pulls_ = std::make_shared<PullMaker>();
    mutable std::shared_mutex mapLock;
    std::unordered_map<std::string, IpcInfoPtr> ipcList;
    Chan<IpcInfoPtr> addIpcCh;
    Chan<IpcInfoPtr> deleteIpcCh;
    mutable std::mutex claimMu_;
    std::function<void(const std::string&)> claimPath_;
    std::shared_ptr<RegistryBackend> backend_;
};

}  // namespace camrelay
