#include "rtsp_client/rtsp_pull.hpp"

#include "hub/pusher.hpp"
#include "hub/registry.hpp"
#include "rtsp_client/rtsp_client.hpp"

namespace camrelay {

Result<std::shared_ptr<RtspPull>> RtspPull::NewRtspPull(const std::string& pullUrl, const std::string& DstPath,
                                                       const std::string& agent, int transType,
                                                       int heartbeatInterval,
                                                       std::shared_ptr<PathRegistry> registry) {
    auto client = NewRTSPClient(pullUrl, static_cast<int64_t>(heartbeatInterval) * 1000,
                                agent.empty() ? std::string("Kestrana") : agent);
    if (!client) return client.error();
    std::string path = DstPath;
    if (!path.empty() && path[0] != '/') path = "/" + path;
    (*client)->CustomPath = path;
    (*client)->TransType = TransType{transType};
    auto pusher = Pusher::NewClientPusher(*client);
    if (registry->GetPusher(pusher->Path())) return Errorf("Path %s already exists", pusher->Path());
    auto pull = std::make_shared<RtspPull>();
    pull->logger = (*client)->Logger;
    pull->registry = std::move(registry);
    pull->pusher = pusher;
    pull->rtspClient = *client;
    return pull;
}

Task<Error> RtspPull::Start(int idleTimeout) {
    Error err = co_await rtspClient->Start(std::chrono::seconds(idleTimeout));
    if (err) co_return Errorf("Pull stream err :%v", err);
    logger.Printf("Pull to push %v success ", pusher->Path());
    if (!registry->AddPusher(pusher)) {
        // The path was taken while we negotiated: do not leave a client
        // streaming into a pusher that nobody drains.
        rtspClient->Stop();
        co_return Errorf("Path %s already exists", pusher->Path());
    }
    co_return Error();
}

void RtspPull::Stop() { pusher->Stop(); }

bool RtspPull::Stoped() const { return pusher->Stoped(); }

}  // namespace camrelay
