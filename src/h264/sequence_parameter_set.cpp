/*
 * Decodes an H.264 sequence parameter set into fields and encodes the fields back into bytes.
 * UnmarshalBinary and MarshalBinary walk the same syntax in the same order, with the same
 * conditions deciding which fields are present, so a change to one needs its twin in the other.
 * Both rely on the small read and write helpers here, and on the shared scale walk that determines
 * how many deltas a scaling list holds. The first failed step ends either walk with its error.
 */
#include "h264/sequence_parameter_set.hpp"

#include "h264/exp_golomb_code.hpp"

// Ends the enclosing function with the error of a failed step.
#define SPS_TRY(expr)                      \
    do {                                   \
        if (::camrelay::Error e_ = (expr)) \
            return e_;                     \
    } while (0)

namespace camrelay::h264 {

namespace {

// MarshalBinary returns these when a vector does not fit the flags or counts that announce it;
// writing on would produce data that reads back differently.
const Error errScalingListFlags{std::string("sps has fewer scaling list flags than scaling lists")};
const Error errScalingListDeltas{std::string("sps scaling list deltas do not match their lists")};
const Error errOffsetForRefFrame{std::string("sps has fewer offset_for_ref_frame values than its count")};

// The next scale of a scaling list, with the remainder taking the sign of the
// dividend. The sum is formed wide so that a wild delta cannot overflow.
int64_t nextScaleOf(int64_t lastScale, int64_t delta) {
    // From scale 8, a delta of -8 gives 256 % 256 = 0, which ends the deltas of a list. A delta of
    // -300 gives -36, not 220, because the remainder keeps the sign.
    const __int128 sum = static_cast<__int128>(lastScale) + delta + 256;
    return static_cast<int64_t>(sum % 256);
}

// The first six lists are 4x4 matrices with 16 entries, the rest 8x8 with 64. Chroma format 3
// (4:4:4) has six 8x8 lists instead of two, hence 12 rather than 8.
size_t scalingListCount(uint64_t chromaFormatIDC) { return chromaFormatIDC == 3 ? 12 : 8; }
size_t scalingListSize(size_t i) { return i < 6 ? 16 : 64; }

}  // namespace

// Tells whether an SPS of this profile carries the chroma format, bit depth and scaling matrix
// fields. They sit in the middle of the bit stream, so a wrong answer would misplace every field
// after them.
bool profileHasChromaInfo(uint8_t p) {
    switch (p) {
        case 44: case 83: case 86: case 100: case 110: case 118: case 122:
        case 128: case 134: case 135: case 138: case 139: case 244:
            return true;
        default:
            return false;
    }
}

Error readFlag(bitReader& r, bool& dst) {
    auto b = r.ReadBit();
    if (!b) return b.error();
    // Assigned only after a successful read, so on error the caller's value stands; the other read
    // helpers do the same.
    dst = *b;
    return Error();
}

Error readUE(bitReader& r, uint64_t& dst) {
    auto v = readExponentialGolombCoding(r);
    if (!v) return v.error();
    dst = *v;
    return Error();
}

Error readSE(bitReader& r, int64_t& dst) {
    auto v = readExponentialGolombCoding(r);
    if (!v) return v.error();
    // Signed values travel as unsigned code numbers: code 3 becomes 2 and code 4 becomes -2.
    dst = GolombCodeNumToInt64(*v);
    return Error();
}

// Reads an unsigned field, highest bit first. The value is built in 8 bits, so a count above 8
// would keep just the last 8 bits read.
Error readBits(bitReader& r, unsigned count, uint8_t& dst) {
    uint8_t v = 0;
    for (unsigned i = 0; i < count; ++i) {
        auto b = r.ReadBit();
        if (!b) return b.error();
        v = uint8_t((v << 1) | uint8_t(*b));
    }
    dst = v;
    return Error();
}

// Writes the low `count` bits of v, highest first, and ignores the bits above them: count 4 with v
// = 5 writes 0101. The count must not exceed 64, the width of v.
void writeBits(bitWriter& w, unsigned count, uint64_t v) {
    w.mightAppendBuf(count);
    for (unsigned i = count; i-- > 0;) w.WriteBit(((v >> i) & 1) != 0);
}

namespace {

void writeUE(bitWriter& w, uint64_t v) { writeExponentialGolombCoding(w, v); }
void writeSE(bitWriter& w, int64_t v) { writeExponentialGolombCoding(w, Int64ToGolombCodeNum(v)); }

}  // namespace

// Expects b to start at the profile byte, without the NAL header, and the object to be freshly
// made: fields the data does not carry keep their old values, and VUI records are appended. On an
// error the fields read so far stay set.
Error SequenceParameterSet::UnmarshalBinary(std::span<const uint8_t> b) {
    bitReader r = newBitReader(b);

    auto profile = r.ReadByte();
    if (!profile) return profile.error();
    ProfileIDC = *profile;
    SPS_TRY(readFlag(r, ConstraintSet0Flag));
    SPS_TRY(readFlag(r, ConstraintSet1Flag));
    SPS_TRY(readFlag(r, ConstraintSet2Flag));
    SPS_TRY(readFlag(r, ConstraintSet3Flag));
    SPS_TRY(readFlag(r, ConstraintSet4Flag));
    SPS_TRY(readFlag(r, ConstraintSet5Flag));
    SPS_TRY(r.SeekBit(2));  // reserved_zero_2bits, not checked
    auto level = r.ReadByte();
    if (!level) return level.error();
    LevelIDC = *level;
    SPS_TRY(readUE(r, SequenceParamterSetID));

    if (profileHasChromaInfo(ProfileIDC)) {
        SPS_TRY(readUE(r, ChromaFormatIDC));
        if (ChromaFormatIDC == 3) SPS_TRY(readFlag(r, SeparateColourPlaneFlag));
        SPS_TRY(readUE(r, BitDepthLumaMinus8));
        SPS_TRY(readUE(r, BitDepthChromaMinus8));
        SPS_TRY(readFlag(r, QPPrimeYZeroTransformBypassFlag));
        SPS_TRY(readFlag(r, SequenceScalingMatrixPresentFlag));
        if (SequenceScalingMatrixPresentFlag) {
            const size_t lists = scalingListCount(ChromaFormatIDC);
            // Sized for all lists up front, so that both vectors can be indexed by list number; an
            // absent list keeps an empty delta vector.
            SequenceScalingListPresentFlag.assign(lists, false);
            ScalingListDeltaScales.assign(lists, {});
            for (size_t i = 0; i < lists; ++i) {
                bool present = false;
                SPS_TRY(readFlag(r, present));
                SequenceScalingListPresentFlag[i] = present;
                if (!present) continue;
                // Every list starts from scale 8. Once a next scale of 0 appears, no more deltas
                // are in the data and the remaining positions repeat lastScale. A first delta of
                // -8 therefore makes a 16-entry list with a single stored delta.
                int64_t lastScale = 8, nextScale = 8;
                for (size_t j = 0; j < scalingListSize(i); ++j) {
                    if (nextScale != 0) {
                        int64_t delta = 0;
                        SPS_TRY(readSE(r, delta));
                        ScalingListDeltaScales[i].push_back(delta);
                        nextScale = nextScaleOf(lastScale, delta);
                    }
                    if (nextScale != 0) lastScale = nextScale;
                }
            }
        }
    }

    SPS_TRY(readUE(r, Log2MaxFrameNumMinus4));
    SPS_TRY(readUE(r, PicOrderCntType));
    // Types 0 and 1 each bring their own fields; for other values nothing more is read here, and
    // the walk goes on with the reference frame count.
    if (PicOrderCntType == 0) {
        SPS_TRY(readUE(r, Log2MaxPicOrderCntLsbMinus4));
    } else if (PicOrderCntType == 1) {
        SPS_TRY(readFlag(r, DeltaPicOrderAlwaysZeroFlag));
        SPS_TRY(readSE(r, OffsetForNonRefPic));
        SPS_TRY(readSE(r, OffsetForTopToBottomField));
        SPS_TRY(readUE(r, NumRefFramesInPicOrderCntCycle));
        const uint64_t count = NumRefFramesInPicOrderCntCycle;
        if (count > 0) {
            // Each value takes at least one bit: a count the data cannot fill
            // is running out of data, found before anything is allocated.
            if (count > MaxNumRefFramesInPicOrderCntCycle) return ErrNumRefFramesInPicOrderCntCycleRange;
            if (count > r.bitsLeft()) return ErrEOF;
            OffsetForRefFrame.assign(count, 0);
            for (auto& v : OffsetForRefFrame) SPS_TRY(readSE(r, v));
        }
    }

    SPS_TRY(readUE(r, MaxNumRefFrames));
    SPS_TRY(readFlag(r, GapsInFrameNumValueAllowedFlag));
    SPS_TRY(readUE(r, PicWidthInMbsMinus1));
    SPS_TRY(readUE(r, PicHeightInMapUnitsMinus1));
    SPS_TRY(readFlag(r, FrameMbsOnlyFlag));
    // The bit exists only when the frame-only flag is 0; reading it regardless would shift all
    // later fields by one bit.
    if (!FrameMbsOnlyFlag) SPS_TRY(readFlag(r, MBAdaptiveFrameFieldFlag));
    SPS_TRY(readFlag(r, Direct8x8InterenceFlag));
    SPS_TRY(readFlag(r, FrameCroppingFlag));
    if (FrameCroppingFlag) {
        SPS_TRY(readUE(r, FrameCropLeftOffset));
        SPS_TRY(readUE(r, FrameCropRightOffset));
        SPS_TRY(readUE(r, FrameCropTopOffset));
        SPS_TRY(readUE(r, FrameCropBottomOffset));
    }

    SPS_TRY(readFlag(r, VUIParametersPresentFlag));
    if (VUIParametersPresentFlag) {
        // Records follow one another until the data runs out; the stop bit of
        // a well-formed SPS starts a record that runs out at once. A record
        // whose HRD count is out of range is the end of usable data too.
        for (size_t k = 0; k < MaxVUIRecords; ++k) {
            // Decoded into a local first, so a record cut short by the end of the data is dropped
            // while the complete ones before it are kept. Ending this way still counts as success.
            VideoUsabilityInformation v;
            Error e = readVideoUsabilityInformation(r, v);
            if (e == ErrEOF || e == ErrCPBCntRange) break;
            if (e) return e;
            VUIs.push_back(std::move(v));
        }
    }
    return Error();
}

// Builds the bytes in a local writer, so a failure returns the error and no partial output. The
// result starts at the profile byte, as UnmarshalBinary expects. The 32 bytes are a starting size,
// not a limit.
Result<std::vector<uint8_t>> SequenceParameterSet::MarshalBinary() const {
    bitWriter w = newBitWriterSize(32);

    w.WriteByte(ProfileIDC);
    // The two trailing zeros are the reserved bits the reader skips. They complete the byte, so
    // the level that follows is byte-aligned.
    w.WriteBit({ConstraintSet0Flag, ConstraintSet1Flag, ConstraintSet2Flag, ConstraintSet3Flag, ConstraintSet4Flag,
                ConstraintSet5Flag, false, false});
    w.WriteByte(LevelIDC);
    writeUE(w, SequenceParamterSetID);

    if (profileHasChromaInfo(ProfileIDC)) {
        writeUE(w, ChromaFormatIDC);
        if (ChromaFormatIDC == 3) w.WriteBit(SeparateColourPlaneFlag);
        writeUE(w, BitDepthLumaMinus8);
        writeUE(w, BitDepthChromaMinus8);
        w.WriteBit(QPPrimeYZeroTransformBypassFlag);
        w.WriteBit(SequenceScalingMatrixPresentFlag);
        if (SequenceScalingMatrixPresentFlag) {
            const size_t lists = scalingListCount(ChromaFormatIDC);
            // Too few flags would mean indexing past the end of the vector; extra flags are
            // ignored.
            if (SequenceScalingListPresentFlag.size() < lists) return errScalingListFlags;
            for (size_t i = 0; i < lists; ++i) {
                const bool present = SequenceScalingListPresentFlag[i];
                w.WriteBit(present);
                if (!present) continue;
                // Checked for present lists only, so absent ones at the end need no delta vector.
                if (i >= ScalingListDeltaScales.size()) return errScalingListDeltas;
                // The reader takes exactly as many deltas as the scale walk
                // asks for; any other number would not read back.
                const auto& deltas = ScalingListDeltaScales[i];
                size_t used = 0;
                int64_t lastScale = 8, nextScale = 8;
                for (size_t j = 0; j < scalingListSize(i); ++j) {
                    if (nextScale != 0) {
                        // The walk still needs a delta here but the list has run out.
                        if (used >= deltas.size()) return errScalingListDeltas;
                        writeSE(w, deltas[used]);
                        nextScale = nextScaleOf(lastScale, deltas[used]);
                        ++used;
                    }
                    if (nextScale != 0) lastScale = nextScale;
                }
                // Deltas left over after the walk are refused too. With {-8, 3} the first gives
                // scale 0, so 3 is never written and used is 1 against a size of 2.
                if (used != deltas.size()) return errScalingListDeltas;
            }
        }
    }

    writeUE(w, Log2MaxFrameNumMinus4);
    writeUE(w, PicOrderCntType);
    if (PicOrderCntType == 0) {
        writeUE(w, Log2MaxPicOrderCntLsbMinus4);
    } else if (PicOrderCntType == 1) {
        w.WriteBit(DeltaPicOrderAlwaysZeroFlag);
        writeSE(w, OffsetForNonRefPic);
        writeSE(w, OffsetForTopToBottomField);
        writeUE(w, NumRefFramesInPicOrderCntCycle);
        // The count rules, not the vector: a shorter vector is an error, and values beyond the
        // count are not written.
        if (OffsetForRefFrame.size() < NumRefFramesInPicOrderCntCycle) return errOffsetForRefFrame;
        for (uint64_t i = 0; i < NumRefFramesInPicOrderCntCycle; ++i) writeSE(w, OffsetForRefFrame[i]);
    }

    writeUE(w, MaxNumRefFrames);
    w.WriteBit(GapsInFrameNumValueAllowedFlag);
    writeUE(w, PicWidthInMbsMinus1);
    writeUE(w, PicHeightInMapUnitsMinus1);
    w.WriteBit(FrameMbsOnlyFlag);
    if (!FrameMbsOnlyFlag) w.WriteBit(MBAdaptiveFrameFieldFlag);
    w.WriteBit(Direct8x8InterenceFlag);
    w.WriteBit(FrameCroppingFlag);
    if (FrameCroppingFlag) {
        writeUE(w, FrameCropLeftOffset);
        writeUE(w, FrameCropRightOffset);
        writeUE(w, FrameCropTopOffset);
        writeUE(w, FrameCropBottomOffset);
    }

    w.WriteBit(VUIParametersPresentFlag);
    // Records are written back to back without a count, which is why the reader has to go on until
    // the data ends. With the flag set and no records, the stop bit follows directly.
    if (VUIParametersPresentFlag)
        for (const auto& v : VUIs) SPS_TRY(writeVideoUsabilityInformation(w, v));

    w.WriteBit(true);  // rbsp_stop_one_bit; the rest of the byte stays zero
    auto bytes = w.Bytes();
    // Copied out because the span points into w's buffer, which is gone once the function returns.
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace camrelay::h264
