#pragma once
// What the management API shows of the relay's figures: the Prometheus page
// and the per-stream stats in JSON.
#include <memory>
#include <string>

namespace camrelay {
class IpcManage;
class PathRegistry;
}  // namespace camrelay

namespace camrelay::metrics {

// The whole /metrics page, with the streams published in `paths` (may be
// null: none).
std::string RenderMetrics(const IpcManage& cameras, const std::shared_ptr<PathRegistry>& paths);

// {"list":[...]}: every camera and every other published path, or only the
// camera `id` when it is not empty.
std::string RenderStats(const IpcManage& cameras, const std::shared_ptr<PathRegistry>& paths, const std::string& id);

}  // namespace camrelay::metrics
