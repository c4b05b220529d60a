#pragma once
// The server side of the RTMP command exchange on one connection: connect,
// createStream and publish or play are answered until the client has asked
// to publish or to play. Afterwards the same object is the message channel
// of the play writer.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "amf/amf.hpp"
#include "rtmp/conn.hpp"

namespace camrelay::rtmp {

// The chunk size the server announces and sends with.
inline constexpr uint32_t kOutChunkSize = 1024;

// The message channel a play writer talks to. All calls but Close are made
// on the connection's loop.
class StreamReadWriteCloser {
public:
    virtual ~StreamReadWriteCloser() = default;
    virtual void Close(const Error& err) = 0;
    // app, stream name, and the URL they make.
    virtual std::tuple<std::string, std::string, std::string> GetInfo() const = 0;
    virtual Task<Error> Read(ChunkStream& c) = 0;
    // Queues one message; it leaves with the next Flush.
    virtual Error Write(const ChunkStream& c) = 0;
    // Queues a video message already cut into chunks (see Conn::WriteCut);
    // nothing when this connection cannot take it so.
    virtual std::optional<Error> WriteCut(const ChunkStream& c, uint32_t length, std::span<const uint8_t> cut,
                                          const std::shared_ptr<const void>& owner, uint32_t cutChunkSize) {
        (void)c, (void)length, (void)cut, (void)owner, (void)cutChunkSize;
        return std::nullopt;
    }
    virtual Task<Error> Flush() = 0;
    // Sends what is queued now if that needs no waiting; true when nothing
    // is left, else the rest waits for Flush.
    virtual bool FlushNow() { return false; }
};

struct ConnectInfo {
    std::string App;            // app
    std::string Flashver;       // flashVer
    std::string SwfUrl;         // swfUrl
    std::string TcUrl;          // tcUrl
    bool Fpad = false;          // fpad
    int64_t AudioCodecs = 0;    // audioCodecs
    int64_t VideoCodecs = 0;    // videoCodecs
    int64_t VideoFunction = 0;  // videoFunction
    std::string PageUrl;        // pageUrl
    int64_t ObjectEncoding = 0; // objectEncoding
};

struct PublishInfo {
    std::string Name;
    std::string Type;
};

inline constexpr const char* cmdConnect = "connect";
inline constexpr const char* cmdCreateStream = "createStream";
inline constexpr const char* cmdPublish = "publish";
inline constexpr const char* cmdPlay = "play";
inline constexpr const char* cmdFcpublish = "FCPublish";
inline constexpr const char* cmdReleaseStream = "releaseStream";
inline constexpr const char* cmdFCUnpublish = "FCUnpublish";
inline constexpr const char* cmdDeleteStream = "deleteStream";

const Error& ErrReq();

class ConnServer : public StreamReadWriteCloser {
public:
    explicit ConnServer(std::shared_ptr<Conn> conn);
    static std::shared_ptr<ConnServer> NewConnServer(std::shared_ptr<Conn> conn) {
        return std::make_shared<ConnServer>(std::move(conn));
    }

    // Runs the command exchange until publish or play has been answered.
    Task<Error> ReadMsg();
    bool IsPublisher() const { return isPublisher; }

    void Close(const Error& err) override;
    std::tuple<std::string, std::string, std::string> GetInfo() const override;
    Task<Error> Read(ChunkStream& c) override;
    // Data messages lose a leading "@setDataFrame" on the way.
    Error Write(const ChunkStream& c) override;
    std::optional<Error> WriteCut(const ChunkStream& c, uint32_t length, std::span<const uint8_t> cut,
                                  const std::shared_ptr<const void>& owner, uint32_t cutChunkSize) override {
        return conn->WriteCut(c, length, cut, owner, cutChunkSize);
    }
    Task<Error> Flush() override;
    bool FlushNow() override { return conn->FlushNow(); }

    const std::shared_ptr<Conn>& GetConn() const { return conn; }
    int64_t TransactionID() const { return transactionID; }

    camrelay::rtmp::ConnectInfo ConnInfo;
    camrelay::rtmp::PublishInfo PublishInfo;

private:
    Task<Error> handleCmdMsg(const ChunkStream& c);
    Error connect(const std::vector<amf::Value>& vs);
    Task<Error> connectResp(const ChunkStream& c);
    void createStream(const std::vector<amf::Value>& vs);
    void publishOrPlay(const std::vector<amf::Value>& vs);
    Task<Error> publishResp(const ChunkStream& c);
    Task<Error> playResp(const ChunkStream& c);
    Task<Error> writeMsg(uint32_t csid, uint32_t streamID, std::vector<amf::Value> args);

    bool done = false;
    int64_t streamID = 1;
    bool isPublisher = false;
    std::shared_ptr<Conn> conn;
    int64_t transactionID = 0;
    amf::Decoder decoder;
    amf::Encoder encoder;
    std::vector<uint8_t> bytesw;
};

}  // namespace camrelay::rtmp
