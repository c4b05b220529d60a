/*
 * Turns the command line into a running relay. RunService parses the flags into the process-wide
 * settings, checks the UDP range and fills in the host, and only then starts the media servers,
 * because they take their ports from those settings and tasks read them without locks. The media
 * servers run on event-loop tasks, while the management API holds the calling thread until it
 * fails. A bad command line returns 2 to the caller; later failures end the process through
 * ExitProcess, with 2 for a media server and 1 for the API.
 */
#include "app/service.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "app/callback.hpp"
#include "app/camera_watch.hpp"
#include "app/http_server.hpp"
#include "app/local_ip.hpp"
#include "app/router.hpp"
#include "flv/http_flv_server.hpp"
#include "rtmp/server.hpp"
#include "rtsp/configs.hpp"
#include "rtsp/rtsp2other_stream.hpp"
#include "rtsp/server.hpp"
#include "rtsp/udp_port.hpp"
#include "util/logger.hpp"
#include "util/plog.hpp"
#include "util/runtime.hpp"
#include "util/textparse.hpp"
#include "util/url.hpp"

namespace camrelay {

namespace {

// Serves the API on the calling thread until serving fails.
Error listenAndServe(int64_t port, std::shared_ptr<Router> router) {
    auto srv = HttpServer::Listen(port, std::move(router));
    if (!srv) return srv.error();
    // The completion callback writes to this promise by reference, which works because the frame
    // stays blocked in get() until a value is set.
    std::promise<Error> done;
    auto s = *srv;
    asio::co_spawn(s->GetExecutor(), s->Serve(), [&done](std::exception_ptr e, Error err) {
        // An exception escaping Serve becomes a plain Error, so the caller has one kind of failure
        // to handle.
        if (e) err = Error("http server failed");
        done.set_value(std::move(err));
    });
    // Blocks, so the calling thread must not be one the server's executor depends on.
    return done.get_future().get();
}

// A listener that cannot listen ends the process, like the others.
template <class S>
void startOrExit(std::shared_ptr<S> server, const char* failure) {
    // Server and message are parameters, not captures: parameters are kept in the coroutine's
    // frame, while captures would die with the temporary lambda. Only the message pointer is kept,
    // so it must point to a string that lasts, such as a literal.
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<S> srv, const char* failure) -> Task<> {
        Error err = co_await srv->Start();
        if (err) {
            ProcessLogln(failure);
            std::cerr << err.String() << std::endl;
            ExitProcess(2);
        }
    }(std::move(server), failure));
}

}  // namespace

void DefineServiceFlags(FlagSet& fs, ServiceSettings& s) {
    fs.String(&s.callBackUrl, "c", "", "汇报状态服务端地址");
    fs.String(&s.localHost, "PublicIP", "", "本机ip");
    fs.Int(&s.RtspPort, "RtspPort", 554, "rtsp服务端口,默认为554");
    fs.Int(&s.HttpflvPort, "FlvPort", 1936, "http-flv服务端口,默认为1936");
    fs.Int(&s.RtmpPort, "RtmpPort", 1935, "rtmp服务端口,默认为1935");
    fs.Int(&s.HttpPort, "APIPort", 1088, "http接口服务端口,默认为1088");
    fs.Int(&s.udpPortMin, "UDPPortMin", 20000, "UDP端口范围最小值默认20000");
    fs.Int(&s.udpPortMax, "UDPPortMax", 40000, "UDP端口范围最大值默认40000");
    // Both timeouts go straight to variables of the rtmp namespace, not into s.
    fs.Int(&rtmp::readTimeout, "readTimeout", 10, "read time out");
    fs.Int(&rtmp::writeTimeout, "writeTimeout", 10, "write time out");
}

// Bounds are checked first, so min - 7 cannot overflow. The maximum may lie slightly below the
// minimum: with min 20000, 19993 passes and 19992 is refused.
Error CheckUDPPortRange(int64_t min, int64_t max) {
    if (min < 0 || min > 65535 || max < 0 || max > 65536)
        return Errorf("invalid UDP port range %d~%d: -UDPPortMin and -UDPPortMax must lie within 0 and 65536", min,
                      max);
    if (max < min - 7)
        return Errorf("invalid UDP port range %d~%d: -UDPPortMax lies more than 7 below -UDPPortMin", min, max);
    return Error();
}

void StartMediaServers() {
    auto server = GetServer();
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<Server> srv) -> Task<> {
        Error err = co_await srv->Start();
        if (err) {
            ProcessLogln("rtsp server exit, ", err.String());
            std::cerr << err.String() << std::endl;
            ExitProcess(2);
        }
    }(server));

    startOrExit(flv::NewHttpFlvServer(fmt::format(":{}", GetServiceSettings().HttpflvPort), rtspStreamInstance()),
                "httpflv server start failed!!!");
    startOrExit(rtmp::Server::NewRtmpServer(fmt::format(":{}", GetServiceSettings().RtmpPort), rtspStreamInstance()),
                "rtmp server start failed!!!");
}

void ExitProcess(int code) {
    // _Exit flushes no C streams and runs no exit handlers, so buffered output would be lost
    // without this.
    std::fflush(nullptr);
    std::_Exit(code);
}

int RunService(int argc, char** argv) {
    auto& s = GetServiceSettings();
    FlagSet fs(argc > 0 ? argv[0] : "camrelay");
    DefineServiceFlags(fs, s);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::ostringstream usage;
    if (fs.Parse(args, usage) != FlagSet::Outcome::Ok) {
        std::cerr << usage.str() << std::flush;
        return 2;
    }
    // Flags after a stray word would be silently ignored.
    if (!fs.Args().empty()) {
        std::cerr << "unexpected argument: " << fs.Args().front() << "\n";
        fs.Usage(std::cerr);
        std::cerr << std::flush;
        return 2;
    }

    if (Error err = CheckUDPPortRange(s.udpPortMin, s.udpPortMax)) {
        std::cerr << err.String() << std::endl;
        return 2;
    }
    SetPortRange(s.udpPortMin, s.udpPortMax);
    ProcessLogln("udp ports range: ", s.udpPortMin, "~", s.udpPortMax);
    if (!s.callBackUrl.empty()) {
        // An unusable callback URL is only logged, with its redacted form, and start-up goes on.
        if (auto problem = CallbackURLProblem(s.callBackUrl); !problem.empty())
            ProcessLogf("callback url %s cannot be used (%s): no status will be posted",
                        QuoteText(RedactedURL(s.callBackUrl)), problem);
    }
    if (s.localHost.empty()) s.localHost = getLocalIP();
    GetConfigs().SetlocalPublicIP(s.localHost).SetPort(s.RtspPort).SetGopCacheEnable(true);

    // The server is handed over before any listener starts, so no client can connect ahead of it.
    SetRtspServer(GetServer());
    UseRtspPulls(IpcManage::Default(), GetServer());
    StartMediaServers();

    // Printed before the port is opened, so this line does not prove that listening succeeded.
    WriteStdoutLine("http server start on [::]:" + std::to_string(s.HttpPort) + "\n");
    auto router = LoadRestRoutes();
    Error err = listenAndServe(s.HttpPort, std::move(router));
    ProcessLogln(err.String());
    ExitProcess(1);
}

}  // namespace camrelay
