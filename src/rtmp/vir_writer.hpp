#pragma once
// Sends one stream to one RTMP player: "onMetaData" with the picture size
// of the first readable SPS, then the H.264 NAL units as video messages.
//
// Both tasks of a writer (Check reads from the client, SendPacket writes to
// it) run on the connection's loop. SendPacket is the viewer write loop
// (ViewerWriter) with one RTMP message per picture, chunked into the
// connection's batch.
#include <array>
#include <atomic>
#include <span>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flv/video_tag.hpp"
#include "media/stream.hpp"
#include "media/viewer_writer.hpp"
#include "rtmp/conn_server.hpp"

namespace camrelay {

namespace av {
struct Info {
    std::string Key;
    std::string URL;
    std::string UID;
    bool Inter = false;

    // "<key: %s, URL: %s, UID: %s, Inter: %v>"
    std::string String() const;
    bool IsInterval() const { return Inter; }
};
}  // namespace av

namespace comm {
// 16 characters: URL-safe Base64 of the first 12 bytes of a random (v4) UUID.
std::string NewId();
}  // namespace comm

namespace rtmp {

class VirWriter : public ViewerWriter, public std::enable_shared_from_this<VirWriter> {
public:
    // Makes the writer and starts Check and SendPacket on `ex`, the loop of
    // the connection behind `conn`.
    static std::shared_ptr<VirWriter> NewVirWriter(std::shared_ptr<StreamReadWriteCloser> conn,
                                                   std::shared_ptr<Stream> media, Executor ex);
    // The writer alone, for driving its tasks by hand.
    VirWriter(std::shared_ptr<StreamReadWriteCloser> conn, std::shared_ptr<Stream> media);
    ~VirWriter() override { Unhook(); }

    // Sends the stream until it ends or a write fails; closes the writer
    // with the error it returns.
    Task<Error> SendPacket();
    // Reads and discards what the client sends until a read fails, then
    // closes the writer with that failure.
    Task<> Check();
    av::Info Info() const;
    // Logs, closes the connection and the stream; harmless more than once.
    void Close(const Error& err);

    bool Closed() const { return closed.load(); }

    std::string Uid;

private:
    // Chunks the NAL units of one picture (one time) into the batch as one
    // video message, after the metadata (once) and any sequence header
    // among them, each a message of its own.
    Error MuxPicture(std::span<const PacketPtr> nals) override;
    size_t Gathered() const override { return gathered; }
    Error WriteNow(bool& whole) override;
    Task<Error> FinishWrite() override;
    bool Resting() const override { return closed.load(std::memory_order_relaxed); }
    Error write(const ChunkStream& c);
    Error writeUnits();
    Error writeMetaData(const Packet& p);
    // onStatus NetStream.Play.UnpublishNotify: the stream ended.
    Task<Error> sayStreamEnded();

    std::atomic<bool> closed{false};
    std::shared_ptr<StreamReadWriteCloser> conn;
    std::shared_ptr<Stream> media;
    flv::VideoTag videoTag = flv::NewVideoTag();
    bool isFirst = true;
    size_t gathered = 0;  // message bytes in the batch, not yet flushed
    ChunkStream msg;      // reused for every message
    // Reused for every picture.
    std::vector<FrameSlice> body;
    flv::PictureBody units;  // the picture's coded units, one message
    // Where the picture's coded units lie when they follow one another,
    // each after its length, in one shared buffer (the sinks' common form):
    // the message is then cut into chunks once for all players.
    struct UnitRun {
        std::shared_ptr<const SharedBytes> shared;  // null: no such run
        const uint8_t* begin = nullptr;             // the first unit's length
        const uint8_t* end = nullptr;
    } run;
    // Extends the run by a coded unit, or ends it for this picture.
    void extendRun(const Packet& p);
    // The picture as one message cut once for all; nothing when it cannot be.
    std::optional<Error> writeCutUnits();
};

}  // namespace rtmp
}  // namespace camrelay
