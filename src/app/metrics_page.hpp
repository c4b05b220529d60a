#pragma once
// What the management API shows of the relay's figures: the Prometheus page
// and the per-stream stats in JSON.
#include <memory>
#include <string>

namespace camrelay {
class IpcManage;
class Server;
}  // namespace camrelay

namespace camrelay::metrics {

// The whole /metrics page; `server` may be null (no stream is published).
std::string RenderMetrics(const IpcManage& cameras, const std::shared_ptr<Server>& server);

// {"list":[...]}: every camera and every other published path, or only the
// camera `id` when it is not empty.
std::string RenderStats(const IpcManage& cameras, const std::shared_ptr<Server>& server, const std::string& id);

}  // namespace camrelay::metrics
