/*
 * Reads and writes the VUI record of an H.264 SPS and the HRD records nested in it, bit by bit.
 * The stream carries no field names or lengths, so the order of the calls is the format, and each
 * writer has to mirror its reader step for step. Presence flags steer both directions: a set flag
 * means its fields follow, a clear one means they take up no bits at all. The VUI functions call
 * the HRD ones up to twice, for the NAL and then the VCL parameters, and the first error ends the
 * whole record.
 */
#include "h264/sequence_parameter_set.hpp"

// Evaluates expr once and returns its error from the enclosing function. The do/while makes it a
// single statement, so it can be the body of an if without braces, as further down.
#define SPS_TRY(expr)                      \
    do {                                   \
        if (::camrelay::Error e_ = (expr)) \
            return e_;                     \
    } while (0)

namespace camrelay::h264 {

namespace {

// Returned by the writers only: a record that was read without error has its optionals and lists
// filled to match its flags and counts.
const Error errNalHrdMissing{std::string("vui announces nal hrd parameters that are absent")};
const Error errVclHrdMissing{std::string("vui announces vcl hrd parameters that are absent")};
const Error errHrdLists{std::string("hrd has fewer values than cpb_cnt_minus1 + 1")};

// The first byte is the most significant: {0x01, 0x40} gives 0x0140 = 320. No bytes give 0, and
// beyond eight the leading ones are shifted out.
uint64_t bigEndian(const std::vector<uint8_t>& b) {
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return v;
}

// Inverse of bigEndian: 320 in 2 bytes goes out as 0x01, 0x40. bytes must not exceed 8, the size
// of out; bits of v above that width are dropped.
void writeBigEndian(bitWriter& w, uint64_t v, size_t bytes) {
    uint8_t out[8];
    for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(v >> (8 * (bytes - 1 - i)));
    w.Write(std::span<const uint8_t>(out, bytes));
}

}  // namespace

Error readHypotheticalReferenceDecoder(bitReader& r, HypotheticalReferenceDecoder& m) {
    SPS_TRY(readUE(r, m.CPBCntMinus1));
    // Has to come before the + 1 below, which would wrap to 0 for the largest 64-bit value. It
    // also limits the lists to 32 entries.
    if (m.CPBCntMinus1 > MaxCPBCntMinus1) return ErrCPBCntRange;
    auto scales = r.ReadByte();
    if (!scales) return scales.error();
    // Two 4-bit fields share the byte: 0x35 gives a bit rate scale of 3 and a CPB size scale of 5.
    m.BitRateScale = *scales >> 4;
    m.CPBSizeScale = *scales & 0x0f;
    const uint64_t count = m.CPBCntMinus1 + 1;
    // Every entry takes at least three bits, two ue codes and a flag, so a count above the bits
    // left cannot be met. The lists are then not touched.
    if (count > r.bitsLeft()) return ErrEOF;
    m.BitRateValueMinus1.assign(count, 0);
    m.CPBSizeValueMinus1.assign(count, 0);
    m.CBRFlag.assign(count, false);
    for (uint64_t i = 0; i < count; ++i) {
        SPS_TRY(readUE(r, m.BitRateValueMinus1[i]));
        SPS_TRY(readUE(r, m.CPBSizeValueMinus1[i]));
        // A vector<bool> element is a proxy and cannot bind to the bool& that readFlag fills,
        // hence the local.
        bool cbr = false;
        SPS_TRY(readFlag(r, cbr));
        m.CBRFlag[i] = cbr;
    }
    SPS_TRY(readBits(r, 5, m.InitialCPBRemovalDelayLengthMinus1));
    SPS_TRY(readBits(r, 5, m.CPBRemovalDelayLengthMinus1));
    SPS_TRY(readBits(r, 5, m.DPBOutputDelayLengthMinus1));
    SPS_TRY(readBits(r, 5, m.TimeOffsetLength));
    return Error();
}

Error readVideoUsabilityInformation(bitReader& r, VideoUsabilityInformation& m) {
    SPS_TRY(readFlag(r, m.AspectRatioInfoPresentFlag));
    if (m.AspectRatioInfoPresentFlag) {
        SPS_TRY(readBits(r, 8, m.AspectRatioIdc));
        // Only this value is followed by an explicit width and height; for others SarWidth and
        // SarHeight stay as they were.
        if (m.AspectRatioIdc == 255) {  // Extended_SAR
            auto w = r.ReadBytes(2);
            if (!w) return w.error();
            m.SarWidth = uint16_t(bigEndian(*w));
            auto h = r.ReadBytes(2);
            if (!h) return h.error();
            m.SarHeight = uint16_t(bigEndian(*h));
        }
    }
    SPS_TRY(readFlag(r, m.OverscanInfoPresentFlag));
    if (m.OverscanInfoPresentFlag) SPS_TRY(readFlag(r, m.OverscanAppropriateFlag));
    SPS_TRY(readFlag(r, m.VideoSignalTypePresentFlag));
    if (m.VideoSignalTypePresentFlag) {
        SPS_TRY(readBits(r, 3, m.VideoFormat));
        SPS_TRY(readFlag(r, m.VideoFullRangeFlag));
        SPS_TRY(readFlag(r, m.ColourDescriptionPresentFlag));
        if (m.ColourDescriptionPresentFlag) {
            auto c = r.ReadBytes(3);
            if (!c) return c.error();
            m.ColourPrimaries = (*c)[0];
            m.TransferCharacteristics = (*c)[1];
            m.MatrixCoefficients = (*c)[2];
        }
    }
    SPS_TRY(readFlag(r, m.ChromaLocInfoPresentFlag));
    if (m.ChromaLocInfoPresentFlag) {
        SPS_TRY(readUE(r, m.ChromaSampleLocTypeTopField));
        SPS_TRY(readUE(r, m.ChromaSampleLocTypeBottomField));
    }
    SPS_TRY(readFlag(r, m.TimingInfoPresentFlag));
    if (m.TimingInfoPresentFlag) {
        // Read as bytes because readBits delivers no more than a uint8_t, while these fields have
        // 32 bits.
        auto units = r.ReadBytes(4);
        if (!units) return units.error();
        m.NumUnitsInTick = uint32_t(bigEndian(*units));
        auto scale = r.ReadBytes(4);
        if (!scale) return scale.error();
        m.TimeScale = uint32_t(bigEndian(*scale));
        SPS_TRY(readFlag(r, m.FixedFrameRateFlag));
    }
    SPS_TRY(readFlag(r, m.NalHrdParametersPresentFlag));
    if (m.NalHrdParametersPresentFlag) {
        // Starts from a fresh record, dropping an earlier one. If the read then fails, the
        // optional stays set with a partly filled record.
        m.HrdNal.emplace();
        SPS_TRY(readHypotheticalReferenceDecoder(r, *m.HrdNal));
    }
    SPS_TRY(readFlag(r, m.VclHrdParametersPresentFlag));
    if (m.VclHrdParametersPresentFlag) {
        m.HrdVcl.emplace();
        SPS_TRY(readHypotheticalReferenceDecoder(r, *m.HrdVcl));
    }
    // The stream has this bit only when at least one HRD record came before it. Reading it
    // regardless would shift every later field by one bit.
    if (m.NalHrdParametersPresentFlag || m.VclHrdParametersPresentFlag) SPS_TRY(readFlag(r, m.LowDelayHrdFlag));
    SPS_TRY(readFlag(r, m.PicStructPresentFlag));
    SPS_TRY(readFlag(r, m.BitstreamRestrictionFlag));
    if (m.BitstreamRestrictionFlag) {
        SPS_TRY(readFlag(r, m.MotionVectorsOverPicBoundariesFlag));
        SPS_TRY(readUE(r, m.MaxBytesPerPicDenom));
        SPS_TRY(readUE(r, m.MaxBitsPerMbDenom));
        SPS_TRY(readUE(r, m.Log2MaxMvLengthHorizontal));
        SPS_TRY(readUE(r, m.Log2MaxMvLengthVertical));
        SPS_TRY(readUE(r, m.MaxNumReorderFrames));
        SPS_TRY(readUE(r, m.MaxDecFrameBuffering));
    }
    return Error();
}

Error writeHypotheticalReferenceDecoder(bitWriter& w, const HypotheticalReferenceDecoder& m) {
    // Checked before anything is written; sizes compared without forming
    // CPBCntMinus1 + 1, which may wrap.
    if (m.BitRateValueMinus1.size() <= m.CPBCntMinus1 || m.CPBSizeValueMinus1.size() <= m.CPBCntMinus1 ||
        m.CBRFlag.size() <= m.CPBCntMinus1)
        return errHrdLists;
    writeExponentialGolombCoding(w, m.CPBCntMinus1);
    // The cast drops the upper bits of BitRateScale and the mask those of CPBSizeScale, so neither
    // spills into the other: 3 and 5 give 0x35.
    w.WriteByte(uint8_t((m.BitRateScale << 4) | (m.CPBSizeScale & 0x0f)));
    // Ends for any count that passed the check above, since CPBCntMinus1 is below the list sizes.
    // Surplus list entries are not written.
    for (uint64_t i = 0; i <= m.CPBCntMinus1; ++i) {
        writeExponentialGolombCoding(w, m.BitRateValueMinus1[i]);
        writeExponentialGolombCoding(w, m.CPBSizeValueMinus1[i]);
        w.WriteBit(bool(m.CBRFlag[i]));
    }
    writeBits(w, 5, m.InitialCPBRemovalDelayLengthMinus1);
    writeBits(w, 5, m.CPBRemovalDelayLengthMinus1);
    writeBits(w, 5, m.DPBOutputDelayLengthMinus1);
    writeBits(w, 5, m.TimeOffsetLength);
    return Error();
}

Error writeVideoUsabilityInformation(bitWriter& w, const VideoUsabilityInformation& m) {
    // Tested before the first bit goes out, and what makes the dereferences of HrdNal and HrdVcl
    // below valid. Short HRD lists are found only later, so after that error w already holds part
    // of the record.
    if (m.NalHrdParametersPresentFlag && !m.HrdNal) return errNalHrdMissing;
    if (m.VclHrdParametersPresentFlag && !m.HrdVcl) return errVclHrdMissing;

    w.WriteBit(m.AspectRatioInfoPresentFlag);
    if (m.AspectRatioInfoPresentFlag) {
        w.WriteByte(m.AspectRatioIdc);
        if (m.AspectRatioIdc == 255) {
            writeBigEndian(w, m.SarWidth, 2);
            writeBigEndian(w, m.SarHeight, 2);
        }
    }
    w.WriteBit(m.OverscanInfoPresentFlag);
    if (m.OverscanInfoPresentFlag) w.WriteBit(m.OverscanAppropriateFlag);
    w.WriteBit(m.VideoSignalTypePresentFlag);
    if (m.VideoSignalTypePresentFlag) {
        writeBits(w, 3, m.VideoFormat);
        w.WriteBit(m.VideoFullRangeFlag);
        w.WriteBit(m.ColourDescriptionPresentFlag);
        if (m.ColourDescriptionPresentFlag) {
            const uint8_t c[3] = {m.ColourPrimaries, m.TransferCharacteristics, m.MatrixCoefficients};
            w.Write(c);
        }
    }
    w.WriteBit(m.ChromaLocInfoPresentFlag);
    if (m.ChromaLocInfoPresentFlag) {
        writeExponentialGolombCoding(w, m.ChromaSampleLocTypeTopField);
        writeExponentialGolombCoding(w, m.ChromaSampleLocTypeBottomField);
    }
    w.WriteBit(m.TimingInfoPresentFlag);
    if (m.TimingInfoPresentFlag) {
        writeBigEndian(w, m.NumUnitsInTick, 4);
        writeBigEndian(w, m.TimeScale, 4);
        w.WriteBit(m.FixedFrameRateFlag);
    }
    // The flag decides, not the optional: an HrdNal that is set while its flag is clear is left
    // out.
    w.WriteBit(m.NalHrdParametersPresentFlag);
    if (m.NalHrdParametersPresentFlag) SPS_TRY(writeHypotheticalReferenceDecoder(w, *m.HrdNal));
    w.WriteBit(m.VclHrdParametersPresentFlag);
    if (m.VclHrdParametersPresentFlag) SPS_TRY(writeHypotheticalReferenceDecoder(w, *m.HrdVcl));
    // Must stay the same condition as in the reader, or the fields after it would be read one bit
    // off.
    if (m.NalHrdParametersPresentFlag || m.VclHrdParametersPresentFlag) w.WriteBit(m.LowDelayHrdFlag);
    w.WriteBit(m.PicStructPresentFlag);
    w.WriteBit(m.BitstreamRestrictionFlag);
    if (m.BitstreamRestrictionFlag) {
        w.WriteBit(m.MotionVectorsOverPicBoundariesFlag);
        writeExponentialGolombCoding(w, m.MaxBytesPerPicDenom);
        writeExponentialGolombCoding(w, m.MaxBitsPerMbDenom);
        writeExponentialGolombCoding(w, m.Log2MaxMvLengthHorizontal);
        writeExponentialGolombCoding(w, m.Log2MaxMvLengthVertical);
        writeExponentialGolombCoding(w, m.MaxNumReorderFrames);
        writeExponentialGolombCoding(w, m.MaxDecFrameBuffering);
    }
    return Error();
}

}  // namespace camrelay::h264
