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
#include "rtp/rtp_transfer.hpp"
#include "rtsp/trans_type.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"
#include "util/runtime.hpp"

namespace camrelay {

class Pusher;
class Server;

// The contact address on the "e=" line of the source's SDP.
inline constexpr const char* kOtherSourceContact = "contact@example.com";

// The fixed SDP of a converted stream: one H.264 track, "trackID=1".
std::string Other2RTSPSDP(const std::string& localIP);

class Other2RTSPSource : public std::enable_shared_from_this<Other2RTSPSource> {
public:
    // `ex` is the loop the source reads and packetizes on (a loop of the
    // process runtime when none is given).
    static Result<std::shared_ptr<Other2RTSPSource>> NewOther2RTSPSource(
        const std::shared_ptr<camrelay::Server>& server, const std::shared_ptr<Stream>& media, Executor ex = {});

    // A source dropped without Stop (its session described again) lets its
    // producer go as well.
    ~Other2RTSPSource();

    // Runs the loop on a task of its own, once.
    void Start();
    // The loop: frames until the stream ends or the source is stopped.
    Task<> Run();
    // Acts once: runs StopHandles, then closes the stream so that its
    // producer is released at once.
    void Stop();
    // One frame into RTP, handed to RTPHandles; on the source's loop.
    Error Muxer(const PacketPtr& packet);
    std::string String() const;

    Executor GetExecutor() const { return executor_; }
    bool IsStoped() const { return Stoped.load(); }

    std::shared_ptr<camrelay::Server> Server;
    camrelay::Logger Logger;
    std::atomic<bool> Stoped{false};
    std::string Status;
    std::string StreamID;
    std::string URL;
    std::string Path;
    std::string ID;
    std::atomic<int64_t> InBytes{0};
    std::atomic<int64_t> OutBytes{0};
    int TransType = TRANS_TYPE_OTHERSOURCE;
    std::chrono::system_clock::time_point StartAt;
    std::string AControl;
    std::string VControl = "trackID=1";
    std::string ACodec;
    std::string VCodec = "h264";
    std::string SDPRaw;
    uint8_t VRtpPayloadType = 96;
    uint8_t ARtpPayloadType = 0;
    uint32_t Vssrc = 0;
    uint32_t Vfrequency = 90000;
    uint32_t Assrc = 0;
    uint32_t Afrequency = 0;
    // Filled before the source is shared (by its pusher), read-only after.
    std::vector<std::function<void(const RTPPackPtr&)>> RTPHandles;
    std::vector<std::function<void()>> StopHandles;
    // Called when the loop has handed over every frame waiting and is about
    // to wait for the next: what was handed over should leave now.
    std::vector<std::function<void()>> FlushHandles;

private:
    Other2RTSPSource() = default;

    std::shared_ptr<Stream> media;
    std::unique_ptr<RtpTransfer> rtp;
    Executor executor_;
    std::atomic<bool> started_{false};
};

// A pusher fed from the provider of the RTSP interfaces for a DESCRIBE of a
// path that no RTSP source publishes. The pusher is running but not
// registered with the server. `ex`: the loop to run the source on.
Result<std::shared_ptr<Pusher>> GetPuserFromOther(const std::string& streamID, Executor ex = {});

}  // namespace camrelay
