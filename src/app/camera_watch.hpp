#pragma once
// Connects the RTSP server's registry events to the camera registry and to
// the status callback.
#include <memory>
#include <string>

#include "app/ipc_manage.hpp"
#include "util/runtime.hpp"

namespace camrelay {

class Pusher;
class Server;

// The camera identifier that a pusher's path names, or "".
std::string idFromPush(const Pusher& pusher);
std::string idFromPath(const std::string& path);

// Marks a record online with the URLs of its republished stream.
void fillIpcOnline(IpcInfo& info);

// Posts a record's JSON to the callback URL, on a task of its own.
void callback(std::string json);

// True when the pusher is the pull of the camera `id` (not an RTSP sender
// that happens to use a similar path).
bool isCameraPull(const Pusher& pusher, const std::string& id);

Task<> onlineWatcher(std::shared_ptr<IpcManage> reg, std::shared_ptr<Server> server);
Task<> offlineWatcher(std::shared_ptr<IpcManage> reg, std::shared_ptr<Server> server);

// The RTSP server whose events the watchers follow; set during start-up.
void SetRtspServer(std::shared_ptr<Server> server);
std::shared_ptr<Server> GetRtspServer();

// Installs the RTSP pull as the registry's pull and reserves the cameras'
// paths on the server.
void UseRtspPulls(std::shared_ptr<IpcManage> reg, std::shared_ptr<Server> server);

}  // namespace camrelay
