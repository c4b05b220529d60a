#pragma once
// The receiving side of RTP over UDP: up to two port pairs (audio, video),
// one receive task per socket, every datagram handed to the owner as an
// RTPPack.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>

#include "rtp/rtp_pack.hpp"
#include "rtsp/udp_port.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"
#include "util/runtime.hpp"

namespace camrelay {

// What a UDPServer needs from the session or pull client that owns it.
class UDPServerOwner {
public:
    virtual ~UDPServerOwner() = default;
    // Calls the owner's RTPHandles in order.
    virtual void HandleRTP(const RTPPackPtr& pack) = 0;
    virtual void AddInputBytes(int64_t n) = 0;
    virtual const camrelay::Logger& GetLogger() const = 0;
    // The owner's loop: the sockets and receive tasks live there, so a
    // source's packets reach its handlers on the same thread as the rest.
    virtual Executor GetExecutor() const = 0;
};

class UDPServer : public std::enable_shared_from_this<UDPServer> {
public:
    // The owner is held weakly: it keeps the server, not the other way
    // round. Without an owner every operation throws std::logic_error
    // "session and RTSPClient both nil".
    static std::shared_ptr<UDPServer> NewUDPServer(std::weak_ptr<UDPServerOwner> owner);

    // Reserve and bind a pair for the medium and start its two receive
    // tasks. Afterwards APort/AControlPort (VPort/VControlPort) hold the
    // ports to advertise. A medium already set up keeps its pair.
    Error SetupAudio();
    Error SetupVideo();

    // Accept datagrams only from this address (the publisher's, as its
    // RTSP connection shows it) and, on each socket, only from the source
    // port its first accepted datagram came from; the rest are counted in
    // Dropped and thrown away. Set before the first Setup; without it every
    // sender is taken (a pull client's camera may send from elsewhere).
    void SetSender(const boost::asio::ip::address& addr);

    void HandleRTP(const RTPPackPtr& pack);
    void AddInputBytes(int64_t n);
    camrelay::Logger GetLogger() const;

    // Acts once from any thread: closes the sockets on the owner's loop,
    // which releases the pairs and ends the receive tasks.
    void Stop();

    int APort = 0;
    int AControlPort = 0;
    int VPort = 0;
    int VControlPort = 0;
    std::atomic<bool> Stoped{false};
    // Datagrams refused for coming from another sender.
    std::atomic<uint64_t> Dropped{0};

private:
    explicit UDPServer(std::weak_ptr<UDPServerOwner> owner);
    std::shared_ptr<UDPServerOwner> owner() const;
    // Whether a datagram comes from the publisher (pinning its port on the
    // socket at the first one); counts and logs the others.
    bool fromSender(const sockaddr_storage& from, uint16_t& senderPort, const camrelay::Logger& log);
    Error setup(bool video);
    void configure(UDPConnWrapper& conn, const camrelay::Logger& log, const char* readText, const char* writeText);
    // `self` keeps the server alive for as long as the task runs.
    Task<> receive(std::shared_ptr<UDPServer> self, std::shared_ptr<UDPConnWrapper> conn, int type, int port,
                   camrelay::Logger log);

    std::weak_ptr<UDPServerOwner> owner_;
    bool hasOwner_ = false;
    Executor executor_;
    std::mutex mu_;
    std::shared_ptr<UDPConnWrapper> AConn, AControlConn, VConn, VControlConn;
    std::optional<boost::asio::ip::address> sender_;
    LogLimiter dropLog_;
};

// The address part of "host:port" or "[v6]:port", an IPv4-mapped address
// in its IPv4 form; none when it does not parse.
std::optional<boost::asio::ip::address> AddressOfRemote(std::string_view hostPort);

}  // namespace camrelay
