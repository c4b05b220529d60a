/*
 * Runs one RTSP connection from its first byte to its teardown, for publishers and viewers alike.
 * Run reads the stream and splits it into interleaved media, passed to the RTP handlers, and
 * requests, which handleRequest authorizes, answers and follows up. ANNOUNCE or DESCRIBE must come
 * first, since it sets the role, the pusher and the track controls that SETUP, PLAY and RECORD
 * need. idleWatch runs beside the reader and judges silence from the times and counts the others
 * keep. Every ending goes through Stop, which posts the real cleanup to the session's loop.
 */
#include "rtsp_server/session.hpp"

#include <climits>
#include <regex>

#include <fmt/format.h>

#include "media/stream.hpp"
#include "rtsp/configs.hpp"
#include "rtsp/digest.hpp"
#include "rtsp/limits.hpp"
#include "hub/other2rtsp.hpp"
#include "hub/pusher.hpp"
#include "rtsp/response.hpp"
#include "hub/registry.hpp"
#include "util/logger.hpp"
#include "util/random.hpp"
#include "util/textparse.hpp"
#include "util/url.hpp"

namespace camrelay {

std::string SessionTypeString(int t) {
    switch (t) {
        case SESSION_TYPE_PUSHER: return "pusher";
        case SESSEION_TYPE_PLAYER: return "player";
        default: return "unknow";
    }
}

namespace {
bool EndsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Text form of a URL with ":554" added where it names no port.
std::optional<std::string> WithDefaultPort(std::string_view raw) {
    auto u = ParseURL(raw);
    if (!u) return std::nullopt;
    if (u->Port().empty()) u->Host += ":554";
    return u->String();
}

// Any code set here other than 200 or 401 also ends the session, once handleRequest has sent the
// reply.
void Fail(Response& res, int code, std::string reason) {
    res.StatusCode = code;
    res.Status = std::move(reason);
}
}  // namespace

std::shared_ptr<Session> Session::NewSession(const std::shared_ptr<PathRegistry>& registry, tcp::socket conn,
                                             std::shared_ptr<const RtspContext> context) {
    std::shared_ptr<Session> s(new Session());
    s->context_ = std::move(context);
    const auto& cfg = s->context_->Settings;
    s->ID = ShortID();
    s->Logger = camrelay::Logger(s->context_->Log, "[RTSP][session\xEF\xBC\x9A" + s->ID + "]");
    s->Registry = registry;
    // Taken before conn is moved into the RichConn below.
    s->executor_ = conn.get_executor();
    s->Timeout = cfg.GetTimeout();
    s->Conn = std::make_shared<RichConn>(std::move(conn), std::chrono::milliseconds(s->Timeout), cfg.ReadBufferSize());
    s->writer_.emplace(s->Conn);
    s->remote_ = s->Conn->RemoteAddr();
    s->authorizationEnable = cfg.GetAuthorizationEnable() != 0;
    s->closeOld = cfg.GetCloseOld() != 0;
    s->debugLogEnable = cfg.GetDebugLogEnable() != 0;
    s->StartAt = std::chrono::system_clock::now();
    return s;
}

PlayerSettings Session::GetPlayerSettings() const {
    const auto& cfg = context_->Settings;
    return PlayerSettings{cfg.GetPlayerQueueLimit(), cfg.GetDropPacketWhenPaused() != 0};
}

std::string Session::String() const {
    return Sprintf("session[%v][%v][%s][%s][%s]", SessionTypeString(Type), TransTypeString(TransType), Path, ID,
                   remote_);
}

void Session::Start() {
    // The task owns the session for as long as it reads.
    Spawn(executor_, [](std::shared_ptr<Session> self) -> Task<> { co_await self->Run(); }(shared_from_this()));
}

// Ends sessions that hold what they no longer use: a connection that
// neither plays nor publishes and sends no request, a publisher that sends
// no media (its path and UDP ports would be held for ever), and a UDP
// player whose client has gone without a word (its packets would go on to
// a closed port for ever). A player over TCP is ended by its failing writes.
Task<> Session::idleWatch() {
    // doStop cancels this same timer, which cuts the wait short so that the loop sees Stoped.
    auto timer = idleTimer_;
    while (!Stoped) {
        const auto now = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point due;
        if (announced_) {
            // Comparing counts spares the packet path from storing a time. Media is dated by the
            // check that notices it, so a silent publisher may be closed up to one check interval
            // late.
            if (mediaCount_ != mediaCountSeen_) {
                mediaCountSeen_ = mediaCount_;
                lastMediaAt_ = now;
            }
            if (now - lastMediaAt_ >= MediaTimeout) {
                Logger.Printf("%v no media for %d s, close it", String(), MediaTimeout.count());
                Stop();
                break;
            }
            // Wakes at the deadline or at the next check, whichever is sooner, to notice new
            // packets in between.
            due = std::min(lastMediaAt_ + MediaTimeout, now + kMediaCheckInterval);
        } else if (playing_) {
            // Ends the watch for good, so a TCP player has no deadline from here on.
            if (TransType != TRANS_TYPE_UDP) break;
            due = lastRequestAt_ + PlayerTimeout;
            if (now >= due) {
                Logger.Printf("%v no keepalive for %d s, close it", String(), PlayerTimeout.count());
                Stop();
                break;
            }
        } else if (!publishing_) {
            // Requests only move lastRequestAt_ and leave the timer alone. If one arrives halfway
            // through the wait, the timer still fires at the old time, finds a due half a timeout
            // ahead and sleeps again.
            due = lastRequestAt_ + IdleTimeout;
            if (now >= due) {
                Logger.Printf("%v no request for %d s, close it", String(), IdleTimeout.count());
                Stop();
                break;
            }
        } else {
            break;
        }
        timer->expires_at(due);
        boost::system::error_code ec;
        // A cancelled wait reports through ec instead of throwing, and the loop condition decides
        // what follows.
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// One interleaved frame, parsed in place from the read buffer: the packet is
// made in one allocation and handed to the pusher inline, on this loop.
void Session::onInterleaved(int channel, std::span<const uint8_t> bytes) {
    // Channels are mapped to types by SETUP; a frame on an unmapped channel is dropped before it
    // is counted as media or bytes.
    auto type = writer_->Channels.TypeOf(channel);
    if (!type) {
        // A sender can send such frames as fast as it likes: one line a
        // minute says so.
        uint64_t held = 0;
        if (unknownChannelLog_.Allow(held))
            Logger.Printf("unknow rtp pack type, %v%s", channel, LogLimiter::HeldNote(held));
        return;
    }
    if (*type == RTP_TYPE_AUDIO || *type == RTP_TYPE_VIDEO) {
        auto now = std::chrono::steady_clock::now();
        if (lastRecvLog_ == std::chrono::steady_clock::time_point{} || now - lastRecvLog_ >= std::chrono::seconds(30)) {
            Logger.Printf(*type == RTP_TYPE_AUDIO ? "Recv an audio RTP package" : "Recv an video RTP package");
            lastRecvLog_ = now;
        }
        // Only audio and video RTP count, so a publisher that sends nothing but control packets
        // still runs into MediaTimeout.
        ++mediaCount_;
    }
    // The header is added so that the total matches what came over the connection.
    InBytes.fetch_add(static_cast<int64_t>(bytes.size() + kInterleavedHeaderBytes), std::memory_order_relaxed);
    auto pack = MakeRTPPack(*type, bytes);
    for (auto& h : RTPHandles) h(pack);
}

// The first unread byte decides what comes next: the interleaved magic starts a media frame,
// anything else a request head. The loop ends when the session is stopped or when a read throws,
// and both ways lead to the Stop at the end.
Task<> Session::Run() {
    auto self = shared_from_this();
    auto conn = Conn;
    // Set before idleWatch starts, because its first deadline is counted from this time.
    lastRequestAt_ = std::chrono::steady_clock::now();
    idleTimer_ = std::make_shared<asio::steady_timer>(executor_);
    Spawn(executor_, [](std::shared_ptr<Session> s) -> Task<> { co_await s->idleWatch(); }(self));
    try {
        while (!Stoped) {
            auto in = conn->Peek();
            if (in.empty()) {
                co_await conn->Fill();
                continue;
            }
            if (in[0] == kInterleavedMagic) {
                // Taken whole from the buffer once it is all there.
                size_t need = 0;
                // When the frame is incomplete, need tells Fill how much to wait for; nothing is
                // consumed, so the next round parses the same frame from its start.
                auto frame = PeekInterleaved(in, need);
                if (!frame) {
                    co_await conn->Fill(need);
                    continue;
                }
                onInterleaved(frame->channel, frame->packet);
                // Only after the handlers return, as the packet is a view into the read buffer
                // that this releases.
                conn->Consume(frame->size());
                continue;
            }
            // A request head: this byte, then lines up to the empty one.
            uint8_t b = co_await conn->ReadByte();
            std::string head(1, static_cast<char>(b));
            bool first = true;
            for (;;) {
                std::string line = co_await conn->ReadLine(kMaxRTSPHeadBytes);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (first) {
                    head += line;
                    head += "\r\n";
                    first = false;
                    // Nothing followed the first byte, so the head is that byte plus the CRLF
                    // added here, three in all. A stray blank line between requests ends at once
                    // this way instead of swallowing the next request.
                    if (line.empty() && head.size() == 3) break;
                } else {
                    head += line;
                    head += "\r\n";
                    if (line.empty()) break;
                }
                // ReadLine bounds a single line; this bounds their sum, so many short lines cannot
                // grow the head without end.
                if (head.size() > kMaxRTSPHeadBytes)
                    throw boost::system::system_error(asio::error::message_size, "request head too long");
                if (Stoped) break;
            }
            if (Stoped) break;
            auto req = NewRequest(head);
            // A head that does not parse is skipped without a reply, and reading goes on behind
            // it.
            if (!req) continue;
            const int64_t contentLength = req->GetContentLength();
            InBytes += static_cast<int64_t>(head.size()) + contentLength;
            if (contentLength > 0) {
                // Checked before the body is allocated, since the length is the client's word.
                if (contentLength > static_cast<int64_t>(kMaxRTSPBodyBytes))
                    throw boost::system::system_error(asio::error::message_size, "request body too long");
                std::string body(static_cast<size_t>(contentLength), '\0');
                co_await conn->ReadFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size()));
                req->Body = std::move(body);
            }
            // Awaited, so the next request or media frame is not read until this reply is written;
            // requests sent back to back are answered in order.
            co_await handleRequest(std::move(*req));
            // Taken after handling, so a slow DESCRIBE does not count as the client's silence.
            // Interleaved frames do not refresh it.
            lastRequestAt_ = std::chrono::steady_clock::now();
        }
    } catch (const boost::system::system_error& e) {
        // Once stopped, an error here is the expected result of doStop closing the connection, so
        // it is not logged.
        if (!Stoped) Logger.Println(String(), e.code() == asio::error::eof ? std::string("EOF") : std::string(e.what()));
    } catch (const std::exception& e) {
        if (!Stoped) Logger.Println(String(), std::string(e.what()));
    }
    Stop();
}

// True lets the handler run; false means res already holds the 401 and its challenge. OPTIONS
// passes without credentials even when authorization is on.
bool Session::authorize(const Request& req, Response& res) {
    if (!authorizationEnable || req.Method == "OPTIONS") return true;
    auto it = req.Header.find("Authorization");
    std::string authLine = it == req.Header.end() ? "" : it->second;
    if (!authLine.empty()) {
        Error err = CheckAuth(authLine, req.Method, nonce, context_->Auth.get());
        if (!err) return true;
        Logger.Printf("%v", err);
    }
    res.StatusCode = 401;
    res.Status = "Unauthorized";
    // Each refusal replaces the nonce, so the client must answer the latest challenge. The
    // connection stays open after a 401, which lets it retry here.
    nonce = MD5Hex(ShortID());
    res.Header["WWW-Authenticate"] = Sprintf("Digest realm=\"Quellarion\", nonce=\"%s\", algorithm=\"MD5\"", nonce);
    return false;
}

// A handler has two halves: handle fills in the reply before it is sent, afterReply acts once it
// has been written. PLAY and RECORD need the second so that media starts behind their reply, and
// TEARDOWN so that the client gets an answer before the close. A null half is skipped.
const Session::MethodHandler* Session::handlerOf(const std::string& method) {
    // GET_PARAMETER, SET_PARAMETER and any other method: 200 and nothing
    // else, which makes them keepalives.
    static const std::map<std::string, MethodHandler, std::less<>> handlers = {
        {"OPTIONS", {&Session::handleOptions}},
        {"ANNOUNCE", {&Session::handleAnnounce}},
        {"DESCRIBE", {&Session::handleDescribe}},
        {"SETUP", {&Session::handleSetup}},
        {"PLAY", {&Session::handlePlay, &Session::playAfterReply}},
        {"PAUSE", {&Session::handlePause}},
        {"RECORD", {&Session::handleRecord, &Session::recordAfterReply}},
        {"TEARDOWN", {nullptr, &Session::teardownAfterReply}},
    };
    auto it = handlers.find(method);
    return it == handlers.end() ? nullptr : &it->second;
}

Task<> Session::handleRequest(Request req) {
    auto self = shared_from_this();
    // A body (an SDP of up to the request limit) is logged cut short.
    Logger.Printf("<<<\n%s", CutForLog(RedactRTSPMessage(req.String())));
    auto cseqIt = req.Header.find("CSeq");
    // Starts out as a success carrying the request's CSeq; handlers change the status only to
    // refuse.
    Response res = NewResponse(200, "OK", cseqIt == req.Header.end() ? "" : cseqIt->second, ID, "");
    const MethodHandler* handler = handlerOf(req.Method);
    if (authorize(req, res) && handler && handler->handle) {
        if (req.Method == "DESCRIBE") {
            // A path published elsewhere (a camera another relay pulls) may
            // take a moment to come up here.
            auto u = ParseURL(req.URL);
            // The lookup may suspend and the handlers are plain functions, so it is awaited here
            // and its result is left in described_ for handleDescribe.
            if (u) described_ = co_await Registry->FindPusher(u->Path);
        }
        // A throwing handler becomes a 500 reply rather than an exception in Run, which would end
        // the connection without an answer.
        try {
            (this->*handler->handle)(req, res);
        } catch (const std::exception& e) {
            Logger.Printf("handleRequest err ocurs:%v", std::string(e.what()));
            Fail(res, 500, Sprintf("Inner Server Error, %v", std::string(e.what())));
        }
    }
    const std::string text = res.String();
    Logger.Printf(">>>\n%s", CutForLog(RedactRTSPMessage(text)));
    // A write failure is noticed by the read loop.
    if (co_await writer_->WriteText(text)) OutBytes += static_cast<int64_t>(text.size());
    // Runs after a refusal too, which is why the play and record halves check the status
    // themselves. A true result means that nothing is left to do for this request.
    if (handler && handler->afterReply && (this->*handler->afterReply)(res)) co_return;
    if (res.StatusCode != 200 && res.StatusCode != 401) {
        Logger.Printf("Response request error[%d]. stop session.", res.StatusCode);
        Stop();
    }
}

void Session::handleOptions(const Request&, Response& res) {
    res.Header["Public"] = std::string("DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, OPTIONS, ANNOUNCE, RECORD");
}

// Type and URL are set even when the URL does not parse; the 500 then ends the session.
bool Session::takeRole(int type, const Request& req, Response& res) {
    Type = type;
    URL = req.URL;
    auto u = ParseURL(req.URL);
    if (!u) {
        Fail(res, 500, "Invalid URL");
        return false;
    }
    Path = u->Path;
    return true;
}

void Session::handleAnnounce(const Request& req, Response& res) {
    if (!takeRole(SESSION_TYPE_PUSHER, req, res)) return;
    SDPRaw = req.Body;
    SDPMap = ParseSDP(req.Body);
    // The controls kept here are what SETUP later matches its URL against to tell audio from
    // video. A track absent from the SDP leaves its fields as they were.
    if (auto it = SDPMap.find("audio"); it != SDPMap.end()) {
        AControl = it->second.Control;
        ACodec = it->second.Codec;
        Logger.Printf("audio codec[%s]\n", ACodec);
    }
    if (auto it = SDPMap.find("video"); it != SDPMap.end()) {
        VControl = it->second.Control;
        VCodec = it->second.Codec;
        Logger.Printf("video codec[%s]\n", VCodec);
    }
    // A registered camera's path belongs to its pull alone.
    if (Registry->IsReservedPath(Path)) {
        Logger.Printf("reject pusher.");
        return Fail(res, 406, "Not Acceptable");
    }
    if (closeOld) {
        // A negative code refuses the publisher, 1 means it took over the existing pusher, and any
        // other code falls through to making a new one.
        auto [code, attached] = Registry->TryAttachToPusher(shared_from_this());
        if (code < 0) {
            Logger.Printf("reject pusher.");
            return Fail(res, 406, "Not Acceptable");
        }
        if (code == 1) {
            Pusher = attached;
            Logger.Printf("Attached to old pusher");
            announced();
            return;
        }
    }
    Pusher = Pusher::NewPusher(shared_from_this());
    Pusher->SetGopCacheEnable(context_->Settings.GetGopCacheEnable());
    // announced() is called only once the registry has accepted the pusher; a refused one leaves
    // with 406.
    if (!Registry->AddPusher(Pusher)) {
        Logger.Printf("reject pusher.");
        return Fail(res, 406, "Not Acceptable");
    }
    announced();
}

// Switches idleWatch from counting requests to counting media. Starting the clock now gives the
// publisher a full MediaTimeout for its SETUP, RECORD and first packet.
void Session::announced() {
    announced_ = true;
    lastMediaAt_ = std::chrono::steady_clock::now();
    mediaCountSeen_ = mediaCount_;
}

// Looks for the pusher in three places: the one handleRequest found while waiting, the registry,
// and last a stream opened from its ID in the path. A failure to open is logged and ends as 404.
void Session::handleDescribe(const Request& req, Response& res) {
    if (!takeRole(SESSEION_TYPE_PLAYER, req, res)) return;
    // Emptied as it is taken, so a later DESCRIBE cannot pick up this result and the session does
    // not keep the pusher alive through it.
    auto pusher = std::exchange(described_, nullptr);
    if (!pusher) pusher = Registry->GetPusher(Path);
    if (!pusher) {
        auto id = StreamID(Path);
        if (id) {
            // The source runs on this loop, next to its one player.
            auto other = GetPuserFromOther(context_->Streams, *id, context_->Settings.GetLocalPublicIP(), executor_);
            if (!other)
                Logger.Println(other.error());
            else
                pusher = *other;
        }
    }
    if (!pusher) return Fail(res, 404, "NOT FOUND");
    // Only created here; it joins the pusher when PLAY has been answered.
    Player = RtspPlayer::NewRtspPlayer(shared_from_this(), pusher);
    Pusher = pusher;
    AControl = pusher->AControl();
    VControl = pusher->VControl();
    ACodec = pusher->ACodec();
    VCodec = pusher->VCodec();
    Conn->SetTimeout(std::chrono::nanoseconds(0));
    res.SetBody(pusher->SDPRaw());
}

void Session::handlePlay(const Request& req, Response& res) {
    if (!Pusher) return Fail(res, 500, "Error Status");
    auto it = req.Header.find("Range");
    res.Header["Range"] = it == req.Header.end() ? std::string() : it->second;
}

bool Session::playAfterReply(const Response& res) {
    // A publisher that sends PLAY gets its 200, but nothing starts.
    if (res.StatusCode == 200 && Type == SESSEION_TYPE_PLAYER && !Stoped) play();
    return false;
}

// Serves both the first PLAY and a resume: a player already attached is unpaused, otherwise it is
// added first and the feed started after, so the feed finds it in place.
void Session::play() {
    auto pusher = Pusher;
    auto player = Player;
    if (!pusher || !player) return;
    if (pusher->HasPlayer(player)) {
        player->Pause(false);
    } else {
        pusher->AddPlayer(player);
        pusher->StartFeed();
    }
    // Stays set through PAUSE, so idleWatch keeps treating a paused viewer as a player.
    playing_ = true;
}

void Session::handlePause(const Request&, Response& res) {
    if (!Player) return Fail(res, 500, "Error Status");
    // The player stays attached to its pusher, which is how the next PLAY recognises a resume.
    Player->Pause(true);
}

void Session::handleRecord(const Request&, Response& res) {
    if (!Pusher) return Fail(res, 500, "Error Status");
}

bool Session::recordAfterReply(const Response& res) {
    if (res.StatusCode != 200) return false;
    // A player that sends RECORD is taken to mean PLAY.
    if (Type == SESSEION_TYPE_PLAYER && !Stoped) play();
    if (Type == SESSION_TYPE_PUSHER && Pusher) {
        publishing_ = true;
        // A sender's packets come over this connection: read them a burst
        // at a time, as a pulled camera's.
        if (TransType == TRANS_TYPE_TCP) Conn->SetReadCoalesce(kCameraReadCoalesce);
    }
    return false;
}

// Stop only posts the cleanup, and the reply was written before this ran; returning true skips the
// status check in handleRequest.
bool Session::teardownAfterReply(const Response&) {
    Stop();
    return true;
}

// Works out the track from the URL, then the transport from the Transport header, and stores the
// channels or ports for that pair. It needs the pusher and controls from an earlier ANNOUNCE or
// DESCRIBE, and runs once per track.
void Session::handleSetup(const Request& req, Response& res) {
    auto tsIt = req.Header.find("Transport");
    const std::string ts = tsIt == req.Header.end() ? "" : tsIt->second;
    auto setupPath = WithDefaultPort(req.URL);
    if (!setupPath) return Fail(res, 500, "Invalid URL");
    if (!Pusher) return Fail(res, 500, "Error Status");
    std::string vPath = VControl, aPath = AControl;
    // Only an absolute control gets the default port, as the request URL did above; a relative one
    // such as trackID=1 stays as it is and is matched as a suffix of .../live/trackID=1.
    if (StartsWithNoCase(VControl, "rtsp://")) {
        auto p = WithDefaultPort(VControl);
        if (!p) return Fail(res, 500, "Invalid VControl");
        vPath = *p;
    }
    if (StartsWithNoCase(AControl, "rtsp://")) {
        auto p = WithDefaultPort(AControl);
        if (!p) return Fail(res, 500, "Invalid AControl");
        aPath = *p;
    }
    enum { NONE, AUDIO, VIDEO } track = NONE;
    // The empty checks matter: every string ends with the empty one, so a missing audio control
    // would otherwise claim each SETUP. Audio is tried first and wins if both match.
    if (!aPath.empty() && (*setupPath == aPath || EndsWith(*setupPath, aPath)))
        track = AUDIO;
    else if (!vPath.empty() && (*setupPath == vPath || EndsWith(*setupPath, vPath)))
        track = VIDEO;

    // Group 1 is the first number and group 3 the optional second: interleaved=0-1 gives 0 and 1,
    // interleaved=2 leaves group 3 unmatched.
    static const std::regex tcpRe(R"(interleaved=(\d+)(-(\d+))?)");
    static const std::regex udpRe(R"(client_port=(\d+)(-(\d+))?)");
    std::smatch mt;
    // The patterns admit digits only, but a number too large for int makes stoi throw; it then
    // counts as 0, as a missing one does.
    auto num = [](const std::ssub_match& s) -> int {
        if (!s.matched) return 0;
        try {
            return std::stoi(s.str());
        } catch (...) {
            return 0;
        }
    };
    // Tried before UDP, so a header that names both forms is set up as TCP.
    if (std::regex_search(ts, mt, tcpRe)) {
        TransType = TRANS_TYPE_TCP;
        // A lone channel N puts the control channel on N+1, where clients
        // expect the sender reports (not mixed into the RTP channel).
        const int rtp = num(mt[1]);
        // interleaved=2 gives control channel 3. INT_MAX stays as it is, since adding one would
        // overflow.
        const int control = mt[3].matched ? num(mt[3]) : (rtp < INT_MAX ? rtp + 1 : rtp);
        auto& channels = writer_->Channels;
        if (track == AUDIO) {
            channels.aRTPChannel = rtp;
            channels.aRTPControlChannel = control;
        } else if (track == VIDEO) {
            channels.vRTPChannel = rtp;
            channels.vRTPControlChannel = control;
        } else {
            auto reason = Sprintf("SETUP [TCP] got UnKown control:%s", *setupPath);
            Logger.Printf("%s", RedactURLsInText(reason));
            Fail(res, 500, reason);
        }
        Logger.Printf("Parse SETUP req.TRANSPORT:TCP.Session.Type:%d,control:%s, AControl:%s,VControl:%s", Type,
                      RedactedURL(*setupPath), RedactedURL(aPath), RedactedURL(vPath));
        res.Header["Transport"] = ts;
        return;
    }
    if (std::regex_search(ts, mt, udpRe)) {
        TransType = TRANS_TYPE_UDP;
        Conn->SetTimeout(std::chrono::nanoseconds(0));
        Logger.Printf("Parse SETUP req.TRANSPORT:UDP.Session.Type:%d,control:%s, AControl:%s,VControl:%s", Type,
                      RedactedURL(*setupPath), RedactedURL(aPath), RedactedURL(vPath));
        res.Header["Transport"] = ts;
        if (track == NONE) {
            // Unlike over TCP, an unknown track is not refused here: the reply stays 200 with the
            // Transport echoed, and no ports are set up.
            Logger.Printf("SETUP [UDP] got UnKown control:%s", RedactedURL(*setupPath));
            return;
        }
        // A lone port N puts RTCP on N + 1, where the player listens for it.
        const int rtpPort = num(mt[1]);
        const int rtcpPort = mt[3].matched ? num(mt[3]) : (rtpPort < INT_MAX ? rtpPort + 1 : rtpPort);
        const bool audio = track == AUDIO;
        if (Type == SESSEION_TYPE_PLAYER) {
            // One client serves both tracks, so the second SETUP reuses it. It gets a weak
            // reference to the session, which owns it, so the two do not keep each other alive.
            if (!UDPClient) UDPClient = camrelay::UDPClient::NewUDPClient(std::weak_ptr<UDPClientOwner>(shared_from_this()));
            if (audio) {
                UDPClient->APort = rtpPort;
                UDPClient->AControlPort = rtcpPort;
            } else {
                UDPClient->VPort = rtpPort;
                UDPClient->VControlPort = rtcpPort;
            }
            // Runs after the ports for this track are stored above.
            if (Error err = audio ? UDPClient->SetupAudio() : UDPClient->SetupVideo())
                return Fail(res, 500, Sprintf(audio ? "udp client setup audio error, %v" : "udp client setup video error, %v",
                                         err));
            return;
        }
        // A sender's pusher: its server, unless it is another (replaced)
        // sender's, which stops with that sender.
        if (!udpServer_ || udpServerFor_ != Pusher.get()) {
            udpServer_ = camrelay::UDPServer::NewUDPServer(std::weak_ptr<UDPServerOwner>(shared_from_this()));
            // Media is taken from the publisher's host alone, not from
            // whoever finds the ports.
            if (auto addr = AddressOfRemote(remote_)) udpServer_->SetSender(*addr);
            // Kept only to compare with the current pusher on the next SETUP; it owns nothing.
            udpServerFor_ = Pusher.get();
        }
        if (Error err = audio ? udpServer_->SetupAudio() : udpServer_->SetupVideo())
            return Fail(res, 500,
                        Sprintf(audio ? "udp server setup audio error, %v" : "udp server setup video error, %v", err));
        // Read after the setup call has succeeded, so the reply names ports that are in place.
        const std::string serverPort = audio ? Sprintf("server_port=%d-%d", udpServer_->APort, udpServer_->AControlPort)
                                             : Sprintf("server_port=%d-%d", udpServer_->VPort, udpServer_->VControlPort);
        auto parts = SplitText(ts, ";");
        const std::string clientPort = mt[0].str();
        // Puts server_port right behind the client's ports: RTP/AVP;unicast;client_port=5000-5001
        // matches at index 2, so the insert goes to 3, the end. If no part equals the matched text
        // exactly, it stays 0 and server_port comes first.
        size_t insertAt = 0;
        for (size_t i = 0; i < parts.size(); ++i)
            if (parts[i] == clientPort) insertAt = i + 1;
        parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(insertAt), serverPort);
        res.Header["Transport"] = fmt::format("{}", fmt::join(parts, ";"));
        return;
    }
    // Neither form was found: the header is echoed with a 200 and TransType keeps its value.
    res.Header["Transport"] = ts;
}

// Takes packets that are already built, and counts audio and video as onInterleaved does, so
// idleWatch sees this media too.
void Session::HandleRTP(const RTPPackPtr& pack) {
    if (pack && (pack->Type.value == RTP_TYPE_AUDIO || pack->Type.value == RTP_TYPE_VIDEO)) ++mediaCount_;
    for (auto& h : RTPHandles) h(pack);
}

void Session::Stop() {
    // The exchange lets one caller through, so the cleanup is posted once however many threads or
    // paths stop the session.
    if (Stoped.exchange(true)) return;
    // The rest runs on the session's own loop, after the current step of
    // its task, so that callers holding locks are never re-entered.
    asio::post(executor_, [self = shared_from_this()] { self->doStop(); });
}

// Stop handlers come first, while the connection, player and pusher are still there for them;
// clearing the list frees what they captured. Cancelling the timer then wakes idleWatch, and
// closing the connection ends the read Run is waiting in.
void Session::doStop() {
    for (auto& h : StopHandles) h();
    StopHandles.clear();
    if (idleTimer_) idleTimer_->cancel();
    if (Conn) Conn->Close();
    if (UDPClient) {
        UDPClient->Stop();
        UDPClient.reset();
    }
    if (udpServer_) {
        udpServer_->Stop();
        udpServer_.reset();
        udpServerFor_ = nullptr;
    }
    // Break the session <-> pusher/player reference cycles.
    Player.reset();
    Pusher.reset();
}

}  // namespace camrelay
