/*
 * Checks how a VideoTag turns single H.264 NAL units into FLV video tag bodies. An SPS is
 * remembered, the next PPS turns it into a sequence header, and only after that do other units
 * pass, each behind five tag bytes and a four-byte length. SequenceHeader and NalTag spell out the
 * expected bytes, while Feed runs packets through one VideoTag so that what it carries from packet
 * to packet shows. The later tests cover slice ownership, unusable packets and size limits.
 */
#include <gtest/gtest.h>

#include "flv/flv_fixtures.hpp"
#include "flv/video_tag.hpp"

using namespace camrelay;
using namespace camrelay::flv;
using namespace camrelay::testing;

namespace {

const Bytes kSPS = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50};
const Bytes kSPS2 = {0x67, 0x4D, 0x40, 0x28, 0xEC, 0xA0};
const Bytes kPPS = {0x68, 0xEB, 0xE3, 0xCB};

// Needs an SPS of at least four bytes, since bytes 1 to 3 (profile, compatibility, level) are
// copied into the record. For kSPS that gives 64 00 1F, then 0xFF for four-byte NAL lengths, 0xE1
// for one SPS, the length 00 08 and the SPS itself.
Bytes SequenceHeader(const Bytes& sps, const Bytes& pps) {
    return Cat({{0x17, 0x00, 0x00, 0x00, 0x00, 0x01, sps[1], sps[2], sps[3], 0xFF, 0xE1},
                Be(sps.size(), 2), sps, {0x01}, Be(pps.size(), 2), pps});
}

Bytes NalTag(const Bytes& nal) {
    // The low five bits are the NAL type: 0x65 & 0x1F is 5, an IDR slice, so the tag is marked as
    // a key frame.
    const uint8_t first = (nal[0] & 0x1F) == 5 ? 0x17 : 0x27;
    return Cat({{first, 0x01, 0x00, 0x00, 0x00}, Be(nal.size(), 4), nal});
}

// Feeds packets in order; each result is the body, or nothing when dropped.
std::vector<std::optional<Bytes>> Feed(VideoTag& vt, const std::vector<Packet>& in) {
    std::vector<std::optional<Bytes>> out;
    // One body serves all calls and keeps its old content when a packet is dropped, so the return
    // value decides whether it is read.
    std::vector<FrameSlice> body;
    for (const auto& p : in) {
        if (vt.AddHeaderToVideoTagData(p, body))
            out.push_back(Join(body));
        else
            out.push_back(std::nullopt);
    }
    return out;
}

}  // namespace

TEST(VideoTag, Sequences) {
    const Bytes idr = Nal(5, 40), pslice = Nal(1, 30), sei = Nal(6, 12), aud = Nal(9, 2);
    // Type 7, but it ends before the level byte that the sequence header needs.
    const Bytes shortSPS = {0x67, 0x42, 0x00};
    const auto no = std::nullopt;
    struct Case {
        const char* name;
        std::vector<Bytes> in;
        std::vector<std::optional<Bytes>> want;
    } cases[] = {
        {"nothing before the first sequence header; it carries the PPS time",
         {idr, pslice, kSPS, kPPS, idr, pslice},
         {no, no, no, SequenceHeader(kSPS, kPPS), NalTag(idr), NalTag(pslice)}},
        {"SPS SPS PPS: the second SPS wins", {kSPS, kSPS2, kPPS}, {no, no, SequenceHeader(kSPS2, kPPS)}},
        {"PPS SPS PPS: a lone PPS yields nothing", {kPPS, kSPS, kPPS}, {no, no, SequenceHeader(kSPS, kPPS)}},
        {"SEI never passes", {sei, kSPS, sei, kPPS, sei, idr}, {no, no, no, SequenceHeader(kSPS, kPPS), no, NalTag(idr)}},
        {"each SPS and PPS pair gives another header",
         {kSPS, kPPS, idr, kSPS2, kPPS, idr},
         {no, SequenceHeader(kSPS, kPPS), NalTag(idr), no, SequenceHeader(kSPS2, kPPS), NalTag(idr)}},
        {"a PPS without its SPS after the header: dropped, NAL units still pass",
         {kSPS, kPPS, kPPS, pslice},
         {no, SequenceHeader(kSPS, kPPS), no, NalTag(pslice)}},
        {"other types pass once a header went out", {aud, kSPS, kPPS, aud}, {no, no, SequenceHeader(kSPS, kPPS), NalTag(aud)}},
        {"an SPS under 4 bytes is dropped and leaves the remembered one",
         {kSPS, shortSPS, kPPS},
         {no, no, SequenceHeader(kSPS, kPPS)}},
        {"an SPS under 4 bytes alone does not arm the PPS", {shortSPS, kPPS, idr}, {no, no, no}},
    };
    for (const auto& c : cases) {
        // A new VideoTag for each case, or an SPS or header from the case before would change the
        // result.
        VideoTag vt = NewVideoTag();
        std::vector<Packet> in;
        for (const auto& nal : c.in) in.push_back(Whole(nal));
        EXPECT_EQ(Feed(vt, in), c.want) << c.name;
    }
}

// Slices are passed through as views: one length field for the whole unit.
TEST(VideoTag, SlicedUnitKeepsItsSlices) {
    VideoTag vt = NewVideoTag();
    // The header has to go out first, because units before it are dropped.
    ASSERT_EQ(Feed(vt, {Whole(kSPS), Whole(kPPS)})[1], SequenceHeader(kSPS, kPPS));

    const Bytes nal = Nal(5, 1501);
    Packet p = Split(nal, {1, 1000, 500});
    // Copied before the call so that the original views and owners can be compared afterwards.
    const auto slices = p.Data;
    ASSERT_TRUE(vt.AddHeaderToVideoTagData(p));  // replaces p's own slice list
    ASSERT_EQ(p.Data.size(), 5u);
    EXPECT_EQ(p.Data[0].Data.size(), 5u);
    EXPECT_EQ(p.Data[1].Data.size(), 4u);
    // 1 + 1000 + 500 = 1501, written as 00 00 05 DD.
    EXPECT_EQ(Join({p.Data[1]}), Be(1501, 4));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p.Data[2 + i].Data.data(), slices[i].Data.data());
        EXPECT_EQ(p.Data[2 + i].owner, slices[i].owner);
    }
    EXPECT_EQ(Join(p.Data), NalTag(nal));
    // Only the two small header slices lie in the VideoTag's own memory; the unit's bytes stay
    // with their owners.
    EXPECT_TRUE(vt.Owns(p.Data[0].Data));
    EXPECT_TRUE(vt.Owns(p.Data[1].Data));
    EXPECT_FALSE(vt.Owns(p.Data[2].Data));
}

// A fragmented SPS has its profile bytes in later slices; the remembered SPS
// keeps its bytes alive after the caller lets go of them.
TEST(VideoTag, FragmentedSPSAndItsLifetime) {
    VideoTag vt = NewVideoTag();
    std::weak_ptr<const void> spsOwner;
    {
        // The first slice holds just 0x67, the second 64 00, and the level byte 1F opens the
        // third.
        Packet sps = Split(kSPS, {1, 2, 5});
        // A weak pointer sees whether the bytes are still held without holding them itself.
        spsOwner = sps.Data[1].owner;
        std::vector<FrameSlice> body;
        EXPECT_FALSE(vt.AddHeaderToVideoTagData(sps, body));
    }
    EXPECT_FALSE(spsOwner.expired());
    EXPECT_EQ(Feed(vt, {Whole(kPPS)})[0], SequenceHeader(kSPS, kPPS));
    // The new SPS takes the place of the old one, which drops the last reference to its bytes.
    Feed(vt, {Whole(kSPS2)});
    EXPECT_TRUE(spsOwner.expired());
}

TEST(VideoTag, UnusablePackets) {
    VideoTag vt = NewVideoTag();
    Feed(vt, {Whole(kSPS), Whole(kPPS)});
    Packet none;
    none.IsVideo = true;
    Packet emptyFirst = Split(Nal(5, 10), {0, 10});
    // Filled beforehand, so that a dropped packet that cleared or changed the output would be
    // noticed.
    std::vector<FrameSlice> body = {OwnedSlice({1, 2, 3})};
    EXPECT_FALSE(vt.AddHeaderToVideoTagData(none, body));
    EXPECT_FALSE(vt.AddHeaderToVideoTagData(emptyFirst, body));
    EXPECT_EQ(Join(body), (Bytes{1, 2, 3}));  // untouched when dropped
}

// Lengths that do not fit their fields are not written wrong: an SPS or PPS
// over 65535 bytes and a unit whose tag body would pass 2^24 - 1 bytes.
TEST(VideoTag, OversizeUnitsAreDropped) {
    VideoTag vt = NewVideoTag();
    // 65536 is one more than a 16-bit length can hold. Neither oversize unit disturbs the
    // remembered kSPS, so the final PPS still completes a header with it.
    EXPECT_EQ(Feed(vt, {Whole(kSPS), Whole(Nal(7, 65536)), Whole(Nal(8, 65536)), Whole(kPPS)}),
              (std::vector<std::optional<Bytes>>{std::nullopt, std::nullopt, std::nullopt, SequenceHeader(kSPS, kPPS)}));

    // The 9 bytes are five of tag header and four of NAL length. A unit of limit bytes fills the
    // body exactly, and one byte more is dropped.
    const size_t limit = MaxTagBodySize - 9;
    Bytes big(limit + 1, 0);
    big[0] = 0x65;
    std::vector<FrameSlice> body;
    EXPECT_FALSE(vt.AddHeaderToVideoTagData(Split(big, {big.size()}), body));
    big.pop_back();
    ASSERT_TRUE(vt.AddHeaderToVideoTagData(Split(big, {big.size()}), body));
    size_t n = 0;
    for (const auto& s : body) n += s.Data.size();
    EXPECT_EQ(n, MaxTagBodySize);
}
