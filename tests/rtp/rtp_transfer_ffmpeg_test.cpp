// The packetizer's RTP with ffmpeg as the receiver: what a stock player makes
// of our packets is the original stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "rtp/h264_fixture.hpp"
#include "rtp/rtp_transfer.hpp"
#include "support/process.hpp"

using namespace camrelay;
using namespace camrelay::testing;

namespace {

// An even UDP port whose neighbour is free too (RTP and RTCP), loopback only.
int FreePortPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int a = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            close(a);
            continue;
        }
        int port = ntohs(addr.sin_port);
        close(a);
        if (port % 2 != 0 || port + 1 > 65535) continue;
        bool free = true;
        for (int p : {port, port + 1}) {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            addr.sin_port = htons(uint16_t(p));
            free = free && bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            close(s);
        }
        if (free) return port;
    }
    return -1;
}

// Whether a UDP socket is bound to `port` (ffmpeg has opened its input).
bool UdpPortBound(int port) {
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    std::ifstream in("/proc/net/udp");
    std::string line;
    while (std::getline(in, line)) {
        // "  sl  local_address rem_address ..."; the local address is the second field.
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto local = line.substr(colon + 2, 13);
        if (local.size() == 13 && local.substr(8) == want) return true;
    }
    return false;
}

bool HaveFfmpeg() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

}  // namespace

TEST(H2642RtpWithFfmpeg, FfmpegReceivesTheStream) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
    const int port = FreePortPair();
    ASSERT_GT(port, 0);
    const auto dir = std::filesystem::temp_directory_path();
    const std::string tag = "camrelay-rtpx-" + std::to_string(getpid());
    const auto sdp = dir / (tag + ".sdp"), out = dir / (tag + ".h264"), log = dir / (tag + ".log");
    {
        std::ofstream f(sdp);
        f << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=camrelay\nc=IN IP4 127.0.0.1\nt=0 0\n"
          << "m=video " << port << " RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n";
    }
    std::filesystem::remove(out);
    // One pass copies the received units, one decodes them; each stops after
    // the fixture's 30 pictures, which the second round of sending pushes out.
    Child ffmpeg({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp",
                  "-analyzeduration", "400000", "-i", sdp.string(), "-map", "0:v", "-c", "copy", "-frames:v", "30",
                  "-f", "h264", "-y", out.string(), "-map", "0:v", "-frames:v", "30", "-f", "null", "-"},
                 log.string());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!UdpPortBound(port) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(UdpPortBound(port)) << "ffmpeg did not open its input";

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // The header byte as a slice of its own, as frames from RTP arrive, so the
    // stream goes as single units, STAP-A and FU-A alike.
    const auto units = FixtureTimedNalus();
    RtpTransfer tx;
    for (uint32_t round = 0; round < 2; ++round) {
        for (const auto& u : units) {
            auto frame = NaluPacket(u.bytes, u.ms + round * 1200);
            auto whole = frame->Data[0];
            auto split = std::make_shared<Packet>(*frame);
            split->Data = {FrameSlice{whole.Data.first(1), whole.owner}, FrameSlice{whole.Data.subspan(1), whole.owner}};
            for (const auto& p : tx.H2642Rtp(split, 96, 0x2468ACE, 90000)) {
                auto w = WireBytes(*p);
                ASSERT_EQ(sendto(s, w.data(), w.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                          ssize_t(w.size()));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    close(s);
    const int status = ffmpeg.Wait(std::chrono::seconds(20));
    const auto ffmpegLog = ReadFile(log.string());
    EXPECT_EQ(status, 0) << ffmpegLog;
    // Decoded without a complaint (a picture split by misplaced parameter
    // sets shows up as concealed errors).
    EXPECT_EQ(ffmpegLog, "");

    // ffmpeg writes each unit with a start code, the parameter sets where
    // the STAP-A carried them.
    auto received = SplitAnnexB(ReadFileBytes(out));
    auto expected = AsPacketized(units);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    std::filesystem::remove(sdp);
    std::filesystem::remove(out);
    std::filesystem::remove(log);
}
