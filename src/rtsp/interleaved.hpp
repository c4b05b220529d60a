#pragma once
// RTP and RTCP interleaved in an RTSP connection: "$", a channel byte, a
// 16-bit big-endian length, then the packet. Both ends of the relay (the
// server's sessions and the pull client) read it, and the server's players
// write it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "rtp/rtp_pack.hpp"
#include "rtsp/rich_conn.hpp"
#include "util/async.hpp"
#include "util/error.hpp"

namespace camrelay {

inline constexpr uint8_t kInterleavedMagic = '$';
inline constexpr size_t kInterleavedHeaderBytes = 4;
using InterleavedHeader = std::array<uint8_t, kInterleavedHeaderBytes>;

// The channel is written as its low 8 bits.
inline InterleavedHeader MakeInterleavedHeader(int channel, size_t len) {
    return {kInterleavedMagic, uint8_t(channel & 0xff), uint8_t((len >> 8) & 0xff), uint8_t(len & 0xff)};
}

struct InterleavedFrame {
    int channel = 0;
    std::span<const uint8_t> packet;  // a view into the input
    size_t size() const { return kInterleavedHeaderBytes + packet.size(); }
};

// A frame at the start of `in`, which begins with "$". Without a whole
// frame there, `need` tells how many bytes it takes to know more.
std::optional<InterleavedFrame> PeekInterleaved(std::span<const uint8_t> in, size_t& need);

// The four channels of a connection's audio and video tracks and the type
// of packet each carries. -1: not set up.
struct InterleavedChannels {
    int aRTPChannel = -1, aRTPControlChannel = -1, vRTPChannel = -1, vRTPControlChannel = -1;

    // The RTPType of a received frame's channel, compared in the order
    // audio, audio control, video, video control; nullopt for a channel
    // that is none of them.
    std::optional<int> TypeOf(int channel) const;
    // The channel a packet of the given type goes out on; nullopt for a
    // type that is none of the four.
    std::optional<int> ChannelOf(int type) const;
};

// The write side of an RTSP server connection, shared by its responses and
// its player's media: one lock keeps every response and every batch of
// frames whole on the wire. Used on the connection's loop only.
class InterleavedWriter {
public:
    InterleavedWriter() = default;
    explicit InterleavedWriter(std::shared_ptr<RichConn> conn) : conn_(std::move(conn)) {}

    // Set by SETUP; read when framing.
    InterleavedChannels Channels;

    bool TryLock() { return lock_.TryLock(); }
    Task<> Lock() { return lock_.Lock(); }
    void Unlock() { lock_.Unlock(); }

    // A response, whole, under the lock. False when the connection failed
    // (its reader notices and ends it).
    Task<bool> WriteText(const std::string& text);

    // The batch, built and sent under the lock. Frame() frames every packet
    // of `frames` (skipping the first `skip` packets of the first) into one
    // gathered write; a packet of a type without a channel is left out and
    // reported as the error. The packets are referenced, not copied: the
    // frames must live until the batch is cleared.
    Error Frame(std::span<const RTPFramePtr> frames, size_t skip);
    size_t BatchBytes() const { return total_; }
    bool BatchEmpty() const { return total_ == 0; }
    // Type of the last packet framed.
    int LastType() const { return lastType_; }
    // Sends what the socket takes now of a batch just framed, without
    // waiting; true once the whole batch has left. A failure is left in ec.
    bool SendNow(boost::system::error_code& ec);
    // Sends the rest of the batch, waiting for room under the write
    // deadline; throws on failure.
    Task<> SendRest();
    void ClearBatch();

private:
    std::shared_ptr<RichConn> conn_;
    LoopMutex lock_;
    std::vector<InterleavedHeader> hdrs_;
    std::vector<asio::const_buffer> iov_;
    size_t total_ = 0, sent_ = 0;
    int lastType_ = 0;
};

}  // namespace camrelay
