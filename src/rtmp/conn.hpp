#pragma once
// The RTMP chunk layer of one connection: incoming chunks are reassembled
// into messages, outgoing messages are cut into chunks, and the control
// messages that concern the chunk layer itself take effect here.
//
// A Conn lives on its transport's loop and every call but Close is made
// there. Write only appends a message's chunks to the outgoing batch (it
// never waits), so messages from several tasks of the loop never
// interleave; Flush sends the batch with one gathered write. Acknowledgements
// that reading produces join the same batch.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtmp/chunk_stream.hpp"
#include "rtmp/pool.hpp"
#include "rtmp/read_writer.hpp"
#include "rtmp/transport.hpp"

namespace camrelay::rtmp {

// What one peer may make us hold for messages it has not finished. A play
// client sends only small commands and control messages.
inline constexpr uint32_t kMaxIncomingMessage = maxpoolsize;     // bytes of one message
inline constexpr uint32_t kMaxUnfinishedBytes = 1u << 20;        // declared bytes of all unfinished ones
inline constexpr size_t kMaxUnfinishedMessages = 8;              // unfinished messages at once

// Deadline of each handshake step.
inline constexpr std::chrono::seconds kHandshakeTimeout{5};

class Conn : public std::enable_shared_from_this<Conn> {
public:
    static std::shared_ptr<Conn> NewConn(tcp::socket c, size_t bufferSize);
    static std::shared_ptr<Conn> NewConn(std::unique_ptr<Transport> t, size_t bufferSize);
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // The handshake; on success the connection has no deadline.
    Task<Error> HandshakeServer();
    Task<Error> HandshakeClient();

    // Reads chunks until one message is complete.
    Task<Error> Read(ChunkStream& c);
    // Appends one message's chunks to the outgoing batch; nothing is sent
    // until Flush. Fails without queueing anything.
    Error Write(const ChunkStream& c);
    // The chunks of a message body as Write cuts them at `chunkSize` on
    // chunk stream `csid` (below 64) for a time below the extended range,
    // all but the first chunk's header: what every connection sends alike.
    static std::vector<uint8_t> CutBody(std::span<const FrameSlice> body, uint32_t chunkSize, uint32_t csid);
    // The chunk stream a message goes out on.
    static uint32_t OutChunkStream(const ChunkStream& c);
    // Appends a message whose body `cut` holds as CutBody made it for
    // OutChunkStream(c) at `cutChunkSize` (`length` bytes before the cut):
    // only the first chunk's header is this connection's. Nothing, when this
    // connection would cut the message otherwise (another chunk size, or a
    // time that needs the extended field): Write it then.
    std::optional<Error> WriteCut(const ChunkStream& c, uint32_t length, std::span<const uint8_t> cut,
                                  const std::shared_ptr<const void>& owner, uint32_t cutChunkSize);
    Task<Error> Flush();
    // See ReadWriter::FlushNow.
    bool FlushNow() { return rw.FlushNow(); }
    // Closes the socket (on its loop; callable from anywhere, more than once).
    Error Close();

    std::string RemoteAddr() const { return t_->RemoteAddr(); }
    std::string LocalAddr() const { return t_->LocalAddr(); }
    // An absolute deadline for reads and writes; kNoDeadline clears it.
    void SetDeadline(Deadline d) { t_->SetDeadline(d); }
    Executor GetExecutor() { return t_->GetExecutor(); }

    static ChunkStream NewAck(uint32_t size);
    static ChunkStream NewSetChunkSize(uint32_t size);
    static ChunkStream NewWindowAckSize(uint32_t size);
    static ChunkStream NewSetPeerBandwidth(uint32_t size);
    // User control Stream Begin and Stream Is Recorded for stream 1 (not flushed).
    Error SetBegin();
    Error SetRecorded();

    ReadWriter& RW() { return rw; }
    uint32_t ChunkSize() const { return chunkSize; }
    uint32_t RemoteChunkSize() const { return remoteChunkSize; }
    uint32_t WindowAckSize() const { return windowAckSize; }
    uint32_t RemoteWindowAckSize() const { return remoteWindowAckSize; }
    uint32_t Received() const { return received; }
    uint32_t AckReceived() const { return ackReceived; }

private:
    Conn(std::unique_ptr<Transport> t, size_t bufferSize);

    Task<Error> readChunk(ChunkStream& cs);
    Error startMessage(ChunkStream& cs);
    Error handleControlMsg(const ChunkStream& c);
    void ack(uint32_t size);
    Error writeChunk(const ChunkStream& c, uint32_t size);
    Error writeHeader(uint32_t format, uint32_t csid, const ChunkStream& c, uint64_t length);
    Error userControl(uint16_t event);

    std::unique_ptr<Transport> t_;
    uint32_t chunkSize = 128;
    uint32_t remoteChunkSize = 128;
    uint32_t windowAckSize = 2500000;
    uint32_t remoteWindowAckSize = 2500000;
    uint32_t received = 0;
    uint32_t ackReceived = 0;
    ReadWriter rw;
    Pool pool;
    // Reading state per slot: the low six bits of a chunk's first byte, so
    // every two-byte chunk stream id shares slot 0 and every three-byte one
    // shares slot 1.
    std::map<uint32_t, ChunkStream> chunks;
    std::atomic<bool> closed_{false};
};

}  // namespace camrelay::rtmp
