#pragma once
// A source with nothing behind it, for the tests of what keeps sources by
// path: a path, a URL, an identity of its own and its stop handlers.
#include <atomic>
#include <string>

#include "hub/source.hpp"

namespace camrelay::testing {

class FakeSource : public BasicSource {
public:
    // Its URL is `url`, or rtsp://fake<path>; its ID <path>#<n>, n counting
    // the fakes made.
    explicit FakeSource(std::string path, bool keepsPath = false, std::string url = "") : keeps_(keepsPath) {
        static std::atomic<int> n{0};
        ID = path + "#" + std::to_string(++n);
        URL = url.empty() ? "rtsp://fake" + path : std::move(url);
        Path = std::move(path);
        VCodec = "H264";
    }
    std::string String() const override { return "fake[" + URL + "]"; }
    std::string GetTransType() const override { return "TCP"; }
    Executor GetExecutor() const override { return {}; }
    void Stop() override {
        if (Stoped.exchange(true)) return;
        for (auto& h : StopHandles) h();
    }
    bool KeepsPath() const override { return keeps_; }

private:
    bool keeps_;
};

}  // namespace camrelay::testing
