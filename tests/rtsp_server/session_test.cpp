/*
 * Drives an RTSP server through its sockets and checks what senders and players see on the wire. A
 * scripted sender or player writes one request, reads its response and counts CSeq up, while media
 * goes as interleaved frames on the same connection or as UDP datagrams. A published path becomes
 * a pusher in a registry, and the tests look it up there to learn when the server has caught up.
 * Since the server works in parallel, a test waits for the cache or player count before the step
 * that depends on it. The Player tests skip the RTSP dialogue and feed a player object directly
 * over a socket pair.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "rtsp/configs.hpp"
#include "rtsp/fixtures.hpp"
#include "hub/pusher.hpp"
#include "util/random.hpp"

using namespace camrelay;
using namespace camrelay::testing;

namespace {

// The default port is that of the shared server. A test that starts its own server has to pass
// that server's port, or the URL names a different server from the one the connection goes to.
std::string Url(const std::string& path, int port = StartedServerPort()) {
    return "rtsp://127.0.0.1:" + std::to_string(port) + path;
}

// A sender that announced `path` and set up its video track on channels 0-1.
struct ScriptedSender {
    explicit ScriptedSender(int port = StartedServerPort()) : port(port), c(port) {}
    // Kept beside the connection so that the URLs built in Announce and Publish name the server
    // that c talks to.
    int port;
    RawRtsp c;
    int cseq = 1;
    // Gives the status code, or -1 if no response could be read, so a refusal such as 406 and a
    // dead connection can be told apart.
    int Announce(const std::string& path) {
        c.Send(c.Request("ANNOUNCE", Url(path, port), cseq++, {{"Content-Type", "application/sdp"}}, kTestSdp));
        auto r = c.ReadResponse();
        return r ? r->code : -1;
    }
    // Runs ANNOUNCE, SETUP and RECORD in that order and gives up at the first answer that is not
    // 200. After true, the caller may send RTP on channel 0.
    bool Publish(const std::string& path) {
        if (Announce(path) != 200) return false;
        c.Send(c.Request("SETUP", Url(path, port) + "/streamid=0", cseq++,
                         {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}}));
        auto r = c.ReadResponse();
        if (!r || r->code != 200) return false;
        c.Send(c.Request("RECORD", Url(path, port), cseq++));
        r = c.ReadResponse();
        return r && r->code == 200;
    }
};

// The playing side. One connection carries both responses and media, so a test that calls Do after
// Play first reads the frames that are already due.
struct ScriptedPlayer {
    explicit ScriptedPlayer(int port = StartedServerPort()) : port(port), c(port) {}
    int port;
    RawRtsp c;
    int cseq = 1;
    // Sends one request and waits for its response; an empty result means none could be read.
    // Using cseq++ here gives the first request CSeq 1, which BasicAnswers relies on.
    std::optional<RawResponse> Do(const std::string& method, const std::string& url,
                                  std::map<std::string, std::string> h = {}) {
        c.Send(c.Request(method, url, cseq++, h));
        return c.ReadResponse();
    }
    // Goes through DESCRIBE, SETUP and PLAY, stopping at the first failure. The Range sent with
    // PLAY must come back unchanged, so a 200 without it still counts as failure.
    bool Play(const std::string& path) {
        auto r = Do("DESCRIBE", Url(path, port));
        if (!r || r->code != 200) return false;
        r = Do("SETUP", Url(path, port) + "/streamid=0", {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
        if (!r || r->code != 200) return false;
        r = Do("PLAY", Url(path, port), {{"Range", "npt=0.000-"}});
        return r && r->code == 200 && r->headers["Range"] == "npt=0.000-";
    }
};

}  // namespace

TEST(Session, BasicAnswers) {
    ScriptedPlayer p;
    auto r = p.Do("OPTIONS", Url("/x"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->headers["Public"], "DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, OPTIONS, ANNOUNCE, RECORD");
    EXPECT_EQ(r->headers["CSeq"], "1");
    EXPECT_FALSE(r->headers["Session"].empty());
    // Copied out because r is overwritten by the next response, which must carry the same id.
    const auto sessionId = r->headers["Session"];

    r = p.Do("GET_PARAMETER", Url("/x"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->headers["Session"], sessionId);
    EXPECT_EQ(r->headers.size(), 2u);  // CSeq and Session only

    r = p.Do("PLAY", Url("/x"));  // nothing described: an error that ends the session
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 500);
    EXPECT_EQ(r->reason, "Error Status");
    EXPECT_TRUE(p.c.ClosedByPeer());

    // The failed PLAY closed the first connection, so the 404 case needs a new one.
    ScriptedPlayer q;
    r = q.Do("DESCRIBE", Url("/nobody-publishes-this"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 404);
    EXPECT_EQ(r->reason, "NOT FOUND");
    EXPECT_TRUE(q.c.ClosedByPeer());
}

// A scripted sender publishes; a player gets the cached GOP first, frames on
// unknown channels are dropped, PLAY twice attaches once, the sender leaving
// removes the path and stops the player.
TEST(Session, PublishAndPlay) {
    const std::string path = "/scripted/" + ShortID();
    ScriptedSender s;
    ASSERT_TRUE(s.Publish(path));
    auto pusher = GetServer()->Registry()->GetPusher(path);
    ASSERT_TRUE(pusher);
    EXPECT_EQ(pusher->VCodec(), "h264");

    // Only packets meant to be accepted take a number from seq: 100 to 103 before the player joins
    // and 104 after. The packet on channel 200 uses 999 and so leaves no gap in the run.
    uint16_t seq = 100;
    s.c.SendInterleaved(0, RtpBytes(seq++, 1000, true, {0x41, 1}));   // before the key frame
    s.c.SendInterleaved(0, RtpBytes(seq++, 2000, true, {0x67, 1}));   // SPS starts the cache
    s.c.SendInterleaved(200, RtpBytes(999, 2000, true, {0x65, 1}));   // unknown channel: dropped
    s.c.SendInterleaved(0, RtpBytes(seq++, 2000, true, {0x65, 1}));   // IDR of the same picture: kept
    s.c.SendInterleaved(0, RtpBytes(seq++, 3000, true, {0x41, 2}));
    // Of the five packets sent, three stay: 0x67, 0x65 and the later 0x41. The player may join
    // only once they are cached, or the replay checked below would depend on timing.
    ASSERT_TRUE(WaitFor([&] { return pusher->GopCache().size() == 3; }));

    ScriptedPlayer p;
    ASSERT_TRUE(p.Play(path));
    auto f = p.c.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, 0);
    // Byte 12 is the first payload byte after the 12-byte RTP header. Its low five bits give the
    // H.264 NAL type: 0x67 is 7 (SPS), 0x65 is 5 (IDR) and 0x41 is 1 (a non-IDR slice).
    EXPECT_EQ(f->second[12], 0x67);  // starts on the key picture's SPS
    f = p.c.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->second[12], 0x65);
    f = p.c.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->second[12], 0x41);

    // The three cached frames have been read by now, so the response to this second PLAY is what
    // comes next on the connection.
    auto r = p.Do("PLAY", Url(path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(pusher->GetPlayers().size(), 1u);

    // Live packets follow.
    s.c.SendInterleaved(0, RtpBytes(seq++, 4000, true, {0x41, 3}));
    f = p.c.ReadFrame();
    ASSERT_TRUE(f);
    // The second payload byte serves as a tag. The value 3 was sent only in the live packet, so
    // this frame cannot be a repeat from the cache, whose 0x41 packet carries 2.
    EXPECT_EQ(f->second[13], 3);

    s.c.Close();
    EXPECT_TRUE(p.c.ClosedByPeer());
    EXPECT_TRUE(WaitFor([&] { return GetServer()->Registry()->GetPusher(path) == nullptr; }));
}

// All the variants run on one sender session, so their order matters: the two answered with 200
// leave it open, and the one that ends it comes last.
TEST(Session, SetupVariants) {
    const std::string path = "/setup/" + ShortID();
    ScriptedSender s;
    ASSERT_EQ(s.Announce(path), 200);
    // interleaved=0 without a second number: RTP on 0, control on 1.
    s.c.Send(s.c.Request("SETUP", Url(path) + "/streamid=0", s.cseq++, {{"Transport", "RTP/AVP/TCP;interleaved=0"}}));
    auto r = s.c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->headers["Transport"], "RTP/AVP/TCP;interleaved=0");
    // UDP for an unknown track: 200 although nothing was set up.
    s.c.Send(s.c.Request("SETUP", Url(path) + "/nosuch", s.cseq++, {{"Transport", "RTP/AVP;unicast;client_port=5000-5001"}}));
    r = s.c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 200);
    // TCP for an unknown track: 500 and the session ends.
    s.c.Send(s.c.Request("SETUP", Url(path) + "/nosuch", s.cseq++, {{"Transport", "RTP/AVP/TCP;interleaved=4-5"}}));
    r = s.c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 500);
    // The reason repeats the full request URL, not just the track name, and the text is compared
    // letter by letter.
    EXPECT_EQ(r->reason, "SETUP [TCP] got UnKown control:" + Url(path) + "/nosuch");
    EXPECT_TRUE(s.c.ClosedByPeer());
}

TEST(Session, SecondAnnounceRefusedAndTakeover) {
    // Two servers over one registry: the second lets a new sender take a
    // published path over (closeOld).
    const auto paths = PathRegistry::New();
    // Sharing the registry makes a path published through one server visible on the other, while
    // each server keeps its own context and thus its own closeOld setting.
    TestServer plain(paths, GetServer()->Context());
    TestServer takeover(paths, ContextWith([](RtspContext& c) { c.Settings.SetCloseOld(1); }));
    const std::string path = "/takeover/" + ShortID();
    ScriptedSender a(plain.port);
    ASSERT_TRUE(a.Publish(path));
    // Without closeOld the newcomer is refused and cut off, and the first sender keeps the path,
    // as the player that joins next shows.
    ScriptedSender b(plain.port);
    EXPECT_EQ(b.Announce(path), 406);
    EXPECT_TRUE(b.c.ClosedByPeer());

    ScriptedPlayer p(plain.port);
    ASSERT_TRUE(p.Play(path));
    auto pusher = paths->GetPusher(path);
    ASSERT_TRUE(pusher);
    // The player has to be attached before the takeover, or the later count of one would not prove
    // that it was carried over.
    ASSERT_TRUE(WaitFor([&] { return pusher->GetPlayers().size() == 1; }));

    ScriptedSender c(takeover.port);
    const bool published = c.Publish(path);
    ASSERT_TRUE(published);
    EXPECT_TRUE(a.c.ClosedByPeer());  // the old sender is stopped
    // The pusher object itself survives the change of sender, and its player stays attached
    // without a new PLAY.
    EXPECT_EQ(paths->GetPusher(path), pusher);
    EXPECT_EQ(pusher->GetPlayers().size(), 1u);
    // The first sender never sent any media, so the first frame the player reads must be this one,
    // recognised by its second payload byte, 9.
    c.c.SendInterleaved(0, RtpBytes(1, 1, true, {0x65, 9}));
    auto f = p.c.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->second[13], 9);
    c.c.Close();
    EXPECT_TRUE(p.c.ClosedByPeer());
}

namespace {
// Knows a single user. For other names it returns an error instead of an empty password, which
// keeps an unknown user distinct from one whose password is empty.
struct OneUser : AuthInterface {
    Result<std::string> GetPwd(const std::string& user) override {
        if (user == "alice") return std::string("secret");
        return Error("no such user");
    }
};
// Returns the text between the quotes after nonce=. The 7 is the length of that marker with its
// opening quote, so a challenge containing nonce="ab" gives ab. The marker must be present, since
// the search result is used unchecked.
std::string ParseNonce(const std::string& challenge) {
    auto b = challenge.find("nonce=\"") + 7;
    return challenge.substr(b, challenge.find('"', b) - b);
}
}  // namespace

TEST(Session, DigestAuthorization) {
    // Authorization is switched on in a server of its own, so the tests on the shared server go on
    // without credentials.
    TestServer srv(PathRegistry::New(), ContextWith([](RtspContext& c) {
                       c.Auth = std::make_shared<OneUser>();
                       c.Settings.SetAuthorizationEnable(1);
                   }));
    ScriptedPlayer p(srv.port);
    // Hides the outer Url so that the request line and the uri inside the digest both carry this
    // server's port.
    auto Url = [&](const std::string& path) { return ::Url(path, srv.port); };
    // OPTIONS is answered without credentials even though authorization is on; DESCRIBE is the
    // request that gets challenged.
    auto r = p.Do("OPTIONS", Url("/auth"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 200);
    r = p.Do("DESCRIBE", Url("/auth"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 401);
    EXPECT_EQ(r->reason, "Unauthorized");
    const auto challenge = r->headers["WWW-Authenticate"];
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(challenge.rfind("Digest realm=\"Quellarion\", nonce=\"", 0), 0u) << challenge;
    const auto nonce1 = ParseNonce(challenge);
    EXPECT_EQ(nonce1.size(), 32u);

    // Builds the digest response without qop: MD5 of HA1, nonce and HA2, where HA1 covers user,
    // realm and password and HA2 covers method and uri. The method is fixed to DESCRIBE, so the
    // header fits no other request.
    auto authFor = [](const std::string& pwd, const std::string& nonce, const std::string& uri) {
        auto ha1 = MD5Hex("alice:Quellarion:" + pwd);
        auto ha2 = MD5Hex("DESCRIBE:" + uri);
        auto resp = MD5Hex(ha1 + ":" + nonce + ":" + ha2);
        return "Digest username=\"alice\", realm=\"Quellarion\", nonce=\"" + nonce + "\", uri=\"" + uri +
               "\", response=\"" + resp + "\"";
    };
    // Wrong password: 401 again with a fresh nonce; the session stays open.
    r = p.Do("DESCRIBE", Url("/auth"), {{"Authorization", authFor("wrong", nonce1, Url("/auth"))}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 401);
    const auto nonce2 = ParseNonce(r->headers["WWW-Authenticate"]);
    EXPECT_NE(nonce1, nonce2);
    // An old nonce is refused even with the right password.
    r = p.Do("DESCRIBE", Url("/auth"), {{"Authorization", authFor("secret", nonce1, Url("/auth"))}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 401);
    // A refusal replaces the nonce, so the last attempt has to use the one from the latest
    // challenge.
    const auto nonce3 = ParseNonce(r->headers["WWW-Authenticate"]);
    // Right credentials pass; the path is simply not published.
    r = p.Do("DESCRIBE", Url("/auth"), {{"Authorization", authFor("secret", nonce3, Url("/auth"))}});
    ASSERT_TRUE(r);
    // A 404 instead of a 401 shows that the credentials were accepted and the request went on to
    // the path lookup.
    EXPECT_EQ(r->code, 404);
}

// With no queue limit, a player that does not read is cut off instead of
// holding an endless backlog.
TEST(Player, QueueLimitsAndPause) {
    SocketPair spSender, spPlayer;
    auto sender = MakeSession(spSender, "/player-unit");
    sender->VCodec = "h264";
    auto pusher = Pusher::NewPusher(sender);

    // A positive limit bounds the queue: three packets against a limit of 1 leave 1. Zero and
    // negative values set no limit, so all 100 stay, but one packet above PlayerSafetyMaxPackets
    // empties the queue and stops the session.
    struct Case {
        int64_t limit;
        size_t queued;
        size_t wantLen;
        bool wantStopped;
    } cases[] = {
        {1, 3, 1, false},
        {0, 100, 100, false},
        {-5, 100, 100, false},
        {0, PlayerSafetyMaxPackets + 1, 0, true},
    };
    for (const auto& c : cases) {
        SocketPair sp;
        auto session = MakeSession(sp, "/player-unit",
                                   ContextWith([&](RtspContext& x) { x.Settings.SetPlayerQueueLimit(c.limit); }));
        // The player is never started in this test, so nothing drains its queue and QueueLen shows
        // exactly what queueing and pausing did.
        auto player = RtspPlayer::NewRtspPlayer(session, pusher);
        std::vector<RTPPackPtr> packs;
        // The cast lets sequence numbers wrap past 65535 for a large count; the checks look at the
        // number of packets, not at their sequence.
        for (size_t i = 0; i < c.queued; ++i) packs.push_back(Rtp(RTP_TYPE_VIDEO, uint16_t(i), 0, true, {0x41}));
        player->QueueRTPs(packs);
        EXPECT_EQ(player->QueueLen(), c.wantLen) << c.limit << "/" << c.queued;
        EXPECT_EQ(session->IsStoped(), c.wantStopped) << c.limit << "/" << c.queued;
        session->Stop();
    }

    SocketPair sp;
    auto session =
        MakeSession(sp, "/player-unit", ContextWith([](RtspContext& x) { x.Settings.SetDropPacketWhenPaused(1); }));
    auto player = RtspPlayer::NewRtspPlayer(session, pusher);
    player->QueueRTP(Rtp(RTP_TYPE_VIDEO, 1, 0, true, {0x41}));
    player->Pause(true);
    EXPECT_EQ(player->QueueLen(), 0u);  // emptied at once
    player->QueueRTP(Rtp(RTP_TYPE_VIDEO, 2, 0, true, {0x41}));
    EXPECT_EQ(player->QueueLen(), 0u);  // dropped while paused
    player->Pause(false);
    player->QueueRTP(Rtp(RTP_TYPE_VIDEO, 3, 0, true, {0x41}));
    // The length goes 1, 0, 0, 1. Had packet 2 been held back during the pause instead of dropped,
    // it would be 2 here.
    EXPECT_EQ(player->QueueLen(), 1u);
    session->Stop();
    sender->Stop();
}

// A packet held as views (as a stream-to-RTSP source makes them) goes out
// as one interleaved frame of its pieces.
TEST(Player, SendsPacketsInPieces) {
    SocketPair sp;
    auto session = MakeSession(sp);
    // The expected frame below carries this number as its second byte, which shows that a video
    // packet takes the channel set for video RTP.
    session->Writer().Channels.vRTPChannel = 2;
    auto player = RtspPlayer::NewRtspPlayer(session, nullptr);
    player->Start();
    // 17 bytes: a 12-byte RTP header, the two bytes 0x7c 0x85 that open an H.264 fragment, and
    // three bytes of data. The packet is cut at these borders.
    auto bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0x80, 0x60, 0, 1, 0, 0, 0, 9, 0, 0, 0, 7, 0x7c, 0x85, 1, 2, 3});
    auto pack = std::make_shared<RTPPack>();
    pack->Type = RTPType{RTP_TYPE_VIDEO};
    std::span<const uint8_t> all(*bytes);
    pack->SlicedBuffers = {all.first(12), all.subspan(12, 2), all.subspan(14)};
    // The spans own nothing. This reference keeps the bytes alive for as long as the packet
    // exists, even if the sending happens after the caller has let go of them.
    pack->owners = {bytes};
    player->QueueRTP(pack);

    // An interleaved frame starts with a dollar sign, the channel and a 16-bit big-endian length.
    // With 17 bytes the high length byte is 0, and the whole frame is 21 bytes.
    std::vector<uint8_t> want(4 + bytes->size());
    want[0] = '$', want[1] = 2, want[2] = 0, want[3] = uint8_t(bytes->size());
    std::copy(bytes->begin(), bytes->end(), want.begin() + 4);
    std::vector<uint8_t> got(want.size());
    boost::system::error_code ec;
    asio::read(sp.client, asio::buffer(got), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, want);
    // The counter includes the 4-byte frame header. It is polled because the client can have the
    // bytes before the session has counted them.
    EXPECT_TRUE(WaitFor([&] { return session->OutBytes.load() == static_cast<int64_t>(want.size()); }));
    session->Stop();
}

namespace {
// A bound loopback UDP socket with a receive time limit.
struct UdpPort {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int port = 0;
    UdpPort() {
        // Three seconds without a datagram make a receive fail, so a lost packet ends in a failed
        // check and not in a hanging test.
        timeval tv{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The port stays zero, which lets the kernel choose a free one; getsockname then tells
        // which it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~UdpPort() { ::close(fd); }
    std::optional<std::vector<uint8_t>> Recv() {
        // Larger than any UDP payload, so a datagram is never cut short and its length can be
        // compared exactly.
        std::vector<uint8_t> b(65536);
        const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        // Only a timeout or an error gives an empty optional; a datagram of zero bytes gives an
        // empty vector.
        if (n < 0) return std::nullopt;
        b.resize(static_cast<size_t>(n));
        return b;
    }
    void SendTo(int to, const std::vector<uint8_t>& bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(to));
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
};
}  // namespace

// A sender over UDP is answered with the ports it should send to, placed
// after its client_port element; a player over UDP gets the sender's RTP on
// its RTP port and RTCP on its RTCP port, one datagram per packet.
TEST(Session, UdpSenderAndPlayer) {
    const std::string path = "/udp/" + ShortID();
    ScriptedSender s;
    ASSERT_EQ(s.Announce(path), 200);
    // The server's ports go right after the element named exactly client_port, wherever it stands.
    // In the last case x-client_port does not count as that element, so the ports go to the front
    // and the whole request follows.
    struct Case {
        std::string transport, before, after;  // answer: before + "server_port=P-Q" + after
    } cases[] = {
        {"RTP/AVP;unicast;client_port=5000-5001", "RTP/AVP;unicast;client_port=5000-5001;", ""},
        {"RTP/AVP;unicast;client_port=5000-5001;mode=record", "RTP/AVP;unicast;client_port=5000-5001;", ";mode=record"},
        {"client_port=5000-5001;RTP/AVP", "client_port=5000-5001;", ";RTP/AVP"},
        {"RTP/AVP;unicast;x-client_port=5000-5001", "", ";RTP/AVP;unicast;x-client_port=5000-5001"},
    };
    int serverPort = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        s.c.Send(s.c.Request("SETUP", Url(path) + "/streamid=0", s.cseq++, {{"Transport", c.transport}}));
        auto r = s.c.ReadResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, 200);
        const std::string& t = r->headers["Transport"];
        // Guards the two substr calls and the sscanf offset: with a shorter answer, the
        // subtraction for the tail would wrap around.
        ASSERT_GE(t.size(), c.before.size() + c.after.size());
        EXPECT_EQ(t.substr(0, c.before.size()), c.before);
        EXPECT_EQ(t.substr(t.size() - c.after.size()), c.after);
        int p = 0, q = 0;
        ASSERT_EQ(std::sscanf(t.c_str() + c.before.size(), "server_port=%d-%d", &p, &q), 2) << t;
        EXPECT_EQ(q, p + 1);
        // Zero marks the first round, which has nothing to compare with. Later rounds repeat SETUP
        // for the same track and must get the same ports.
        if (serverPort) {
            EXPECT_EQ(p, serverPort);  // the medium keeps its pair
        }
        serverPort = p;
    }
    s.c.Send(s.c.Request("RECORD", Url(path), s.cseq++));
    auto r = s.c.ReadResponse();
    ASSERT_TRUE(r && r->code == 200);

    // Two sockets receive for the player. The third sends the media, so packets come from its own
    // port and not from the 5000 named in SETUP.
    UdpPort rtp, rtcp, sender;
    ScriptedPlayer p;
    ASSERT_EQ(p.Do("DESCRIBE", Url(path))->code, 200);
    r = p.Do("SETUP", Url(path) + "/streamid=0",
             {{"Transport", "RTP/AVP;unicast;client_port=" + std::to_string(rtp.port) + "-" + std::to_string(rtcp.port)}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 200);
    // A player gets its Transport back unchanged, with no server_port added, unlike the sender
    // above.
    EXPECT_EQ(r->headers["Transport"],
              "RTP/AVP;unicast;client_port=" + std::to_string(rtp.port) + "-" + std::to_string(rtcp.port));
    ASSERT_EQ(p.Do("PLAY", Url(path))->code, 200);
    auto pusher = GetServer()->Registry()->GetPusher(path);
    ASSERT_TRUE(pusher);
    // Packets sent before the player is attached would not test live delivery, so the test waits
    // for it.
    ASSERT_TRUE(WaitFor([&] { return pusher->GetPlayers().size() == 1; }));

    // Two packets of one frame, then a sender report on the RTCP port.
    sender.SendTo(serverPort, RtpBytes(1, 90, false, {0x7c, 0x85, 1}));
    sender.SendTo(serverPort, RtpBytes(2, 90, true, {0x7c, 0x45, 2}));
    // The report has to reach the player byte for byte, so the values after its type, 200, serve
    // just for comparison.
    const std::vector<uint8_t> report = {0x80, 200, 0, 6, 1, 2, 3, 4};
    sender.SendTo(serverPort + 1, report);
    // Both fragments must arrive as separate datagrams and in order; joined into one, the second
    // receive would time out.
    for (uint16_t seq : {1, 2}) {
        auto d = rtp.Recv();
        ASSERT_TRUE(d);
        EXPECT_EQ(SeqOf(MakeRTPPack(RTP_TYPE_VIDEO, *d)), seq);
    }
    auto d = rtcp.Recv();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, report);

    // The sender leaving ends the player; its ports are released with it.
    s.c.Close();
    EXPECT_TRUE(p.c.ClosedByPeer());
    // Binding the RTP port on the wildcard address fails while another socket holds it. The
    // attempt is repeated because the release may come a little after the player's connection
    // closes.
    EXPECT_TRUE(WaitFor([&] {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(serverPort));
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return free;
    }));
}

// A UDP player that joins a long GOP gets it in paced bursts: a reader with
// a modest socket buffer loses nothing, and frames sent meanwhile follow
// the backlog in order. All at once, the backlog overflows that buffer.
TEST(Session, UdpPlayerGetsALongGopWithoutLoss) {
    const std::string path = "/udp/" + ShortID();
    ScriptedSender s;
    ASSERT_TRUE(s.Publish(path));
    // A key frame of 500 fragments, then 10 frames of 150; live frames are
    // single packets.
    const std::vector<uint8_t> body(1000, 0xab);
    // Raised before each packet is sent, so numbering starts at 1: the key frame takes 1 to 500
    // and the ten others 501 to 2000.
    uint16_t seq = 0;
    auto frame = [&](uint8_t type, int fragments) {
        for (int i = 0; i < fragments; ++i) {
            // Start and end bits of the fragment header. For type 5 the second payload byte is
            // 0x85 on the first fragment, 0x05 in between and 0x45 on the last.
            const uint8_t edge = i == 0 ? 0x80 : i == fragments - 1 ? 0x40 : 0x00;
            std::vector<uint8_t> payload = {0x7c, uint8_t(edge | type)};
            // A frame of one packet cannot be a fragment, as it would have a start and no end, so
            // it gets a plain NAL header instead: type 1 gives 0x61.
            if (fragments == 1) payload = {uint8_t(0x60 | type)};
            payload.insert(payload.end(), body.begin(), body.end());
            ++seq;
            s.c.SendInterleaved(0, RtpBytes(seq, 90u * seq, i == fragments - 1, payload));
        }
    };
    frame(5, 500);
    for (int i = 0; i < 10; ++i) frame(1, 150);
    // Copied because seq keeps counting with the live frames, while the checks need the size of
    // the backlog, 2000.
    const uint16_t gop = seq;
    auto pusher = GetServer()->Registry()->GetPusher(path);
    ASSERT_TRUE(pusher);
    ASSERT_TRUE(WaitFor([&] { return pusher->GopCache().size() == gop; }));

    UdpPort rtp, rtcp;
    // Asks for 262144 bytes. The backlog is 2000 packets of about 1014 bytes, roughly 2 MB, so it
    // cannot fit in the buffer at once.
    const int rcvbuf = 256 << 10;
    ::setsockopt(rtp.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    constexpr uint16_t kLive = 3;
    std::vector<uint16_t> got;
    // Reading starts before PLAY, so the buffer is being drained when the first burst arrives.
    // Until the join, got belongs to this thread alone.
    std::thread reader([&] {
        std::vector<uint8_t> b(65536);
        while (got.size() < size_t(gop) + kLive) {
            const ssize_t n = ::recv(rtp.fd, b.data(), b.size(), 0);
            // Four bytes are needed to reach the sequence number in bytes 2 and 3. A timeout
            // returns -1 and ends the loop here too, leaving got short.
            if (n < 4) break;  // nothing for 3 s
            // The sequence number is big-endian: bytes 0x07 0xd0 give 7 * 256 + 208 = 2000.
            got.push_back(uint16_t((b[2] << 8) | b[3]));
        }
    });
    ScriptedPlayer p;
    ASSERT_EQ(p.Do("DESCRIBE", Url(path))->code, 200);
    auto r = p.Do("SETUP", Url(path) + "/streamid=0",
                  {{"Transport", "RTP/AVP;unicast;client_port=" + std::to_string(rtp.port) + "-" +
                                     std::to_string(rtcp.port)}});
    ASSERT_TRUE(r && r->code == 200);
    ASSERT_EQ(p.Do("PLAY", Url(path))->code, 200);
    // Sent right after the PLAY response, without waiting for the backlog to finish. They take the
    // numbers 2001 to 2003 and must come after it.
    for (int i = 0; i < kLive; ++i) frame(1, 1);
    reader.join();

    std::vector<uint16_t> want(size_t(gop) + kLive);
    std::iota(want.begin(), want.end(), uint16_t(1));
    // The count is checked first so that loss is reported as loss; the comparison after it then
    // catches a wrong order or a duplicate.
    ASSERT_EQ(got.size(), want.size()) << "datagrams lost";
    EXPECT_EQ(got, want);

    // Both sessions end here, not in a later test.
    s.c.Close();
    EXPECT_TRUE(p.c.ClosedByPeer());
    EXPECT_TRUE(WaitFor([&] { return !GetServer()->Registry()->GetPusher(path); }));
}
