/*
 * Checks the FLV muxer by parsing the bytes it leaves in a WriteBatch, and once by having ffprobe
 * read a finished file. Packets built from the fixtures go into the muxer, which appends tags to
 * the batch it was created with; the batch is then flattened, or walked buffer by buffer. Creating
 * the muxer already writes the 13-byte file start, so the parser begins after it. Video tests send
 * the SPS and PPS first, because pictures are dropped until both have arrived.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "flv/flv_fixtures.hpp"
#include "flv/muxer.hpp"
#include "support/process.hpp"
#include "util/random.hpp"

using namespace camrelay;
using namespace camrelay::flv;
using namespace camrelay::testing;

namespace {

// The low five bits of the first byte give the NAL unit type: 0x67 is 7, an SPS, and 0x68 is 8, a
// PPS.
const Bytes kSPS = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50};
const Bytes kPPS = {0x68, 0xEB, 0xE3, 0xCB};
// Nine header bytes followed by the four-byte zero size that stands before the first tag. Byte 4
// holds the stream flags, which FileHeaderFlags overwrites for its audio cases.
const Bytes kVideoOnlyHeader = {0x46, 0x4C, 0x56, 0x01, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00};

PacketPtr Ptr(Packet p) { return std::make_shared<const Packet>(std::move(p)); }

// One parsed tag; body leaves out the 11-byte header and the 4-byte size that follows it.
struct Tag {
    uint8_t type;
    uint32_t time;
    Bytes body;
};

// Reads the tags after the 13-byte file start, checking every tag's frame.
std::vector<Tag> ParseTags(const Bytes& flv) {
    std::vector<Tag> tags;
    size_t at = 13;
    while (at < flv.size()) {
        EXPECT_GE(flv.size() - at, 15u);
        // A tag takes at least 15 bytes, 11 of header and 4 of trailing size. EXPECT only records
        // a failure, so the break is what keeps the reads below inside the buffer.
        if (flv.size() - at < 15) break;
        const uint8_t* h = flv.data() + at;
        const size_t len = (size_t(h[1]) << 16) | (size_t(h[2]) << 8) | h[3];
        // The top eight bits of the time come last: 0x01020304 is stored as 02 03 04 01.
        const uint32_t time = (uint32_t(h[7]) << 24) | (uint32_t(h[4]) << 16) | (uint32_t(h[5]) << 8) | h[6];
        EXPECT_EQ(h[8] | h[9] | h[10], 0) << "stream id";
        EXPECT_LE(at + 11 + len + 4, flv.size());
        if (at + 11 + len + 4 > flv.size()) break;
        tags.push_back(Tag{h[0], time, Bytes(h + 11, h + 11 + len)});
        const uint8_t* pts = h + 11 + len;
        // The trailing size counts header and body but not itself, so a 1510-byte body is followed
        // by 1521.
        EXPECT_EQ((uint32_t(pts[0]) << 24) | (uint32_t(pts[1]) << 16) | (uint32_t(pts[2]) << 8) | pts[3], len + 11);
        at += 11 + len + 4;
    }
    return tags;
}

}  // namespace

TEST(FLVMuxer, FileHeaderFlags) {
    struct Case {
        bool video, audio;
        uint8_t flags;
    } cases[] = {{true, false, 0x01}, {false, true, 0x04}, {true, true, 0x05}};
    for (const auto& c : cases) {
        WriteBatch batch;
        auto m = NewFLVMuxer(batch, c.video, c.audio);
        ASSERT_NE(m, nullptr);
        Bytes want = kVideoOnlyHeader;
        want[4] = c.flags;
        EXPECT_EQ(batch.Bytes(), want);
        EXPECT_EQ(batch.BufferCount(), 1u);
    }
    // With neither video nor audio there is no muxer, and not even the file header may reach the
    // batch.
    WriteBatch batch;
    EXPECT_EQ(NewFLVMuxer(batch, false, false), nullptr);
    EXPECT_TRUE(batch.Empty());
}

TEST(FLVMuxer, EmptyPacketsFailAndWriteNothing) {
    WriteBatch batch;
    auto m = NewFLVMuxer(batch, true, false);
    // The file header is already in the batch, so the size is compared with this value and not
    // with zero.
    const size_t before = batch.Size();
    Packet empty;
    empty.IsVideo = true;
    EXPECT_EQ(m->Muxer(PacketPtr()), ErrPacketEmpty);
    EXPECT_EQ(m->Muxer(&empty), ErrPacketEmpty);
    EXPECT_EQ(ErrPacketEmpty.String(), "Packet is empty");
    EXPECT_EQ(batch.Size(), before);
}

// The 1 + 1000 + 500 byte unit, the 32-bit time split into 24 + 8 bits, and
// dropped packets writing nothing.
TEST(FLVMuxer, TagLayout) {
    WriteBatch batch;
    auto m = NewFLVMuxer(batch, true, false);
    const Bytes idr = Nal(5, 1501);
    // A dropped packet isn't an error: the call reports success and adds no tag, which is why five
    // packets end as two tags below.
    ASSERT_FALSE(m->Muxer(Ptr(Whole(Nal(5, 20), 1))));  // before any header
    ASSERT_FALSE(m->Muxer(Ptr(Whole(kSPS, 2))));
    ASSERT_FALSE(m->Muxer(Ptr(Whole(kPPS, 3))));
    ASSERT_FALSE(m->Muxer(Ptr(Whole(Nal(6, 9), 4))));  // SEI
    ASSERT_FALSE(m->Muxer(Ptr(Split(idr, {1, 1000, 500}, 0x01020304))));

    const Bytes all = batch.Bytes();
    ASSERT_GE(all.size(), 13u);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 13), kVideoOnlyHeader);
    auto tags = ParseTags(all);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].type, TAG_VIDEO);
    // The sequence header carries the time of the PPS that completed it, not that of the SPS at 2.
    EXPECT_EQ(tags[0].time, 3u);
    EXPECT_EQ(Bytes(tags[0].body.begin(), tags[0].body.begin() + 6), (Bytes{0x17, 0, 0, 0, 0, 1}));

    // The second tag byte for byte: header, body 5 + 4 + 1501, size 1521.
    const Bytes want = Cat({{0x09}, Be(1510, 3), {0x02, 0x03, 0x04, 0x01}, {0, 0, 0}, {0x17, 0x01, 0, 0, 0},
                            Be(1501, 4), idr, Be(1521, 4)});
    ASSERT_GE(all.size(), want.size());
    // The expected tag is 11 + 1510 + 4 = 1525 bytes and is compared with the end of the output,
    // so the three input slices must have been joined without a gap.
    EXPECT_EQ(Bytes(all.end() - want.size(), all.end()), want);
}

TEST(FLVMuxer, AudioPassesAsItIs) {
    WriteBatch batch;
    auto m = NewFLVMuxer(batch, false, true);
    const Bytes aac = {0xAF, 0x01, 0x21, 0x10, 0x04};
    // The two slices come out joined, with none of the five prefix bytes that video bodies get.
    ASSERT_FALSE(m->Muxer(Ptr(Split(aac, {2, 3}, 77, false))));
    auto tags = ParseTags(batch.Bytes());
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].type, TAG_AUDIO);
    EXPECT_EQ(tags[0].time, 77u);
    EXPECT_EQ(tags[0].body, aac);
}

// Many tags wait in one batch: every tag keeps its own header bytes although
// the muxer and its VideoTag reuse theirs, payload stays a view whose owner
// the batch holds, and neighbouring small pieces share one buffer.
TEST(FLVMuxer, BatchOfManyTags) {
    WriteBatch batch;
    auto m = NewFLVMuxer(batch, true, false);
    std::vector<Bytes> nals = {kSPS, kPPS, Nal(5, 3000), Nal(1, 200), Nal(1, 10), Nal(9, 2), Nal(1, 70000)};
    std::vector<const uint8_t*> payloadStarts;
    std::weak_ptr<const void> bigOwner;
    uint32_t ts = 1000;
    for (const auto& nal : nals) {
        // The time is raised before use, so the SPS gets 1040, the PPS 1080 and the first picture
        // 1120.
        auto p = Split(nal, {1, nal.size() - 1}, ts += 40);
        // The second slice holds all but one byte of the unit, so this selects the units whose
        // slice is longer than kCopyMax and must be passed on as a view.
        if (nal.size() > 1 + WriteBatch::kCopyMax) payloadStarts.push_back(p.Data[1].Data.data());
        if (nal.size() == 70000) bigOwner = p.Data[1].owner;
        ASSERT_FALSE(m->Muxer(Ptr(std::move(p))));
    }
    // The packet was a temporary that died with its Muxer call, so a live owner here shows that
    // the batch keeps the payload alive.
    EXPECT_FALSE(bigOwner.expired());  // held by the batch alone

    size_t viewed = 0, total = 0;
    batch.ForEachBuffer([&](std::span<const uint8_t> b) {
        total += b.size();
        // Comparing addresses tells a view from a copy, which would hold equal bytes somewhere
        // else.
        for (const uint8_t* s : payloadStarts) viewed += b.data() == s;
    });
    EXPECT_EQ(viewed, payloadStarts.size());
    // The batch opens with the file header and closes with the last tag's size field, so n views
    // have n + 1 runs of small pieces around them.
    EXPECT_EQ(total, batch.Size());
    // Header run, payload view, header run ... : one buffer between views.
    EXPECT_EQ(batch.BufferCount(), 2 * payloadStarts.size() + 1);

    auto tags = ParseTags(batch.Bytes());
    ASSERT_EQ(tags.size(), nals.size() - 1);
    // SPS and PPS share one tag, hence one tag fewer than units. Its body is 5 tag bytes and 6
    // configuration bytes, a 2-byte length and the SPS, a count byte, then a 2-byte length and the
    // PPS: 28 in total.
    ASSERT_EQ(tags[0].body.size(), 11u + 2 + kSPS.size() + 1 + 2 + kPPS.size());
    for (size_t i = 1; i < tags.size(); ++i) {
        // Tag 1 belongs to unit 2, the first after the parameter sets, and so has the time 1000 +
        // 40 * 3 = 1120.
        const Bytes& nal = nals[i + 1];
        // Only type 5 is marked as a key frame. The lone type 9 unit gets a tag of its own from
        // Muxer, whereas MuxerPicture writes none for it.
        const uint8_t frame = (nal[0] & 0x1F) == 5 ? 0x17 : 0x27;
        EXPECT_EQ(tags[i].time, 1000u + 40 * (i + 2));
        EXPECT_EQ(tags[i].body, Cat({{frame, 0x01, 0, 0, 0}, Be(nal.size(), 4), nal})) << i;
    }

    // Clearing must also drop the owners, or payload memory would stay held after it was written.
    batch.Clear();
    EXPECT_TRUE(batch.Empty());
    EXPECT_EQ(batch.BufferCount(), 0u);
    EXPECT_TRUE(bigOwner.expired());
}

// A real libx264 encode, muxed NAL by NAL in uneven slices, is read back by
// ffprobe with its size and every frame.
TEST(FLVMuxer, RealEncodeReadsBackWithFfprobe) {
    const auto dir = std::filesystem::temp_directory_path() / ("camrelay-flv-" + ShortID());
    std::filesystem::create_directories(dir);
    const std::string es = (dir / "in.264").string(), flv = (dir / "out.flv").string();
    const std::string log = (dir / "ffmpeg.log").string(), probe = (dir / "probe.txt").string();
    {
        // The size isn't a multiple of 16, so the picture is cropped, and the right width and
        // height come back only if the SPS arrives intact. Without B-frames, decoding order is
        // display order, so the times can simply rise.
        Child enc({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                   "testsrc=size=642x362:rate=25", "-frames:v", "50", "-c:v", "libx264", "-g", "25", "-bf", "0",
                   "-pix_fmt", "yuv420p", "-f", "h264", es},
                  log);
        ASSERT_EQ(enc.Wait(std::chrono::seconds(60)), 0);
    }
    std::ifstream in(es, std::ios::binary);
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(stream.size(), 100u);

    // Split at start codes; slice boundaries vary so that gathering matters.
    std::vector<Bytes> nals;
    for (size_t i = 0; i + 3 <= stream.size();) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            nals.emplace_back();
            i += 3;
            continue;
        }
        if (!nals.empty()) nals.back().push_back(stream[i]);
        ++i;
    }
    // Stepping byte by byte, the loop stops when fewer than three bytes remain, so the last two
    // still have to be added to the final unit.
    if (!nals.empty()) nals.back().insert(nals.back().end(), stream.end() - 2, stream.end());
    // A four-byte start code leaves its first zero at the end of the unit before it. Trimming is
    // harmless to the data because a NAL unit can't end in a zero byte.
    for (auto& n : nals)
        while (!n.empty() && n.back() == 0) n.pop_back();

    WriteBatch batch;
    auto m = NewFLVMuxer(batch, true, false);
    std::ofstream out(flv, std::ios::binary);
    uint32_t frame = 0;
    for (size_t i = 0; i < nals.size(); ++i) {
        const Bytes& nal = nals[i];
        ASSERT_FALSE(nal.empty());
        const uint8_t type = nal[0] & 0x1F;
        std::vector<size_t> cuts = {nal.size()};
        // The three cuts always add up to the unit: 10 bytes become 1, 4 and 5.
        if (nal.size() > 3) cuts = {1, (nal.size() - 1) / 2, nal.size() - 1 - (nal.size() - 1) / 2};
        ASSERT_FALSE(m->Muxer(Ptr(Split(nal, cuts, frame * 40))));
        // The count rises after the slice is muxed, so parameter sets and SEI ahead of a picture
        // share its time. At 25 frames a second, picture n is at 40 * n ms.
        if (type == 1 || type == 5) ++frame;
        if (i % 7 == 6 || i + 1 == nals.size()) {  // several tags per write
            batch.ForEachBuffer([&](std::span<const uint8_t> b) {
                out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
            });
            // Without this the next round would write the same tags to the file again.
            batch.Clear();
        }
    }
    // Closing flushes the stream, so ffprobe sees the whole file.
    out.close();
    ASSERT_EQ(frame, 50u);

    {
        Child p({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                 "stream=codec_name,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1", flv},
                probe);
        ASSERT_EQ(p.Wait(std::chrono::seconds(60)), 0);
    }
    std::ifstream pr(probe);
    std::stringstream ss;
    ss << pr.rdbuf();
    const std::string got = ss.str();
    EXPECT_NE(got.find("codec_name=h264"), std::string::npos) << got;
    EXPECT_NE(got.find("width=642"), std::string::npos) << got;
    EXPECT_NE(got.find("height=362"), std::string::npos) << got;
    EXPECT_NE(got.find("nb_read_frames=50"), std::string::npos) << got;
    // Leaving off the first letter catches both "Error" and "error".
    EXPECT_EQ(got.find("rror"), std::string::npos) << got;
    std::filesystem::remove_all(dir);
}

// The NAL units of one picture go into one tag, each behind its length; a
// sequence header completed on the way goes first as a tag of its own.
TEST(FLVMuxer, PictureInOneTag) {
    const Bytes s1 = Nal(5, 300), s2 = Nal(5, 200), p1 = Nal(1, 90), p2 = Nal(1, 70);
    struct Case {
        const char* name;
        std::vector<Packet> nals;
        // Empty bytes stand for a sequence header, of which only the frame byte and the zero
        // packet type are checked.
        std::vector<std::pair<uint8_t, Bytes>> want;  // frame byte and the NAL units' bytes after it
    };
    const std::vector<Case> cases = {
        {"sps, pps and a key picture in two slices",
         {Whole(kSPS, 7), Whole(kPPS, 7), Split(s1, {1, 299}, 7), Whole(s2, 7)},
         {{0x17, {}}, {0x17, Cat({{0x01, 0, 0, 0}, Be(300, 4), s1, Be(200, 4), s2})}}},
        {"an inter picture in two slices, with an SEI dropped",
         {Whole(kSPS, 7), Whole(kPPS, 7), Whole(Nal(6, 9), 9), Whole(p1, 9), Whole(p2, 9)},
         {{0x17, {}}, {0x27, Cat({{0x01, 0, 0, 0}, Be(90, 4), p1, Be(70, 4), p2})}}},
        {"a lone unit is the plain tag",
         {Whole(kSPS, 7), Whole(kPPS, 7), Whole(p1, 9)},
         {{0x17, {}}, {0x27, Cat({{0x01, 0, 0, 0}, Be(90, 4), p1})}}},
        {"a delimiter travels inside its picture's tag, never alone",
         {Whole(kSPS, 7), Whole(kPPS, 7), Whole(Bytes{0x09, 0x10}, 9), Whole(p1, 9), Whole(Bytes{0x09, 0x10}, 11),
          Whole(Nal(12, 5), 13), Whole(Bytes{0x09, 0x10}, 13)},
         {{0x17, {}}, {0x27, Cat({{0x01, 0, 0, 0}, Be(2, 4), {0x09, 0x10}, Be(90, 4), p1})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBatch batch;
        auto m = NewFLVMuxer(batch, true, false);
        // Parameter sets and the picture, grouped by time as the writer does.
        std::vector<PacketPtr> group;
        for (const auto& p : c.nals) {
            // A change of time closes the group, and the call after the loop hands in the last
            // one. In the delimiter case the times 7, 7, 9, 9, 11, 13, 13 make four groups, of
            // which the last two hold no picture and write nothing, leaving two tags.
            if (!group.empty() && group.back()->TimeStamp != p.TimeStamp) {
                ASSERT_FALSE(m->MuxerPicture(group));
                group.clear();
            }
            group.push_back(Ptr(p));
        }
        ASSERT_FALSE(m->MuxerPicture(group));
        auto tags = ParseTags(batch.Bytes());
        ASSERT_EQ(tags.size(), c.want.size());
        for (size_t i = 0; i < tags.size(); ++i) {
            EXPECT_EQ(tags[i].body[0], c.want[i].first) << i;
            if (c.want[i].second.empty()) {
                EXPECT_EQ(tags[i].body[1], 0) << "sequence header";
            } else {
                EXPECT_EQ(Bytes(tags[i].body.begin() + 1, tags[i].body.end()), c.want[i].second) << i;
            }
        }
    }
}
