/*
 * Sends RTP and RTCP packets to one player over up to four connected, non-blocking UDP sockets,
 * one per medium and kind. setup dials both sockets of a medium and installs them together, and a
 * packet whose socket is absent yields an error instead of a send. SendFrames walks the frames in
 * chunks, and each chunk is sorted by socket, packed into kernel messages and handed to sendmmsg.
 * One mutex guards the socket table and the scratch arrays. Stop is final: once its flag is set,
 * no later setup can install sockets.
 */
#include "rtsp_server/udp_client.hpp"

#include <linux/udp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "rtsp/configs.hpp"
#include "util/text.hpp"

namespace camrelay {

namespace {

constexpr auto kDropLogInterval = std::chrono::seconds(30);
// MSG_DONTWAIT makes a full socket buffer return an error at once instead of holding up the
// caller, which has mu_ locked during the send.
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
// Segmentation offload: at most this many datagrams of at most this size
// (below any usual path MTU) per message, and 64 KiB in all.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegment = 1400;
constexpr size_t kMaxGsoBytes = 65000;

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Log formats for a failed receive or send buffer setting; each takes the error text as its one
// argument.
struct SetupTexts {
    const char* read;
    const char* write;
};

// A UDP socket connected to host:port, with the configured buffer sizes.
Result<int> Dial(const std::string& host, int port, const camrelay::Logger& log, SetupTexts texts) {
    boost::system::error_code ec;
    // make_address does not take the brackets of an IPv6 host, so "[::1]" becomes "::1" first.
    std::string literal = host;
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    const auto addr = boost::asio::ip::make_address(literal, ec);
    if (ec) return Errorf("dial udp %s:%d: %s is not an IP address", host, port, host);
    // Checked before the cast to 16 bits, where 65536 would wrap to 0.
    if (port < 0 || port > 65535) return Errorf("dial udp %s:%d: invalid port", host, port);
    const boost::asio::ip::udp::endpoint ep(addr, static_cast<unsigned short>(port));
    const int fd = ::socket(addr.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Errorf("dial udp %s:%d: %s", host, port, ErrnoText(errno));
    // A refused buffer size is only logged; the socket then works with the size it has.
    const int size = static_cast<int>(GetConfigs().GetNetworkBuffer());
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) log.Printf(texts.read, ErrnoText(errno));
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) log.Printf(texts.write, ErrnoText(errno));
    // Connecting a UDP socket sends nothing: it fixes the peer, so the messages need no address,
    // and lets ICMP errors come back as send errors.
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
        // Saved first because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return Errorf("dial udp %s:%d: %s", host, port, ErrnoText(err));
    }
    return fd;
}

}  // namespace

std::shared_ptr<UDPClient> UDPClient::NewUDPClient(std::weak_ptr<UDPClientOwner> session) {
    return std::shared_ptr<UDPClient>(new UDPClient(std::move(session)));
}

UDPClient::UDPClient(std::weak_ptr<UDPClientOwner> session) : session_(std::move(session)) {}

UDPClient::~UDPClient() {
    std::lock_guard lk(mu_);
    closeAllLocked();
}

// Each slot goes back to -1, so running this again, as the destructor does after Stop, closes no
// descriptor twice.
void UDPClient::closeAllLocked() {
    for (int& fd : conns_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

Error UDPClient::SetupAudio() { return setup(false); }
Error UDPClient::SetupVideo() { return setup(true); }

// Dials without mu_, so sends on existing sockets go on meanwhile. Both sockets must open before
// either is installed; if one fails, Stop also closes the other medium's sockets.
Error UDPClient::setup(bool video) {
    auto session = session_.lock();
    if (!session) return Error("udp client session is gone");
    const camrelay::Logger& log = session->GetLogger();
    if (Stoped) return Error("udp client stoped");
    // The player's host: its control connection's address without the port.
    const std::string remote = session->RemoteAddr();
    // The last colon is the one before the port, also for IPv6: "[::1]:554" gives "[::1]", whose
    // brackets Dial removes.
    const auto colon = remote.rfind(':');
    const std::string host = colon == std::string::npos ? remote : remote.substr(0, colon);

    const int rtpPort = video ? VPort : APort;
    const int rtcpPort = video ? VControlPort : AControlPort;
    const SetupTexts rtpTexts = video ? SetupTexts{"udp client video conn set read buffer error, %v",
                                                   "udp client video conn set write buffer error, %v"}
                                      : SetupTexts{"udp client audio conn set read buffer error, %v",
                                                   "udp client audio conn set write buffer error, %v"};
    const SetupTexts rtcpTexts = video ? SetupTexts{"udp client video control conn set read buffer error, %v",
                                                    "udp client video control conn set write buffer error, %v"}
                                       : SetupTexts{"udp client audio control conn set read buffer error, %v",
                                                    "udp client audio control conn set write buffer error, %v"};
    auto rtp = Dial(host, rtpPort, log, rtpTexts);
    if (!rtp) {
        log.Println(rtp.error());
        Stop();
        return rtp.error();
    }
    auto rtcp = Dial(host, rtcpPort, log, rtcpTexts);
    if (!rtcp) {
        ::close(*rtp);
        log.Println(rtcp.error());
        Stop();
        return rtcp.error();
    }
    // Stop sets its flag before it takes mu_. Either the flag is seen here and the new sockets are
    // closed, or Stop gets the lock afterwards and closes them from the table. Without this second
    // check, sockets installed after Stop would stay open until destruction.
    std::lock_guard lk(mu_);
    if (Stoped) {
        ::close(*rtp);
        ::close(*rtcp);
        return Error("udp client stoped");
    }
    int& rtpConn = conns_[video ? kVideo : kAudio];
    int& rtcpConn = conns_[video ? kVideoControl : kAudioControl];
    // A new SETUP of the medium may name new ports: the old sockets go.
    if (rtpConn >= 0) ::close(rtpConn);
    if (rtcpConn >= 0) ::close(rtcpConn);
    rtpConn = *rtp;
    rtcpConn = *rtcp;
    return Error();
}

Result<int> UDPClient::slotFor(const RTPPackPtr& pack) const {
    int slot;
    switch (pack->Type.value) {
        case RTP_TYPE_AUDIO: slot = kAudio; break;
        case RTP_TYPE_VIDEO: slot = kVideo; break;
        case RTP_TYPE_AUDIOCONTROL: slot = kAudioControl; break;
        case RTP_TYPE_VIDEOCONTROL: slot = kVideoControl; break;
        default: return Errorf("udp client send rtp got unkown pack type[%v]", pack->Type);
    }
    // Checked under the same lock as the send, so each slot returned here still holds an open
    // socket when sendmmsg uses it.
    if (conns_[slot] < 0) return Errorf("udp client send rtp pack type[%v] failed, conn not found", pack->Type);
    return slot;
}

// With frames of 3 and 4 packets, skip 2 and limit 3, this sends the last packet of the first
// frame and the first two of the second. A skip beyond the first frame's size does not carry over
// to the next. Null frames are passed over and do not use up the limit.
Error UDPClient::SendFrames(std::span<const RTPFramePtr> frames, size_t skip, size_t limit) {
    return sendChunked([&](const auto& f) {
        for (size_t i = 0; i < frames.size() && limit > 0; ++i) {
            if (!frames[i]) continue;
            const auto& packs = frames[i]->packs;
            for (size_t k = i == 0 ? skip : 0; k < packs.size() && limit > 0; ++k, --limit) f(packs[k]);
        }
    });
}

// Cuts the walk into batches of at most kBatchPackets: 130 packets go as 64, 64 and 2. An error in
// one batch does not keep the later ones from being sent.
template <class Walk>
Error UDPClient::sendChunked(const Walk& walk) {
    // Holds pointers to the caller's packet pointers, not copies, so the frames must stay alive
    // and unchanged until the last flush.
    std::array<const RTPPackPtr*, kBatchPackets> chunk;
    size_t n = 0;
    Error firstErr;
    auto flush = [&] {
        Error err = sendBatch(n, [&](const auto& f) {
            for (size_t i = 0; i < n; ++i) f(*chunk[i]);
        });
        if (err && !firstErr) firstErr = err;
        n = 0;
    };
    walk([&](const RTPPackPtr& p) {
        chunk[n++] = &p;
        if (n == chunk.size()) flush();
    });
    if (n) flush();
    return firstErr;
}

// Works in passes: count packets and pieces per socket, lay them out side by side, group them into
// messages, send. Both walks must give the same packets in the same order, since slotOf_ links
// them by position.
template <class Each>
Error UDPClient::sendBatch(size_t count, const Each& each) {
    // Locked for the whole batch so that the logger pointer stays valid. With the session gone,
    // packets are still sent, but nothing is logged or added to its output bytes.
    auto session = session_.lock();
    const camrelay::Logger* log = session ? &session->GetLogger() : nullptr;
    Error firstErr;
    int64_t bytes = 0;
    {
        std::lock_guard lk(mu_);
        // Sort the batch by socket, keeping each socket's packets in order;
        // a socket's pieces lie side by side in iov_.
        size_t counts[kSlots] = {}, piecesOf[kSlots] = {};
        // -1 marks a packet without a destination, which the second walk skips; the others still
        // leave.
        slotOf_.assign(count, -1);
        size_t i = 0;
        each([&](const RTPPackPtr& p) {
            const size_t at = i++;
            if (!p) {
                if (!firstErr) firstErr = Error("udp client send rtp got nil pack");
                return;
            }
            auto slot = slotFor(p);
            if (!slot) {
                if (!firstErr) firstErr = slot.error();
                return;
            }
            slotOf_[at] = *slot;
            ++counts[*slot];
            p->ForEachPiece([&](std::span<const uint8_t>) { ++piecesOf[*slot]; });
        });
        // Running sums give each socket its own range. Two audio and three video packets, counts
        // {2, 0, 3, 0}, give starts {0, 2, 2, 5} and a total of 5.
        size_t start[kSlots], next[kSlots], ivNext[kSlots], total = 0, pieces = 0;
        for (int s = 0; s < kSlots; ++s) {
            start[s] = next[s] = total;
            total += counts[s];
            ivNext[s] = pieces;
            pieces += piecesOf[s];
        }
        // Sized in full before the messages are built: they keep pointers into iov_, which a later
        // resize could leave dangling.
        iov_.resize(pieces);
        lens_.resize(total);
        i = 0;
        // Per packet first: its pieces and its length.
        each([&](const RTPPackPtr& p) {
            const size_t at = i++;
            const int slot = slotOf_[at];
            if (slot < 0) return;
            const size_t k = next[slot]++;
            size_t& iv = ivNext[slot];
            const size_t first = iv;
            size_t len = 0;
            p->ForEachPiece([&](std::span<const uint8_t> s) {
                iov_[iv++] = iovec{const_cast<uint8_t*>(s.data()), s.size()};
                len += s.size();
            });
            lens_[k] = {first, iv - first, len};
        });
        // Then the messages: a run of packets of one size (the last one may
        // be shorter, as the last fragment of a NAL unit is) leaves as one
        // message that the kernel cuts into those datagrams.
        msgs_.resize(total);
        gsoCtl_.resize(total);
        msgPackets_.resize(total);
        size_t mStart[kSlots], mCount[kSlots], m = 0;
        for (int s = 0; s < kSlots; ++s) {
            mStart[s] = m;
            const size_t end = start[s] + counts[s];
            for (size_t k = start[s]; k < end;) {
                const size_t seg = lens_[k].bytes;
                size_t j = k + 1, runBytes = seg;
                // Sizes 1200, 1200, 1200, 500, 1200 give one message of the first four packets,
                // 4100 bytes, and another for the fifth: a shorter packet ends its run. Packets of
                // 1400 bytes stop at 46 by the byte limit, as 47 would make 65800. An empty packet
                // goes alone.
                if (gso_ && seg > 0 && seg <= kMaxSegment) {
                    while (j < end && j - k < kMaxSegments && lens_[j - 1].bytes == seg && lens_[j].bytes > 0 &&
                           lens_[j].bytes <= seg && runBytes + lens_[j].bytes <= kMaxGsoBytes)
                        runBytes += lens_[j++].bytes;
                }
                mmsghdr& msg = msgs_[m];
                msg = mmsghdr{};
                msg.msg_hdr.msg_iov = &iov_[lens_[k].iov];
                // The run's pieces are adjacent in iov_, so the count goes from the first piece of
                // packet k to the last piece of packet j - 1.
                msg.msg_hdr.msg_iovlen = lens_[j - 1].iov + lens_[j - 1].pieces - lens_[k].iov;
                // Only a run of several packets carries control data, which the send loop later
                // uses to recognise a segmented message.
                if (j - k > 1) {
                    auto& ctl = gsoCtl_[m];
                    msg.msg_hdr.msg_control = ctl.buf;
                    msg.msg_hdr.msg_controllen = sizeof ctl.buf;
                    cmsghdr* c = CMSG_FIRSTHDR(&msg.msg_hdr);
                    c->cmsg_level = IPPROTO_UDP;
                    c->cmsg_type = UDP_SEGMENT;
                    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                    const auto segSize = static_cast<uint16_t>(seg);
                    std::memcpy(CMSG_DATA(c), &segSize, sizeof segSize);
                }
                msgPackets_[m++] = j - k;
                k = j;
            }
            mCount[s] = m - mStart[s];
        }
        for (int s = 0; s < kSlots; ++s) {
            size_t off = mStart[s];
            const size_t end = mStart[s] + mCount[s];
            while (off < end) {
                // A chunk is far below the kernel's limit of messages per call.
                const auto vlen = static_cast<unsigned>(end - off);
                // May take fewer messages than offered; the loop then goes on from the first one
                // not sent. An error is returned only when the message at off itself fails.
                const int r = ::sendmmsg(conns_[s], &msgs_[off], vlen, kSendFlags);
                ++sendCalls_;
                if (r > 0) {
                    for (int k = 0; k < r; ++k) {
                        bytes += msgs_[off + static_cast<size_t>(k)].msg_len;
                        datagrams_ += msgPackets_[off + static_cast<size_t>(k)];
                    }
                    off += static_cast<size_t>(r);
                    continue;
                }
                // A return of 0 sets no errno, so it is given EIO and ends the loop instead of
                // repeating it.
                const int err = r < 0 ? errno : EIO;
                if (r < 0 && err == EINTR) continue;
                // A path that cannot cut datagrams: whole ones from now on.
                if (msgs_[off].msg_hdr.msg_control && (err == EIO || err == EINVAL || err == EOPNOTSUPP))
                    gso_ = false;
                // Full socket, gone player (ICMP port unreachable) or any
                // other refusal: the rest of this share is lost, without a
                // retry that would cost a call per packet.
                uint64_t lost = 0;
                // Counts packets, not messages, since one message may stand for up to 64 of them.
                for (size_t k = off; k < end; ++k) lost += msgPackets_[k];
                noteDropped(lost, err, log);
                break;
            }
        }
    }
    // Called after mu_ is released, so the session's code does not run under the client's lock.
    if (session && bytes > 0) session->AddOutputBytes(bytes);
    return firstErr;
}

// The first loss is logged at once. If 5 and then 7 packets are lost within the next 30 s, they
// are only added up, and a loss of 2 after that reports 14. The total for GetStats is never reset.
void UDPClient::noteDropped(uint64_t packets, int err, const camrelay::Logger* log) {
    dropped_ += packets;
    droppedSinceLog_ += packets;
    const auto now = std::chrono::steady_clock::now();
    if (dropLogged_ && now - lastDropLog_ < kDropLogInterval) return;
    if (log)
        log->Printf("udp client write bytes error, %v, %d packets dropped since the last report", ErrnoText(err),
                    droppedSinceLog_);
    droppedSinceLog_ = 0;
    lastDropLog_ = now;
    dropLogged_ = true;
}

void UDPClient::Stop() {
    // The exchange lets only the first caller go on to close the sockets.
    if (Stoped.exchange(true)) return;
    std::lock_guard lk(mu_);
    closeAllLocked();
}

// Reads the atomics without mu_, so it does not wait for a send; during one, the three values may
// belong to slightly different moments.
UDPClient::Stats UDPClient::GetStats() const {
    return Stats{sendCalls_.load(), datagrams_.load(), dropped_.load()};
}

}  // namespace camrelay
