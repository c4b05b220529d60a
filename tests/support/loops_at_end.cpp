// The process-wide loops outlive main on purpose: the service leaves with
// _Exit. A test binary returns from main instead, and its statics (settings,
// interfaces, the in-process server) are destroyed while a loop may still
// answer a late peer, such as an ffmpeg that sends TEARDOWN as it is
// stopped. The loops stop once every test has run, before any static goes.
#include <gtest/gtest.h>

#include "util/runtime.hpp"

namespace {

class StopLoopsAtEnd : public ::testing::Environment {
public:
    void TearDown() override {
        auto& rt = camrelay::Runtime::Get();
        rt.Stop();
        rt.Join();
    }
};

[[maybe_unused]] const auto* const kStopLoops = ::testing::AddGlobalTestEnvironment(new StopLoopsAtEnd);

}  // namespace
