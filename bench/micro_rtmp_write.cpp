// Cost of the RTMP send path per video message: chunking a frame given as
// slices into the outgoing batch, and the gathered flush, over a transport
// that only counts what it is handed (no system call).
#include <benchmark/benchmark.h>

#include "rtmp/conn.hpp"

using namespace camrelay;
using namespace camrelay::rtmp;

namespace {

class NullTransport : public Transport {
public:
    explicit NullTransport(Executor ex) : ex_(std::move(ex)) {}
    Task<IoResult> ReadSome(std::span<uint8_t>) override { co_return IoResult{asio::error::eof, 0}; }
    Task<boost::system::error_code> WriteAll(std::span<const asio::const_buffer> bufs) override {
        pieces += bufs.size();
        bytes += asio::buffer_size(bufs);
        co_return boost::system::error_code();
    }
    void SetDeadline(Deadline) override {}
    void Close() override {}
    std::string RemoteAddr() const override { return ""; }
    std::string LocalAddr() const override { return ""; }
    Executor GetExecutor() override { return ex_; }
    size_t pieces = 0, bytes = 0;

private:
    Executor ex_;
};

// A batch of `frames` video messages of `size` bytes (tag header, length
// prefix, NAL unit as three slices) at chunk size 1024, then one flush.
void BM_WriteBatch(benchmark::State& state) {
    const size_t frames = size_t(state.range(0)), size = size_t(state.range(1));
    asio::io_context ctx;
    auto t = std::make_unique<NullTransport>(ctx.get_executor());
    auto* nt = t.get();
    auto conn = Conn::NewConn(std::move(t), 4096);
    (void)conn->Write(Conn::NewSetChunkSize(1024));
    auto head = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{0x27, 1, 0, 0, 0, 0, 0, 0, 0});
    auto nal = std::make_shared<std::vector<uint8_t>>(size, 0x41);
    ChunkStream c;
    c.TypeID = TAG_VIDEO;
    c.StreamID = 1;
    c.DataSlices = {{std::span<const uint8_t>(head->data(), 5), head},
                    {std::span<const uint8_t>(head->data() + 5, 4), head},
                    {std::span<const uint8_t>(*nal), nal}};
    uint32_t ts = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < frames; ++i) {
            c.Timestamp = ts += 40;
            (void)conn->Write(c);
        }
        asio::co_spawn(ctx, conn->Flush(), asio::detached);
        ctx.restart();
        ctx.run();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * frames));
    state.SetBytesProcessed(int64_t(nt->bytes));
    state.counters["pieces/frame"] = double(nt->pieces) / double(state.iterations() * frames);
}
BENCHMARK(BM_WriteBatch)->Args({1, 2000})->Args({1, 30000})->Args({32, 2000})->Args({32, 30000});

}  // namespace

BENCHMARK_MAIN();
