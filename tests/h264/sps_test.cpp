/*
 * Tests reading and writing of H.264 sequence parameter sets and the picture size worked out from
 * them. Input comes from real encoder output, from records filled in by hand and from data that is
 * cut short or carries extreme counts. The usual path is a record written with MarshalBinary, read
 * back through Parse and compared as a whole, so a field lost on either side shows up.
 * UnmarshalBinary and MarshalBinary deal in bytes without the NAL header, while GetWidthHeight
 * also takes the header and a start code, so the helpers add or strip the 0x67 byte in between.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h264/sequence_parameter_set.hpp"
#include "h264/sps.hpp"

using namespace camrelay;
using namespace camrelay::h264;

namespace {

// Reads two digits per byte; a single digit left at the end would be dropped.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The first argument is taken by value, so the bytes are added to a copy and the caller's vectors
// stay as they are.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// SPS NAL units (header byte 0x67 first) taken from real encodes at
// test-writing time; `clean` ones carry no emulation-prevention byte, so
// writing their record back gives their bytes exactly.
struct RealSPS {
    const char* name;
    const char* hex;
    // The expected picture size after cropping, not the size in whole macroblocks.
    int64_t w, h;
    bool vui;
    bool clean;
};
const RealSPS kRealSPS[] = {
    // ffmpeg/libx264, -profile:v baseline, 640x360
    {"x264 baseline", "6742c01ed900a02ff97011000003000100000300320f162e48", 640, 360, true, false},
    // ffmpeg/libx264, -profile:v main, 1920x1080 (crop_bottom 4)
    {"x264 main 1080p", "674d4028eca03c0113f2e022000003000200000300641e30632c", 1920, 1080, true, false},
    // ffmpeg/libx264, -profile:v high, 642x362 (crop right 7, bottom 3)
    {"x264 high 642x362", "6764001eacd940a42fe224c044000003000400000300c83c58b658", 642, 362, true, false},
    // ffmpeg/libx264, yuv422p: High 4:2:2, vertical crop unit 1
    {"x264 high422", "677a001ebcd940a42fe227c044000003000400000300c83c58b658", 642, 362, true, false},
    // ffmpeg/libx264, yuv444p: High 4:4:4, crop units 1 and 1
    {"x264 high444", "67f4001e919b281485fc7cf808800000030080000019078b16cb", 642, 362, true, false},
    // ffmpeg/libx264, interlaced=1 (MBAFF, frame_mbs_only_flag 0), 720x576
    {"x264 interlaced", "6764001eacd940b424d8088000000300800000190f8a14cb", 720, 576, true, false},
    // ffmpeg/libx264, nal-hrd=cbr: VUI with NAL HRD parameters, 320x240
    {"x264 nal hrd", "6764000dacd94141fb01100000030010000003032604001e840007a139b0c01e28532c", 320, 240, true, false},
    // GStreamer x264enc, 1280x720
    {"gst x264enc 720p", "6764001facd9405005bb016a02020280000003008000001e478c18cb", 1280, 720, true, false},
    // GStreamer openh264enc, 642x362 and 1920x1080
    {"openh264 642x362", "6742c01e8c8d405217f112403c2211a8", 642, 362, true, true},
    {"openh264 1080p", "6742c0288c8d403c0113f2c03c2211a8", 1920, 1080, true, true},
    // openh264 rewritten by ffmpeg's h264_metadata: extended SAR, colour, chroma location
    {"openh264 vui", "6742c01e8c8d405217f1127fe000a000eac24382642078442350", 642, 362, true, true},
    // The two above without their VUI (read back by ffmpeg unchanged otherwise)
    {"openh264 1080p no vui", "6742c0288c8d403c0113f2a0", 1920, 1080, false, true},
    {"x264 high 642x362 no vui", "6764001eacd940a42fe22440", 642, 362, false, true},
};

// Expects bytes without the NAL header. A parse error is recorded as a test failure but does not
// stop the test, and the caller then gets whatever had been filled in.
SequenceParameterSet Parse(const std::vector<uint8_t>& bare) {
    SequenceParameterSet s;
    Error e = s.UnmarshalBinary(bare);
    EXPECT_FALSE(e) << e.String();
    return s;
}

// A frame-only 4:2:0 record of the given size in macroblocks.
SequenceParameterSet Record(uint8_t profile, uint64_t wMbs, uint64_t hUnits) {
    SequenceParameterSet s;
    s.ProfileIDC = profile;
    s.LevelIDC = 40;
    s.ChromaFormatIDC = profileHasChromaInfo(profile) ? 1 : 0;  // as a fresh parse leaves it
    // Type 2 has no further order count fields in the syntax, which keeps the record short. Tests
    // that need type 1 set it along with its offsets.
    s.PicOrderCntType = 2;
    s.MaxNumRefFrames = 1;
    // The syntax stores sizes less one, so wMbs and hUnits must be at least 1; 0 would wrap to the
    // largest 64-bit number. A width of 40 macroblocks is stored as 39 and means 640 pixels.
    s.PicWidthInMbsMinus1 = wMbs - 1;
    s.PicHeightInMapUnitsMinus1 = hUnits - 1;
    s.FrameMbsOnlyFlag = true;
    s.Direct8x8InterenceFlag = true;
    return s;
}

// Gives the complete NAL unit for GetWidthHeight, with 0x67 as the header byte: its low five bits
// are 7, the type of a sequence parameter set.
std::vector<uint8_t> WithHeader(const SequenceParameterSet& s) {
    auto b = s.MarshalBinary();
    EXPECT_TRUE(b.ok()) << b.error().String();
    return Concat({0x67}, *b);
}

}  // namespace

TEST(GetWidthHeight, RealEncodesInEveryFraming) {
    for (const auto& c : kRealSPS) {
        SCOPED_TRACE(c.name);
        const auto nal = FromHex(c.hex);
        const std::vector<uint8_t> bare(nal.begin() + 1, nal.end());
        std::vector<std::vector<uint8_t>> framings = {nal, Concat({0, 0, 1}, nal), Concat({0, 0, 0, 1}, nal)};
        // A bare record starts with profile_idc. If its low five bits are 7 it looks like a
        // header, so that framing is left out; Profile135NeedsItsHeader covers this case. The
        // profiles now in the table (0x42, 0x4d, 0x64, 0x7a and 0xf4) all pass the check.
        if ((bare[0] & 0x1f) != 7) framings.push_back(bare);
        for (const auto& f : framings) {
            auto wh = GetWidthHeight(f);
            ASSERT_TRUE(wh.ok()) << wh.error().String();
            EXPECT_EQ(wh->W, c.w);
            EXPECT_EQ(wh->H, c.h);
        }
    }
}

TEST(SequenceParameterSet, RealEncodesRoundTrip) {
    for (const auto& c : kRealSPS) {
        SCOPED_TRACE(c.name);
        const auto nal = FromHex(c.hex);
        const std::vector<uint8_t> bare(nal.begin() + 1, nal.end());
        const SequenceParameterSet first = Parse(bare);
        EXPECT_EQ(first.VUIParametersPresentFlag, c.vui);
        // Only for the clean entries is the number of VUI records fixed; the others are held just
        // to the flag above.
        if (c.clean) {
            EXPECT_EQ(first.VUIs.size(), c.vui ? 1u : 0u);
        }

        auto written = first.MarshalBinary();
        ASSERT_TRUE(written.ok()) << written.error().String();
        // Byte equality is asked only of clean entries. The comparison of records below applies to
        // all of them.
        if (c.clean) {
            EXPECT_EQ(*written, bare);
        }
        EXPECT_EQ(Parse(*written), first);
    }
}

// Field values as ffmpeg's trace_headers reported them for the same bytes.
TEST(SequenceParameterSet, FieldsOfARealVUI) {
    // The first three bytes after the header can be checked by eye: 0x42 is profile 66, 0xc0 sets
    // the first two constraint flags and 0x1e is level 30.
    const auto nal = FromHex("6742c01e8c8d405217f1127fe000a000eac24382642078442350");
    const auto s = Parse(std::vector<uint8_t>(nal.begin() + 1, nal.end()));
    EXPECT_EQ(s.ProfileIDC, 66);
    EXPECT_TRUE(s.ConstraintSet0Flag);
    EXPECT_TRUE(s.ConstraintSet1Flag);
    EXPECT_FALSE(s.ConstraintSet2Flag);
    EXPECT_EQ(s.LevelIDC, 30);
    EXPECT_EQ(s.Log2MaxFrameNumMinus4, 11u);
    EXPECT_EQ(s.PicOrderCntType, 0u);
    EXPECT_EQ(s.Log2MaxPicOrderCntLsbMinus4, 12u);
    EXPECT_EQ(s.MaxNumRefFrames, 1u);
    // These four fields give 642x362: 41 macroblocks are 656 pixels, less 2 * 7, and 23 are 368
    // rows, less 2 * 3.
    EXPECT_EQ(s.PicWidthInMbsMinus1, 40u);
    EXPECT_EQ(s.PicHeightInMapUnitsMinus1, 22u);
    EXPECT_EQ(s.FrameCropRightOffset, 7u);
    EXPECT_EQ(s.FrameCropBottomOffset, 3u);
    ASSERT_EQ(s.VUIs.size(), 1u);
    const auto& v = s.VUIs[0];
    EXPECT_TRUE(v.AspectRatioInfoPresentFlag);
    // 255 means an extended aspect ratio, the one value that is followed by an explicit width and
    // height.
    EXPECT_EQ(v.AspectRatioIdc, 255);
    EXPECT_EQ(v.SarWidth, 5);
    EXPECT_EQ(v.SarHeight, 7);
    EXPECT_FALSE(v.OverscanInfoPresentFlag);
    EXPECT_TRUE(v.VideoSignalTypePresentFlag);
    EXPECT_EQ(v.VideoFormat, 2);
    EXPECT_TRUE(v.VideoFullRangeFlag);
    EXPECT_TRUE(v.ColourDescriptionPresentFlag);
    EXPECT_EQ(v.ColourPrimaries, 9);
    EXPECT_EQ(v.TransferCharacteristics, 14);
    EXPECT_EQ(v.MatrixCoefficients, 9);
    EXPECT_TRUE(v.ChromaLocInfoPresentFlag);
    EXPECT_EQ(v.ChromaSampleLocTypeTopField, 3u);
    EXPECT_EQ(v.ChromaSampleLocTypeBottomField, 3u);
    EXPECT_FALSE(v.TimingInfoPresentFlag);
    EXPECT_FALSE(v.NalHrdParametersPresentFlag);
    // The optional stays empty when its flag is off, so the flag and the presence of the HRD
    // agree.
    EXPECT_FALSE(v.HrdNal.has_value());
    EXPECT_TRUE(v.BitstreamRestrictionFlag);
    EXPECT_TRUE(v.MotionVectorsOverPicBoundariesFlag);
    EXPECT_EQ(v.Log2MaxMvLengthHorizontal, 16u);
    EXPECT_EQ(v.Log2MaxMvLengthVertical, 16u);
    EXPECT_EQ(v.MaxNumReorderFrames, 0u);
    EXPECT_EQ(v.MaxDecFrameBuffering, 1u);
}

// A record using the rarer syntax: 12 scaling lists (one ending early, one
// at its default), pic_order_cnt_type 1, field coding, NAL and VCL HRD.
// ffmpeg's trace_headers read the expected bytes back as these values.
TEST(SequenceParameterSet, RareSyntaxAgainstIndependentReading) {
    SequenceParameterSet s;
    s.ProfileIDC = 244;
    s.LevelIDC = 31;
    // 4:4:4 raises the number of scaling lists from 8 to 12, so the two vectors below need 12
    // entries each.
    s.ChromaFormatIDC = 3;
    s.BitDepthLumaMinus8 = 2;
    s.BitDepthChromaMinus8 = 2;
    s.SequenceScalingMatrixPresentFlag = true;
    s.SequenceScalingListPresentFlag = {true, false, true, false, false, false, true, false, false, false, false, true};
    s.ScalingListDeltaScales.assign(12, {});
    // Deltas add up from a start value of 8. This list runs 7, 7, 8 over and over and never
    // reaches 0, so all 16 deltas are needed.
    for (int j = 0; j < 16; ++j) s.ScalingListDeltaScales[0].push_back(j % 3 - 1);
    // 8 - 8 = 0 on the very first delta selects the default list, and no more deltas follow.
    s.ScalingListDeltaScales[2] = {-8};
    // Lists from index 6 on have 64 entries. The first delta leads to 16, after which the value
    // moves between 17 and 16.
    for (int j = 0; j < 64; ++j) s.ScalingListDeltaScales[6].push_back(j == 0 ? 8 : (j % 2 ? 1 : -1));
    // The list that ends early: 12, then 16, then 0, so the remaining entries need no deltas.
    s.ScalingListDeltaScales[11] = {4, 4, -16};
    s.Log2MaxFrameNumMinus4 = 2;
    s.PicOrderCntType = 1;
    s.OffsetForNonRefPic = -3;
    s.OffsetForTopToBottomField = 2;
    // Must equal the length of OffsetForRefFrame; the writer refuses a shorter list.
    s.NumRefFramesInPicOrderCntCycle = 3;
    s.OffsetForRefFrame = {1, -2, 5};
    s.MaxNumRefFrames = 3;
    s.PicWidthInMbsMinus1 = 21;
    s.PicHeightInMapUnitsMinus1 = 8;
    s.FrameMbsOnlyFlag = false;
    s.MBAdaptiveFrameFieldFlag = true;
    s.Direct8x8InterenceFlag = true;
    s.FrameCroppingFlag = true;
    s.FrameCropLeftOffset = 1;
    s.FrameCropRightOffset = 2;
    s.FrameCropTopOffset = 1;
    s.FrameCropBottomOffset = 3;
    s.VUIParametersPresentFlag = true;
    VideoUsabilityInformation v;
    v.TimingInfoPresentFlag = true;
    v.NumUnitsInTick = 1001;
    v.TimeScale = 60000;
    v.FixedFrameRateFlag = true;
    HypotheticalReferenceDecoder h;
    // Stored less one, so each of the three lists below has 3 entries.
    h.CPBCntMinus1 = 2;
    h.BitRateScale = 3;
    h.CPBSizeScale = 5;
    h.BitRateValueMinus1 = {1000, 2000, 3000};
    h.CPBSizeValueMinus1 = {4000, 5000, 6000};
    h.CBRFlag = {false, true, false};
    h.InitialCPBRemovalDelayLengthMinus1 = 23;
    h.CPBRemovalDelayLengthMinus1 = 17;
    h.DPBOutputDelayLengthMinus1 = 9;
    h.TimeOffsetLength = 24;
    v.NalHrdParametersPresentFlag = true;
    v.HrdNal = h;
    // HrdNal already holds its own copy, so h can be changed for the VCL side. The count drops to
    // one entry and all three lists have to shrink with it; scales and delay lengths stay the
    // same.
    h.CPBCntMinus1 = 0;
    h.BitRateValueMinus1 = {77};
    h.CPBSizeValueMinus1 = {88};
    h.CBRFlag = {true};
    v.VclHrdParametersPresentFlag = true;
    v.HrdVcl = h;
    v.PicStructPresentFlag = true;
    s.VUIs.push_back(v);

    const auto want = FromHex(
        "f4001f90db74e9d3a74d08884134d34d34d34d34d34d34d34d34d34d34d34d34d34d34d341102010b439088a2880b0974d121000003e9"
        "0000ea60d9a803e9001f42003e88004e26002ee4002ee2bc538cd409c059de29c28");
    auto written = s.MarshalBinary();
    ASSERT_TRUE(written.ok()) << written.error().String();
    // The exact bytes are checked as well as the round trip, because a mistake made alike in
    // writer and reader would cancel out in the latter.
    EXPECT_EQ(*written, want);
    EXPECT_EQ(Parse(want), s);

    // 4:4:4 crops in single samples, field coding doubles the vertical unit.
    auto wh = GetWidthHeight(Concat({0x67}, want));
    ASSERT_TRUE(wh.ok());
    // 352 - 3 = 349 pixels wide and 288 - 8 = 280 rows high.
    EXPECT_EQ(wh->W, 22 * 16 - (1 + 2));
    EXPECT_EQ(wh->H, 9 * 16 * 2 - 2 * (1 + 3));
}

// Offsets count in crop units. Across, a unit is 2 pixels for 4:2:0 and 4:2:2 and 1 otherwise;
// down, it is 2 rows for 4:2:0 and 1 otherwise, doubled when frameMbsOnly is false. In the
// interlaced 4:2:0 case, a bottom crop of 2 thus removes 2 * 4 = 8 of 576 rows.
TEST(GetWidthHeight, SizeRules) {
    struct Case {
        const char* name;
        uint8_t profile;
        uint64_t chroma;
        bool frameMbsOnly;
        // hUnits counts map units, which are 16 rows high in frame-only streams and 32 otherwise:
        // 18 units make 576 rows in the interlaced cases.
        uint64_t wMbs, hUnits;
        uint64_t cropRight, cropBottom;
        int64_t w, h;
    } cases[] = {
        {"baseline 1080p", 66, 1, true, 120, 68, 0, 4, 1920, 1080},
        {"main 1080p", 77, 1, true, 120, 68, 0, 4, 1920, 1080},
        {"high 4:2:0 1080p", 100, 1, true, 120, 68, 0, 4, 1920, 1080},
        {"high 4:2:2 removes 4 rows", 100, 2, true, 120, 68, 1, 4, 1918, 1084},
        {"monochrome crops single samples", 100, 0, true, 120, 68, 1, 4, 1919, 1084},
        {"4:4:4 crops single samples", 244, 3, true, 120, 68, 1, 4, 1919, 1084},
        {"interlaced 576", 100, 1, false, 45, 18, 0, 0, 720, 576},
        {"interlaced crop doubles rows", 77, 1, false, 45, 18, 1, 2, 718, 568},
        {"interlaced 4:2:2", 100, 2, false, 45, 18, 0, 2, 720, 572},
        {"no crop", 66, 1, true, 1, 1, 0, 0, 16, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Record(c.profile, c.wMbs, c.hUnits);
        // Profiles 66 and 77 do not carry this field in their bytes, so for them the size must
        // come out as 4:2:0 without it being read.
        s.ChromaFormatIDC = c.chroma;
        s.FrameMbsOnlyFlag = c.frameMbsOnly;
        // The offsets are part of the data only when this flag is set.
        s.FrameCroppingFlag = c.cropRight || c.cropBottom;
        s.FrameCropRightOffset = c.cropRight;
        s.FrameCropBottomOffset = c.cropBottom;
        auto wh = GetWidthHeight(WithHeader(s));
        ASSERT_TRUE(wh.ok()) << wh.error().String();
        EXPECT_EQ(wh->W, c.w);
        EXPECT_EQ(wh->H, c.h);
    }
}

TEST(GetWidthHeight, Failures) {
    const auto nal = FromHex("674d4028eca03c0113f2e022000003000200000300641e30632c");
    // Five bytes are refused by length before any parsing, while six get as far as the parser and
    // run out there. The length counts the whole input: in the last case four of the six bytes are
    // the start code.
    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        Error want;
    } cases[] = {
        {"empty", {}, ErrSPSFormat},
        {"five bytes", std::vector<uint8_t>(nal.begin(), nal.begin() + 5), ErrSPSFormat},
        {"cut in the size fields", std::vector<uint8_t>(nal.begin(), nal.begin() + 6), ErrEOF},
        {"start code and header only", {0, 0, 0, 1, 0x67, 0x42}, ErrEOF},
    };
    for (const auto& c : cases) {
        auto wh = GetWidthHeight(c.in);
        ASSERT_FALSE(wh.ok()) << c.name;
        EXPECT_EQ(wh.error(), c.want) << c.name;
    }
    EXPECT_EQ(ErrSPSFormat.String(), "sps format err");
}

// A profile_idc with 7 in its low five bits looks like an SPS NAL header, so
// a bare SPS of profile 135 loses its first byte; with its header it reads.
TEST(GetWidthHeight, Profile135NeedsItsHeader) {
    // 135 is 0x87, whose low five bits are 00111. The height is 23 * 16 - 2 * 4 = 360.
    auto s = Record(135, 40, 23);
    s.FrameCroppingFlag = true;
    s.FrameCropBottomOffset = 4;
    const auto nal = WithHeader(s);
    auto wh = GetWidthHeight(nal);
    ASSERT_TRUE(wh.ok());
    EXPECT_EQ(wh->W, 640);
    EXPECT_EQ(wh->H, 360);
    auto bare = GetWidthHeight(std::span<const uint8_t>(nal).subspan(1));
    // Without the header, either an error or some other size is accepted; just the right answer is
    // ruled out.
    EXPECT_FALSE(bare.ok() && bare->W == 640 && bare->H == 360);
}

// Every prefix of a real SPS: EOF until the VUI flag has been read, success
// from there on (a VUI cut short is dropped), with the same size fields.
TEST(SequenceParameterSet, TruncatedAnywhere) {
    for (const char* hex : {"6742c01e8c8d405217f1127fe000a000eac24382642078442350",
                            "6764001eacd940b424d8088000000300800000190f8a14cb"}) {
        const auto nal = FromHex(hex);
        const std::vector<uint8_t> bare(nal.begin() + 1, nal.end());
        const auto full = Parse(bare);
        bool succeeded = false;
        // The full length is left out, as Parse has already covered it above.
        for (size_t n = 0; n < bare.size(); ++n) {
            // A fresh record for each prefix, so that no field can be left over from a longer or
            // shorter one.
            SequenceParameterSet s;
            Error e = s.UnmarshalBinary(std::span<const uint8_t>(bare).first(n));
            if (e) {
                EXPECT_EQ(e, ErrEOF) << n;
                // Once a prefix is long enough, a longer one may not fail again.
                EXPECT_FALSE(succeeded) << "failed at " << n << " after a shorter prefix succeeded";
                continue;
            }
            succeeded = true;
            EXPECT_TRUE(s.VUIParametersPresentFlag);
            EXPECT_LE(s.VUIs.size(), 1u);
            EXPECT_EQ(s.PicWidthInMbsMinus1, full.PicWidthInMbsMinus1);
            EXPECT_EQ(s.FrameCropBottomOffset, full.FrameCropBottomOffset);
        }
        EXPECT_TRUE(succeeded) << hex;
        SequenceParameterSet cut;
        // One byte less already cuts into the VUI. The parse still succeeds with the flag set, but
        // the incomplete record must not appear.
        ASSERT_FALSE(cut.UnmarshalBinary(std::span<const uint8_t>(bare).first(bare.size() - 1)));
        EXPECT_TRUE(cut.VUIParametersPresentFlag);
        EXPECT_TRUE(cut.VUIs.empty()) << hex;
    }
}

TEST(SequenceParameterSet, ScalingMatrixWithEveryListAbsent) {
    auto s = Record(100, 20, 15);
    s.SequenceScalingMatrixPresentFlag = true;
    s.SequenceScalingListPresentFlag.assign(8, false);
    s.ScalingListDeltaScales.assign(8, {});
    auto b = s.MarshalBinary();
    ASSERT_TRUE(b.ok());
    const auto back = Parse(*b);
    // Absent lists still get an entry each, a false flag and an empty delta list, so that both
    // vectors keep the same indices.
    EXPECT_EQ(back.SequenceScalingListPresentFlag, std::vector<bool>(8, false));
    EXPECT_EQ(back.ScalingListDeltaScales, std::vector<std::vector<int64_t>>(8));
    EXPECT_EQ(back, s);
}

// Counts read from the data never size a list beyond the standard's range or
// beyond what the rest of the data could fill.
TEST(SequenceParameterSet, CountsBoundAllocation) {
    // Fills in as many offsets as the count says, because the writer would refuse fewer. The count
    // itself can then be taken out of the reader's range.
    auto poc1 = [](uint64_t count) {
        auto s = Record(66, 20, 15);
        s.PicOrderCntType = 1;
        s.NumRefFramesInPicOrderCntCycle = count;
        s.OffsetForRefFrame.assign(count, 0);
        return s;
    };
    // 255 is the largest count the reader accepts.
    auto ok = poc1(255);
    auto okBytes = ok.MarshalBinary();
    ASSERT_TRUE(okBytes.ok());
    EXPECT_EQ(Parse(*okBytes), ok);

    // The writer does not apply the reader's limit, so it can produce the bytes for this case.
    auto big = poc1(256).MarshalBinary();
    ASSERT_TRUE(big.ok());
    SequenceParameterSet s;
    EXPECT_EQ(s.UnmarshalBinary(*big), ErrNumRefFramesInPicOrderCntCycleRange);
    EXPECT_TRUE(s.OffsetForRefFrame.empty());

    // A count of 2^40 in the bits, with nothing behind it.
    auto w = newBitWriterSize(0);
    // Written by hand, since a record with this count would need 2^40 offsets in memory. The three
    // bytes are profile, constraint flags and level.
    w.Write(std::vector<uint8_t>{66, 0, 30});
    writeExponentialGolombCoding(w, 0);  // seq_parameter_set_id
    writeExponentialGolombCoding(w, 0);  // log2_max_frame_num_minus4
    writeExponentialGolombCoding(w, 1);  // pic_order_cnt_type
    w.WriteBit({false, true, true});     // delta flag, two se 0
    writeExponentialGolombCoding(w, uint64_t(1) << 40);
    s = SequenceParameterSet();
    EXPECT_EQ(s.UnmarshalBinary(w.Bytes()), ErrNumRefFramesInPicOrderCntCycleRange);

    // In range, but the data ends long before 200 values.
    auto shortData = poc1(200).MarshalBinary();
    ASSERT_TRUE(shortData.ok());
    s = SequenceParameterSet();
    // Eight bytes are 64 bits, 24 of them taken by profile, flags and level. An offset needs at
    // least one bit, so 200 cannot fit. The list must stay empty rather than be sized from the
    // count first.
    EXPECT_EQ(s.UnmarshalBinary(std::span<const uint8_t>(*shortData).first(8)), ErrEOF);
    EXPECT_TRUE(s.OffsetForRefFrame.empty());
}

// An HRD count out of range ends the VUI data like running out of it: the
// records before it stay and the picture size is still read.
TEST(SequenceParameterSet, HrdCountOutOfRangeEndsTheVUI) {
    auto s = Record(100, 40, 23);
    s.VUIParametersPresentFlag = true;
    VideoUsabilityInformation good;
    good.TimingInfoPresentFlag = true;
    good.NumUnitsInTick = 1;
    good.TimeScale = 50;
    // This record comes first in the data, so it must survive the failure of the one after it.
    s.VUIs.push_back(good);
    // 31 means 32 entries and is the last count accepted; 32 is one too many.
    for (uint64_t cnt : {31u, 32u}) {
        SCOPED_TRACE(cnt);
        VideoUsabilityInformation bad;
        bad.NalHrdParametersPresentFlag = true;
        bad.HrdNal.emplace();
        bad.HrdNal->CPBCntMinus1 = cnt;
        // The lists match the count, so it is the reader and not the writer that rejects 32.
        bad.HrdNal->BitRateValueMinus1.assign(cnt + 1, 9);
        bad.HrdNal->CPBSizeValueMinus1.assign(cnt + 1, 9);
        bad.HrdNal->CBRFlag.assign(cnt + 1, true);
        auto rec = s;
        rec.VUIs.push_back(bad);
        auto bytes = rec.MarshalBinary();
        ASSERT_TRUE(bytes.ok());
        const auto back = Parse(*bytes);
        ASSERT_EQ(back.VUIs.size(), cnt == 31 ? 2u : 1u);
        EXPECT_EQ(back.VUIs[0], good);
        // The width lies ahead of the VUI in the data, so the bad count must not affect it.
        auto wh = GetWidthHeight(Concat({0x67}, *bytes));
        ASSERT_TRUE(wh.ok());
        EXPECT_EQ(wh->W, 640);
    }
}

// Data after the VUI flag keeps forming records; only so many are kept.
TEST(SequenceParameterSet, VUIRecordsAreCapped) {
    // The flag is set while VUIs stays empty, which the writer accepts; the records in this test
    // come only from the bytes added below.
    auto s = Record(66, 20, 15);
    s.VUIParametersPresentFlag = true;
    auto bytes = s.MarshalBinary();
    ASSERT_TRUE(bytes.ok());
    // Zero bits read as flags that are off, so a record takes just a few bits and 4096 bytes could
    // form a great many.
    bytes->resize(bytes->size() + 4096, 0);
    const auto back = Parse(*bytes);
    EXPECT_EQ(back.VUIs.size(), MaxVUIRecords);
}

TEST(SequenceParameterSet, WritesTheFiveByteBaseline) {
    SequenceParameterSet s;
    // The size fields are left at 0, meaning one macroblock each way, hence 16x16 below.
    s.ProfileIDC = 66;
    s.LevelIDC = 30;
    s.PicOrderCntType = 0;
    s.MaxNumRefFrames = 1;
    s.FrameMbsOnlyFlag = true;
    s.Direct8x8InterenceFlag = true;
    auto b = s.MarshalBinary();
    ASSERT_TRUE(b.ok());
    // After the level come 1111 for four zero codes, 010 for one reference frame and 0 for the
    // gaps flag, which is 0xF4. Then 11 for the two sizes, 11 for the frame-only and direct flags,
    // 00 for no cropping and no VUI, and the stop bit 1 with a zero of padding make 0xF2.
    EXPECT_EQ(*b, (std::vector<uint8_t>{0x42, 0x00, 0x1E, 0xF4, 0xF2}));
    auto wh = GetWidthHeight(Concat({0x67}, *b));
    ASSERT_TRUE(wh.ok());
    EXPECT_EQ(wh->W, 16);
    EXPECT_EQ(wh->H, 16);
}

TEST(SequenceParameterSet, WritesEveryVUIRecord) {
    auto s = Record(77, 20, 15);
    s.VUIParametersPresentFlag = true;
    // The two records set different parts of the VUI, so mixing them up or writing one of them
    // twice would show.
    VideoUsabilityInformation a;
    a.AspectRatioInfoPresentFlag = true;
    a.AspectRatioIdc = 255;
    a.SarWidth = 0xABCD;
    a.SarHeight = 0x1234;
    a.OverscanInfoPresentFlag = true;
    a.OverscanAppropriateFlag = true;
    VideoUsabilityInformation b;
    b.TimingInfoPresentFlag = true;
    // Uses the top bit of a 32-bit field, which a signed or narrower read would spoil.
    b.NumUnitsInTick = 0xDEADBEEF;
    b.TimeScale = 90000;
    b.VclHrdParametersPresentFlag = true;
    // Values go by position, so the order of the struct's fields matters here. The leading 1 is
    // the count less one and goes with two entries in each list.
    b.HrdVcl = HypotheticalReferenceDecoder{1, 15, 2, {5, 6}, {7, 8}, {true, false}, 31, 0, 1, 30};
    // This flag is in the data only when an HRD is present, so it would not come back without
    // HrdVcl.
    b.LowDelayHrdFlag = true;
    b.BitstreamRestrictionFlag = true;
    b.MaxDecFrameBuffering = 16;
    s.VUIs = {a, b};
    auto bytes = s.MarshalBinary();
    ASSERT_TRUE(bytes.ok());
    const auto back = Parse(*bytes);
    // The bits left after the second record must not turn into a third.
    ASSERT_EQ(back.VUIs.size(), 2u);
    EXPECT_EQ(back, s);
}

TEST(SequenceParameterSet, WriterRefusesShortLists) {
    auto scaling = Record(100, 20, 15);
    // The base for the scaling cases is itself valid, and each case spoils one thing in a copy of
    // it.
    scaling.SequenceScalingMatrixPresentFlag = true;
    scaling.SequenceScalingListPresentFlag.assign(8, false);
    scaling.SequenceScalingListPresentFlag[7] = true;
    scaling.ScalingListDeltaScales.assign(8, {});
    scaling.ScalingListDeltaScales[7] = {-8};  // a complete list: nextScale 0 at once

    // Builds a valid record with one NAL HRD of three entries and lets edit spoil it before it is
    // stored.
    auto hrdVUI = [](auto edit) {
        auto s = Record(66, 20, 15);
        s.VUIParametersPresentFlag = true;
        VideoUsabilityInformation v;
        v.NalHrdParametersPresentFlag = true;
        v.HrdNal = HypotheticalReferenceDecoder{2, 0, 0, {1, 2, 3}, {1, 2, 3}, {true, true, true}, 0, 0, 0, 0};
        edit(v);
        s.VUIs = {v};
        return s;
    };

    struct Case {
        const char* name;
        SequenceParameterSet s;
    };
    std::vector<Case> cases;
    {
        auto s = scaling;
        // Profile 100 with 4:2:0 has 8 lists, so the flag for the last one is missing.
        s.SequenceScalingListPresentFlag.resize(7);
        cases.push_back({"fewer flags than lists", s});
    }
    {
        auto s = scaling;
        s.ChromaFormatIDC = 3;  // now 12 lists
        s.SequenceScalingListPresentFlag.resize(8);
        cases.push_back({"4:4:4 needs 12 flags", s});
    }
    {
        auto s = scaling;
        // The flag at index 7 is still set, but there is no longer an entry 7 to take deltas from.
        s.ScalingListDeltaScales.resize(7);
        cases.push_back({"no delta list for a present list", s});
    }
    {
        auto s = scaling;
        s.ScalingListDeltaScales[7] = {1, 1};  // 9, 10, ... needs 64 deltas
        cases.push_back({"fewer deltas than the list takes", s});
    }
    {
        auto s = scaling;
        // The first delta ends the list, so the 3 has no place in the data and would be lost
        // without notice.
        s.ScalingListDeltaScales[7] = {-8, 3};
        cases.push_back({"more deltas than the list takes", s});
    }
    {
        auto s = Record(66, 20, 15);
        s.PicOrderCntType = 1;
        s.NumRefFramesInPicOrderCntCycle = 3;
        s.OffsetForRefFrame = {1, 2};
        cases.push_back({"fewer offset_for_ref_frame values", s});
    }
    cases.push_back({"hrd bit rates short", hrdVUI([](auto& v) { v.HrdNal->BitRateValueMinus1.pop_back(); })});
    cases.push_back({"hrd cpb sizes short", hrdVUI([](auto& v) { v.HrdNal->CPBSizeValueMinus1.clear(); })});
    cases.push_back({"hrd cbr flags short", hrdVUI([](auto& v) { v.HrdNal->CBRFlag.pop_back(); })});
    // The count plus one wraps to 0 here, and a length check done on that sum would be met by
    // lists of any size.
    cases.push_back({"hrd count wraps", hrdVUI([](auto& v) { v.HrdNal->CPBCntMinus1 = UINT64_MAX; })});
    cases.push_back({"nal hrd announced, absent", hrdVUI([](auto& v) { v.HrdNal.reset(); })});
    // The NAL HRD is complete in this case; only the VCL flag has nothing behind it.
    cases.push_back({"vcl hrd announced, absent", hrdVUI([](auto& v) { v.VclHrdParametersPresentFlag = true; })});

    // The unspoiled records must be written without error; otherwise the refusals below could have
    // some other cause than the one named.
    ASSERT_TRUE(scaling.MarshalBinary().ok());
    ASSERT_TRUE(hrdVUI([](auto&) {}).MarshalBinary().ok());
    for (const auto& c : cases) {
        auto b = c.s.MarshalBinary();
        EXPECT_FALSE(b.ok()) << c.name;
    }
}
