#pragma once
// Sends one stream to one RTMP player: "onMetaData" with the picture size
// of the first readable SPS, then the H.264 NAL units as video messages.
//
// Both tasks of a writer (Check reads from the client, SendPacket writes to
// it) run on the connection's loop. SendPacket takes every packet that is
// already queued, chunks them all into the connection's batch and sends the
// lot with one gathered write: at once until the first key frame has left,
// then at the loop's merge tick (WriteMerge).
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

inline constexpr int64_t SAVE_STATICS_INTERVAL = 5000;  // ms

struct StaticsBW {
    uint32_t StreamId = 0;
    uint64_t VideoDatainBytes = 0;
    uint64_t LastVideoDatainBytes = 0;
    uint64_t VideoSpeedInBytesperMS = 0;
    uint64_t AudioDatainBytes = 0;
    uint64_t LastAudioDatainBytes = 0;
    uint64_t AudioSpeedInBytesperMS = 0;
    int64_t LastTimestamp = 0;
};

// Packets one gathered write takes at most; the stream's queue holds no more.
inline constexpr size_t kMaxPacketsPerWrite = StreamQueueCapacity;
// Units one picture holds at most: a producer that never ends its
// pictures cannot make a writer hold its units without bound.
inline constexpr size_t kMaxPictureUnits = 4096;

class VirWriter : public std::enable_shared_from_this<VirWriter> {
public:
    // Makes the writer and starts Check and SendPacket on `ex`, the loop of
    // the connection behind `conn`.
    static std::shared_ptr<VirWriter> NewVirWriter(std::shared_ptr<StreamReadWriteCloser> conn,
                                                   std::shared_ptr<Stream> media, Executor ex);
    // The writer alone, for driving its tasks by hand.
    VirWriter(std::shared_ptr<StreamReadWriteCloser> conn, std::shared_ptr<Stream> media);

    // Sends the stream until it ends or a write fails; closes the writer
    // with the error it returns.
    Task<Error> SendPacket();
    // Reads and discards what the client sends until a read fails, then
    // closes the writer with that failure.
    Task<> Check();
    av::Info Info() const;
    // Logs, closes the connection and the stream; harmless more than once.
    void Close(const Error& err);
    void SaveStatics(uint32_t streamid, uint64_t length, bool isVideoFlag);

    bool Closed() const { return closed.load(); }
    const StaticsBW& Statics() const { return WriteBWInfo; }

    std::string Uid;

private:
    // Chunks the NAL units of one picture (one time) into the batch as one
    // video message, after the metadata (once) and any sequence header
    // among them, each a message of its own.
    Error writePicture(std::span<const PacketPtr> nals);
    // Writes the pictures of what is queued into the connection's batch;
    // took tells whether anything was.
    Error writeQueued(bool& took);
    // Called by the stream's producer on this loop after it queued a picture.
    void drain();
    Error writeUnits();
    Error writeMetaData(const Packet& p);
    // onStatus NetStream.Play.UnpublishNotify: the stream ended.
    Task<Error> sayStreamEnded();

    std::atomic<bool> closed{false};
    std::shared_ptr<StreamReadWriteCloser> conn;
    StaticsBW WriteBWInfo;
    std::shared_ptr<Stream> media;
    flv::VideoTag videoTag = flv::NewVideoTag();
    bool isFirst = true;
    // Left by drain for the task: a write that failed, and a batch that
    // did not leave at once.
    Error drainError;
    bool mustFlush = false;
    WriteMerge merge;
    ChunkStream msg;  // reused for every message
    // Reused for every picture.
    std::vector<PacketPtr> picture;
    std::vector<PacketPtr> taken;  // from the queue, not yet written
    std::vector<FrameSlice> body;
    flv::PictureBody units;  // the picture's coded units, one message
    // Where the picture's coded units lie when they follow one another,
    // each after its length, in one shared buffer (the sinks' common form):
    // the message is then cut into chunks once for all players.
    struct Run {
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
