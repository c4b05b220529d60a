#pragma once
// The stream provider of the FLV and RTMP servers: a viewer's Stream fed
// by a Sink attached to the RTSP pusher published under the same name.
#include <memory>
#include <mutex>
#include <vector>

#include "media/stream.hpp"
#include "util/runtime.hpp"

namespace camrelay {

class PathRegistry;
class Pusher;

class RTSPStream : public Modles {
public:
    explicit RTSPStream(std::shared_ptr<PathRegistry> registry) : registry_(std::move(registry)) {}

    // For a consumer on any loop: the sink lives on a loop of the pool and
    // sends its units down the stream's frame queue.
    std::shared_ptr<Stream> GetStream(const MediaInfo& needMediaInfo) override;
    // The sink lives on `ex`, the loop of the connection that consumes the
    // stream, so frames cross threads once, from the pusher to that loop;
    // the consumer takes from the sink's queue (Stream::Producer), the
    // viewer's one queue.
    std::shared_ptr<Stream> GetStreamOn(const MediaInfo& needMediaInfo, const Executor& ex) override;
    // The same, after the registry's resolver had its chance at a path that
    // nothing publishes.
    Task<std::shared_ptr<Stream>> FindStreamOn(MediaInfo needMediaInfo, Executor ex) override;

    // Streams handed out that a consumer still holds (a viewer still being
    // served, or finishing its answer).
    size_t Held();

private:
    std::shared_ptr<Stream> make(const std::shared_ptr<Pusher>& pusher, const MediaInfo& needMediaInfo,
                                 const Executor& ex, bool consumerOnEx);

    std::shared_ptr<PathRegistry> registry_;
    std::mutex mu_;
    std::vector<std::weak_ptr<Stream>> handedOut_;
    size_t pruneAt_ = 64;
};

}  // namespace camrelay
