#include "service/service.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/callback.hpp"
#include "app/camera_watch.hpp"
#include "app/http_server.hpp"
#include "app/ipc_manage.hpp"
#include "app/lifecycle.hpp"
#include "app/local_ip.hpp"
#include "app/router.hpp"
#include "registry/setup.hpp"
#include "flv/http_flv_server.hpp"
#include "rtmp/server.hpp"
#include "rtsp/configs.hpp"
#include "hub/pusher.hpp"
#include "hub/registry.hpp"
#include "hub/rtsp_stream.hpp"
#include "rtsp_server/server.hpp"
#include "rtsp/udp_port.hpp"
#include "util/logger.hpp"
#include "util/runtime.hpp"
#include "util/textparse.hpp"
#include "util/url.hpp"

namespace camrelay {

namespace {

// Set by the first stop signal: from then on a server whose accept loop
// ends is no failure.
std::atomic<bool> stopping{false};

// What RunService makes and hands down: the listeners and the registry of
// published paths they share, for readiness and the orderly stop.
struct Listeners {
    std::shared_ptr<PathRegistry> paths;
    std::shared_ptr<RTSPStream> streams;
    std::shared_ptr<Server> rtsp;
    std::shared_ptr<flv::HttpFlVServer> flv;
    std::shared_ptr<rtmp::Server> rtmp;
    std::shared_ptr<HttpServer> api;
    // The camera registry, and its status posts to the callback URL (none
    // without one).
    std::shared_ptr<IpcManage> cameras;
    std::shared_ptr<StatusPoster> poster;
};

// What the main thread waits for: the end of the API's serving, or a stop.
struct MainWake {
    std::mutex mu;
    std::condition_variable cv;
    bool served = false;
    Error serveErr;
    int stopSignal = 0;
} wake;

// A listener that cannot listen ends the process, like the others.
template <class S>
void startOrExit(std::shared_ptr<S> server, const char* failure) {
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<S> srv, const char* failure) -> Task<> {
        Error err = co_await srv->Start();
        if (err && !stopping.load()) {
            ProcessLogln(failure);
            std::cerr << err.String() << std::endl;
            ExitProcess(2);
        }
    }(std::move(server), failure));
}

// Waits until every media listener has its port (a failing one ends the
// process meanwhile), or a stop begins.
void waitMediaListeners(const Listeners& listeners) {
    for (;;) {
        {
            std::lock_guard lk(wake.mu);
            if (wake.stopSignal != 0 || wake.served) return;
        }
        if (listeners.rtsp->BoundPort() != 0 && listeners.flv->Port() != 0 && listeners.rtmp->BoundPort() != 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The orderly stop. Every step is bounded: the offline posts by 5 s from
// the start of the stop, the viewers' last writes by 7 s.
void stopGracefully(const Listeners& listeners, int sig) {
    const auto begun = std::chrono::steady_clock::now();
    NotifyStopping();
    ProcessLogf("%s received: stopping", SignalName(sig));

    // No new connections; the accept loops end.
    if (listeners.api) listeners.api->Close();
    auto pushers = listeners.paths->GetPushers();
    listeners.rtsp->Stop();
    listeners.flv->CloseListener();
    listeners.rtmp->Stop();

    // Every camera goes offline (its post is owed to the platform) and its
    // pull ends; nothing restarts it.
    const auto& reg = listeners.cameras;
    reg->Close();
    for (const auto& info : reg->queryIPC("")) info->Stop();

    // Every other published stream ends as on its sender's TEARDOWN: its
    // RTSP players' sessions end, its HTTP-FLV and RTMP viewers' streams
    // close, so that their answers end after whole tags.
    for (const auto& [path, pusher] : pushers) pusher->Stop();

    if (!WaitStatusPosts(listeners.poster.get(), begun + std::chrono::seconds(5)))
        ProcessLogln("stopping: status posts still undelivered after 5 s are dropped");
    const auto viewersDue = begun + std::chrono::seconds(7);
    while (listeners.streams->Held() != 0 && std::chrono::steady_clock::now() < viewersDue)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ProcessLogln("stopped");
}

// However the orderly stop fares, the process ends within 10 s of the
// signal.
void stopWatchdog() {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(9500));
        ProcessLogln("stopping took too long: exiting now");
        ExitProcess(0);
    }).detach();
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
    fs.Int(&rtmp::readTimeout, "readTimeout", 10, "read time out");
    fs.Int(&rtmp::writeTimeout, "writeTimeout", 10, "write time out");
    fs.String(&s.dbPath, "db", "", "camera registry kept in this SQLite file across restarts");
    fs.String(&s.etcdEndpoints, "etcd", "", "etcd v3 endpoints (comma-separated URLs): registry shared by a cluster of relays");
    fs.String(&s.nodeID, "NodeID", "", "this relay's identity in the cluster (default PublicIP:APIPort)");
    fs.String(&s.etcdPrefix, "etcdPrefix", "/camrelay/", "prefix of the cluster's keys in etcd");
}

Error CheckUDPPortRange(int64_t min, int64_t max) {
    if (min < 0 || min > 65535 || max < 0 || max > 65536)
        return Errorf("invalid UDP port range %d~%d: -UDPPortMin and -UDPPortMax must lie within 0 and 65536", min,
                      max);
    if (max < min - 7)
        return Errorf("invalid UDP port range %d~%d: -UDPPortMax lies more than 7 below -UDPPortMin", min, max);
    return Error();
}

// Starts the RTSP, HTTP-FLV and RTMP servers on tasks of their own; a
// server that fails ends the process.
static void startMediaServers(Listeners& listeners) {
    auto server = listeners.rtsp;
    Spawn(Runtime::Get().Next(), [](std::shared_ptr<Server> srv) -> Task<> {
        Error err = co_await srv->Start();
        if (err && !stopping.load()) {
            ProcessLogln("rtsp server exit, ", err.String());
            std::cerr << err.String() << std::endl;
            ExitProcess(2);
        }
    }(server));

    listeners.flv =
        flv::NewHttpFlvServer(fmt::format(":{}", GetServiceSettings().HttpflvPort), listeners.streams);
    startOrExit(listeners.flv, "httpflv server start failed!!!");
    listeners.rtmp =
        rtmp::Server::NewRtmpServer(fmt::format(":{}", GetServiceSettings().RtmpPort), listeners.streams);
    startOrExit(listeners.rtmp, "rtmp server start failed!!!");
}

void ExitProcess(int code) {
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
    WatchStopSignals([](int sig) {
        stopping = true;
        std::lock_guard lk(wake.mu);
        wake.stopSignal = sig;
        wake.cv.notify_all();
    });

    SetPortRange(s.udpPortMin, s.udpPortMax);
    ProcessLogln("udp ports range: ", s.udpPortMin, "~", s.udpPortMax);
    ProcessLogln(DescriptorLimitText(RaiseDescriptorLimit()));
    if (!s.callBackUrl.empty()) {
        if (auto problem = CallbackURLProblem(s.callBackUrl); !problem.empty())
            ProcessLogf("callback url %s cannot be used (%s): no status will be posted",
                        QuoteText(RedactedURL(s.callBackUrl)), problem);
    }
    if (s.localHost.empty()) s.localHost = getLocalIP();
    auto registry = OpenRegistry(s);
    if (!registry) {
        std::cerr << registry.error().String() << std::endl;
        return 2;
    }
    GetConfigs().SetlocalPublicIP(s.localHost).SetPort(s.RtspPort).SetGopCacheEnable(true);

    // One registry of published paths, shared by the RTSP server, the
    // camera pulls, the FLV and RTMP viewers and the status watchers. The
    // process ends from inside this call: what it makes lives until then.
    Listeners listeners;
    listeners.paths = PathRegistry::New();
    // The RTSP side gets the settings and collaborators as they are now.
    listeners.rtsp = Server::New(listeners.paths, GetConfigs().GetPort(), CurrentRtspContext());
    SetDefaultServer(listeners.rtsp);
    listeners.streams = std::make_shared<RTSPStream>(listeners.paths);
    if (!s.callBackUrl.empty()) listeners.poster = StatusPoster::New(s.callBackUrl);
    listeners.cameras = IpcManage::New();
    UseRtspPulls(listeners.cameras, listeners.paths, listeners.poster);
    startMediaServers(listeners);

    WriteStdoutLine("http server start on [::]:" + std::to_string(s.HttpPort) + "\n");
    auto router = LoadRestRoutes(listeners.cameras, listeners.paths);
    (*registry)->Start(listeners.cameras, listeners.paths);
    auto api = HttpServer::Listen(s.HttpPort, std::move(router));
    if (!api) {
        ProcessLogln(api.error().String());
        ExitProcess(1);
    }
    listeners.api = *api;
    asio::co_spawn(listeners.api->GetExecutor(), listeners.api->Serve(), [](std::exception_ptr e, Error err) {
        if (e) err = Error("http server failed");
        std::lock_guard lk(wake.mu);
        wake.served = true;
        wake.serveErr = std::move(err);
        wake.cv.notify_all();
    });

    waitMediaListeners(listeners);
    NotifyReady();

    std::unique_lock lk(wake.mu);
    wake.cv.wait(lk, [] { return wake.served || wake.stopSignal != 0; });
    if (wake.stopSignal != 0) {
        const int sig = wake.stopSignal;
        lk.unlock();
        stopWatchdog();
        stopGracefully(listeners, sig);
        ExitProcess(0);
    }
    // Serving ends by itself only with an error.
    Error err = wake.serveErr;
    lk.unlock();
    ProcessLogln(err.String());
    ExitProcess(1);
}

}  // namespace camrelay
