#include "rtsp/udp_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "rtsp/configs.hpp"
#include "util/text.hpp"

namespace camrelay {

namespace {

// Large enough for any UDP datagram, so nothing is ever cut short; each
// datagram is then copied into a buffer of exactly its length.
constexpr size_t kRecvBufSize = 64 * 1024;
// Datagrams taken in one turn before the task lets the loop's other work in.
constexpr int kDatagramsPerTurn = 64;
constexpr auto kLengthLogInterval = std::chrono::seconds(30);

struct SocketTexts {
    const char* start;
    const char* error;
    const char* length;  // nullptr: no length lines
    const char* stop;
};

const SocketTexts& TextsFor(int type) {
    static const SocketTexts audio{"udp server start listen audio port[%d]", "udp server read audio pack error",
                                   "Package recv from AConn.len:%d\n", "udp server stop listen audio port[%d]"};
    static const SocketTexts audioControl{"udp server start listen audio control port[%d]",
                                          "udp server read audio control pack error", nullptr,
                                          "udp server stop listen audio control port[%d]"};
    static const SocketTexts video{"udp server start listen video port[%d]", "udp server read video pack error",
                                   "Package recv from VConn.len:%d\n", "udp server stop listen video port[%d]"};
    static const SocketTexts videoControl{"udp server start listen video control port[%d]",
                                          "udp server read video control pack error", nullptr,
                                          "udp server stop listen video control port[%d]"};
    switch (type) {
        case RTP_TYPE_AUDIO: return audio;
        case RTP_TYPE_AUDIOCONTROL: return audioControl;
        case RTP_TYPE_VIDEO: return video;
        default: return videoControl;
    }
}

}  // namespace

std::shared_ptr<UDPServer> UDPServer::NewUDPServer(std::weak_ptr<UDPServerOwner> owner) {
    return std::shared_ptr<UDPServer>(new UDPServer(std::move(owner)));
}

UDPServer::UDPServer(std::weak_ptr<UDPServerOwner> owner) : owner_(std::move(owner)) {
    if (auto o = owner_.lock()) {
        hasOwner_ = true;
        executor_ = o->GetExecutor();
    }
}

std::shared_ptr<UDPServerOwner> UDPServer::owner() const {
    if (!hasOwner_) throw std::logic_error("session and RTSPClient both nil");
    return owner_.lock();
}

void UDPServer::HandleRTP(const RTPPackPtr& pack) {
    if (auto o = owner()) o->HandleRTP(pack);
}

void UDPServer::AddInputBytes(int64_t n) {
    if (auto o = owner()) o->AddInputBytes(n);
}

camrelay::Logger UDPServer::GetLogger() const {
    auto o = owner();
    return o ? o->GetLogger() : camrelay::Logger();
}

Error UDPServer::SetupAudio() { return setup(false); }
Error UDPServer::SetupVideo() { return setup(true); }

void UDPServer::configure(UDPConnWrapper& conn, const camrelay::Logger& log, const char* readText,
                          const char* writeText) {
    const int size = static_cast<int>(GetConfigs().GetNetworkBuffer());
    boost::system::error_code ec;
    conn.Conn.set_option(udp::socket::receive_buffer_size(size), ec);
    if (ec) log.Printf(readText, ec.message());
    ec.clear();
    conn.Conn.set_option(udp::socket::send_buffer_size(size), ec);
    if (ec) log.Printf(writeText, ec.message());
}

Error UDPServer::setup(bool video) {
    auto o = owner();
    if (!o) return Error("udp server owner is gone");
    const camrelay::Logger log = o->GetLogger();
    {
        std::lock_guard lk(mu_);
        if (Stoped) return Error("udp server stoped");
        // A repeated SETUP of a medium keeps the pair it already has.
        if (video ? VConn : AConn) return Error();
    }
    auto pair = GetUDPDoubleConn(executor_);
    if (!pair) return pair.error();
    auto closePair = [&] {
        pair->RTP->Close();
        pair->RTCP->Close();
    };
    if (video)
        configure(*pair->RTP, log, "udp server video conn set read buffer error, %v",
                  "udp server video conn set write buffer error, %v");
    else
        configure(*pair->RTP, log, "udp server audio conn set read buffer error, %v",
                  "udp server audio conn set write buffer error, %v");
    boost::system::error_code ec;
    const auto rtpEp = pair->RTP->Conn.local_endpoint(ec);
    if (ec) {
        closePair();
        return Error(ec.message());
    }
    if (video)
        configure(*pair->RTCP, log, "udp server video control conn set read buffer error, %v",
                  "udp server video control conn set write buffer error, %v");
    else
        configure(*pair->RTCP, log, "udp server audio control conn set read buffer error, %v",
                  "udp server audio control conn set write buffer error, %v");
    const auto rtcpEp = pair->RTCP->Conn.local_endpoint(ec);
    if (ec) {
        closePair();
        return Error(ec.message());
    }
    const int rtpPort = rtpEp.port(), rtcpPort = rtcpEp.port();
    {
        std::lock_guard lk(mu_);
        if (Stoped || (video ? VConn : AConn)) {
            closePair();
            return Stoped ? Error("udp server stoped") : Error();
        }
        if (video) {
            VConn = pair->RTP;
            VControlConn = pair->RTCP;
            VPort = rtpPort;
            VControlPort = rtcpPort;
        } else {
            AConn = pair->RTP;
            AControlConn = pair->RTCP;
            APort = rtpPort;
            AControlPort = rtcpPort;
        }
    }
    auto self = shared_from_this();
    Spawn(executor_, receive(self, pair->RTP, video ? RTP_TYPE_VIDEO : RTP_TYPE_AUDIO, rtpPort, log));
    Spawn(executor_, receive(self, pair->RTCP, video ? RTP_TYPE_VIDEOCONTROL : RTP_TYPE_AUDIOCONTROL, rtcpPort, log));
    return Error();
}

Task<> UDPServer::receive(std::shared_ptr<UDPServer> self, std::shared_ptr<UDPConnWrapper> conn, int type,
                          int port, camrelay::Logger log) {
    (void)self;
    const SocketTexts& texts = TextsFor(type);
    log.Printf(texts.start, port);
    std::vector<uint8_t> buf(kRecvBufSize);
    std::chrono::steady_clock::time_point lastLength;
    bool lengthLogged = false;
    int errorsInRow = 0;
    bool more = false;
    while (!Stoped) {
        boost::system::error_code ec;
        if (more) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        } else {
            co_await conn->Conn.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        }
        more = false;
        if (!ec) {
            auto o = owner_.lock();
            if (!o) {
                // Nobody to deliver to any more: give the ports back.
                Stop();
                continue;
            }
            int taken = 0;
            while (taken < kDatagramsPerTurn && !Stoped) {
                // The handle is read anew each time: a close in a handler
                // leaves -1, never a reused descriptor.
                const ssize_t n = ::recv(conn->Conn.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno != EAGAIN && errno != EWOULDBLOCK)
                        ec = boost::system::error_code(errno, boost::system::system_category());
                    break;
                }
                ++taken;
                if (texts.length) {
                    const auto now = std::chrono::steady_clock::now();
                    if (!lengthLogged || now - lastLength >= kLengthLogInterval) {
                        log.Printf(texts.length, n);
                        lastLength = now;
                        lengthLogged = true;
                    }
                }
                std::vector<uint8_t> bytes(buf.data(), buf.data() + n);
                o->AddInputBytes(n);
                o->HandleRTP(MakeRTPPack(type, std::move(bytes)));
            }
            more = taken == kDatagramsPerTurn;
        }
        if (ec) {
            log.Println(texts.error, ec.message());
            // A lasting fault must not spin the loop or flood the log.
            if (!Stoped) co_await SleepFor(std::min<std::chrono::milliseconds>(
                             std::chrono::milliseconds(10) * ++errorsInRow, std::chrono::seconds(1)));
            continue;
        }
        errorsInRow = 0;
    }
    log.Printf(texts.stop, port);
}

void UDPServer::Stop() {
    if (Stoped.exchange(true)) return;
    std::shared_ptr<UDPConnWrapper> conns[4];
    {
        std::lock_guard lk(mu_);
        conns[0] = std::move(AConn);
        conns[1] = std::move(AControlConn);
        conns[2] = std::move(VConn);
        conns[3] = std::move(VControlConn);
    }
    if (!conns[0] && !conns[1] && !conns[2] && !conns[3]) return;
    // Closed on their own loop, where the receive tasks wait on them.
    asio::dispatch(executor_, [a = std::move(conns[0]), ac = std::move(conns[1]), v = std::move(conns[2]),
                               vc = std::move(conns[3])] {
        for (const auto* c : {&a, &ac, &v, &vc})
            if (*c) (*c)->Close();
    });
}

}  // namespace camrelay
