#include "app/camera_watch.hpp"

#include "app/callback.hpp"
#include "app/pull.hpp"
#include "app/settings.hpp"
#include "hub/pusher.hpp"
#include "hub/registry.hpp"
#include "rtsp_client/rtsp_client.hpp"
#include "rtsp_client/rtsp_pull.hpp"
#include "rtsp_server/session.hpp"
#include "util/logger.hpp"
#include "util/textparse.hpp"
#include "util/url.hpp"

namespace camrelay {

namespace {
constexpr std::string_view kCameraPathPrefix = "/rtsp_";

class RtspPullAdapter : public Pull {
public:
    explicit RtspPullAdapter(std::shared_ptr<RtspPull> p) : pull_(std::move(p)) {}
    Task<Error> Start(int idleTimeoutSeconds) override {
        Error err = co_await pull_->Start(idleTimeoutSeconds);
        if (!err) co_return err;
        // The client's own words ("401 Unauthorized") rather than the
        // wrapped status code.
        std::string reason = pull_->GetClient()->FailReason();
        co_return reason.empty() ? err : Error(std::move(reason));
    }
    void Stop() override { pull_->Stop(); }
    bool Stoped() const override { return pull_->Stoped(); }
    bool Publishes(const Pusher& pusher) const override { return pull_->GetPusher().get() == &pusher; }

private:
    std::shared_ptr<RtspPull> pull_;
};
}  // namespace

std::string idFromPath(const std::string& path) {
    std::string_view rest = path;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    auto us = rest.find('_');
    if (us == std::string_view::npos) return "";
    return std::string(rest.substr(us + 1));
}

std::string idFromPush(const Pusher& pusher) { return idFromPath(pusher.Path()); }

PublishURLs publishURLs(const std::string& id) {
    const auto& s = GetServiceSettings();
    const std::string& host = s.localHost;
    // Reserved characters of the id would end or bend the path.
    const std::string seg = EscapePathSegment(id);
    return {Sprintf("rtsp://%s:%d/rtsp_%s", host, s.RtspPort, seg),
            Sprintf("http://%s:%d/rtsp_%s.flv", host, s.HttpflvPort, seg),
            Sprintf("rtmp://%s:%d/live/rtsp_%s", host, s.RtmpPort, seg),
            Sprintf("ws://%s:%d/rtsp_%s.flv", host, s.HttpflvPort, seg)};
}

bool fillIpcOnline(IpcInfo& info, const Pusher& pusher) {
    auto u = publishURLs(info.ID);
    return info.MarkOnline(pusher, std::move(u.rtsp), std::move(u.flv), std::move(u.rtmp), std::move(u.ws));
}

void callback(StatusPoster* poster, const std::string& id, std::string json) {
    if (poster) poster->Post(id, std::move(json));
}

bool WaitStatusPosts(StatusPoster* poster, std::chrono::steady_clock::time_point deadline) {
    return !poster || poster->WaitIdle(deadline);
}

bool isCameraPull(const Pusher& pusher, const std::string& id) {
    return std::dynamic_pointer_cast<RTSPClient>(pusher.GetSource()) != nullptr && pusher.Path() == std::string(kCameraPathPrefix) + id;
}

Task<> onlineWatcher(std::shared_ptr<IpcManage> reg, std::shared_ptr<PathRegistry> paths) {
    for (;;) {
        auto pusher = co_await paths->ReadAddEvent().Recv();
        if (!pusher) co_return;
        auto id = idFromPush(**pusher);
        if (id.empty() || !isCameraPull(**pusher, id)) continue;
        // Only the record's own pull can make it online: not the pull of a
        // record it replaced.
        if (auto info = reg->Lookup(id)) fillIpcOnline(*info, **pusher);
    }
}

Task<> offlineWatcher(std::shared_ptr<IpcManage> reg, std::shared_ptr<PathRegistry> paths) {
    for (;;) {
        auto pusher = co_await paths->ReadRemoveREvent().Recv();
        if (!pusher) co_return;
        auto id = idFromPush(**pusher);
        if (id.empty() || !isCameraPull(**pusher, id)) continue;
        // The record posts the change itself, so that its posts keep the
        // order of its changes; a deleted or replaced record posted it when
        // it was stopped.
        if (auto info = reg->Lookup(id)) {
            info->MarkOffline(**pusher);
            info->Start();
        }
    }
}

void UseRtspPulls(std::shared_ptr<IpcManage> reg, std::shared_ptr<PathRegistry> paths,
                  std::shared_ptr<StatusPoster> poster) {
    reg->SetStatusSink([poster](const std::string& id, std::string json) { callback(poster.get(), id, std::move(json)); });
    std::weak_ptr<PathRegistry> weakPaths = paths;
    reg->SetPullFactory([weakPaths](const std::string& url, const std::string& dstPath, const std::string& agent,
                               int transType, int heartbeatInterval) -> Result<std::shared_ptr<Pull>> {
        auto target = weakPaths.lock();
        if (!target) return Error("RTSP pull not available");
        auto p = RtspPull::NewRtspPull(url, dstPath, agent, transType, heartbeatInterval, std::move(target));
        if (!p) return p.error();
        return std::shared_ptr<Pull>(std::make_shared<RtspPullAdapter>(*p));
    });
    // A sender that published the path before the camera was registered
    // would keep the camera offline and pass its video off as the
    // camera's: it is ended, and the pull takes the path.
    reg->SetClaimPath([weakPaths](const std::string& id) {
        auto srv = weakPaths.lock();
        if (!srv) return;
        auto pusher = srv->GetPusher(std::string(kCameraPathPrefix) + id);
        if (!pusher) return;
        auto session = std::dynamic_pointer_cast<Session>(pusher->GetSource());
        if (!session) return;
        ProcessLogf("camera %s registered: ending the sender that published its path, %s", QuoteText(id),
                    session->String());
        // Out of the registry at once, so that the pull's first attempt
        // finds the path free; the sender's stop then finds it gone.
        srv->RemovePusher(pusher);
        session->Stop();
    });
    std::weak_ptr<IpcManage> weak = reg;
    paths->SetReservedPathCheck([weak](const std::string& path) {
        auto r = weak.lock();
        if (!r || path.rfind(kCameraPathPrefix, 0) != 0) return false;
        auto id = path.substr(kCameraPathPrefix.size());
        if (r->Lookup(id) != nullptr) return true;
        auto backend = r->Backend();
        return backend && backend->Registered(id);
    });
}

}  // namespace camrelay
