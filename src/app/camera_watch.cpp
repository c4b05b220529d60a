#include "app/camera_watch.hpp"

#include "app/callback.hpp"
#include "app/pull.hpp"
#include "app/settings.hpp"
#include "rtsp/pusher.hpp"
#include "rtsp/rtsp_client.hpp"
#include "rtsp/rtsp_pull.hpp"
#include "rtsp/server.hpp"

namespace camrelay {

namespace {
constexpr std::string_view kCameraPathPrefix = "/rtsp_";

class RtspPullAdapter : public Pull {
public:
    explicit RtspPullAdapter(std::shared_ptr<RtspPull> p) : pull_(std::move(p)) {}
    Task<Error> Start(int idleTimeoutSeconds) override { return pull_->Start(idleTimeoutSeconds); }
    void Stop() override { pull_->Stop(); }
    bool Stoped() const override { return pull_->Stoped(); }

private:
    std::shared_ptr<RtspPull> pull_;
};
}  // namespace

namespace {
std::mutex rtspServerMu;
std::shared_ptr<Server> rtspServer;
}  // namespace

void SetRtspServer(std::shared_ptr<Server> server) {
    std::lock_guard lk(rtspServerMu);
    rtspServer = std::move(server);
}

std::shared_ptr<Server> GetRtspServer() {
    std::lock_guard lk(rtspServerMu);
    return rtspServer;
}

std::string idFromPath(const std::string& path) {
    std::string_view rest = path;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    auto us = rest.find('_');
    if (us == std::string_view::npos) return "";
    return std::string(rest.substr(us + 1));
}

std::string idFromPush(const Pusher& pusher) { return idFromPath(pusher.Path()); }

void fillIpcOnline(IpcInfo& info) {
    const auto& s = GetServiceSettings();
    const std::string& host = s.localHost;
    info.SetOnline(Sprintf("rtsp://%s:%d/rtsp_%s", host, s.RtspPort, info.ID),
                   Sprintf("http://%s:%d/rtsp_%s.flv", host, s.HttpflvPort, info.ID),
                   Sprintf("rtmp://%s:%d/live/rtsp_%s", host, s.RtmpPort, info.ID));
}

void callback(std::string json) {
    const auto& url = GetServiceSettings().callBackUrl;
    if (url.empty()) return;
    Spawn(Runtime::Get().Next(), PostJSON(url, std::move(json)));
}

bool isCameraPull(const Pusher& pusher, const std::string& id) {
    return pusher.GetRTSPClient() != nullptr && pusher.Path() == std::string(kCameraPathPrefix) + id;
}

Task<> onlineWatcher(std::shared_ptr<IpcManage> reg, std::shared_ptr<Server> server) {
    for (;;) {
        auto pusher = co_await server->ReadAddEvent().Recv();
        if (!pusher) co_return;
        auto id = idFromPush(**pusher);
        if (id.empty() || !isCameraPull(**pusher, id)) continue;
        auto info = reg->Lookup(id);
        if (!info) continue;
        fillIpcOnline(*info);
        callback(info->ToJSON());
    }
}

Task<> offlineWatcher(std::shared_ptr<IpcManage> reg, std::shared_ptr<Server> server) {
    for (;;) {
        auto pusher = co_await server->ReadRemoveREvent().Recv();
        if (!pusher) co_return;
        auto id = idFromPush(**pusher);
        if (id.empty() || !isCameraPull(**pusher, id)) continue;
        if (auto info = reg->Lookup(id)) info->Start();
        IpcInfo offline(id, "");
        callback(offline.ToJSON());
    }
}

void UseRtspPulls(std::shared_ptr<IpcManage> reg, std::shared_ptr<Server> server) {
    SetPullFactory([](const std::string& url, const std::string& dstPath, const std::string& agent, int transType,
                      int heartbeatInterval) -> Result<std::shared_ptr<Pull>> {
        auto p = RtspPull::NewRtspPull(url, dstPath, agent, transType, heartbeatInterval);
        if (!p) return p.error();
        return std::shared_ptr<Pull>(std::make_shared<RtspPullAdapter>(*p));
    });
    std::weak_ptr<IpcManage> weak = reg;
    server->SetReservedPathCheck([weak](const std::string& path) {
        auto r = weak.lock();
        if (!r || path.rfind(kCameraPathPrefix, 0) != 0) return false;
        return r->Lookup(path.substr(kCameraPathPrefix.size())) != nullptr;
    });
}

}  // namespace camrelay
