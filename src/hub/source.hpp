#pragma once
// What a pusher needs of the source that feeds it: a publishing RTSP
// session, a pull client, or a stream from another protocol. A new kind of
// source implements this and meets the hub without the hub knowing it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// What the sources of this process keep alike: their identity, stream
// description, counters and handlers, read back by the accessors here. A
// source adds how it receives (its transport, its loop, its stop) and
// overrides an accessor where it answers otherwise.
class BasicSource : public Source {
public:
    std::string GetID() const override { return ID; }
    std::string GetPath() const override { return Path; }
    std::string GetURL() const override { return URL; }
    std::string GetSDP() const override { return SDPRaw; }
    std::string GetVCodec() const override { return VCodec; }
    std::string GetACodec() const override { return ACodec; }
    std::string GetVControl() const override { return VControl; }
    std::string GetAControl() const override { return AControl; }
    const camrelay::Logger& GetLogger() const override { return Logger; }
    bool IsStoped() const override { return Stoped.load(); }
    int64_t GetInBytes() const override { return InBytes.load(); }
    int64_t GetOutBytes() const override { return OutBytes.load(); }
    void AddOutputBytes(int64_t n) override { OutBytes.fetch_add(n, std::memory_order_relaxed); }
    std::chrono::system_clock::time_point GetStartAt() const override { return StartAt; }
    void AddRTPHandler(RTPHandler h) override { RTPHandles.push_back(std::move(h)); }
    void AddStopHandler(StopHandler h) override { StopHandles.push_back(std::move(h)); }

    camrelay::Logger Logger;
    std::string ID;
    std::string Path;
    std::string URL;
    std::string SDPRaw;
    std::string VCodec, ACodec;
    std::string VControl, AControl;
    // Set once by Stop, never cleared; read from any thread.
    std::atomic<bool> Stoped{false};
    std::atomic<int64_t> InBytes{0};
    std::atomic<int64_t> OutBytes{0};
    std::chrono::system_clock::time_point StartAt;
    // Filled before the source is shared (by its pusher), read-only after:
    // every media packet in order, and once on the source's end.
    std::vector<RTPHandler> RTPHandles;
    std::vector<StopHandler> StopHandles;
};

}  // namespace camrelay
