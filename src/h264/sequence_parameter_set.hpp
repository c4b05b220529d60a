#pragma once
// The H.264 sequence parameter set with its video usability information and
// hypothetical reference decoder parameters, field for field as the syntax
// elements of the standard (ue fields 64-bit unsigned, se fields signed).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "h264/bit_reader.hpp"
#include "h264/bit_writer.hpp"
#include "util/error.hpp"

namespace camrelay::h264 {

// Counts that size lists are bounded by the standard's ranges; beyond them
// the data is refused instead of being allocated for.
inline constexpr uint64_t MaxNumRefFramesInPicOrderCntCycle = 255;
inline constexpr uint64_t MaxCPBCntMinus1 = 31;
// A well-formed SPS carries one VUI record; the reader keeps at most this
// many, so garbage after the VUI flag cannot grow the record without bound.
inline constexpr size_t MaxVUIRecords = 64;

inline const Error ErrNumRefFramesInPicOrderCntCycleRange{
    std::string("num_ref_frames_in_pic_order_cnt_cycle out of range")};
inline const Error ErrCPBCntRange{std::string("cpb_cnt_minus1 out of range")};

struct HypotheticalReferenceDecoder {
    uint64_t CPBCntMinus1 = 0;
    uint8_t BitRateScale = 0;
    uint8_t CPBSizeScale = 0;
    std::vector<uint64_t> BitRateValueMinus1;
    std::vector<uint64_t> CPBSizeValueMinus1;
    std::vector<bool> CBRFlag;
    uint8_t InitialCPBRemovalDelayLengthMinus1 = 0;
    uint8_t CPBRemovalDelayLengthMinus1 = 0;
    uint8_t DPBOutputDelayLengthMinus1 = 0;
    uint8_t TimeOffsetLength = 0;

    bool operator==(const HypotheticalReferenceDecoder&) const = default;
};

struct VideoUsabilityInformation {
    bool AspectRatioInfoPresentFlag = false;
    uint8_t AspectRatioIdc = 0;
    uint16_t SarWidth = 0;
    uint16_t SarHeight = 0;
    bool OverscanInfoPresentFlag = false;
    bool OverscanAppropriateFlag = false;
    bool VideoSignalTypePresentFlag = false;
    uint8_t VideoFormat = 0;
    bool VideoFullRangeFlag = false;
    bool ColourDescriptionPresentFlag = false;
    uint8_t ColourPrimaries = 0;
    uint8_t TransferCharacteristics = 0;
    uint8_t MatrixCoefficients = 0;
    bool ChromaLocInfoPresentFlag = false;
    uint64_t ChromaSampleLocTypeTopField = 0;
    uint64_t ChromaSampleLocTypeBottomField = 0;
    bool TimingInfoPresentFlag = false;
    uint32_t NumUnitsInTick = 0;
    uint32_t TimeScale = 0;
    bool FixedFrameRateFlag = false;
    bool NalHrdParametersPresentFlag = false;
    std::optional<HypotheticalReferenceDecoder> HrdNal;
    bool VclHrdParametersPresentFlag = false;
    std::optional<HypotheticalReferenceDecoder> HrdVcl;
    bool LowDelayHrdFlag = false;
    bool PicStructPresentFlag = false;
    bool BitstreamRestrictionFlag = false;
    bool MotionVectorsOverPicBoundariesFlag = false;
    uint64_t MaxBytesPerPicDenom = 0;
    uint64_t MaxBitsPerMbDenom = 0;
    uint64_t Log2MaxMvLengthHorizontal = 0;
    uint64_t Log2MaxMvLengthVertical = 0;
    uint64_t MaxNumReorderFrames = 0;
    uint64_t MaxDecFrameBuffering = 0;

    bool operator==(const VideoUsabilityInformation&) const = default;
};

struct SequenceParameterSet {
    uint8_t ProfileIDC = 0;
    bool ConstraintSet0Flag = false;
    bool ConstraintSet1Flag = false;
    bool ConstraintSet2Flag = false;
    bool ConstraintSet3Flag = false;
    bool ConstraintSet4Flag = false;
    bool ConstraintSet5Flag = false;
    uint8_t LevelIDC = 0;
    uint64_t SequenceParamterSetID = 0;
    uint64_t ChromaFormatIDC = 0;
    bool SeparateColourPlaneFlag = false;
    uint64_t BitDepthLumaMinus8 = 0;
    uint64_t BitDepthChromaMinus8 = 0;
    bool QPPrimeYZeroTransformBypassFlag = false;
    bool SequenceScalingMatrixPresentFlag = false;
    std::vector<bool> SequenceScalingListPresentFlag;
    std::vector<std::vector<int64_t>> ScalingListDeltaScales;
    uint64_t Log2MaxFrameNumMinus4 = 0;
    uint64_t PicOrderCntType = 0;
    uint64_t Log2MaxPicOrderCntLsbMinus4 = 0;
    bool DeltaPicOrderAlwaysZeroFlag = false;
    int64_t OffsetForNonRefPic = 0;
    int64_t OffsetForTopToBottomField = 0;
    uint64_t NumRefFramesInPicOrderCntCycle = 0;
    std::vector<int64_t> OffsetForRefFrame;
    uint64_t MaxNumRefFrames = 0;
    bool GapsInFrameNumValueAllowedFlag = false;
    uint64_t PicWidthInMbsMinus1 = 0;
    uint64_t PicHeightInMapUnitsMinus1 = 0;
    bool FrameMbsOnlyFlag = false;
    bool MBAdaptiveFrameFieldFlag = false;
    bool Direct8x8InterenceFlag = false;
    bool FrameCroppingFlag = false;
    uint64_t FrameCropLeftOffset = 0;
    uint64_t FrameCropRightOffset = 0;
    uint64_t FrameCropTopOffset = 0;
    uint64_t FrameCropBottomOffset = 0;
    bool VUIParametersPresentFlag = false;
    std::vector<VideoUsabilityInformation> VUIs;

    // Parses an SPS that begins with profile_idc (no start code, no NAL
    // header; emulation-prevention bytes are read as they stand). Fields the
    // data does not carry keep their values; VUIs is appended to. Running out
    // of data inside a VUI record drops that record and is not an error.
    Error UnmarshalBinary(std::span<const uint8_t> b);

    // Writes the record back as SPS bits from profile_idc on, stop bit
    // included. Fails for a record whose lists are shorter than its counts.
    Result<std::vector<uint8_t>> MarshalBinary() const;

    bool operator==(const SequenceParameterSet&) const = default;
};

// Profiles that carry chroma_format_idc and the fields after it.
bool profileHasChromaInfo(uint8_t profileIDC);

// One record each; the readers leave a failed record half filled.
Error readVideoUsabilityInformation(bitReader& r, VideoUsabilityInformation& m);
Error readHypotheticalReferenceDecoder(bitReader& r, HypotheticalReferenceDecoder& m);
Error writeVideoUsabilityInformation(bitWriter& w, const VideoUsabilityInformation& m);
Error writeHypotheticalReferenceDecoder(bitWriter& w, const HypotheticalReferenceDecoder& m);

// Small field readers shared by the three records.
Error readFlag(bitReader& r, bool& dst);
Error readUE(bitReader& r, uint64_t& dst);
Error readSE(bitReader& r, int64_t& dst);
Error readBits(bitReader& r, unsigned count, uint8_t& dst);
void writeBits(bitWriter& w, unsigned count, uint64_t v);

}  // namespace camrelay::h264
