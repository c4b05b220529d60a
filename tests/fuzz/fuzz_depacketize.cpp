// A camera's H.264 RTP stream into NAL units, and those units back into RTP.
// Input: RTP packets, each behind a 16-bit big-endian length (a short last
// piece is taken as it is).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "media/stream.hpp"
#include "rtp/rtp_pack.hpp"
#include "rtp/rtp_transfer.hpp"
#include "length_prefixed.hpp"

using namespace camrelay;

namespace {

// The do/while makes the macro a single statement, so it also works in an if without braces.
#define CHECK(cond)                        \
    do {                                   \
        if (!(cond)) __builtin_trap();     \
    } while (0)

// Joins the pieces of a packet into one buffer, as a receiver would get them.
std::vector<uint8_t> Wire(const RTPPack& p) {
    std::vector<uint8_t> out;
    p.ForEachPiece([&](std::span<const uint8_t> s) { out.insert(out.end(), s.begin(), s.end()); });
    return out;
}

// The unit's entries must be views into the packets that own them.
void CheckUnit(const FrameInfo& f) {
    CHECK(!f.SubFrameInfos.empty());
    size_t total = 0;
    for (const auto& e : f.SubFrameInfos) {
        CHECK(!e.Data.empty());
        total += e.Data.size();
        if (!e.owner) {
            CHECK(e.Data.size() == 1);  // the rebuilt header byte
            CHECK(e.RtpData.empty());
            continue;
        }
        // The owner has lost its type, so this cast holds only while the depacketizer stores an
        // RTPPack there.
        const auto& buf = std::static_pointer_cast<const RTPPack>(e.owner)->Buffer;
        const uint8_t* lo = buf.data();
        const uint8_t* hi = buf.data() + buf.size();
        CHECK(e.Data.data() >= lo + RtpHeaderSize && e.Data.data() + e.Data.size() <= hi);
        if (!e.RtpData.empty()) {
            // RtpData must run to the very end of the packet buffer, and it has to leave room for
            // an RTP header besides the unit's bytes.
            CHECK(e.RtpData.data() >= lo && e.RtpData.data() + e.RtpData.size() == hi);
            CHECK(e.RtpData.size() >= e.Data.size() + RtpHeaderSize);
        }
    }
    // DataLen counts the rebuilt header byte too.
    CHECK(total == f.DataLen);
}

// Units the packetizer sends as they are come back byte for byte.
void CheckRoundTrip(const FrameInfo& f) {
    const int type = f.SubFrameInfos[0].Data[0] & 0x1F;
    // Types 1 to 23 are single NAL units; higher values mark aggregates and fragments. A unit
    // starting 0x65 (type 5) goes on, one starting 0x67 (type 7) returns here.
    if (type < 1 || type > 23 || type == 7 || type == 8) return;
    auto unit = std::make_shared<Packet>();
    unit->IsVideo = true;
    unit->Data = f.Slices();
    std::vector<uint8_t> want = unit->Bytes();

    // The receiver starts empty, so fragments left over in the outer RtpTransfer cannot mix with
    // this unit.
    RtpTransfer tx, rx;
    auto packets = tx.H2642Rtp(unit, 96, 1, 90000);
    CHECK(!packets.empty());
    std::vector<uint8_t> got;
    size_t units = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        auto w = Wire(*packets[i]);
        CHECK(w.size() <= OutRTPBufSize);
        const bool marker = (w[1] & 0x80) != 0;
        // The marker is expected only on the last of several packets: three packets give 0, 0, 1,
        // and a lone packet gives 0.
        CHECK(marker == (packets.size() > 1 && i + 1 == packets.size()));
        auto r = rx.GetH264FrameSlices(MakeRTPPack(RTP_TYPE_VIDEO, std::move(w)));
        CHECK(r.ok());
        // Success with a null result means that no unit is complete yet.
        if (!*r) continue;
        ++units;
        for (const auto& e : (*r)->SubFrameInfos) got.insert(got.end(), e.Data.begin(), e.Data.end());
    }
    CHECK(units == 1);
    CHECK(got == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Shared by all pieces of the input, since a fragmented unit is put together across packets.
    RtpTransfer t;
    ForEachLengthPrefixed(std::span<const uint8_t>(data, size), [&](std::span<const uint8_t> piece) {
        auto pack = MakeRTPPack(RTP_TYPE_VIDEO, std::vector<uint8_t>(piece.begin(), piece.end()));

        auto r = t.GetH264FrameSlices(pack);
        // A rejected packet must explain itself, but it does not end the run: the next piece goes
        // to the same RtpTransfer.
        if (!r.ok()) {
            CHECK(!r.error().String().empty());
            return;
        }
        if (!*r) return;
        const FrameInfo& f = **r;
        CheckUnit(f);
        const int64_t pts = t.CalPts(f.Timestamp);
        // Timestamps must stay within 33 bits, that is from 0 to 8589934591.
        CHECK(pts >= 0 && pts < (int64_t(1) << 33));
        CheckRoundTrip(f);
    });
    return 0;
}
