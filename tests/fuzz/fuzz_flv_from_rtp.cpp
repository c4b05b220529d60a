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
#include "hub/sink.hpp"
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
    RtpTransfer t;  // the viewer's clock
    flv::WriteBatch batch;
    auto muxer = flv::NewFLVMuxer(batch, true, false);
    std::vector<uint8_t> out = batch.Bytes();
    batch.Clear();
    std::vector<RTPPackPtr> frame;
    uint32_t frameTs = 0;
    // A frame is what the pusher batches: packets of one timestamp.
    auto flush = [&] {
        if (frame.empty()) return;
        auto f = MakeRTPFrame(std::move(frame));
        frame.clear();
        auto units = std::make_shared<const SinkUnits>(DepacketizeFrame(*f, 0));
        size_t n = 0;
        for (const auto& g : units->groups) {
            const int64_t pts = t.CalPts(g.timestamp);
            CHECK(pts >= 0 && pts < (int64_t(1) << 33));
            const uint32_t ms = uint32_t(pts * 1000 / 90000);
            std::vector<PacketPtr> packets;
            GroupPackets(units, g, ms, packets);
            CHECK(packets.size() == g.count);
            n += g.count;
            for (const auto& p : packets) {
                CHECK(p->Data.size() == 1 && !p->Data[0].Data.empty());
                // Each unit sits right after its own length.
                const uint8_t* l = p->Data[0].Data.data() - 4;
                CHECK((size_t(l[0]) << 24 | size_t(l[1]) << 16 | size_t(l[2]) << 8 | l[3]) == p->Data[0].Data.size());
            }
            // The writer puts the units of one time into one tag.
            CHECK(!muxer->MuxerPicture(packets));
        }
        CHECK(n == units->units.size());
        // Tags wait in the batch across frames, as in a writer that is behind.
        if (batch.Size() > 200000) {
            auto b = batch.Bytes();
            out.insert(out.end(), b.begin(), b.end());
            batch.Clear();
        }
    };
    ForEachLengthPrefixed(std::span<const uint8_t>(data, size), [&](std::span<const uint8_t> piece) {
        const uint32_t ts = piece.size() >= 8 ? uint32_t(piece[4]) << 24 | uint32_t(piece[5]) << 16 |
                                                    uint32_t(piece[6]) << 8 | piece[7]
                                              : frameTs;
        if (ts != frameTs) flush();
        frameTs = ts;
        frame.push_back(MakeRTPPack(RTP_TYPE_VIDEO, std::vector<uint8_t>(piece.begin(), piece.end())));
    });
    flush();
    auto b = batch.Bytes();
    out.insert(out.end(), b.begin(), b.end());
    size_t tags = 0;
    CheckFlv(out, tags);
    return 0;
}
