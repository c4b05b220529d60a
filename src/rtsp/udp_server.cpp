/*
 * Receives RTP and RTCP datagrams over UDP and passes them to an owner that is held weakly.
 * Setting up a medium reserves a port pair, stores both sockets under mu_ and spawns a receive
 * task for each on the owner's executor. A task waits until its socket is readable, drains it in
 * bounded turns, filters by sender if one is set, and calls the owner. Stop sets Stoped, which
 * setup and the tasks check, and closes the sockets so that waiting tasks wake and end. The sender
 * must be set before the first setup, because the tasks read it without a lock.
 */
#include "rtsp/udp_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "rtsp/configs.hpp"
#include "util/net.hpp"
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

// The sets are function statics, so a receive task can keep the reference across its suspensions.
// A type without its own case gets the video control texts.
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

// A dual-stack IPv6 socket reports an IPv4 peer as an IPv4-mapped address, which does not compare
// equal to the plain IPv4 form. Both sides of the sender check pass through here so that they meet
// in one form.
asio::ip::address Unmapped(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// The sender of a datagram; false for a family other than IPv4/IPv6.
bool SenderOf(const sockaddr_storage& from, asio::ip::address& addr, uint16_t& port) {
    if (from.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(from);
        addr = asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
        port = ntohs(in.sin_port);
        return true;
    }
    if (from.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), in6.sin6_addr.s6_addr, b.size());
        // The scope id takes part when asio compares IPv6 addresses, so a link-local sender
        // matches only with the same scope.
        addr = Unmapped(asio::ip::address_v6(b, in6.sin6_scope_id));
        port = ntohs(in6.sin6_port);
        return true;
    }
    return false;
}

}  // namespace

// Splits at the last colon, so the colons inside an IPv6 host stay with the host: "[::1]:554"
// gives "[::1]", then "::1" without its brackets. The port text is not checked.
std::optional<asio::ip::address> AddressOfRemote(std::string_view hostPort) {
    auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = hostPort.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto a = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::nullopt;
    return Unmapped(a);
}

void UDPServer::SetSender(const asio::ip::address& addr) { sender_ = Unmapped(addr); }

std::shared_ptr<UDPServer> UDPServer::NewUDPServer(std::weak_ptr<UDPServerOwner> owner) {
    return std::shared_ptr<UDPServer>(new UDPServer(std::move(owner)));
}

// The executor is copied here so that Stop can still reach the loop after the owner is gone.
// hasOwner_ records whether there was an owner at construction.
UDPServer::UDPServer(std::weak_ptr<UDPServerOwner> owner) : owner_(std::move(owner)) {
    if (auto o = owner_.lock()) {
        hasOwner_ = true;
        executor_ = o->GetExecutor();
    }
}

// Tells two cases apart: a server built without an owner throws, while one whose owner has since
// died yields null, which callers must test.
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

// A buffer size the system refuses is only logged; setup goes on with the socket as it is.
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
    // Reserving and binding run without mu_, so a Stop or another setup can get in between; the
    // state is checked again before the pair is stored.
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
        // If Stop came first, its sweep has missed this pair, so it is closed here. If another
        // setup of the same medium came first, that pair stays and the call still counts as a
        // success. Closing under mu_ cannot deadlock, since Close takes only the port allocator's
        // lock.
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
    uint16_t senderPort = 0;  // the publisher's source port on this socket, once seen
    LogLimiter errorLog;      // a lasting fault is said once a minute
    while (!Stoped) {
        boost::system::error_code ec;
        // The last turn used its whole allowance, so more datagrams may be queued. Posting puts
        // this task behind the loop's other ready work instead of waiting on the socket.
        if (more) {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        } else {
            co_await conn->Conn.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        }
        more = false;
        if (!ec) {
            // The strong reference keeps the owner alive for the whole turn, whatever its handlers
            // release.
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
                sockaddr_storage from{};
                socklen_t fromLen = sizeof(from);
                // MSG_DONTWAIT makes an emptied queue end the turn with EAGAIN, which leaves ec
                // clear. A result of 0 is an empty datagram, not an end of stream, and is handled
                // like the others.
                const ssize_t n = ::recvfrom(conn->Conn.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno != EAGAIN && errno != EWOULDBLOCK)
                        ec = boost::system::error_code(errno, boost::system::system_category());
                    break;
                }
                // Counted before the sender check, so refused datagrams use up the turn too and a
                // burst of them still lets other work in.
                ++taken;
                if (sender_ && !fromSender(from, senderPort, log)) continue;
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
        // Reached from a failed wait or a failed read. The pause grows by 10 ms with each error in
        // a row (10, 20, 30 ms) and stays at 1 s from the hundredth on; a turn without an error
        // resets it.
        if (ec) {
            uint64_t held = 0;
            if (errorLog.Allow(held)) log.Println(texts.error, ec.message() + LogLimiter::HeldNote(held));
            // A lasting fault must not spin the loop or flood the log.
            if (!Stoped) co_await SleepFor(std::min<std::chrono::milliseconds>(
                             std::chrono::milliseconds(10) * ++errorsInRow, std::chrono::seconds(1)));
            continue;
        }
        errorsInRow = 0;
    }
    log.Printf(texts.stop, port);
}

// Needs sender_ to be set. A senderPort of 0 means nothing was accepted on this socket yet: if the
// first match comes from port 5000, a later one from 5002 is refused. Each receive task has its
// own senderPort, so RTP and RTCP may come from different ports.
bool UDPServer::fromSender(const sockaddr_storage& from, uint16_t& senderPort, const camrelay::Logger& log) {
    asio::ip::address addr;
    uint16_t port = 0;
    const bool known = SenderOf(from, addr, port);
    if (known && addr == *sender_ && (senderPort == 0 || port == senderPort)) {
        senderPort = port;
        return true;
    }
    const uint64_t dropped = Dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t held = 0;
    if (dropLog_.Allow(held))
        log.Printf("udp server drop pack from %s, not the publisher's %s (%d dropped so far)",
                   known ? EndpointText(asio::ip::tcp::endpoint(addr, port)) : std::string("?"), sender_->to_string(),
                   dropped);
    return false;
}

// Stoped is set before mu_ is taken. A setup running at the same time has either stored its pair
// already, and it is collected here, or sees Stoped under mu_ and closes the pair itself.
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
    // Also keeps a server built without an owner from dispatching on an executor that was not set.
    if (!conns[0] && !conns[1] && !conns[2] && !conns[3]) return;
    // Closed on their own loop, where the receive tasks wait on them.
    asio::dispatch(executor_, [a = std::move(conns[0]), ac = std::move(conns[1]), v = std::move(conns[2]),
                               vc = std::move(conns[3])] {
        // The lambda owns the wrappers, so the close does not depend on the server still existing.
        // Entries of a medium that was not set up are null.
        for (const auto* c : {&a, &ac, &v, &vc})
            if (*c) (*c)->Close();
    });
}

}  // namespace camrelay
