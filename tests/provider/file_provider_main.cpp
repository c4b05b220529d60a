// The service with a stream provider for other protocols installed, for the
// end-to-end tests only (it is built with the tests and never installed):
//   camrelay_file_provider FILE.h264 [service flags...]
// Every stream identifier that begins with "file" is served as FILE, an
// Annex-B H.264 stream, from its start, looped, at 25 pictures a second;
// one beginning with "vcodec1" is offered with video codec 1. When the
// consumer lets a stream go, "file provider: stream <id> released" goes to
// the process log.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "service/service.hpp"
#include "media/stream.hpp"
#include "rtp/h264_fixture.hpp"
#include "rtsp/configs.hpp"
#include "util/logger.hpp"
#include "util/runtime.hpp"

using namespace camrelay;

namespace {

struct Unit {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    uint32_t ms;
};

class FileProvider : public Modles {
public:
    FileProvider(std::vector<Unit> units, uint32_t loopMs) : units_(std::move(units)), loopMs_(loopMs) {}

    std::shared_ptr<Stream> GetStream(const MediaInfo& info) override {
        const bool file = info.StreamID.starts_with("file");
        if (!file && !info.StreamID.starts_with("vcodec1")) return nullptr;
        auto s = std::make_shared<Stream>();
        s->HasVideo = true;
        s->MediaInfo = info;
        s->MediaInfo.Vcodec = file ? CODEC_H264 : 1;
        Spawn(Runtime::Get().Next(), feed(s));
        return s;
    }

private:
    Task<> feed(std::shared_ptr<Stream> s) {
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t loop = 0;; ++loop) {
            for (const auto& u : units_) {
                const uint64_t ms = loop * loopMs_ + u.ms;
                const auto due = start + std::chrono::milliseconds(ms);
                if (const auto now = std::chrono::steady_clock::now(); due > now) co_await SleepFor(due - now);
                auto p = std::make_shared<Packet>();
                p->IsVideo = true;
                p->TimeStamp = static_cast<uint32_t>(ms);
                p->Data.push_back(FrameSlice{std::span<const uint8_t>(*u.bytes), u.bytes});
                if (!co_await s->Send(std::move(p))) {
                    ProcessLogf("file provider: stream %s released", s->MediaInfo.StreamID);
                    co_return;
                }
            }
        }
    }

    std::vector<Unit> units_;
    uint32_t loopMs_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE.h264 [service flags...]\n", argv[0]);
        return 2;
    }
    auto timed = testing::TimedNalus(testing::SplitAnnexB(testing::ReadFileBytes(argv[1])));
    if (timed.empty()) {
        std::fprintf(stderr, "%s: no H.264 units in %s\n", argv[0], argv[1]);
        return 2;
    }
    std::vector<Unit> units;
    for (auto& t : timed) units.push_back(Unit{std::make_shared<const std::vector<uint8_t>>(std::move(t.bytes)), t.ms});
    const uint32_t loopMs = units.back().ms + 40;
    GetInterfaces().SetModlesInterface(std::make_shared<FileProvider>(std::move(units), loopMs));

    std::vector<char*> rest{argv[0]};
    for (int i = 2; i < argc; ++i) rest.push_back(argv[i]);
    return RunService(static_cast<int>(rest.size()), rest.data());
}
