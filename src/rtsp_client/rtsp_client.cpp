/*
 * Pulls audio and video from a camera over RTSP: it connects by TCP, negotiates with OPTIONS,
 * DESCRIBE, a SETUP per audio or video section and PLAY, and then hands RTP packets to the
 * registered handlers. Media arrives interleaved on the control connection, or through a UDPServer
 * when the transport is UDP. Until PLAY is answered, each request reads its own response; from
 * then on readLoop is the one reader, and keepalives are written without waiting for an answer.
 * The connection, UDP server and keepalive timer are shared under mu_, because Stop may run on
 * another thread. A failed start frees what it took through release, while a running stream ends
 * in Stop.
 */
#include "rtsp_client/rtsp_client.hpp"

#include <array>
#include <set>

#include <openssl/evp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "rtp/rtp_parser.hpp"
#include "rtp/sdp_parser.hpp"
#include "rtsp/configs.hpp"
#include "rtsp/digest.hpp"
#include "rtsp/interleaved.hpp"
#include "rtsp/io_error.hpp"
#include "rtsp/limits.hpp"
#include "util/logger.hpp"
#include "util/random.hpp"
#include "util/textparse.hpp"
#include "util/url.hpp"

namespace camrelay {

namespace {

using namespace std::chrono_literals;

std::string ToLower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values, which a plain char above 127 can be, hence the
    // cast.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// An IPv6 literal has colons of its own, so it is bracketed to keep the port apart: "::1" and
// "554" give "[::1]:554".
std::string JoinHostPort(const std::string& host, const std::string& port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

// Connects within the deadline (none when timeout <= 0), resolving the
// host name without blocking the loop.
Task<Result<tcp::socket>> Dial(const std::string& host, const std::string& port, std::chrono::nanoseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    const std::string addr = JoinHostPort(host, port);
    auto fail = [&](const Error& e) {
        // "connection refused", as the system's other network texts read.
        std::string m = e.String();
        // Only a capital followed by a character that is not one is lowered, so "Connection
        // refused" changes while an acronym such as "EOF" stays whole.
        if (m.size() > 1 && std::isupper(static_cast<unsigned char>(m[0])) &&
            !std::isupper(static_cast<unsigned char>(m[1])))
            m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
        return Errorf("dial tcp %s: %s", addr, m);
    };
    const bool limited = timeout.count() > 0;
    // One point in time covers both resolving and connecting: what the name lookup uses up is no
    // longer there for the connect. Without a limit the value is not used.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);

    tcp::resolver resolver(ex);
    tcp::resolver::results_type endpoints;
    Error err;
    try {
        if (limited) {
            asio::steady_timer timer(ex, deadline);
            auto r = co_await (resolver.async_resolve(host, port, tcp::resolver::numeric_service, asio::use_awaitable) ||
                               timer.async_wait(asio::use_awaitable));
            // Index 1 means that the timer finished first; the lookup has then been cancelled and
            // there are no endpoints to take.
            if (r.index() == 1) err = Error("i/o timeout");
            else endpoints = std::get<0>(std::move(r));
        } else {
            endpoints = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, asio::use_awaitable);
        }
    } catch (const boost::system::system_error& e) {
        err = IOError(e);
    }
    if (err) co_return fail(err);

    beast::tcp_stream stream(ex);
    if (limited) stream.expires_at(deadline);
    try {
        co_await stream.async_connect(endpoints, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        err = IOError(e);
    }
    if (err) co_return fail(err);
    // The deadline was meant for the connect alone. The bare socket goes on to a RichConn, which
    // keeps its own deadline per read and write.
    stream.expires_never();
    co_return stream.release_socket();
}

std::string Base64(std::string_view in) {
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // appends: 4 bytes need 4 * 2 + 1 = 9.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    // The returned length leaves out the NUL, so this cuts it off again (9 down to 8 in the
    // example above).
    out.resize(size_t(n));
    return out;
}

// The operator hears once per camera, not at every retry, that its password
// travels in clear.
bool FirstBasicNotice(const std::string& camera) {
    static std::mutex mu;
    static std::set<std::string> told;
    std::lock_guard lk(mu);
    if (told.contains(camera)) return false;
    // The cap bounds the memory of a long-running process. Once it is reached, a camera not yet in
    // the set is announced at each call.
    if (told.size() < 4096) told.insert(camera);
    return true;
}

// A header of a response, whatever the case of its name; empty when absent
// or repeated.
std::string HeaderNoCase(const Response& r, std::string_view name) {
    // Equal length together with a matching prefix amounts to equality regardless of case. The
    // first header that matches decides.
    for (const auto& [k, v] : r.Header)
        if (k.size() == name.size() && StartsWithNoCase(k, name)) return v.Text() ? *v.Text() : std::string();
    return std::string();
}

// Zero stands for the configured timeout in milliseconds. A negative value passes through and
// means no deadline, both to Dial and to RichConn.
std::chrono::nanoseconds EffectiveTimeout(std::chrono::nanoseconds t, const Configs& settings) {
    if (t.count() == 0) return std::chrono::milliseconds(settings.GetTimeout());
    return t;
}

}  // namespace

// Finds the URL that relative track controls are joined to and that PLAY is sent to. Content-Base
// is tried before Content-Location, and a value that is empty or unusable falls through to the
// next, in the end to the request URL.
std::string ControlBaseURL(const Response& describe, std::string_view requestURL) {
    for (std::string_view name : {"Content-Base", "Content-Location"}) {
        std::string v(TrimSpace(HeaderNoCase(describe, name)));
        if (v.empty()) continue;
        auto u = ParseURL(v);
        // Only an absolute URL of this protocol can stand for the stream.
        if (!u || (u->Scheme != "rtsp" && u->Scheme != "rtsps") || u->Hostname().empty()) continue;
        // The result goes into request lines, so a user and password named by the server are taken
        // out first.
        if (u->HasUser) {
            u->DropUser();
            return u->String();
        }
        // Without credentials the server's own spelling is kept, a trailing slash included, since
        // the server may know the session by exactly that text.
        return v;
    }
    return std::string(requestURL);
}

std::string TrackURL(std::string_view base, std::string_view control) {
    if (StartsWithNoCase(control, "rtsp://") || StartsWithNoCase(control, "rtsps://")) return std::string(control);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!control.empty() && control.front() == '/') control.remove_prefix(1);
    return std::string(base) + "/" + std::string(control);
}

// Only parses and fills in the client; no connection is made until Start or StartOnConn. The
// stored URL keeps its credentials because the authentication code reads them later, so logs have
// to go through RedactedURL.
Result<std::shared_ptr<RTSPClient>> NewRTSPClient(std::string url, int64_t optionIntervalMillis, std::string agent,
                                                  std::shared_ptr<const RtspContext> context) {
    auto u = ParseURL(url);
    if (!u) return u.error();
    auto c = std::make_shared<RTSPClient>();
    c->URL = std::move(url);
    c->ID = ShortID();
    c->Path = u->Path;
    c->TransType = TransType{TRANS_TYPE_TCP};
    c->OptionIntervalMillis = optionIntervalMillis;
    c->StartAt = std::chrono::system_clock::now();
    c->Agent = std::move(agent);
    c->context_ = context ? std::move(context) : CurrentRtspContext();
    // Read once: a later change of the setting does not reach a client that already exists.
    c->debugLogEnable = c->context_->Settings.GetDebugLogEnable() != 0;
    c->Logger = camrelay::Logger(c->context_->Log, "[RTSP][rtsp-client: " + c->ID + "]");
    return c;
}

std::string RTSPClient::String() const { return Sprintf("client[%s]", RedactedURL(URL)); }

std::string RTSPClient::GetURL() const { return RedactedURL(URL); }

// The way in for packets from the UDP server, which knows the client as its owner. Interleaved
// packets do not pass here; onFrame calls the same handlers itself.
void RTSPClient::HandleRTP(const RTPPackPtr& pack) {
    for (const auto& handle : RTPHandles) handle(pack);
}

// Empty before a connection is set and again once release or Stop has taken it. negotiate
// therefore creates the UDP server only after setConn has succeeded.
Executor RTSPClient::GetExecutor() const {
    auto conn = GetConn();
    return conn ? conn->GetExecutor() : Executor();
}

// The copy made under the lock keeps the connection object alive for the caller even when Stop
// takes Conn out a moment later.
std::shared_ptr<RichConn> RTSPClient::GetConn() const {
    std::lock_guard lk(mu_);
    return Conn;
}

// Stop raises Stoped before it takes the lock, and here the flag is tested under that lock. So
// either Stop finds the stored connection and closes it, or this method sees the flag and closes
// it; no order of the two leaves a socket open.
Error RTSPClient::setConn(std::shared_ptr<RichConn> conn) {
    {
        std::lock_guard lk(mu_);
        if (!Stoped.load()) {
            Conn = std::move(conn);
            return Error();
        }
    }
    conn->Close();
    return Error("Client Stoped.");
}

// Installs a connection without negotiating or reading from it. On a stopped client setConn closes
// it at once. The timeout is taken as given: zero means no deadline here, not the configured
// default.
void RTSPClient::AttachConn(tcp::socket sock, std::chrono::nanoseconds timeout) {
    setConn(std::make_shared<RichConn>(std::move(sock), timeout, context_->Settings.ReadBufferSize()));
}

// The URL as it may appear in a request line, without user and password; empty when it does not
// parse.
std::string RTSPClient::requestURI() const {
    auto u = ParseURL(URL);
    if (!u) return "";
    u->DropUser();
    return u->String();
}

// Sends one request and, if asked to, reads its response. The headers are the caller's own map,
// and User-Agent and any Authorization chosen here are written into it. A refusal can return both
// a response and an error.
Task<ResponseResult> RTSPClient::RequestWithPath(std::string method, std::string path, HeaderMap& headers,
                                                 bool needResp) {
    auto self = shared_from_this();
    headers["User-Agent"] = Agent;
    // An Authorization set by the caller wins. Otherwise a remembered Digest challenge is answered
    // anew, as the digest depends on the method, while the Basic value is the same for every
    // request.
    if (!headers.contains("Authorization") && !authLine.empty()) {
        auto auth = DigestAuth(authLine, method, URL);
        if (auth && !auth->empty()) headers["Authorization"] = *auth;
    } else if (!headers.contains("Authorization") && !basicAuthValue_.empty()) {
        headers["Authorization"] = basicAuthValue_;
    }
    // A repeated request counts as a new one and gets its own number.
    ++Seq;
    std::string text = Sprintf("%s %s RTSP/1.0\r\n", method, path);
    text += Sprintf("CSeq: %d\r\n", Seq);
    for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
    text += "\r\n";
    Logger.Printf("[OUT]>>>\n%s", CutForLog(RedactRTSPMessage(text)));

    auto conn = GetConn();
    if (!conn) co_return ResponseResult{std::nullopt, Error(Stoped ? "Client Stoped." : "not connected")};
    Error err;
    try {
        // The text is a local of this coroutine, so the buffer stays valid while the write is
        // suspended.
        co_await conn->Write(asio::buffer(text));
    } catch (const boost::system::system_error& e) {
        err = IOError(e);
    }
    // A keepalive stops here. Its answer belongs to readLoop, which is reading the same
    // connection; a second reader would tear frames and messages apart.
    if (err || !needResp) co_return ResponseResult{std::nullopt, err};

    std::string transcript;
    auto result = co_await ReadRTSPResponse(*conn, Stoped, transcript);
    if (result.first) {
        Logger.Printf("<<<[IN]\n%s", CutForLog(RedactRTSPMessage(transcript)));
        // Keeps what follows the first space of the status line, with the method before it:
        // "RTSP/1.0 461 Unsupported Transport" to a SETUP becomes "SETUP: 461 Unsupported
        // Transport". negotiate uses this as the reason of a refusal.
        std::string_view status(transcript);
        status = status.substr(0, status.find("\r\n"));
        if (auto sp = status.find(' '); sp != std::string_view::npos) status.remove_prefix(sp + 1);
        lastStatus_ = method + ": " + std::string(status);
    }
    co_return result;
}

Task<ResponseResult> RTSPClient::Request(std::string method, HeaderMap& headers) {
    auto u = ParseURL(URL);
    if (!u) co_return ResponseResult{std::nullopt, Errorf("Url parse error:%v", u.error())};
    u->DropUser();
    co_return co_await RequestWithPath(std::move(method), u->String(), headers, true);
}

// The error covers sending only; whether and how the source answers is not known here.
Task<Error> RTSPClient::RequestNoResp(std::string method, HeaderMap& headers) {
    auto u = ParseURL(URL);
    if (!u) co_return Errorf("Url parse error:%v", u.error());
    u->DropUser();
    auto r = co_await RequestWithPath(std::move(method), u->String(), headers, false);
    co_return r.second;
}

// Turns a 401 into the Authorization value to retry with. An empty string means there is nothing
// to answer, either because the status is another one or because no usable scheme or credentials
// exist.
Result<std::string> RTSPClient::checkAuth(std::string_view method, const Response& resp) {
    if (resp.StatusCode != 401) return std::string();
    auto it = resp.Header.find("WWW-Authenticate");
    if (it == resp.Header.end()) return std::string();
    std::vector<std::string> offers;
    if (const auto* list = it->second.List()) offers = *list;
    else offers.push_back(*it->second.Text());
    // Digest wherever it is offered: Basic gives the password away.
    for (const auto& v : offers) {
        if (StartsWithNoCase(v, "Digest")) {
            // Remembering the challenge lets the following requests carry a digest from the start
            // instead of drawing a 401 each. Basic is forgotten so that it cannot be sent any
            // more.
            authLine = v;
            basicAuthValue_.clear();
            return DigestAuth(v, method, URL);
        }
    }
    for (const auto& v : offers)
        if (StartsWithNoCase(v, "Basic")) return basicAuth();
    if (offers.size() > 1) return Error("auth error");
    return std::string();
}

std::string RTSPClient::basicAuth() {
    auto u = ParseURL(URL);
    // Without credentials there is nothing to answer with: the 401 stands.
    if (!u || !u->HasUser) return std::string();
    // Kept for later requests as well, which then send it without being asked.
    basicAuthValue_ = "Basic " + Base64(u->User + ":" + u->Password);
    if (FirstBasicNotice(RedactedURL(URL)))
        ProcessLogf("camera at %s asks for Basic authentication: its password crosses the network in clear",
                    QuoteText(RedactedURL(URL)));
    return basicAuthValue_;
}

// Sends a request at most twice: once as it stands and once more with an answer to a 401. A second
// 401, as after a wrong password, is returned and not tried again. A challenge that replaces a
// remembered one is handled by the same retry.
Task<ResponseResult> RTSPClient::requestAnswering(std::string method, std::string path, HeaderMap headers) {
    HeaderMap first = headers;
    auto result = co_await RequestWithPath(method, path, first, true);
    // Success needs no retry, and an error without a response is a transport failure that
    // credentials cannot mend.
    if (!result.second || !result.first) co_return result;
    auto auth = checkAuth(method, *result.first);
    if (!auth || auth->empty()) co_return result;
    headers["Authorization"] = *auth;
    auto again = co_await RequestWithPath(method, path, headers, true);
    // When the retry brings no response, the 401 of the first try is returned beside the retry's
    // own error.
    if (!again.first) again.first = std::move(result.first);
    co_return again;
}

std::string RTSPClient::FailReason() const { return failReason_; }

// Marks the client as failed and passes the error on. A reason already set by negotiate is kept,
// since the status line says more than the general error text.
Error RTSPClient::failed(Error err) {
    Status = "Error";
    if (failReason_.empty()) failReason_ = err.String();
    return err;
}

// Dials the camera and leaves the rest to StartOnConn. The timeout bounds the whole of the
// connecting, and after that each single read and write. Holding self keeps the client alive
// across the suspensions.
Task<Error> RTSPClient::Start(std::chrono::nanoseconds timeout) {
    auto self = shared_from_this();
    timeout = EffectiveTimeout(timeout, context_->Settings);
    auto u = ParseURL(URL);
    if (!u) co_return failed(u.error());
    // The connection is plain TCP, so "rtsps" is turned down here along with any other scheme; the
    // case of "RTSP" does not matter.
    if (ToLower(u->Scheme) != "rtsp" || u->Hostname().empty()) co_return failed(Error("RTSP url is invalid"));
    std::string port = u->Port().empty() ? "554" : u->Port();
    auto sock = co_await Dial(u->Hostname(), port, timeout);
    if (!sock) co_return failed(sock.error());
    co_return co_await StartOnConn(std::move(*sock), timeout);
}

// Negotiates on a socket that is already connected and starts streaming. It has to run on the
// socket's loop, as RichConn's reads and writes do. The connection is published before negotiating
// so that Stop can close it and thereby end a request that is waiting.
Task<Error> RTSPClient::StartOnConn(tcp::socket sock, std::chrono::nanoseconds timeout) {
    auto self = shared_from_this();
    timeout = EffectiveTimeout(timeout, context_->Settings);
    auto conn = std::make_shared<RichConn>(std::move(sock), timeout, context_->Settings.ReadBufferSize());
    Error err = setConn(conn);
    if (!err) {
        try {
            err = co_await negotiate();
        } catch (...) {
            // Exceptions that negotiate does not turn into an Error must not leave the connection
            // or the port pairs behind either.
            release();
            throw;
        }
    }
    if (err) {
        // Nobody stops a client that never started: what it took goes now,
        // or every retry of the supervisor leaks a port pair and sockets.
        release();
        co_return failed(std::move(err));
    }
    // Media no longer passes the control connection: an idle one is no
    // sign of a dead source. Only now, so that an answer that never comes
    // still ends the negotiation.
    if (TransType.value == TRANS_TYPE_UDP) conn->SetTimeout(std::chrono::nanoseconds(0));
    Status = "OK";
    startStreaming(conn);
    co_return err;
}

// Unlike Stop, this neither raises Stoped nor runs the StopHandles. Both move the pointers out
// under the lock, so each resource is closed by just one of them, and the closing happens after
// the lock is given up.
void RTSPClient::release() {
    std::shared_ptr<RichConn> conn;
    std::shared_ptr<camrelay::UDPServer> udp;
    {
        std::lock_guard lk(mu_);
        conn = std::move(Conn);
        udp = std::move(UDPServer);
    }
    if (conn) conn->Close();
    if (udp) udp->Stop();
}

Task<Error> RTSPClient::negotiate() {
    auto u = ParseURL(URL);
    if (!u) co_return u.error();
    // Checked here as well because StartOnConn can be called without Start.
    if (ToLower(u->Scheme) != "rtsp" || u->Hostname().empty()) co_return Error("RTSP url is invalid");
    const std::string pullURI = requestURI();

    // A refusal's reason is its status line ("DESCRIBE: 401 Unauthorized").
    auto refused = [this](const ResponseResult& r) {
        // A response alone does not prove a refusal: after a retry that failed on the network, the
        // earlier 401 is still attached. The text of the error tells the two apart, and a network
        // error keeps its own wording.
        if (r.first && r.second.String().starts_with("Response StatusCode")) failReason_ = lastStatus_;
        return r.second;
    };

    HeaderMap optionsHeaders;
    optionsHeaders["Require"] = "implicit-play";
    auto options = co_await requestAnswering("OPTIONS", pullURI, std::move(optionsHeaders));
    // GStreamer's and VLC's RTSP servers, which many cameras are built on,
    // refuse "Require: implicit-play" with 551 and then serve the stream
    // all the same.
    const bool optionUnsupported = options.first && options.first->StatusCode == 551;
    if (options.second && !optionUnsupported) co_return refused(options);

    HeaderMap describeHeaders;
    describeHeaders["Accept"] = "application/sdp";
    auto describe = co_await requestAnswering("DESCRIBE", pullURI, std::move(describeHeaders));
    if (describe.second) co_return refused(describe);
    const std::string body = describe.first ? describe.first->Body : std::string();
    const std::string base = describe.first ? ControlBaseURL(*describe.first, pullURI) : pullURI;
    // An empty body fails here, so a DESCRIBE answered without a description ends the negotiation.
    auto medias = ParseSDPMedia(body);
    if (!medias) co_return medias.error();
    SDPRaw = body;

    std::string session;
    bool setUpAny = false;
    for (size_t i = 0; i < medias->size(); ++i) {
        const auto& m = (*medias)[i];
        const bool audio = m.Type == "audio";
        if (!audio && m.Type != "video") continue;
        if (audio) {
            AControl = m.Control;
            ACodec = m.Codec;
        } else {
            VControl = m.Control;
            VCodec = m.Codec;
        }
        const std::string setupURI = TrackURL(base, m.Control);
        HeaderMap headers;
        if (TransType.value == TRANS_TYPE_UDP) {
            // Stop may run on another thread: the server is handed over
            // under the lock, and one made after Stop stops at once.
            std::shared_ptr<camrelay::UDPServer> udp;
            {
                // Audio and video share one server, so the second section finds the one that the
                // first created.
                std::lock_guard lk(mu_);
                udp = UDPServer;
            }
            if (!udp) {
                udp = camrelay::UDPServer::NewUDPServer(std::weak_ptr<UDPServerOwner>(shared_from_this()));
                std::lock_guard lk(mu_);
                UDPServer = udp;
            }
            if (Stoped.load()) udp->Stop();
            if (Error e = audio ? udp->SetupAudio() : udp->SetupVideo()) {
                Logger.Printf(audio ? "Setup audio err.%v" : "Setup video err.%v", e);
                co_return e;
            }
            // The setup call has bound the pair by now, so these are the ports actually held, RTCP
            // one above RTP, for example client_port=20000-20001.
            headers["Transport"] = audio ? Sprintf("RTP/AVP/UDP;unicast;client_port=%d-%d", udp->APort,
                                                   udp->AControlPort)
                                         : Sprintf("RTP/AVP/UDP;unicast;client_port=%d-%d", udp->VPort,
                                                   udp->VControlPort);
        } else {
            // The channel numbers come from the table that onFrame later asks for a frame's type,
            // so the two must not drift apart.
            headers["Transport"] = audio
                                       ? Sprintf("RTP/AVP/TCP;unicast;interleaved=%d-%d", channels_.aRTPChannel, channels_.aRTPControlChannel)
                                       : Sprintf("RTP/AVP/TCP;unicast;interleaved=%d-%d", channels_.vRTPChannel, channels_.vRTPControlChannel);
        }
        // The first SETUP has no id yet; later ones name it so that the server adds the track to
        // the same session.
        if (!session.empty()) headers["Session"] = session;
        if (audio) {
            Logger.Printf("Parse DESCRIBE response, AUDIO AControl:%s, ACodec:%s, url:%s,Session:%s, "
                          "aRTPChannel:%d,aRTPControlChannel:%d",
                          RedactURLsInText(m.Control), m.Codec, RedactedURL(setupURI), session, channels_.aRTPChannel,
                          channels_.aRTPControlChannel);
        } else {
            Logger.Printf("Parse DESCRIBE response, VIDEO VControl:%s, VCode:%s, url:%s,Session:%s,"
                          "vRTPChannel:%d,vRTPControlChannel:%d",
                          RedactURLsInText(m.Control), m.Codec, RedactedURL(setupURI), session, channels_.vRTPChannel,
                          channels_.vRTPControlChannel);
        }
        auto setup = co_await requestAnswering("SETUP", setupURI, std::move(headers));
        // Some sources send RTP over UDP only and refuse interleaving with
        // 461 (VLC's RTSP output): the first SETUP is asked again over UDP.
        if (setup.second && setup.first && setup.first->StatusCode == 461 && !setUpAny &&
            TransType.value == TRANS_TYPE_TCP) {
            // This holds for the remaining sections too. The condition above requires TCP, so the
            // switch happens once, and only while no track has been set up over TCP.
            TransType = camrelay::TransType{TRANS_TYPE_UDP};
            // For the first section i wraps from 0 to the largest size_t, and the loop's ++i
            // brings it back to 0, which is well defined for an unsigned type.
            --i;  // this section once more
            continue;
        }
        if (setup.second) co_return refused(setup);
        setUpAny = true;
        // The id alone: ";timeout=" belongs to answers, and some servers
        // (VLC) do not know the session by the whole text.
        session = setup.first ? setup.first->HeaderText("Session") : std::string();
        // "12345678;timeout=60" becomes "12345678"; without a semicolon the whole text is kept.
        session = std::string(TrimSpace(std::string_view(session).substr(0, session.find(';'))));
        sessionID_ = session;
    }

    HeaderMap playHeaders;
    if (!session.empty()) playHeaders["Session"] = session;
    // The aggregate control URL is the base too: a server that named one
    // knows the session by it, not by the URL with a query that was asked
    // for (GStreamer answers 404 to that).
    auto play = co_await requestAnswering("PLAY", base, std::move(playHeaders));
    // A successful PLAY goes through refused as well: its error is empty and is returned unchanged
    // as success.
    co_return refused(play);
}

// The loop receives a shared pointer to the client, which keeps it alive until reading ends even
// if its owner lets go.
void RTSPClient::startStreaming(std::shared_ptr<RichConn> conn) {
    auto ex = conn->GetExecutor();
    Spawn(ex, readLoop(shared_from_this(), std::move(conn)));
}

// Runs for as long as the stream lasts. Each turn either takes one frame or one RTSP message from
// the buffered bytes or, when they hold neither in full, reads more from the socket.
Task<> RTSPClient::readLoop(std::shared_ptr<RTSPClient> self, std::shared_ptr<RichConn> conn) {
    Spawn(conn->GetExecutor(), keepaliveLoop(self, conn->GetExecutor()));
    // Set only after the negotiation, so that no response had to wait up to 40 ms for the tick.
    conn->SetReadCoalesce(kCameraReadCoalesce);
    // Dated back by 10 s, so the first statistics line of diagnose is due 20 s into the stream and
    // the later ones at least 30 s apart.
    auto lastStats = std::chrono::steady_clock::now() - 10s;
    try {
        // Interleaved frames are parsed in place from the read buffer, as
        // many as one read brought; each packet is made in one allocation
        // and handed to the pusher inline, on this loop.
        while (!Stoped.load()) {
            auto in = conn->Peek();
            size_t need = 1;
            if (!in.empty() && in[0] == kInterleavedMagic) {
                if (auto frame = PeekInterleaved(in, need)) {
                    onFrame(frame->channel, frame->packet, lastStats);
                    // Only after onFrame is done, because the packet is a view into the read
                    // buffer.
                    conn->Consume(frame->size());
                    continue;
                }
            } else if (!in.empty()) {
                const uint8_t b = in[0];
                // readMessage gets this byte as an argument, since it is gone from the buffer. The
                // loop then peeks afresh, as the old view does not survive the reads in between.
                conn->Consume(1);
                if (!co_await readMessage(*conn, b)) break;
                continue;
            }
            Error err;
            try {
                co_await conn->Fill(need);
            } catch (const boost::system::system_error& e) {
                err = IOError(e);
            }
            if (err) {
                // After Fill only the length of the old view may be used. It tells an end between
                // messages (empty) from one in the middle of a frame. After Stop the failure is
                // expected and is not logged.
                if (!Stoped.load())
                    Logger.Printf(in.empty() ? "client.connRW.ReadByte err:%v" : "io.ReadFull err:%v", err);
                break;
            }
        }
    } catch (const std::exception& e) {
        if (!Stoped.load()) Logger.Printf("client read err:%v", e.what());
    }
    // Whatever ended the loop, the stop handlers run and the connection is closed; if Stop caused
    // the end, this second call does nothing.
    Stop();
}

void RTSPClient::onFrame(int channel, std::span<const uint8_t> bytes, std::chrono::steady_clock::time_point& lastStats) {
    auto type = channels_.TypeOf(channel);
    if (!type) {
        // A frame on a channel that was not set up is dropped, and reading goes on with the next
        // one.
        Logger.Printf("unknow rtp pack type, channel:%v", channel);
        return;
    }
    auto pack = MakeRTPPack(*type, bytes);
    if (debugLogEnable) diagnose(*pack, lastStats);
    // The interleaved header counts as input too. Relaxed order is enough for a counter that
    // guards no other data.
    InBytes.fetch_add(static_cast<int64_t>(bytes.size() + kInterleavedHeaderBytes), std::memory_order_relaxed);
    for (const auto& handle : RTPHandles) handle(pack);
}

// An RTSP message on the media connection (in practice the answer to a
// keepalive): read, logged and dropped. False when reading has to end.
Task<bool> RTSPClient::readMessage(RichConn& conn, uint8_t first) {
    std::string text;
    std::string line;
    int64_t contentLen = 0;
    size_t headBytes = 0;
    bool firstLine = true;
    for (;;) {
        Error err;
        try {
            // The byte already taken may itself be the line's end. Calling ReadLine then would
            // swallow the line after it; as it is, the message ends as an empty one.
            if (firstLine && first == '\n') {
                line.clear();
            } else if (firstLine) {
                line = std::string(1, static_cast<char>(first));
                line += co_await conn.ReadLine(kMaxRTSPHeadBytes - 1);
            } else {
                // The limit applies to the whole head, not to a single line. With its newline a
                // line can take headBytes one past the limit, and the unsigned subtraction below
                // would then wrap to a huge allowance.
                if (headBytes >= kMaxRTSPHeadBytes) throw boost::system::system_error(asio::error::message_size);
                line = co_await conn.ReadLine(kMaxRTSPHeadBytes - headBytes);
            }
        } catch (const boost::system::system_error& e) {
            err = IOError(e);
        }
        if (err) {
            if (!Stoped.load()) Logger.Printf("client.connRW.ReadLine err:%v", err);
            co_return false;
        }
        firstLine = false;
        // Counted before the carriage return is removed, and with the newline that ReadLine drops,
        // so the sum is what the head took on the wire.
        headBytes += line.size() + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        text += line;
        text += "\r\n";
        if (line.starts_with("Content-Length:")) {
            // 15 is the length of "Content-Length:".
            auto lenText = TrimSpace(std::string_view(line).substr(15));
            auto n = Atoi(lenText);
            if (!n) {
                if (!Stoped.load()) Logger.Printf("strconv.Atoi err:%v, str:%v", n.error(), lenText);
                co_return false;
            }
            contentLen = *n;
        }
        if (line.empty()) break;
    }
    if (contentLen > 0) {
        // Tested before the string is allocated, so the announced length cannot claim more memory
        // than the limit. Zero and negative lengths never get here and count as no body.
        if (static_cast<uint64_t>(contentLen) > kMaxRTSPBodyBytes) {
            if (!Stoped.load()) Logger.Printf("RTSP body too large.ContentLength:%d", contentLen);
            co_return false;
        }
        std::string body(static_cast<size_t>(contentLen), '\0');
        bool failed = false;
        try {
            // The body has to be read although it is only logged: left in the stream, its bytes
            // would be taken for frames or new messages.
            co_await conn.ReadFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size()));
        } catch (const boost::system::system_error&) {
            failed = true;
        }
        if (failed) {
            if (!Stoped.load()) Logger.Printf("Read content err.ContentLength:%d", contentLen);
            co_return false;
        }
        text += body;
    }
    Logger.Printf("<<<[IN]\n%s", CutForLog(RedactRTSPMessage(text)));
    co_return true;
}

void RTSPClient::diagnose(const RTPPack& pack, std::chrono::steady_clock::time_point& lastStats) {
    if (auto info = ParseRTP(pack.Buffer)) {
        auto sn = static_cast<uint16_t>(info->SequenceNumber);
        // The casts follow the 16-bit wrap: after 65535 the next expected number is 0, so nothing
        // is reported. From 10 to 13 gives 13 - 10 - 1 = 2 lost. Zero in lastRtpSN means that
        // there is no earlier packet to compare with.
        if (lastRtpSN != 0 && sn != static_cast<uint16_t>(lastRtpSN + 1)) {
            Logger.Printf("%s, %d packets lost, current SN=%d, last SN=%d\n", String(),
                          static_cast<uint16_t>(sn - lastRtpSN - 1), sn, lastRtpSN);
        }
        lastRtpSN = sn;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - lastStats >= 30s) {
        Logger.Printf("%v read rtp frame.", String());
        lastStats = now;
    }
}

Task<> RTSPClient::keepaliveLoop([[maybe_unused]] std::shared_ptr<RTSPClient> self, Executor ex) {
    // An interval of zero or less turns keepalives off.
    if (OptionIntervalMillis <= 0) co_return;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    {
        // Published under the lock before Stoped is tested: either Stop finds the timer and
        // cancels it, or the loop sees the flag and never starts waiting.
        std::lock_guard lk(mu_);
        keepaliveTimer_ = timer;
    }
    while (!Stoped.load()) {
        timer->expires_after(std::chrono::milliseconds(OptionIntervalMillis));
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // The wait ends on expiry and on Stop's cancel alike, so the flag decides and ec is not
        // looked at.
        if (Stoped.load()) break;
        HeaderMap headers{{"Require", "implicit-play"}};
        // Over UDP nothing else tells the source that this session still
        // listens: without its id the keepalive lets it expire.
        if (TransType.value == TRANS_TYPE_UDP && !sessionID_.empty()) headers["Session"] = sessionID_;
        // Waiting for the write keeps one keepalive from overlapping the next, as RichConn allows
        // a single Write at a time. The answer is picked up by readLoop and dropped in
        // readMessage.
        co_await RequestNoResp("OPTIONS", headers);
    }
}

// May be called from any thread and more than once; the first call does the work. The stop
// handlers run on the calling thread, before the connection is closed and without mu_ held, so
// they may call methods that take it.
void RTSPClient::Stop() {
    if (Stoped.exchange(true)) return;
    for (const auto& handle : StopHandles) handle();
    std::shared_ptr<RichConn> conn;
    std::shared_ptr<asio::steady_timer> timer;
    std::shared_ptr<camrelay::UDPServer> udp;
    {
        std::lock_guard lk(mu_);
        conn = std::move(Conn);
        timer = std::move(keepaliveTimer_);
        udp = std::move(UDPServer);
    }
    if (conn) conn->Close();
    // A timer may not be used from two threads at once, so the cancel is posted to its own
    // executor. The captured pointer keeps the timer alive until then.
    if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    if (udp) udp->Stop();
}

}  // namespace camrelay
