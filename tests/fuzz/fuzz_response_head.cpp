// Response heads and bodies as the pull client reads them off a camera.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtsp/response_reader.hpp"
#include "support/mem_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static camrelay::asio::io_context ctx;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    camrelay::testing::MemReader reader(bytes);
    std::atomic<bool> stopped{false};
    std::string transcript;
    camrelay::ResponseResult result;
    bool done = false;
    // This only queues the coroutine; it runs inside ctx.run(). The locals it refers to therefore
    // have to outlive that call.
    camrelay::asio::co_spawn(ctx, camrelay::ReadRTSPResponse(reader, stopped, transcript),
                             [&](std::exception_ptr e, camrelay::ResponseResult r) {
                                 if (e) __builtin_trap();  // failures are error values, never exceptions
                                 result = std::move(r);
                                 done = true;
                             });
    // The context is static, and run() leaves it stopped once it is out of work. Without a restart
    // the next input would not run at all.
    ctx.restart();
    ctx.run();
    // If the coroutine were still waiting when the work ran out, done would be false.
    if (!done) __builtin_trap();
    if (result.first && result.first->Body.size() > size) __builtin_trap();
    if (transcript.size() > size + size) __builtin_trap();
    return 0;
}
