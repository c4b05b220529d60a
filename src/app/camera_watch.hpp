#pragma once
// Connects the path registry's events to the camera registry and to the
// status callback.
#include <chrono>
#include <memory>
#include <string>

#include "app/ipc_manage.hpp"
#include "util/runtime.hpp"

namespace camrelay {

class Pusher;
class PathRegistry;
class StatusPoster;

// The camera identifier that a pusher's path names, or "".
std::string idFromPush(const Pusher& pusher);
std::string idFromPath(const std::string& path);

// The URLs under which camera `id` is republished; the id is
// percent-encoded where it has to be.
struct PublishURLs {
    std::string rtsp, flv, rtmp, ws;
};
PublishURLs publishURLs(const std::string& id);

// Marks a record online with the URLs of its republished stream when
// `pusher` is the stream of the record's own pull.
bool fillIpcOnline(IpcInfo& info, const Pusher& pusher);

// Posts a camera's JSON record to the callback URL through `poster` (none:
// no callback URL): one post at a time per camera, in the order given.
void callback(StatusPoster* poster, const std::string& id, std::string json);
// Blocks until the posts handed to `poster` have been delivered (or given
// up) or until `deadline`; true when none is left. Not for a loop thread.
bool WaitStatusPosts(StatusPoster* poster, std::chrono::steady_clock::time_point deadline);

// True when the pusher is the pull of the camera `id` (not an RTSP sender
// that happens to use a similar path).
bool isCameraPull(const Pusher& pusher, const std::string& id);

Task<> onlineWatcher(std::shared_ptr<IpcManage> reg, std::shared_ptr<PathRegistry> paths);
Task<> offlineWatcher(std::shared_ptr<IpcManage> reg, std::shared_ptr<PathRegistry> paths);

// Installs the RTSP pull, publishing in `paths`, as the camera registry's
// pull, reserves the cameras' paths there, and posts the cameras' changes
// through `poster` (none: no callback URL).
void UseRtspPulls(std::shared_ptr<IpcManage> reg, std::shared_ptr<PathRegistry> paths,
                  std::shared_ptr<StatusPoster> poster);

}  // namespace camrelay
