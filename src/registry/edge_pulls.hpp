#pragma once
// The viewers' side of a cluster: a camera that another relay pulls is
// served here too, by pulling the stream that relay republishes, on demand
// and only while somebody watches it here.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/async.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace camrelay {

class Pusher;
class PathRegistry;

struct EdgeOptions {
    // An edge pull stays this long after its last viewer left, so that a
    // viewer who comes back (or the next one) starts at once.
    std::chrono::steady_clock::duration linger = std::chrono::seconds(30);
    // A viewer waits this long at most for the pull to come up.
    std::chrono::steady_clock::duration wait = std::chrono::seconds(5);
    // How often the pulls are looked at for their viewers.
    std::chrono::steady_clock::duration check = std::chrono::seconds(1);
};

// The camera id that an edge path names ("/rtsp_<id>"), or "".
std::string EdgeCameraID(const std::string& path);

class EdgePulls : public std::enable_shared_from_this<EdgePulls> {
public:
    // Brings up a pull of `url` published in the path registry under
    // `path`: its pusher once it streams there.
    using Puller = std::function<Task<Result<std::shared_ptr<Pusher>>>(std::string url, std::string path)>;
    // The RTSP pull into `paths`.
    static Puller RtspPuller(std::shared_ptr<PathRegistry> paths);

    EdgePulls(std::shared_ptr<PathRegistry> paths, Puller puller, EdgeOptions opt = {});

    // Becomes the path registry's resolver and looks after the pulls from
    // the loop `ex` on.
    void Start(Executor ex);

    // The cameras that another relay pulls and publishes now, each with the
    // RTSP URL of its stream there; the whole set each time. An edge pull
    // whose camera is gone from it or whose URL changed (another owner)
    // ends, and its viewers with it.
    void SetUpstreams(std::map<std::string, std::string> upstreams);
    // Ends the edge pull of camera `id` and frees its path at once: this
    // relay is about to pull the camera itself.
    void Drop(const std::string& id);

    // The resolver: the pusher of an edge pull for `path`, coming up for
    // this viewer or shared with the others; null when the path is no
    // camera another relay publishes, or the pull does not come up within
    // the wait.
    Task<std::shared_ptr<Pusher>> Resolve(std::string path);

    // Edge pulls coming up or streaming.
    size_t Size() const;

private:
    struct Edge {
        std::string id, url;
        bool done = false;               // the pull came up or failed
        std::shared_ptr<Pusher> pusher;  // once up
        std::chrono::steady_clock::time_point busyAt;  // last seen with a viewer
        AsyncEvent ready;
    };
    Task<> bringUp(std::shared_ptr<Edge> e);
    Task<> checkLoop();
    void sweep();
    // Out of the map (under mu_); the pusher to stop, if any.
    std::shared_ptr<Pusher> eraseLocked(const std::string& id);

    std::shared_ptr<PathRegistry> paths_;
    Puller puller_;
    EdgeOptions opt_;
    Executor ex_;

    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Edge>> edges_;
    std::map<std::string, std::string> upstreams_;
};

}  // namespace camrelay
