#pragma once
// The sending side of RTP over UDP toward one player: a connected socket
// per port that the player named in its SETUP (RTP and RTCP, audio and
// video). Sends never wait: a player that cannot keep up loses packets.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "rtp/rtp_pack.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"

namespace camrelay {

// What a UDPClient needs from the player's session.
class UDPClientOwner {
public:
    virtual ~UDPClientOwner() = default;
    // "host:port" of the control connection's peer ("[v6]:port" for IPv6).
    virtual std::string RemoteAddr() const = 0;
    virtual const camrelay::Logger& GetLogger() const = 0;
    virtual void AddOutputBytes(int64_t n) = 0;
};

class UDPClient {
public:
    // The session is held weakly: it owns the client.
    static std::shared_ptr<UDPClient> NewUDPClient(std::weak_ptr<UDPClientOwner> session);
    ~UDPClient();
    UDPClient(const UDPClient&) = delete;
    UDPClient& operator=(const UDPClient&) = delete;

    // The player's ports, set from its SETUP before the medium's Setup.
    int APort = 0;
    int AControlPort = 0;
    int VPort = 0;
    int VControlPort = 0;

    // Open the medium's two sockets toward the player's host (a new SETUP
    // of the medium replaces them). On failure the error is logged and the
    // whole client is stopped.
    Error SetupAudio();
    Error SetupVideo();

    // Whole frames in order, skipping the first `skip` packets of the first
    // frame and sending at most `limit` packets: one datagram per packet on
    // the socket of its type, one sendmmsg per destination socket; a
    // player's backlog leaves without being copied into one list first. A
    // packet held in pieces leaves as one datagram of those pieces. A send
    // that fails (the socket is full, the player is gone) drops the rest of
    // that socket's share and is logged at most once per 30 s; the returned
    // error is the first packet that has no socket to go to.
    Error SendFrames(std::span<const RTPFramePtr> frames, size_t skip, size_t limit = SIZE_MAX);

    // Acts once: closes the sockets.
    void Stop();
    bool IsStoped() const { return Stoped.load(); }

    struct Stats {
        uint64_t sendCalls = 0;  // sendmsg/sendmmsg calls
        uint64_t datagrams = 0;  // datagrams the kernel took
        uint64_t dropped = 0;    // packets lost to failed sends
    };
    Stats GetStats() const;

    std::atomic<bool> Stoped{false};

private:
    enum Slot { kAudio = 0, kAudioControl = 1, kVideo = 2, kVideoControl = 3, kSlots = 4 };

    explicit UDPClient(std::weak_ptr<UDPClientOwner> session);
    // Packets per sendBatch: what a frame usually holds. A longer backlog
    // (the GOP hand-over) goes in several, so that its scratch is never
    // more than this and no player keeps the room a burst once took.
    static constexpr size_t kBatchPackets = 64;
    // `walk(f)` calls f with every packet, in order, once.
    template <class Walk>
    Error sendChunked(const Walk& walk);
    // `each(f)` calls f with every packet of the batch, in order; it is
    // walked twice.
    template <class Each>
    Error sendBatch(size_t count, const Each& each);
    Error setup(bool video);
    // The socket index for a packet, or the error it is reported with. Under mu_.
    Result<int> slotFor(const RTPPackPtr& pack) const;
    void closeAllLocked();
    // Counts a failed send; logs at most once per interval. Under mu_.
    void noteDropped(uint64_t packets, int err, const camrelay::Logger* log);

    std::weak_ptr<UDPClientOwner> session_;
    mutable std::mutex mu_;
    // AConn, AControlConn, VConn, VControlConn by Slot; -1 when absent.
    int conns_[kSlots] = {-1, -1, -1, -1};

    // Scratch of SendFrames, reused from batch to batch.
    std::vector<int> slotOf_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> msgs_;
    struct PacketSpan {
        size_t iov = 0, pieces = 0, bytes = 0;
    };
    std::vector<PacketSpan> lens_;
    struct GsoControl {
        alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(uint16_t))];
    };
    std::vector<GsoControl> gsoCtl_;
    std::vector<size_t> msgPackets_;
    // Runs of equal packets leave as one message cut by the kernel; off
    // once a send showed that the path cannot do it.
    bool gso_ = true;

    std::atomic<uint64_t> sendCalls_{0}, datagrams_{0}, dropped_{0};
    uint64_t droppedSinceLog_ = 0;
    std::chrono::steady_clock::time_point lastDropLog_{};
    bool dropLogged_ = false;
};

}  // namespace camrelay
