#pragma once
// A stream of H.264 frames from another protocol's provider, packetized into
// RTP and played over RTSP like any published path.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/stream.hpp"
#include "rtp/rtp_pack.hpp"
#include "hub/source.hpp"
#include "rtp/rtp_transfer.hpp"
#include "rtsp/trans_type.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"
#include "util/runtime.hpp"

namespace camrelay {

class Pusher;

// The contact address on the "e=" line of the source's SDP.
inline constexpr const char* kOtherSourceContact = "contact@example.com";

// The fixed SDP of a converted stream: one H.264 track, "trackID=1".
std::string Other2RTSPSDP(const std::string& localIP);

class Other2RTSPSource : public std::enable_shared_from_this<Other2RTSPSource>, public BasicSource {
public:
    // `ex` is the loop the source reads and packetizes on (a loop of the
    // process runtime when none is given); `localIP` goes into its SDP.
    static Result<std::shared_ptr<Other2RTSPSource>> NewOther2RTSPSource(const std::shared_ptr<Stream>& media,
                                                                         Executor ex = {},
                                                                         const std::string& localIP = "");

    // A source dropped without Stop (its session described again) lets its
    // producer go as well.
    ~Other2RTSPSource() override;

    // Runs the loop on a task of its own, once.
    void Start();
    // The loop: frames until the stream ends or the source is stopped.
    Task<> Run();
    // Acts once: runs StopHandles, then closes the stream so that its
    // producer is released at once.
    void Stop() override;
    // One frame into RTP, handed to RTPHandles; on the source's loop.
    Error Muxer(const PacketPtr& packet);
    std::string String() const override;

    // Source of its pusher: it feeds from its player's PLAY on, and lives
    // while watched.
    Executor GetExecutor() const override { return executor_; }
    std::string GetTransType() const override { return TransTypeString(TransType); }
    bool AddFlushHandler(StopHandler h) override {
        FlushHandles.push_back(std::move(h));
        return true;
    }
    bool OnDemand() const override { return true; }
    void StartFeed() override { Start(); }

    std::string StreamID;
    int TransType = TRANS_TYPE_OTHERSOURCE;
    uint8_t VRtpPayloadType = 96;
    uint32_t Vssrc = 0;
    uint32_t Vfrequency = 90000;
    // Called when the loop has handed over every frame waiting and is about
    // to wait for the next: what was handed over should leave now.
    std::vector<std::function<void()>> FlushHandles;

private:
    Other2RTSPSource() {
        VControl = "trackID=1";
        VCodec = "h264";
    }

    std::shared_ptr<Stream> media;
    std::unique_ptr<RtpTransfer> rtp;
    Executor executor_;
    std::atomic<bool> started_{false};
};

// A pusher fed from `modles` (the provider the RTSP server was given) for a
// DESCRIBE of a path that no RTSP source publishes. The pusher is running
// but not registered. `localIP`: of the source's SDP; `ex`: the loop to run
// the source on.
Result<std::shared_ptr<Pusher>> GetPuserFromOther(const std::shared_ptr<Modles>& modles, const std::string& streamID,
                                                  const std::string& localIP, Executor ex = {});

}  // namespace camrelay
