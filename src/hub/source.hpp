#pragma once
// What a pusher needs of the source that feeds it: a publishing RTSP
// session, a pull client, or a stream from another protocol. A new kind of
// source implements this and meets the hub without the hub knowing it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "rtp/rtp_pack.hpp"
#include "util/logger.hpp"
#include "util/runtime.hpp"

namespace camrelay {

class Source {
public:
    using RTPHandler = std::function<void(const RTPPackPtr&)>;
    using StopHandler = std::function<void()>;

    virtual ~Source() = default;

    virtual std::string GetID() const = 0;
    // The path the source publishes under.
    virtual std::string GetPath() const = 0;
    // Without user name and password.
    virtual std::string GetURL() const = 0;
    virtual std::string String() const = 0;
    virtual std::string GetSDP() const = 0;
    virtual std::string GetVCodec() const = 0;
    virtual std::string GetACodec() const = 0;
    virtual std::string GetVControl() const = 0;
    virtual std::string GetAControl() const = 0;
    // The text form of how the source receives RTP ("TCP", "UDP", ...).
    virtual std::string GetTransType() const = 0;
    virtual const camrelay::Logger& GetLogger() const = 0;
    // The loop the source's packets arrive on (none before it has one).
    virtual Executor GetExecutor() const = 0;
    virtual bool IsStoped() const = 0;
    // Acts once: runs the stop handlers first.
    virtual void Stop() = 0;
    virtual int64_t GetInBytes() const = 0;
    virtual int64_t GetOutBytes() const = 0;
    virtual void AddOutputBytes(int64_t n) = 0;
    virtual std::chrono::system_clock::time_point GetStartAt() const = 0;

    // Handlers are added before the source is shared, and called on the
    // source's loop: every media packet in order, and once on its end.
    virtual void AddRTPHandler(RTPHandler h) = 0;
    virtual void AddStopHandler(StopHandler h) = 0;
    // A source that hands its packets over in bursts says when a burst
    // ends; false when it does not (its packets are then grouped into
    // frames as they come).
    virtual bool AddFlushHandler(StopHandler) { return false; }

    // A source that lives only while watched: it starts feeding with its
    // first player, and its pusher ends with its last.
    virtual bool OnDemand() const { return false; }
    virtual void StartFeed() {}
    // Whether its path stays its own: a new sender may not take it over.
    virtual bool KeepsPath() const { return false; }
};

}  // namespace camrelay
