/*
 * Drives RtpTransfer in both directions, along with RTP header parsing, timestamp smoothing and
 * the bit writer. Small builders make packets and frames by hand, and table tests compare the
 * results byte for byte. A transfer carries state from call to call: the unit under assembly, the
 * next sequence number, the stored parameter sets and the running time. Tables therefore take a
 * fresh transfer per case, while the multi-step tests depend on the order of their calls. The
 * closing tests send a fixture stream through packetizer and depacketizer, then feed ffmpeg's
 * packets to the depacketizer alone.
 */
#include "rtp/rtp_transfer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "rtp/bits.hpp"
#include "rtp/h264_fixture.hpp"

using namespace camrelay;
using camrelay::testing::FixtureFfmpegRtp;
using camrelay::testing::AsPacketized;
using camrelay::testing::FixtureNalus;
using camrelay::testing::FixtureTimedNalus;
using camrelay::testing::NaluPacket;
using camrelay::testing::WireBytes;

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is seed + 7 * i modulo 256. As 7 is odd, the values repeat only after 256 bytes, so a
// fragment that is shifted, lost or swapped shows up in a comparison.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// An RTP packet: version 2, payload type 96, the given first byte flags.
Bytes Rtp(const Bytes& payload, uint32_t ts = 0x11223344, uint16_t seq = 7, uint8_t b0 = 0x80) {
    // The second byte is a bare 96, so the marker bit is clear. The SSRC is fixed at 0xCAFEBABE,
    // which the parsing tests expect. Flags in b0 only announce a CSRC list, an extension or
    // padding; the caller has to supply those bytes in the payload.
    Bytes p = {b0, 96, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8),
               uint8_t(ts), 0xCA, 0xFE, 0xBA, 0xBE};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The bytes of a delivered unit, its entries concatenated.
Bytes UnitBytes(const FrameInfo& f) {
    // For a fragmented unit the first entry is the rebuilt NAL header byte, so the result is the
    // complete unit and can be compared with the original.
    Bytes out;
    for (const auto& e : f.SubFrameInfos) out.insert(out.end(), e.Data.begin(), e.Data.end());
    return out;
}

// An empty string means success, and that includes a successful call that completed no unit and
// returned a null pointer.
std::string ErrorOf(const Result<FrameInfo*>& r) { return r.ok() ? "" : r.error().String(); }

// Compares addresses, not contents: it holds only if inner lies in the memory of outer, which is
// how the tests tell a view from a copy.
bool Contains(std::span<const uint8_t> outer, std::span<const uint8_t> inner) {
    return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

// The fixed header fields of a written packet.
struct Head {
    bool marker;
    int pt;
    uint16_t seq;
    uint32_t ts;
    uint32_t ssrc;
};
// Needs at least 12 bytes. The bytes are widened to 32 bits before the shift by 24, because a byte
// of 0x80 or more would not fit a signed int there.
Head HeadOf(const Bytes& p) {
    return Head{(p[1] & 0x80) != 0, p[1] & 0x7F, uint16_t(p[2] << 8 | p[3]),
                uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7],
                uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11]};
}

// Each slice gets a heap buffer of its own, so neighbouring slices are not contiguous in memory.
// The span is taken from the shared copy and stored with its owner, which keeps the view valid
// after the argument is gone.
PacketPtr SlicedPacket(const std::vector<Bytes>& slices, uint32_t ms = 40) {
    auto p = std::make_shared<Packet>();
    p->IsVideo = true;
    p->TimeStamp = ms;
    for (const auto& s : slices) {
        auto owned = std::make_shared<const Bytes>(s);
        p->Data.push_back(FrameSlice{std::span<const uint8_t>(*owned), owned});
    }
    return p;
}

}  // namespace

// ------------------------------------------------------------ header parsing

TEST(ParseRTPHeader, FieldsAndPayloadBounds) {
    // The announced word count and the bytes that really follow are set apart, so the two can
    // disagree. With 2 words and 13 bytes the payload starts at 12 + 4 + 8 = 24 and has 5 bytes; 3
    // words need 12 bytes, and 11 are too few.
    auto ext = [](uint16_t words, size_t after) {
        Bytes p = Rtp({}, 1, 1, 0x90);
        Bytes e = {0xBE, 0xDE, uint8_t(words >> 8), uint8_t(words)};
        p.insert(p.end(), e.begin(), e.end());
        auto tail = Pattern(after, 1);
        p.insert(p.end(), tail.begin(), tail.end());
        return p;
    };
    // Needs len above 12, as the last payload byte is overwritten with the padding count. Of 40
    // bytes, 28 follow the header: a count of 4 leaves 24, 28 leaves none, and 29 is an error.
    auto padded = [](uint8_t pad, size_t len) {
        Bytes p = Rtp(Pattern(len - 12, 3), 1, 1, 0xA0);
        p.back() = pad;
        return p;
    };
    struct Case {
        const char* name;
        Bytes packet;
        long payloadOffset;  // -1: none
        size_t payloadSize;
    };
    // Two outcomes are kept apart: a payload of zero bytes is still a valid parse, while any
    // length that runs past the packet gives no result. ParseRTP differs on both points, since it
    // clamps bad lengths and returns nothing for an empty payload.
    const Case cases[] = {
        {"11 bytes", Bytes(11, 0x80), -1, 0},
        {"header only: empty payload", Rtp({}), 12, 0},
        {"CSRC list past the end", Rtp({}, 1, 1, 0x81), -1, 0},
        {"CSRC list skipped", Rtp(Pattern(10, 0), 1, 1, 0x82), 20, 2},
        {"extension header cut", Cat({Rtp({}, 1, 1, 0x90), Bytes{0xBE, 0xDE, 0}}), -1, 0},
        {"extension longer than packet", ext(3, 11), -1, 0},
        {"extension skipped", ext(2, 13), 24, 5},
        {"padding of 4", padded(4, 40), 12, 24},
        {"padding eats the payload", padded(28, 40), 12, 0},
        {"padding longer than payload", padded(29, 40), -1, 0},
        {"padding longer than packet", padded(200, 20), -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = ParseRTPHeader(c.packet);
        if (c.payloadOffset < 0) {
            EXPECT_FALSE(h);
            continue;
        }
        ASSERT_TRUE(h);
        EXPECT_EQ(h->Payload.data(), c.packet.data() + c.payloadOffset);  // a view, never a copy
        EXPECT_EQ(h->Payload.size(), c.payloadSize);
    }

    // The second byte holds the marker and payload type 33 together, so the two must be separated.
    // The extension length is expected in 32-bit words, 2 here, not as 8 bytes.
    auto p = ext(2, 13);
    p[1] = 0x80 | 33;
    auto h = ParseRTPHeader(p);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->V, 2);
    EXPECT_TRUE(h->Isextension);
    EXPECT_EQ(h->ExtensionDefByProfile, 0xBEDE);
    EXPECT_EQ(h->ExtensionLen, 2);
    EXPECT_TRUE(h->IsMark);
    EXPECT_EQ(h->PayloadType, 33);
    EXPECT_EQ(h->Cseq, 1);
    EXPECT_EQ(h->Timestamp, 1u);
    EXPECT_EQ(h->SSRC, 0xCAFEBABEu);
    auto pad = ParseRTPHeader(padded(4, 40));
    EXPECT_TRUE(pad->IsPadding);
    EXPECT_EQ(pad->PaddLen, 4);
}

// ------------------------------------------------------------ depacketizing

TEST(GetH264FrameSlices, Errors) {
    struct Case {
        const char* name;
        Bytes packet;
        std::string error;
    };
    // The first unit is well formed; the second announces 100 bytes where 28 remain. Both numbers
    // in the expected message include the two-byte size field: 100 + 2 = 102 and 28 + 2 = 30.
    auto stap = Cat({Bytes{24, 0, 3, 0x67, 1, 2, 0, 100}, Pattern(30 - 2, 0)});
    // The type is the low five bits of the first payload byte, so 0x7F is reported as 31 with its
    // upper bits ignored. The expected texts are compared in full, so rewording a message in the
    // depacketizer breaks this table.
    const Case cases[] = {
        {"11 bytes", Bytes(11, 0x80), "rtp format err"},
        {"CSRC count past the end", Rtp({}, 1, 1, 0x81), "Parse RTP Header ERR"},
        {"extension past the end", Cat({Rtp({}, 1, 1, 0x90), Bytes{0, 0, 0, 9, 0x65}}), "Parse RTP Header ERR"},
        {"type 0", Rtp({0x00, 1}), "rtsp: unsupported H264 naluType=0"},
        {"type 25", Rtp({0x19, 1}), "rtsp: unsupported H264 naluType=25"},
        {"type 26", Rtp({0x1A, 1}), "rtsp: unsupported H264 naluType=26"},
        {"type 27", Rtp({0x1B, 1}), "rtsp: unsupported H264 naluType=27"},
        {"type 30", Rtp({0x1E, 1}), "rtsp: unsupported H264 naluType=30"},
        {"type 31", Rtp({0x7F, 1}), "rtsp: unsupported H264 naluType=31"},
        {"STAP-A size past the end", Rtp(stap), "rtp STAP-A: size(102) is more than payload's length(30)"},
        {"empty payload", Rtp({}), "rtp payload is empty"},
        {"payload all padding", Rtp({0x65, 0, 0, 4}, 1, 1, 0xA0),
         "rtp payload is empty"},
        {"FU-A without FU header", Rtp({0x7C}), "rtp FU-A: payload's length(1) is too short"},
        {"FU-B without DON", Rtp({0x7D, 0x85, 0}), "rtp FU-B: payload's length(3) is too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtpTransfer t;
        auto r = t.GetH264FrameSlices(c.packet);
        EXPECT_EQ(ErrorOf(r), c.error);
    }
}

TEST(GetH264FrameSlices, SingleNalUnitIsAViewOfThePacket) {
    // Both objects are held by pointer so that the test can destroy them one at a time. The weak
    // pointer watches the packet without keeping it alive.
    auto t = NewRRtpTransfer();
    auto pack = MakeRTPPack(RTP_TYPE_VIDEO, Rtp(Cat({Bytes{0x65}, Pattern(999, 5)}), 90000));
    std::weak_ptr<const RTPPack> alive = pack;
    auto r = t->GetH264FrameSlices(pack);
    ASSERT_TRUE(r.ok());
    const FrameInfo* f = *r;
    // The result points into the transfer itself, so it must not be read once the transfer is
    // destroyed. Slices that have to last longer are fetched before that.
    ASSERT_EQ(f, &t->CurFrame);
    EXPECT_EQ(f->NaluType, 5);
    EXPECT_EQ(f->DataLen, 1000u);
    EXPECT_EQ(f->Timestamp, 90000u);
    EXPECT_EQ(f->SSRC, 0xCAFEBABEu);
    EXPECT_TRUE(f->Frame.empty());
    ASSERT_EQ(f->SubFrameInfos.size(), 1u);
    const auto& e = f->SubFrameInfos[0];
    EXPECT_EQ(e.NaluType, 5);
    EXPECT_EQ(e.Data.data(), pack->Buffer.data() + 12);
    EXPECT_EQ(e.Data.size(), 1000u);
    EXPECT_EQ(e.RtpData.data(), pack->Buffer.data());
    EXPECT_EQ(e.RtpData.size(), 1012u);

    // The unit's slices keep the packet alive after everyone else let go,
    // taken with or without the entries' own references.
    auto copied = f->Slices();
    // Has to come after the copy above: taking the slices moves the owners out of the entries, as
    // the next check shows.
    auto taken = t->CurFrame.TakeSlices();
    EXPECT_FALSE(t->CurFrame.SubFrameInfos[0].owner);
    // With the packet and the transfer gone, the two slice lists are the only holders left. They
    // are cleared one after the other to show that either one alone keeps the packet alive.
    pack.reset();
    t.reset();
    ASSERT_FALSE(alive.expired());
    EXPECT_EQ(copied[0].Data[0], 0x65);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].Data.data(), copied[0].Data.data());
    copied.clear();
    ASSERT_FALSE(alive.expired());
    taken.clear();
    EXPECT_TRUE(alive.expired());
}

TEST(GetH264FrameSlices, Aggregation) {
    auto sps = Cat({Bytes{0x67}, Pattern(19, 1)});
    auto pps = Bytes{0x68, 0xCE, 0x3C, 0x80};
    // STAP-A puts a 16-bit big-endian size ahead of each unit; the 20-byte SPS gets 0, 20.
    auto sizeOf = [](const Bytes& b) { return Bytes{uint8_t(b.size() >> 8), uint8_t(b.size())}; };
    auto idr = Cat({Bytes{0x65}, Pattern(50, 9)});
    struct Case {
        const char* name;
        Bytes payload;
        std::vector<int> types;  // empty: no unit
        std::vector<Bytes> nalus;
    };
    // 0x78 is type 24 with NRI 3. A single byte left at the end cannot hold a size field and is
    // ignored, and units of size zero are skipped wherever they stand. If nothing remains, the
    // call still succeeds but delivers no unit.
    const Case cases[] = {
        {"SPS and PPS, one stray byte", Cat({Bytes{0x78}, sizeOf(sps), sps, sizeOf(pps), pps, Bytes{0xFF}}), {7, 8},
         {sps, pps}},
        {"three units", Cat({Bytes{0x78}, sizeOf(sps), sps, sizeOf(pps), pps, sizeOf(idr), idr}), {7, 8, 5},
         {sps, pps, idr}},
        {"indicator only", Bytes{0x78}, {}, {}},
        {"zero-size unit at the end", Cat({Bytes{0x78}, sizeOf(sps), sps, Bytes{0, 0}}), {7}, {sps}},
        {"zero-size unit first", Cat({Bytes{0x78, 0, 0}, sizeOf(pps), pps}), {8}, {pps}},
        {"only zero-size units", Bytes{0x78, 0, 0, 0, 0}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtpTransfer t;
        auto packet = Rtp(c.payload);
        auto r = t.GetH264FrameSlices(packet);
        ASSERT_TRUE(r.ok()) << r.error().String();
        // "No unit" is success with a null pointer, which callers have to check separately from an
        // error.
        if (c.types.empty()) {
            EXPECT_EQ(*r, nullptr);
            continue;
        }
        ASSERT_NE(*r, nullptr);
        const FrameInfo& f = **r;
        ASSERT_EQ(f.SubFrameInfos.size(), c.types.size());
        size_t total = 0;
        for (size_t i = 0; i < c.types.size(); ++i) {
            const auto& e = f.SubFrameInfos[i];
            EXPECT_EQ(e.NaluType, c.types[i]);
            EXPECT_EQ(Bytes(e.Data.begin(), e.Data.end()), c.nalus[i]);
            EXPECT_TRUE(Contains(packet, e.Data));
            // Entries from an aggregate carry no RTP bytes, unlike a single unit, whose RtpData
            // spans its whole packet.
            EXPECT_TRUE(e.RtpData.empty());
            total += c.nalus[i].size();
        }
        // The length counts the NAL bytes alone, without the size fields or the indicator byte.
        EXPECT_EQ(f.DataLen, total);
    }
}

TEST(GetH264FrameSlices, Fragments) {
    // FU indicator with F=0 NRI=3; FU header types from the table.
    auto fuA = [](uint8_t fuHeader, const Bytes& data) { return Cat({Bytes{0x7C, fuHeader}, data}); };
    // Type 29, with two extra bytes for the decoding order number before the data. In the FU
    // header 0x80 marks the start, 0x40 the end, and the low five bits give the NAL type. The
    // unit's header byte is rebuilt from both bytes: 0x7D & 0xE0 is 0x60, and with type 5 from
    // 0x85 that makes 0x65.
    auto fuB = [](uint8_t fuHeader, const Bytes& data) { return Cat({Bytes{0x7D, fuHeader, 0x12, 0x34}, data}); };
    auto a = Pattern(700, 1), b = Pattern(600, 2), c = Pattern(5, 3);

    // One packet fed to the transfer: its payload, its RTP timestamp, and whether it must complete
    // a unit.
    struct Step {
        Bytes payload;
        uint32_t ts;
        bool unit;
    };
    // The entry count includes one for the rebuilt header byte plus one for each fragment that has
    // data. Start, middle and end therefore give 4, and a single unit gives 1.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Bytes nalu;  // of the unit at the last step
        uint32_t unitTs;
        size_t entries;
        int type;
        size_t rtpExtra;  // RtpData beyond Data
    };
    // The steps carry different timestamps, so the expected time shows which packet began the
    // unit: 100 in the plain cases, 200 where a later packet replaced an unfinished unit.
    const Case cases[] = {
        {"start, middle, end",
         {{fuA(0x85, a), 100, false}, {fuA(0x05, b), 200, false}, {fuA(0x45, c), 300, true}},
         Cat({Bytes{0x65}, a, b, c}),
         100,
         4,
         5,
         12},
        {"start and end at once", {{fuA(0xC1, a), 100, true}}, Cat({Bytes{0x61}, a}), 100, 2, 1, 12},
        {"FU-B skips the decoding order number",
         {{fuB(0x85, a), 100, false}, {fuB(0x45, c), 200, true}},
         Cat({Bytes{0x65}, a, c}),
         100,
         3,
         5,
         14},
        {"fragments without data add nothing",
         {{fuA(0x85, {}), 100, false}, {fuA(0x05, a), 200, false}, {fuA(0x05, {}), 300, false},
          {fuA(0x45, {}), 400, true}},
         Cat({Bytes{0x65}, a}),
         100,
         2,
         5,
         12},
        {"a new start abandons an unfinished unit",
         {{fuA(0x85, a), 100, false}, {fuA(0x81, b), 200, false}, {fuA(0x41, c), 300, true}},
         Cat({Bytes{0x61}, b, c}),
         200,
         3,
         1,
         12},
        {"a single unit in between abandons it",
         {{fuA(0x85, a), 100, false}, {Cat({Bytes{0x41}, c}), 200, true}},
         Cat({Bytes{0x41}, c}),
         200,
         1,
         1,
         12},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RtpTransfer t;
        // The packets have to outlive the loop, because the entries of the finished unit are views
        // into them and are read afterwards.
        std::vector<Bytes> packets;
        for (const auto& s : tc.steps) packets.push_back(Rtp(s.payload, s.ts));
        const FrameInfo* f = nullptr;
        for (size_t i = 0; i < packets.size(); ++i) {
            auto r = t.GetH264FrameSlices(packets[i]);
            ASSERT_TRUE(r.ok()) << r.error().String();
            EXPECT_EQ(*r != nullptr, tc.steps[i].unit) << "step " << i;
            // Replaced at each step and null while a unit is incomplete, so only the result of the
            // last step is examined.
            f = *r;
        }
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(UnitBytes(*f), tc.nalu);
        EXPECT_EQ(f->DataLen, tc.nalu.size());
        EXPECT_EQ(f->NaluType, tc.type);
        ASSERT_EQ(f->SubFrameInfos.size(), tc.entries);
        for (const auto& e : f->SubFrameInfos) {
            EXPECT_EQ(e.NaluType, tc.type);
            EXPECT_FALSE(e.Data.empty());
        }
        // The unit's time is that of the packet that began it.
        EXPECT_EQ(f->Timestamp, tc.unitTs);
        // The rebuilt header byte has no RTP bytes; each fragment's RtpData
        // ends with the packet.
        for (size_t i = 1; i < f->SubFrameInfos.size(); ++i) {
            const auto& e = f->SubFrameInfos[i];
            EXPECT_EQ(e.RtpData.size(), e.Data.size() + tc.rtpExtra);
            EXPECT_EQ(e.RtpData.data() + e.RtpData.size(), e.Data.data() + e.Data.size());
        }
        // A lone entry belongs to a single-unit packet, which has no rebuilt header byte to check.
        if (tc.entries > 1) {
            EXPECT_TRUE(f->SubFrameInfos[0].RtpData.empty());
        }
    }
}

TEST(GetH264FrameSlices, FragmentsAfterALostStartAreSkipped) {
    RtpTransfer t;
    // A complete unit comes first, so the transfer already holds entries to which the orphaned
    // fragments could wrongly be appended.
    auto single = Rtp(Cat({Bytes{0x41}, Pattern(100, 1)}), 100);
    auto middle = Rtp(Cat({Bytes{0x7C, 0x05}, Pattern(100, 2)}), 200);
    auto end = Rtp(Cat({Bytes{0x7C, 0x45}, Pattern(100, 3)}), 200);
    auto start = Rtp(Cat({Bytes{0x7C, 0x85}, Pattern(100, 4)}), 300);
    ASSERT_NE(*t.GetH264FrameSlices(single), nullptr);
    // The start of the next unit was lost: its rest is not glued to the unit before.
    EXPECT_EQ(*t.GetH264FrameSlices(middle), nullptr);
    EXPECT_EQ(*t.GetH264FrameSlices(end), nullptr);
    // The end is repeated because the first orphaned end must not leave a state in which a second
    // one completes something.
    EXPECT_EQ(*t.GetH264FrameSlices(end), nullptr);
    EXPECT_EQ(*t.GetH264FrameSlices(start), nullptr);
    // The same end packet is accepted now that a start precedes it. Its own timestamp is 200, but
    // the unit takes 300 from the start.
    auto r = t.GetH264FrameSlices(end);
    ASSERT_NE(*r, nullptr);
    EXPECT_EQ(UnitBytes(**r), Cat({Bytes{0x65}, Pattern(100, 4), Pattern(100, 3)}));
    EXPECT_EQ((*r)->Timestamp, 300u);
}

TEST(GetH264FrameSlices, ABrokenFragmentDropsItsUnit) {
    RtpTransfer t;
    auto start = Rtp(Cat({Bytes{0x7C, 0x85}, Pattern(100, 4)}));
    auto end = Rtp(Cat({Bytes{0x7C, 0x45}, Pattern(100, 3)}));
    ASSERT_EQ(*t.GetH264FrameSlices(start), nullptr);
    EXPECT_EQ(ErrorOf(t.GetH264FrameSlices(Rtp({0x7C}))), "rtp FU-A: payload's length(1) is too short");
    // The error discarded the 100 bytes gathered so far, so this end has nothing to complete.
    EXPECT_EQ(*t.GetH264FrameSlices(end), nullptr);
    // The next packet after an error is handled normally.
    ASSERT_EQ(*t.GetH264FrameSlices(start), nullptr);
    EXPECT_NE(*t.GetH264FrameSlices(end), nullptr);
}

TEST(GetH264FrameSlices, AnEndlessFragmentedUnitIsBounded) {
    struct Case {
        const char* name;
        size_t fragmentBytes;
    };
    // One-byte fragments press on the limit for the number of pieces, 60000-byte fragments on the
    // limit for total size.
    const Case cases[] = {{"many pieces", 1}, {"many bytes", 60000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtpTransfer t;
        auto start = MakeRTPPack(RTP_TYPE_VIDEO, Rtp(Cat({Bytes{0x7C, 0x85}, Pattern(c.fragmentBytes, 1)})));
        // One packet object is sent again and again. Each accepted fragment adds a reference to
        // it, so its use count later tells whether the transfer has let go of the unit.
        auto middle = MakeRTPPack(RTP_TYPE_VIDEO, Rtp(Cat({Bytes{0x7C, 0x05}, Pattern(c.fragmentBytes, 2)})));
        ASSERT_TRUE(t.GetH264FrameSlices(start).ok());
        std::string err;
        size_t sent = 0;
        // Stops at the first error. The bound of ten beyond the piece limit ends the loop even if
        // no error comes, and the check on the message then fails.
        for (; sent < MaxFragmentedUnitPieces + 10 && err.empty(); ++sent) err = ErrorOf(t.GetH264FrameSlices(middle));
        EXPECT_EQ(err, "rtp FU-A: unit too large, dropped");
        EXPECT_TRUE(t.CurFrame.SubFrameInfos.empty());
        // Nothing of the dropped unit is held any more.
        EXPECT_EQ(middle.use_count(), 1);
        // The rejected fragment is counted in sent but the start fragment is not, hence the
        // allowance of one fragment above the byte limit.
        EXPECT_LE(sent * c.fragmentBytes, MaxFragmentedUnitBytes + c.fragmentBytes);
    }
}

TEST(GetH264FrameSlices, PacketInPieces) {
    RtpTransfer t;
    // 22 bytes: 12 of header, then an aggregate of a 2-byte and a 3-byte unit.
    auto whole = Rtp(Cat({Bytes{0x78, 0, 2, 0x09, 0xF0, 0, 3, 0x41, 1, 2}}), 5);
    auto owned = std::make_shared<const Bytes>(whole);
    auto pack = std::make_shared<RTPPack>();
    pack->Type = RTPType{RTP_TYPE_VIDEO};
    std::span<const uint8_t> all(*owned);
    // The cuts fall inside the RTP header, at byte 5, and between the first unit's size field and
    // its data, at byte 15. Neither header nor payload is contiguous, so parsing has to work
    // across the pieces. The shared buffer is listed in owners because the spans do not hold it.
    pack->SlicedBuffers = {all.first(5), all.subspan(5, 10), all.subspan(15)};
    pack->owners = {owned};
    auto r = t.GetH264FrameSlices(RTPPackPtr(pack));
    ASSERT_TRUE(r.ok());
    ASSERT_NE(*r, nullptr);
    EXPECT_EQ(UnitBytes(**r), (Bytes{0x09, 0xF0, 0x41, 1, 2}));
    // A null packet is reported as an error and is not dereferenced.
    EXPECT_EQ(ErrorOf(t.GetH264FrameSlices(RTPPackPtr())), "rtp format err");
}

// ------------------------------------------------------------ timing

TEST(CalPts, SmoothedTime) {
    struct Case {
        const char* name;
        std::vector<uint64_t> timestamps;
        std::vector<int64_t> pts;  // for the last timestamps given
    };
    // Twelve timestamps 3600 ticks apart, starting at 1 because 0 counts as no timestamp. Eleven
    // steps make 39600, and the expected 39599 shows the tick lost to truncation.
    std::vector<uint64_t> rising;
    for (uint64_t i = 0; i <= 11; ++i) rising.push_back(1 + 3600 * i);
    // 22 timestamps make 21 equal steps, enough to establish a typical step of 3600. The tail then
    // jumps back: from 21 * 3600 = 75600, the timestamp 500 adds the typical step for 79200, and
    // 1000 adds its real distance of 500 for 79700.
    auto window = [](std::vector<uint64_t> tail) {
        std::vector<uint64_t> ts;
        for (uint64_t i = 0; i <= 21; ++i) ts.push_back(1 + 3600 * i);
        ts.insert(ts.end(), tail.begin(), tail.end());
        return ts;
    };
    // Before a typical step is known, a jump back leaves the time where it is: 97200 to 1000 stays
    // at 7200, and the following 3600 ticks give 10800. A leading 0 does not set the origin, so
    // 5000 becomes time 0 and 8000 becomes 3000.
    const Case cases[] = {
        {"steps and a repeat", {1000, 4000, 7000, 7000}, {0, 3000, 6000, 6000}},
        {"seconds truncate one tick short",
         rising,
         {0, 3600, 7200, 10800, 14400, 18000, 21600, 25200, 28800, 32400, 36000, 39599}},
        {"back before a window completed adds nothing", {90000, 93600, 97200, 1000, 4600}, {0, 3600, 7200, 7200, 10800}},
        {"back after 21 steps adds the typical step", window({500, 1000}), {75600, 79200, 79700}},
        {"first timestamp 0 is no timestamp", {0, 5000, 8000}, {0, 0, 3000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtpTransfer t;
        std::vector<int64_t> got;
        for (auto ts : c.timestamps) got.push_back(t.CalPts(ts));
        // Keeps just the last results, as many as the case lists, so pts must not be longer than
        // timestamps.
        got.erase(got.begin(), got.end() - long(c.pts.size()));
        EXPECT_EQ(got, c.pts);
    }
}

TEST(CalPts, TypicalStepIsTheMostFrequentOfTheWindow) {
    RtpTransfer t;
    uint64_t ts = 1;
    t.CalPts(ts);
    // 21 steps: 14 of 3000, 7 of 6000.
    for (int i = 0; i < 21; ++i) t.CalPts(ts += (i % 8 == 3 || i % 8 == 6 || i % 8 == 7) ? 6000 : 3000);
    // Repeating a timestamp adds nothing and so reads the current time. The mean of the 21 steps
    // is 84000 / 21 = 4000, so the 3000 expected for the jump back can only come from the most
    // frequent step.
    auto before = t.CalPts(ts);
    EXPECT_NEAR(double(t.CalPts(1000) - before), 3000.0, 1.0);
    // The next window's mode replaces it: 21 steps of 4500.
    ts = 1000;
    // The count matters: 21 steps fill one window, and with fewer the earlier step of 3000 would
    // not have to be replaced yet.
    for (int i = 0; i < 21; ++i) t.CalPts(ts += 4500);
    before = t.CalPts(ts);
    EXPECT_NEAR(double(t.CalPts(5) - before), 4500.0, 1.0);
}

// Another sender's clock: time goes on one picture step after the last,
// however far its timestamps lie from the old ones, and then follows it.
TEST(CalPts, ANewTimelineGoesOnFromTheLastTime) {
    // One new clock starts far ahead of the old timestamps and the other behind them, since a
    // forward and a backward jump would otherwise be treated differently.
    for (uint64_t next : {uint64_t(3000000000), uint64_t(5)}) {
        RtpTransfer t;
        EXPECT_EQ(t.CalPts(1000), 0);
        EXPECT_EQ(t.CalPts(4000), 3000);
        EXPECT_EQ(t.CalPts(7000), 6000);
        t.RestartTimeline();
        // The last time was 6000 and the last step 3000, so the new sender's first timestamp must
        // land on 9000, or one tick less after truncation. Its next step of 3600 then leads to
        // 12600.
        const int64_t a = t.CalPts(next);
        EXPECT_GE(a, 8999) << next;
        EXPECT_LE(a, 9000) << next;
        const int64_t b = t.CalPts(next + 3600);
        EXPECT_GE(b, 12599) << next;
        EXPECT_LE(b, 12600) << next;
    }
    // Before any time there is nothing to go on from.
    RtpTransfer fresh;
    // A restart before the first timestamp has no effect: 50000 still becomes time 0.
    fresh.RestartTimeline();
    EXPECT_EQ(fresh.CalPts(50000), 0);
    EXPECT_EQ(fresh.CalPts(53000), 3000);
}

TEST(CalPts, WrapsAfter33Bits) {
    RtpTransfer t;
    const int64_t wrap = int64_t(1) << 33;
    EXPECT_EQ(t.CalPts(1), 0);
    // One second, 90000 ticks, before the wrap. The next timestamp is two seconds later and must
    // come out as 90000, with the full 33-bit range subtracted.
    auto near = t.CalPts(1 + uint64_t(wrap) - 90000);
    EXPECT_NEAR(double(near), double(wrap - 90000), 1.0);
    auto after = t.CalPts(1 + uint64_t(wrap) + 90000);
    EXPECT_NEAR(double(after), 90000.0, 1.0);
    for (int i = 0; i < 100; ++i) {
        // Each step is about a whole range long, so the result has to be reduced again on every
        // call to stay below the limit.
        auto v = t.CalPts(uint64_t(wrap) * uint64_t(i + 2) + 7);
        EXPECT_GE(v, 0);
        EXPECT_LT(v, wrap);
    }
}

// ------------------------------------------------------------ bit writer

TEST(BitsWrite, MostSignificantFirstWithinTheBuffer) {
    uint8_t buf[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // The writer is told of 3 bytes although the buffer has 4, which makes the last byte a guard.
    // The fields are packed without gaps: 101 and the top five bits of 1'1111'1110 fill the first
    // byte, and its remaining 1110 shares the second with the top of 0xABC.
    auto b = BitsInit(3, buf);
    BitsWrite(b, 3, 0b101);
    BitsWrite(b, 9, 0x1FE);
    BitsWrite(b, 12, 0xABC);
    EXPECT_EQ(buf[0], 0b1011'1111);
    EXPECT_EQ(buf[1], 0b1110'1010);
    EXPECT_EQ(buf[2], 0xBC);
    // Past its size nothing is written.
    BitsWrite(b, 16, 0);
    EXPECT_EQ(buf[3], 0xFF);

    // 73 bits in total: a one, eight zeros for the bits a 64-bit value does not have, then 64
    // ones. Shifting a 64-bit value by 64 or more is undefined in C++, so the writer needs to
    // treat these positions apart.
    uint8_t wide[10] = {};
    auto w = BitsInit(10, wide);
    BitsWrite(w, 1, 1);
    BitsWrite(w, 72, ~uint64_t(0));  // bits 64..71 read as 0
    EXPECT_EQ(wide[0], 0x80);
    EXPECT_EQ(wide[1], 0x7F);
    EXPECT_EQ(wide[2], 0xFF);
    EXPECT_EQ(wide[9], 0x80);
}

// ------------------------------------------------------------ packetizing

TEST(FillRtpHeader, FieldsAndSequenceWrap) {
    RtpTransfer t;
    // Filled with 0xEE so that a header byte left unwritten would show.
    Bytes h(12, 0xEE);
    // The payload type arrives with its top bit set and is cut to seven bits, since that position
    // belongs to the marker. The first sequence number handed out is 1.
    t.FillRtpHeader(h, 96 | 0x80, true, 0x01020304, 0xA0B0C0D0);
    EXPECT_EQ(h, (Bytes{0x80, 0xE0, 0, 1, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
    for (int i = 2; i <= 65535; ++i) t.FillRtpHeader(h, 96, false, 0, 0);
    EXPECT_EQ(HeadOf(h).seq, 65535);
    t.FillRtpHeader(h, 96, false, 0, 0);  // the 65536th
    EXPECT_EQ(HeadOf(h).seq, 0);
    EXPECT_EQ(h[0], 0x80);
    EXPECT_EQ(h[1], 96);
}

TEST(H2642Rtp, ParameterSetsGoAheadOfEveryIdr) {
    RtpTransfer t;
    auto sps = Cat({Bytes{0x67}, Pattern(20, 1)});
    auto pps = Bytes{0x68, 0xCE, 0x3C, 0x80};
    auto idr = Cat({Bytes{0x65}, Pattern(999, 2)});
    // Takes sequence number 1. The SPS and PPS that follow are stored and not sent, so they use no
    // number and the next packet has 2.
    EXPECT_TRUE(t.H2642Rtp(NaluPacket(idr, 0), 96, 1, 90000).size() == 1);  // no STAP-A yet
    EXPECT_TRUE(t.H2642Rtp(NaluPacket(sps, 40), 96, 1, 90000).empty());
    EXPECT_TRUE(t.H2642Rtp(NaluPacket(pps, 40), 96, 1, 90000).empty());
    for (int round = 0; round < 2; ++round) {
        auto out = t.H2642Rtp(NaluPacket(idr, 40 + 40 * round), 96, 0x1234, 90000);
        ASSERT_EQ(out.size(), 2u);
        auto stap = WireBytes(*out[0]), single = WireBytes(*out[1]);
        auto hs = HeadOf(stap), h1 = HeadOf(single);
        EXPECT_FALSE(hs.marker);
        EXPECT_FALSE(h1.marker);
        EXPECT_EQ(hs.seq, 2 + 2 * round);
        EXPECT_EQ(h1.seq, hs.seq + 1);
        EXPECT_EQ(hs.ts, 3600u * (1 + round));
        EXPECT_EQ(h1.ts, hs.ts);
        EXPECT_EQ(hs.ssrc, 0x1234u);
        EXPECT_EQ(hs.pt, 96);
        EXPECT_EQ(Bytes(stap.begin() + 12, stap.end()), Cat({Bytes{0x78, 0, 21}, sps, Bytes{0, 4}, pps}));
        EXPECT_EQ(Bytes(single.begin() + 12, single.end()), idr);
        for (const auto& p : out) {
            EXPECT_EQ(p->Type.value, RTP_TYPE_VIDEO);
            EXPECT_TRUE(p->Buffer.empty());
            // The RTP header is a piece of its own, and the NAL bytes follow as separate pieces,
            // so Buffer stays unused.
            EXPECT_EQ(p->SlicedBuffers.at(0).size(), 12u);
        }
    }
    // A picture's further IDR slices follow without them; the next IDR picture has them again.
    EXPECT_EQ(t.H2642Rtp(NaluPacket(idr, 80), 96, 1, 90000).size(), 1u);
    // A new picture is recognised by its time: 120 ms differs from the 80 ms of the last IDR sent.
    EXPECT_EQ(t.H2642Rtp(NaluPacket(idr, 120), 96, 1, 90000).size(), 2u);
    // A non-IDR picture gets no parameter sets.
    EXPECT_EQ(t.H2642Rtp(NaluPacket(Cat({Bytes{0x41}, Pattern(10, 1)}), 200), 96, 1, 90000).size(), 1u);
}

// A packet has at most 1400 bytes, so a unit of up to 1400 - 12 = 1388 can go whole. Two FU bytes
// lower the limit for a fragment to 1386. The first fragment loses one more where the NAL header
// opens the slice, because that byte travels inside the FU bytes: 4000 gives 1385 + 1386 + 1228 =
// 3999.
TEST(H2642Rtp, FragmentsAndMarker) {
    auto hdr = Bytes{0x65};
    struct Case {
        const char* name;
        std::vector<Bytes> slices;
        std::vector<size_t> dataSizes;  // bytes after the RTP header and FU bytes (or whole payload for one packet)
        bool fragmented;
    };
    // Fragments do not reach across slices: 1500 and 1400 bytes become 1385, 114, 1386 and 14. For
    // the same reason two small slices need two fragments although 150 bytes would fit one packet.
    // A header byte alone in its slice does not count as data, and empty slices yield no packet,
    // so the end bit has to go on the last fragment with bytes.
    const Case cases[] = {
        {"1388 bytes: one packet", {Pattern(1388, 1)}, {1388}, false},
        {"1389 bytes: two fragments", {Pattern(1389, 1)}, {1385, 3}, true},
        {"3 cuts", {Pattern(4000, 1)}, {1385, 1386, 1228}, true},
        {"header then data: no empty start fragment", {hdr, Pattern(3000, 2)}, {1386, 1386, 228}, true},
        {"cuts restart in each slice", {Pattern(1500, 1), Pattern(1400, 2)}, {1385, 114, 1386, 14}, true},
        {"two small slices", {Pattern(100, 1), Pattern(50, 2)}, {99, 50}, true},
        {"empty last slice still ends", {Pattern(2000, 1), {}}, {1385, 614}, true},
        {"empty slices in between", {Pattern(2000, 1), {}, Pattern(10, 3), {}}, {1385, 614, 10}, true},
        {"one fragment's worth goes whole", {hdr, Pattern(1386, 2)}, {1387}, false},
        {"small unit with an empty last slice", {Pattern(500, 1), {}}, {500}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto slices = c.slices;
        // The pattern's first byte is not a usable NAL header, so an IDR header replaces it. The
        // first slice must therefore not be empty.
        slices[0][0] = 0x65;
        auto frame = SlicedPacket(slices, 1000);
        RtpTransfer t;
        auto out = t.H2642Rtp(frame, 96, 9, 90000);
        ASSERT_EQ(out.size(), c.dataSizes.size());
        for (size_t i = 0; i < out.size(); ++i) {
            auto w = WireBytes(*out[i]);
            EXPECT_LE(w.size(), 1400u);
            auto h = HeadOf(w);
            EXPECT_EQ(h.seq, i + 1);
            EXPECT_EQ(h.ts, 90000u);
            const bool last = i + 1 == out.size();
            // The marker is set on the closing fragment and stays clear on a unit sent whole.
            EXPECT_EQ(h.marker, c.fragmented && last);
            if (!c.fragmented) {
                EXPECT_EQ(w.size(), 12 + c.dataSizes[i]);
                continue;
            }
            EXPECT_EQ(w.size(), 14 + c.dataSizes[i]);
            EXPECT_EQ(w[12], 0x7C);  // F and NRI of the NAL header, type 28
            EXPECT_EQ(w[13], 0x05 | (i == 0 ? 0x80 : 0) | (last ? 0x40 : 0));
        }
        // NAL bytes are views into the frame's slices; every piece has bytes.
        for (const auto& p : out) {
            for (size_t k = 0; k < p->SlicedBuffers.size(); ++k) {
                auto s = p->SlicedBuffers[k];
                EXPECT_FALSE(s.empty());
                // Only the last piece of a packet holds NAL bytes; those before it are headers
                // written by the packetizer and lie outside the frame.
                if (k + 1 < p->SlicedBuffers.size()) continue;
                bool inside = false;
                for (const auto& fs : frame->Data) inside = inside || (!fs.Data.empty() && Contains(fs.Data, s));
                EXPECT_TRUE(inside);
            }
        }
    }
}

TEST(H2642Rtp, PacketsOutliveTheFrame) {
    RtpTransfer t;
    auto frame = NaluPacket(Cat({Bytes{0x65}, Pattern(3000, 1)}), 0);
    std::weak_ptr<const void> bytes = frame->Data[0].owner;
    // Copied before the frame is released, for the comparison at the end.
    auto expected = frame->Bytes();
    auto out = t.H2642Rtp(frame, 96, 1, 90000);
    frame.reset();
    ASSERT_FALSE(bytes.expired());
    RtpTransfer rx;
    const FrameInfo* f = nullptr;
    // The receiver gets fresh copies of the wire bytes, so it holds no reference to the original
    // slices. That is why clearing the sent packets is enough to free them.
    for (const auto& p : out) f = *rx.GetH264FrameSlices(MakeRTPPack(RTP_TYPE_VIDEO, WireBytes(*p)));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(UnitBytes(*f), expected);
    out.clear();
    EXPECT_TRUE(bytes.expired());
}

TEST(H2642Rtp, NothingForAbsentOrEmptyFrames) {
    RtpTransfer t;
    EXPECT_TRUE(t.H2642Rtp(nullptr, 96, 1, 90000).empty());
    EXPECT_TRUE(t.H2642Rtp(SlicedPacket({}), 96, 1, 90000).empty());
    // The NAL header is looked for in the first slice, so an empty one makes the frame unusable
    // even if a later slice has data.
    EXPECT_TRUE(t.H2642Rtp(SlicedPacket({{}, {0x65, 1}}), 96, 1, 90000).empty());
    // No sequence number was used up.
    auto out = t.H2642Rtp(SlicedPacket({{0x41, 1}}), 96, 1, 90000);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(HeadOf(WireBytes(*out[0])).seq, 1);
}

TEST(H2642Rtp, TimestampFromMilliseconds) {
    struct Case {
        uint32_t ms;
        uint32_t frequency;
        uint32_t ts;
    };
    // The timestamp is ms * frequency / 1000, cut to 32 bits. The last case exceeds that range:
    // 4294967295 * 90 is 90 below a multiple of 2^32, hence 4294967206. The product before the
    // division needs 64 bits.
    const Case cases[] = {
        {40, 90000, 3600}, {1000, 90000, 90000}, {33, 90000, 2970}, {1, 8000, 8}, {4294967295u, 90000, 4294967206u},
    };
    for (const auto& c : cases) {
        RtpTransfer t;
        auto out = t.H2642Rtp(NaluPacket({0x41, 1}, c.ms), 96, 1, c.frequency);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(HeadOf(WireBytes(*out[0])).ts, c.ts) << c.ms;
    }
}

TEST(H2642Rtp, LargeParameterSetsGoOnTheirOwn) {
    RtpTransfer t, rx;
    // Together in a STAP-A these would take 1 + 2 + 1501 + 2 + 201 = 1707 bytes, above the 1388
    // that fit. The SPS is too long even alone and is fragmented, while the PPS and the IDR go
    // whole.
    auto sps = Cat({Bytes{0x67}, Pattern(1500, 1)});
    auto pps = Cat({Bytes{0x68}, Pattern(200, 2)});
    auto idr = Cat({Bytes{0x65}, Pattern(100, 3)});
    t.H2642Rtp(NaluPacket(sps, 0), 96, 1, 90000);
    t.H2642Rtp(NaluPacket(pps, 0), 96, 1, 90000);
    auto out = t.H2642Rtp(NaluPacket(idr, 0), 96, 1, 90000);
    std::vector<Bytes> units;
    for (const auto& p : out) {
        auto w = WireBytes(*p);
        EXPECT_LE(w.size(), 1400u);
        EXPECT_EQ(HeadOf(w).marker, false);  // only the IDR could carry it, and it goes whole
        auto r = rx.GetH264FrameSlices(MakeRTPPack(RTP_TYPE_VIDEO, w));
        ASSERT_TRUE(r.ok());
        // Null after the first SPS fragment, when the unit is not complete yet.
        if (*r) units.push_back(UnitBytes(**r));
    }
    EXPECT_EQ(units, (std::vector<Bytes>{sps, pps, idr}));
}

TEST(PkgRtpOut, SplitsOrSendsInPlace) {
    RtpTransfer t;
    std::vector<std::pair<size_t, bool>> got;
    Bytes collected;
    auto cb = [&](const RTPPack& p) {
        auto w = WireBytes(p);
        EXPECT_EQ(p.Type.value, RTP_TYPE_AUDIO);
        got.emplace_back(w.size(), HeadOf(w).marker);
        collected.insert(collected.end(), w.begin() + 12, w.end());
    };
    auto raw = Pattern(3000, 4);
    t.PkgRtpOut(raw, RTPType{RTP_TYPE_AUDIO}, false, 0, false, 10, 20, cb);
    // The 3000 bytes are cut into 1388, 1388 and 224, each with 12 bytes of header in front. The
    // marker goes on the final piece.
    EXPECT_EQ(got, (std::vector<std::pair<size_t, bool>>{{1400, false}, {1400, false}, {236, true}}));
    EXPECT_EQ(collected, raw);

    got.clear();
    Bytes framed(50, 0xEE);
    // Here the buffer already has room for the header in its first 12 bytes, which are overwritten
    // in place. The size stays 50, and the header can be read back from the caller's buffer with
    // sequence number 4, after the three packets above.
    t.PkgRtpOut(framed, RTPType{RTP_TYPE_AUDIO}, true, 8, true, 10, 20, cb);
    EXPECT_EQ(got, (std::vector<std::pair<size_t, bool>>{{50, true}}));
    EXPECT_EQ(HeadOf(framed).seq, 4);
    EXPECT_EQ(HeadOf(framed).pt, 8);

    got.clear();
    // One byte too short for a header in place. This buffer, the empty input and the missing
    // callback must each send nothing, and the buffer must keep its contents.
    Bytes tooShort(11, 0xEE);
    t.PkgRtpOut(tooShort, RTPType{RTP_TYPE_AUDIO}, true, 8, true, 10, 20, cb);
    t.PkgRtpOut({}, RTPType{RTP_TYPE_AUDIO}, false, 8, true, 10, 20, cb);
    t.PkgRtpOut(raw, RTPType{RTP_TYPE_AUDIO}, false, 8, true, 10, 20, nullptr);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(tooShort, Bytes(11, 0xEE));
}

// ------------------------------------------------------------ whole streams

TEST(RtpTransferRoundTrip, FixtureStreamComesBackByteForByte) {
    const auto units = FixtureTimedNalus();
    ASSERT_GT(units.size(), 60u);
    size_t large = 0;
    for (const auto& u : units) large += u.bytes.size() > 2 * FuChunkSize;
    ASSERT_GT(large, 0u) << "the fixture should need three fragments somewhere";

    // How each NAL unit is handed over as slices.
    enum Cut { OneSlice, HeaderApart, Random };
    for (Cut cut : {OneSlice, HeaderApart, Random}) {
        SCOPED_TRACE(int(cut));
        // Fixed seeds make the random cuts the same on each run, so a failure can be reproduced.
        std::mt19937 rng(1234 + cut);
        RtpTransfer tx, rx;
        std::vector<Bytes> got;
        uint16_t seq = 0;
        bool firstPacket = true;
        for (const auto& u : units) {
            const auto& n = u.bytes;
            std::vector<Bytes> slices;
            if (cut == OneSlice) {
                slices = {n};
            } else if (cut == HeaderApart) {
                slices = {Bytes{n[0]}, Bytes(n.begin() + 1, n.end())};
            } else {
                size_t at = 0;
                while (at < n.size()) {
                    // A length of 0 is possible and puts empty slices in the middle of a unit; the
                    // loop still ends, as a later draw moves on. The first slice is raised to one
                    // byte, because without the NAL header the packetizer sends nothing.
                    size_t len = std::min(n.size() - at, size_t(rng() % 2000));
                    if (at == 0 && len == 0) len = 1;
                    slices.emplace_back(n.begin() + long(at), n.begin() + long(at + len));
                    at += len;
                }
                // About half of the units also end in an empty slice, which must not swallow the
                // end bit or the marker.
                if (rng() % 2) slices.emplace_back();
            }
            auto out = tx.H2642Rtp(SlicedPacket(slices, u.ms), 96, 0x5555, 90000);
            for (const auto& p : out) {
                auto w = WireBytes(*p);
                ASSERT_LE(w.size(), 1400u);
                auto h = HeadOf(w);
                if (!firstPacket) {
                    // The cast makes 0 the successor of 65535.
                    EXPECT_EQ(h.seq, uint16_t(seq + 1));
                }
                seq = h.seq, firstPacket = false;
                // 90 ticks per millisecond at 90000 per second.
                EXPECT_EQ(h.ts, u.ms * 90);
                // The type is tested first, since the second payload byte is an FU header only in
                // type 28.
                const bool fuEnd = (w[12] & 0x1F) == 28 && (w[13] & 0x40);
                EXPECT_EQ(h.marker, fuEnd);
                auto r = rx.GetH264FrameSlices(MakeRTPPack(RTP_TYPE_VIDEO, w));
                ASSERT_TRUE(r.ok()) << r.error().String();
                if (!*r) continue;
                EXPECT_EQ((*r)->Timestamp, u.ms * 90);
                // Aggregated parameter sets come back as units of their own.
                if ((w[12] & 0x1F) == 24) {
                    for (const auto& e : (*r)->SubFrameInfos) got.emplace_back(e.Data.begin(), e.Data.end());
                } else {
                    got.push_back(UnitBytes(**r));
                }
            }
        }
        // The input order is not what comes back: parameter sets are held and sent ahead of a
        // picture's first IDR slice, so the expected list is rearranged in the same way.
        EXPECT_EQ(got, AsPacketized(units));
    }
}

TEST(RtpTransferRoundTrip, FfmpegRtpGivesTheFixtureUnits) {
    const auto nalus = FixtureNalus();
    const auto packets = FixtureFfmpegRtp();
    ASSERT_GT(packets.size(), 80u);
    RtpTransfer rx;
    std::vector<Bytes> got;
    std::vector<int64_t> pts;
    std::set<int> kinds;
    for (const auto& p : packets) {
        // Reads the type at byte 12, which relies on packets with no CSRC list and no extension.
        kinds.insert(p[12] & 0x1F);
        auto r = rx.GetH264FrameSlices(MakeRTPPack(RTP_TYPE_VIDEO, p));
        ASSERT_TRUE(r.ok()) << r.error().String();
        if (!*r) continue;
        const FrameInfo& f = **r;
        // Called once per delivered result, so the slices of one picture repeat a timestamp and
        // must get the same time.
        pts.push_back(rx.CalPts(f.Timestamp));
        if ((p[12] & 0x1F) == 24) {
            for (const auto& e : f.SubFrameInfos) got.emplace_back(e.Data.begin(), e.Data.end());
        } else {
            got.push_back(UnitBytes(f));
        }
    }
    EXPECT_EQ(kinds, (std::set<int>{1, 24, 28}));  // single units, STAP-A and FU-A all met
    // Compared with the file's own order, without AsPacketized, because this sender keeps the
    // parameter sets where they stand in the stream.
    EXPECT_EQ(got, nalus);
    // Pictures 40 ms apart come out at multiples of 3600 ticks, a tick short at most.
    ASSERT_FALSE(pts.empty());
    EXPECT_EQ(pts.front(), 0);
    for (auto v : pts) {
        auto rem = v % 3600;
        EXPECT_TRUE(rem == 0 || rem == 3599) << v;
    }
    // The 30th picture lies 29 steps after the first, at 104400 ticks, less the one tick that
    // truncation may take.
    EXPECT_GE(pts.back(), 29 * 3600 - 1);
}
