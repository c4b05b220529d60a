// The pull client against a real RTSP server: GStreamer's, run by
// tests/integration/camera.py with an H.264 test pattern behind Digest auth.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "rtp/rtp_parser.hpp"
#include "rtsp_client/rtsp_client.hpp"

extern char** environ;

using namespace camrelay;
using namespace std::chrono_literals;

namespace {

uint16_t FreePort() {
    asio::io_context ctx;
    tcp::acceptor a(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

// camera.py as a child process, ended by its PID.
class Camera {
public:
    Camera(uint16_t port, const std::string& user, const std::string& password) {
        auto script = std::filesystem::path(CAMRELAY_INTEGRATION_DIR) / "camera.py";
        std::vector<std::string> args = {"/usr/bin/python3", script.string(), "--port", std::to_string(port),
                                         "--mount", "/cam", "--user", user, "--password", password};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Camera() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st;
            for (int i = 0; i < 50 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
            if (::waitpid(pid_, &st, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
            }
        }
        if (out_ >= 0) ::close(out_);
    }

    // Waits for the "READY" line.
    bool WaitReady(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string got;
        while (pid_ > 0 && out_ >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
            char buf[256];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            got.append(buf, static_cast<size_t>(n));
            if (got.find("READY\n") != std::string::npos) return true;
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

struct Packets {
    std::mutex mu;
    std::vector<RTPPackPtr> all;
    size_t Size() {
        std::lock_guard lk(mu);
        return all.size();
    }
};

}  // namespace

// Over both transports: interleaved, and RTP over UDP on ports of the
// client's own.
TEST(RTSPClientCamera, PullsH264BehindDigestAuth) {
    const uint16_t port = FreePort();
    Camera cam(port, "admin", "s3cr@t");
    ASSERT_TRUE(cam.WaitReady(20s)) << "camera.py did not start";

    {
        auto bad = NewRTSPClient("rtsp://admin:wrong@127.0.0.1:" + std::to_string(port) + "/cam", 0, "t");
        ASSERT_TRUE(bad);
        auto f = asio::co_spawn(Runtime::Get().Next(), (*bad)->Start(5s), asio::use_future);
        EXPECT_EQ(f.get().String(), "Response StatusCode is :401");
        (*bad)->Stop();
    }

    for (int trans : {TRANS_TYPE_TCP, TRANS_TYPE_UDP}) {
        SCOPED_TRACE(TransTypeString(trans));
        auto made = NewRTSPClient("rtsp://admin:s3cr%40t@127.0.0.1:" + std::to_string(port) + "/cam", 400,
                                  "camrelay-test");
        ASSERT_TRUE(made) << made.error().String();
        auto client = *made;
        client->TransType = TransType{trans};
        auto packets = std::make_shared<Packets>();
        client->RTPHandles.push_back([packets](const RTPPackPtr& p) {
            std::lock_guard lk(packets->mu);
            packets->all.push_back(p);
        });
        auto started = asio::co_spawn(Runtime::Get().Next(), client->Start(5s), asio::use_future);
        ASSERT_EQ(started.wait_for(15s), std::future_status::ready);
        Error err = started.get();
        ASSERT_FALSE(err) << err.String();
        EXPECT_EQ(client->VCodec, "H264");
        EXPECT_NE(client->SDPRaw.find("m=video"), std::string::npos);

        // Media keeps flowing across several keepalives (400 ms apart), with a
        // key frame's parameter sets (SPS 7) among the first seconds.
        const auto begin = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begin < 3s && !client->Stoped) std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(client->Stoped.load());
        size_t before = packets->Size();
        std::this_thread::sleep_for(500ms);
        EXPECT_GT(packets->Size(), before);

        bool sawSPS = false;
        size_t video = 0;
        {
            std::lock_guard lk(packets->mu);
            for (const auto& p : packets->all) {
                if (p->Type.value != RTP_TYPE_VIDEO) continue;
                ++video;
                auto info = ParseRTP(p->Buffer);
                ASSERT_TRUE(info);
                EXPECT_EQ(info->PayloadType, 96);
                uint8_t nal = info->Payload[0] & 0x1f;
                if (nal == 7 || (nal == 24 && info->Payload.size() > 3 && (info->Payload[3] & 0x1f) == 7)) sawSPS = true;
            }
        }
        EXPECT_GT(video, 20u);
        EXPECT_TRUE(sawSPS);
        EXPECT_GT(client->InBytes.load(), 1000);
        if (trans == TRANS_TYPE_UDP) {
            ASSERT_NE(client->UDPServer, nullptr);
            EXPECT_GT(client->UDPServer->VPort, 0);
        }
        client->Stop();
        EXPECT_TRUE(client->Stoped.load());
    }
}
