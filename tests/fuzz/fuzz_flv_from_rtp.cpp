// A camera's H.264 RTP stream, depacketized and timed as a viewer's sink
// does it, then written as FLV. Input: RTP packets, each behind a 16-bit
// big-endian length (a short last piece is taken as it is).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "flv/muxer.hpp"
#include "flv/write_batch.hpp"
#include "media/stream.hpp"
#include "rtp/rtp_pack.hpp"
#include "rtp/rtp_transfer.hpp"
#include "rtsp/rtsp2other_sink.hpp"
#include "length_prefixed.hpp"

using namespace camrelay;

namespace {

#define CHECK(cond)                    \
    do {                               \
        if (!(cond)) __builtin_trap(); \
    } while (0)

// The FLV bytes must be a header followed by whole tags whose sizes agree.
void CheckFlv(const std::vector<uint8_t>& b, size_t& tags) {
    CHECK(b.size() >= 13);
    CHECK(b[0] == 'F' && b[1] == 'L' && b[2] == 'V' && b[4] == 0x01);
    size_t off = 13;
    while (off < b.size()) {
        CHECK(off + 11 <= b.size());
        CHECK(b[off] == 9);
        const size_t size = size_t(b[off + 1]) << 16 | size_t(b[off + 2]) << 8 | b[off + 3];
        CHECK(size >= 5);
        const uint8_t* body = &b[off + 11];
        CHECK(off + 11 + size + 4 <= b.size());
        CHECK(body[0] == 0x17 || body[0] == 0x27);
        if (body[1] == 1) {
            // One or more NAL units, each behind its length.
            size_t o = 5;
            bool idr = false;
            while (o < size) {
                CHECK(o + 4 <= size);
                const size_t nal = size_t(body[o]) << 24 | size_t(body[o + 1]) << 16 | size_t(body[o + 2]) << 8 | body[o + 3];
                CHECK(nal >= 1 && o + 4 + nal <= size);
                idr = idr || (body[o + 4] & 0x1F) == 5;
                o += 4 + nal;
            }
            CHECK(idr == (body[0] == 0x17));
        } else {
            CHECK(body[1] == 0 && body[0] == 0x17);
        }
        const uint8_t* prev = body + size;
        const size_t p = size_t(prev[0]) << 24 | size_t(prev[1]) << 16 | size_t(prev[2]) << 8 | prev[3];
        CHECK(p == size + 11);
        off += 11 + size + 4;
        ++tags;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RtpTransfer t;
    flv::WriteBatch batch;
    auto muxer = flv::NewFLVMuxer(batch, true, false);
    std::vector<uint8_t> out = batch.Bytes();
    batch.Clear();
    ForEachLengthPrefixed(std::span<const uint8_t>(data, size), [&](std::span<const uint8_t> piece) {
        auto pack = MakeRTPPack(RTP_TYPE_VIDEO, std::vector<uint8_t>(piece.begin(), piece.end()));

        auto r = t.GetH264FrameSlices(pack);
        if (!r.ok() || !*r || (*r)->SubFrameInfos.empty()) return;
        FrameInfo& f = **r;
        const int64_t pts = t.CalPts(f.Timestamp);
        CHECK(pts >= 0 && pts < (int64_t(1) << 33));
        const uint32_t ms = uint32_t(pts * 1000 / 90000);
        std::vector<PacketPtr> packets;
        FramePackets(f, ms, packets);
        for (const auto& p : packets) CHECK(!p->Data.empty() && !p->Data[0].Data.empty());
        // The writer puts the units of one time into one tag.
        CHECK(!muxer->MuxerPicture(packets));
        // Tags wait in the batch across units, as in a writer that is behind.
        if (batch.Size() > 200000) {
            auto b = batch.Bytes();
            out.insert(out.end(), b.begin(), b.end());
            batch.Clear();
        }
    });
    auto b = batch.Bytes();
    out.insert(out.end(), b.begin(), b.end());
    size_t tags = 0;
    CheckFlv(out, tags);
    return 0;
}
