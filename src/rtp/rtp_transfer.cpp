/*
 * Turns received RTP packets into H.264 units and H.264 units into RTP packets, passing views with
 * owners where it can. On receipt, GetH264FrameSlices dispatches on the packet's type; CurFrame is
 * refilled by a whole or aggregated unit and grows across calls for a fragmented one, so packets
 * must come in order. CalPts separately keeps a running clock from timestamps. On sending,
 * H2642Rtp holds back parameter sets, has planUnit cut a unit into chunks, and emitPlanned builds
 * packets from that cut. Sent headers pass through FillRtpHeader, which keeps one sequence
 * counter.
 */
#include "rtp/rtp_transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "rtp/bits.hpp"

namespace camrelay {

namespace {

// Every byte value once: the rebuilt header of a fragmented unit is a
// one-byte view into this table, so no buffer is made for it.
constexpr std::array<uint8_t, 256> kByteValues = [] {
    std::array<uint8_t, 256> a{};
    for (int i = 0; i < 256; ++i) a[size_t(i)] = uint8_t(i);
    return a;
}();

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

constexpr int NALU_SPS = 7;
constexpr int NALU_PPS = 8;
constexpr int NALU_IDR = 5;
constexpr int NALU_STAPA = 24;
constexpr int NALU_FUA = 28;
constexpr int NALU_FUB = 29;

// A list grown by one huge unit is not kept for the transfer's whole life.
constexpr size_t kKeptEntryCapacity = 4096;

}  // namespace

// Finds the payload by adding up the variable parts, checking each sum against the packet's size
// before reading there. With CC = 2 and a 3-word extension, start goes from 12 + 8 = 20 to 20 + 4
// + 12 = 36.
std::optional<RTPHeaderInfo> ParseRTPHeader(std::span<const uint8_t> p) {
    if (p.size() < RtpHeaderSize) return std::nullopt;
    RTPHeaderInfo h;
    h.V = p[0] >> 6;
    h.IsPadding = (p[0] & 0x20) != 0;
    h.Isextension = (p[0] & 0x10) != 0;
    h.CC = p[0] & 0x0F;
    h.IsMark = (p[1] & 0x80) != 0;
    h.PayloadType = p[1] & 0x7F;
    h.Cseq = be16(&p[2]);
    h.Timestamp = be32(&p[4]);
    h.SSRC = be32(&p[8]);

    size_t start = RtpHeaderSize + 4 * size_t(h.CC);
    if (p.size() < start) return std::nullopt;
    if (h.Isextension) {
        if (p.size() - start < 4) return std::nullopt;
        h.ExtensionDefByProfile = be16(&p[start]);
        h.ExtensionLen = be16(&p[start + 2]);
        start += 4 + 4 * size_t(h.ExtensionLen);
        if (p.size() < start) return std::nullopt;
    }
    size_t end = p.size();
    if (h.IsPadding) {
        // The last byte counts the padding, itself included. A count that reaches back into the
        // header is caught by the start > end test below; one that ends exactly at start leaves an
        // empty payload.
        h.PaddLen = p.back();
        if (h.PaddLen > end) return std::nullopt;
        end -= h.PaddLen;
    }
    if (start > end) return std::nullopt;
    h.Payload = p.subspan(start, end - start);
    return h;
}

std::vector<FrameSlice> FrameInfo::Slices() const {
    std::vector<FrameSlice> out;
    out.reserve(SubFrameInfos.size());
    for (const auto& s : SubFrameInfos) out.push_back(s.Slice());
    return out;
}

std::vector<FrameSlice> FrameInfo::TakeSlices() {
    std::vector<FrameSlice> out;
    out.reserve(SubFrameInfos.size());
    for (auto& s : SubFrameInfos) out.push_back(FrameSlice{s.Data, std::move(s.owner)});
    return out;
}

std::unique_ptr<RtpTransfer> NewRRtpTransfer() { return std::make_unique<RtpTransfer>(); }

// ---------------------------------------------------------------- receive

void RtpTransfer::ResetFrameInfo(const RTPHeaderInfo& h) {
    CurFrame.SSRC = h.SSRC;
    CurFrame.Timestamp = h.Timestamp;
    CurFrame.DataLen = 0;
    if (CurFrame.SubFrameInfos.capacity() > kKeptEntryCapacity)
        CurFrame.SubFrameInfos = {};
    else
        CurFrame.SubFrameInfos.clear();
    // A new unit closes an open fragmented one, whose late pieces are then skipped rather than
    // added to this unit.
    fragmenting = false;
}

void RtpTransfer::dropUnit() {
    CurFrame.DataLen = 0;
    CurFrame.SubFrameInfos.clear();
    fragmenting = false;
}

Result<FrameInfo*> RtpTransfer::GetH264FrameSlices(const RTPPackPtr& pack) {
    if (!pack) return Error("rtp format err");
    size_t pieces = 0;
    std::span<const uint8_t> whole;
    pack->ForEachPiece([&](std::span<const uint8_t> s) {
        if (!s.empty()) ++pieces, whole = s;
    });
    if (pieces <= 1) return GetH264FrameSlices(whole, pack);
    // A packet kept as several pieces: entries need one contiguous view.
    auto joined = std::make_shared<std::vector<uint8_t>>();
    joined->reserve(pack->Len());
    pack->ForEachPiece([&](std::span<const uint8_t> s) { joined->insert(joined->end(), s.begin(), s.end()); });
    return GetH264FrameSlices(std::span<const uint8_t>(*joined), joined);
}

Result<FrameInfo*> RtpTransfer::GetH264FrameSlices(std::span<const uint8_t> rtpData,
                                                         const std::shared_ptr<const void>& owner) {
    if (rtpData.size() < RtpHeaderSize) return Error("rtp format err");
    auto h = ParseRTPHeader(rtpData);
    if (!h) return Error("Parse RTP Header ERR");
    auto payload = h->Payload;
    if (payload.empty()) return Error("rtp payload is empty");

    // The low five bits are the unit type: 0x65 gives 5, a whole IDR slice, and 0x7C gives 28, an
    // FU-A fragment. A packet refused above, or for its type, leaves CurFrame untouched, so a
    // fragmented unit stays open across it.
    int type = payload[0] & 0x1F;
    if (type >= 1 && type <= 23) {
        ResetFrameInfo(*h);
        CurFrame.NaluType = type;
        CurFrame.DataLen = payload.size();
        CurFrame.SubFrameInfos.push_back(
            SubFrameInfo{type, payload, rtpData.last(payload.size() + RtpHeaderSize), owner});
        return &CurFrame;
    }
    if (type == NALU_STAPA) return aggregate(*h, owner);
    if (type == NALU_FUA || type == NALU_FUB) return fragment(rtpData, *h, type, owner);
    return Error(fmt::format("rtsp: unsupported H264 naluType={}", type));
}

// Walks the units after the one-byte aggregation header, each led by a 16-bit length: a length of
// 16 takes 18 bytes off rest. A single leftover byte just ends the walk, but a length that
// overruns the packet discards the units already found too.
Result<FrameInfo*> RtpTransfer::aggregate(const RTPHeaderInfo& h, const std::shared_ptr<const void>& owner) {
    ResetFrameInfo(h);
    auto rest = h.Payload.subspan(1);
    while (rest.size() >= 2) {
        size_t size = be16(rest.data());
        if (size + 2 > rest.size()) {
            dropUnit();
            return Error(fmt::format("rtp STAP-A: size({}) is more than payload's length({})", size + 2, rest.size()));
        }
        // A zero-size unit carries nothing; it gives no entry.
        if (size > 0) {
            auto nalu = rest.subspan(2, size);
            CurFrame.SubFrameInfos.push_back(SubFrameInfo{nalu[0] & 0x1F, nalu, {}, owner});
            CurFrame.DataLen += size;
        }
        rest = rest.subspan(2 + size);
    }
    if (CurFrame.SubFrameInfos.empty()) return static_cast<FrameInfo*>(nullptr);
    return &CurFrame;
}

// Adds one fragment to CurFrame and hands the unit over at the end bit. Between calls, fragmenting
// carries the state: a start fragment sets it; the end bit, a dropped unit or another unit clears
// it.
Result<FrameInfo*> RtpTransfer::fragment(std::span<const uint8_t> rtpData, const RTPHeaderInfo& h, int type,
                                               const std::shared_ptr<const void>& owner) {
    const char* name = type == NALU_FUA ? "FU-A" : "FU-B";
    const size_t skip = type == NALU_FUA ? 2 : 4;
    auto payload = h.Payload;
    if (payload.size() < skip) {
        // The unit under construction has lost a piece; it is not delivered.
        dropUnit();
        return Error(fmt::format("rtp {}: payload's length({}) is too short", name, payload.size()));
    }
    const uint8_t fu = payload[1];
    const bool start = (fu & 0x80) != 0;
    const bool end = (fu & 0x40) != 0;
    if (start) {
        ResetFrameInfo(h);
        CurFrame.NaluType = fu & 0x1F;
        // The NAL header is rebuilt from the top three bits of the indicator and the type in the
        // FU header: 0x7C with 0x85 gives 0x60 | 5 = 0x65.
        const uint8_t nalHeader = uint8_t((payload[0] & 0xE0) | (fu & 0x1F));
        CurFrame.SubFrameInfos.push_back(
            SubFrameInfo{CurFrame.NaluType, std::span<const uint8_t>(&kByteValues[nalHeader], 1), {}, nullptr});
        CurFrame.DataLen = 1;
        fragmenting = true;
        ++fragmentStarts;
    } else if (!fragmenting) {
        // Its start fragment never arrived: without the NAL header the rest
        // of the unit is useless, so it is skipped up to the next unit.
        return static_cast<FrameInfo*>(nullptr);
    }

    auto data = payload.subspan(skip);
    // A fragment without data adds no entry, which keeps every entry non-empty, yet its end bit
    // still completes the unit.
    if (!data.empty()) {
        // Checked before adding, so neither limit is ever passed. The rebuilt header counts as one
        // byte and one piece.
        if (CurFrame.DataLen + data.size() > MaxFragmentedUnitBytes ||
            CurFrame.SubFrameInfos.size() >= MaxFragmentedUnitPieces) {
            dropUnit();
            return Error(fmt::format("rtp {}: unit too large, dropped", name));
        }
        CurFrame.SubFrameInfos.push_back(
            SubFrameInfo{CurFrame.NaluType, data, rtpData.last(data.size() + RtpHeaderSize + (skip - 2)), owner});
        CurFrame.DataLen += data.size();
    }
    if (!end) return static_cast<FrameInfo*>(nullptr);
    fragmenting = false;
    return &CurFrame;
}

// Advances ctime, in seconds, by the gap between timestamps, so the result starts at 0 whatever
// the sender's first timestamp. A step of 3600 adds 3600 / 90000 = 0.04 s; an equal timestamp, as
// for further slices of one picture, adds nothing. A previous timestamp of 0 counts as none yet.
int64_t RtpTransfer::CalPts(uint64_t Timestamp) {
    if (std::exchange(restart_, false)) {
        // The steps of the old clock say nothing of the new one's.
        const uint64_t step = rtpTimeIntervalMedian ? rtpTimeIntervalMedian : lastStep_ ? lastStep_ : 3600;
        // Without an earlier timestamp there is no last time to go on from, so ctime stays.
        // Otherwise it moves by the usual step, else the last one seen, else 3600 ticks.
        if (preRTPTimestamp != 0) ctime += double(step) / 90000.0;
        rtpTimeIntervalStatistics.clear();
        rtpTimeIntervalStatisticsCnt = 0;
    } else if (preRTPTimestamp != 0) {
        // A backward jump, such as the wrap of a 32-bit timestamp, has no usable length, so the
        // usual step stands in; that is 0 until the first batch of steps has been counted.
        if (Timestamp < preRTPTimestamp) {
            ctime += double(rtpTimeIntervalMedian) / 90000.0;
        } else if (Timestamp > preRTPTimestamp) {
            const uint64_t step = Timestamp - preRTPTimestamp;
            lastStep_ = step;
            rtpTimeIntervalStatistics[step] += 1;
            // The batch is evaluated at its 21st step. Despite its name, rtpTimeIntervalMedian
            // becomes the most frequent step: from 0, with counts 3000: 7 and 3600: 14, it is
            // seeded with 3000, then replaced by 3600 as 7 < 14. On a tie the value already held
            // stays.
            if (++rtpTimeIntervalStatisticsCnt > 20) {
                rtpTimeIntervalStatisticsCnt = 0;
                bool first = true;
                for (const auto& [s, count] : rtpTimeIntervalStatistics) {
                    auto cur = rtpTimeIntervalStatistics.find(rtpTimeIntervalMedian);
                    if (first) {
                        first = false;
                        // A value absent from this batch gives way to the smallest step, so cur is
                        // a real entry whenever its count is read below.
                        if (cur == rtpTimeIntervalStatistics.end()) {
                            rtpTimeIntervalMedian = s;
                            cur = rtpTimeIntervalStatistics.find(s);
                        }
                    }
                    if (cur->second < count) rtpTimeIntervalMedian = s;
                }
                rtpTimeIntervalStatistics.clear();
            }
            ctime += double(step) / 90000.0;
        }
    }
    preRTPTimestamp = Timestamp;
    // fmod is exact, so this equals truncating and then reducing mod 2^33,
    // without an out-of-range conversion however long the stream runs.
    const double ticks = std::fmod(27000000.0 * ctime / 300.0, 8589934592.0);
    return int64_t(uint64_t(ticks));
}

// ---------------------------------------------------------------- send

void RtpTransfer::FillRtpHeader(std::span<uint8_t> outHeader, uint8_t rtpPayloadType, bool isMarker,
                                uint32_t timestamp, uint32_t ssrc) {
    // Counted up before writing, so the first packet carries 1, and 65535 is followed by 0.
    // Headers therefore have to be filled in sending order.
    ++cseq;
    BitsBuffer b = BitsInit(RtpHeaderSize, outHeader);
    BitsWrite(b, 2, 2);  // version
    BitsWrite(b, 1, 0);  // padding
    BitsWrite(b, 1, 0);  // extension
    BitsWrite(b, 4, 0);  // CSRC count
    BitsWrite(b, 1, isMarker ? 1 : 0);
    BitsWrite(b, 7, rtpPayloadType);
    BitsWrite(b, 16, cseq);
    BitsWrite(b, 32, timestamp);
    BitsWrite(b, 32, ssrc);
}

namespace {

// A pack holds only views, so owners must name everything they point into: the header buffer and
// the packetized units.
std::shared_ptr<RTPPack> newVideoPack(size_t pieces, std::initializer_list<std::shared_ptr<const void>> owners) {
    auto p = std::make_shared<RTPPack>();
    p->Type = RTPType{RTP_TYPE_VIDEO};
    p->SlicedBuffers.reserve(pieces);
    p->owners.assign(owners);
    return p;
}

void appendNonEmpty(RTPPack& p, const Packet& unit) {
    for (const auto& s : unit.Data)
        if (!s.Data.empty()) p.SlicedBuffers.push_back(s.Data);
}

}  // namespace

// Leaves the cut in chunks, replacing the previous one, and returns whether the unit goes as one
// packet instead. Two slices of 500 bytes make two chunks and so become fragments, although
// together they would fit one packet.
bool RtpTransfer::planUnit(const Packet& unit) {
    // Every slice is cut at 1386-byte steps from its own start, and the NAL
    // header is left out (the FU bytes stand for it). Empty pieces are not
    // sent: common receivers refuse a fragment without data.
    chunks.clear();
    size_t slices = 0, bytes = 0;
    bool firstSlice = true;
    for (const auto& slice : unit.Data) {
        auto s = slice.Data;
        if (s.empty()) continue;
        ++slices, bytes += s.size();
        for (size_t pos = 0; pos < s.size(); pos += FuChunkSize) {
            // Only the unit's very first byte is dropped; the cuts stay at multiples of 1386. A
            // first slice of 3000 bytes gives chunks of 1385, 1386 and 228 bytes, and one holding
            // just the header gives none.
            const size_t begin = (firstSlice && pos == 0) ? 1 : pos;
            const size_t end = std::min(pos + FuChunkSize, s.size());
            if (end > begin) chunks.push_back(s.subspan(begin, end - begin));
        }
        firstSlice = false;
    }
    // One packet when the unit is one slice that fits, or when its data makes
    // a single fragment (which could not carry both start and end).
    return (slices == 1 && bytes <= MaxSingleNaluSize) || chunks.size() <= 1;
}

// Reads chunks, so it has to follow planUnit for the same unit; three fragments need 3 * 14 = 42
// bytes.
size_t RtpTransfer::plannedHeaderBytes(bool single) const {
    return single ? RtpHeaderSize : chunks.size() * (RtpHeaderSize + 2);
}

// Uses the cut still in chunks, so no other unit may be planned between planUnit and this call.
// The unit's first slice must not be empty, since fragments take the NAL header from it.
void RtpTransfer::emitPlanned(std::vector<RTPPackPtr>& out, const PacketPtr& unit, bool single, bool markEnd,
                              std::span<uint8_t> headers, const std::shared_ptr<const void>& headerOwner,
                              uint8_t pt, uint32_t ts, uint32_t ssrc) {
    if (single) {
        auto hdr = headers.first(RtpHeaderSize);
        FillRtpHeader(hdr, pt, false, ts, ssrc);
        auto p = newVideoPack(1 + unit->Data.size(), {headerOwner, unit});
        p->SlicedBuffers.push_back(hdr);
        appendNonEmpty(*p, *unit);
        out.push_back(std::move(p));
        return;
    }
    const uint8_t nalHeader = unit->Data[0].Data[0];
    // The NAL header is spread over two bytes: 0x65 gives indicator 0x60 | 28 = 0x7C, and FU
    // headers 0x85 for the first, 0x05 for a middle and 0x45 for the last fragment.
    const uint8_t indicator = uint8_t((nalHeader & 0xE0) | NALU_FUA);
    for (size_t i = 0; i < chunks.size(); ++i) {
        const bool first = i == 0, last = i + 1 == chunks.size();
        auto hdr = headers.subspan(i * (RtpHeaderSize + 2), RtpHeaderSize + 2);
        FillRtpHeader(hdr, pt, markEnd && last, ts, ssrc);
        hdr[12] = indicator;
        hdr[13] = uint8_t((nalHeader & 0x1F) | (first ? 0x80 : 0) | (last ? 0x40 : 0));
        auto p = newVideoPack(3, {headerOwner, unit});
        p->SlicedBuffers.push_back(hdr.first(RtpHeaderSize));
        p->SlicedBuffers.push_back(hdr.subspan(RtpHeaderSize, 2));
        p->SlicedBuffers.push_back(chunks[i]);
        out.push_back(std::move(p));
    }
}

std::vector<RTPPackPtr> RtpTransfer::H2642Rtp(const PacketPtr& h264Frame, uint8_t rtpPayloadType, uint32_t ssrc,
                                              uint32_t frequency) {
    std::vector<RTPPackPtr> out;
    // The first byte of the first slice is read as the NAL header from here on, also from the
    // cached sets, so a unit without one is refused before it can be cached.
    if (!h264Frame || h264Frame->Data.empty() || h264Frame->Data[0].Data.empty()) return out;
    const int type = h264Frame->Data[0].Data[0] & 0x1F;
    if (type == NALU_SPS) {
        spsCache = h264Frame;
        return out;
    }
    if (type == NALU_PPS) {
        ppsCache = h264Frame;
        return out;
    }
    // RTP time wraps at 32 bits as the millisecond time does.
    const uint32_t ts = uint32_t(
        uint64_t(std::fmod(double(h264Frame->TimeStamp) * (double(frequency) / 1000.0), 4294967296.0)));

    // Parameter sets go ahead of an IDR picture, not between its slices: a
    // decoder takes them as the start of a new picture and splits this one.
    const bool samePicture = lastType == NALU_IDR && lastTimestamp == ts;
    // Set only after samePicture has compared with the unit before. SPS and PPS return earlier and
    // leave both alone; any other unit between two IDR slices makes the next slice count as a
    // first one.
    lastType = type, lastTimestamp = ts;
    const bool stap = type == NALU_IDR && spsCache && ppsCache && !samePicture;
    const size_t spsLen = stap ? spsCache->Size() : 0, ppsLen = stap ? ppsCache->Size() : 0;
    // The RTP header, aggregation byte and two lengths take 17 bytes, which leaves 1383 for both
    // sets. Within that, each length fits its 16-bit field.
    const bool stapFits = RtpHeaderSize + 3 + spsLen + 2 + ppsLen <= OutRTPBufSize;
    if (stap && !stapFits) {
        // Parameter sets too large to share one packet go as units of their own.
        for (const PacketPtr* ps : {&spsCache, &ppsCache}) {
            // Each set is planned and emitted before the next planning overwrites chunks; the
            // picture itself is planned only after this loop for the same reason.
            const bool single = planUnit(**ps);
            const size_t n = plannedHeaderBytes(single);
            auto block = std::make_shared_for_overwrite<uint8_t[]>(n);
            emitPlanned(out, *ps, single, false, std::span<uint8_t>(block.get(), n), block, rtpPayloadType, ts, ssrc);
        }
    }

    const bool single = planUnit(*h264Frame);
    const size_t stapBytes = stap && stapFits ? RtpHeaderSize + 5 : 0;
    const size_t n = stapBytes + plannedHeaderBytes(single);
    // All headers of the unit share one buffer.
    auto block = std::make_shared_for_overwrite<uint8_t[]>(n);
    std::shared_ptr<const void> headerOwner = block;
    std::span<uint8_t> headers(block.get(), n);
    out.reserve(out.size() + (stapBytes ? 1 : 0) + (single ? 1 : chunks.size()));

    if (stapBytes) {
        auto hdr = headers.first(stapBytes);
        FillRtpHeader(hdr, rtpPayloadType, false, ts, ssrc);
        // Takes the top three bits of the SPS header: 0x67 gives 0x60 | 24 = 0x78. The lengths
        // follow high byte first.
        hdr[12] = uint8_t((spsCache->Data[0].Data[0] & 0xE0) | NALU_STAPA);
        hdr[13] = uint8_t(spsLen >> 8), hdr[14] = uint8_t(spsLen);
        hdr[15] = uint8_t(ppsLen >> 8), hdr[16] = uint8_t(ppsLen);
        auto p = newVideoPack(3 + spsCache->Data.size() + ppsCache->Data.size(), {headerOwner, spsCache, ppsCache});
        // The header bytes are cut in three because each length must stand right before its own
        // set: RTP header, aggregation byte with SPS length, SPS, PPS length, PPS.
        p->SlicedBuffers.push_back(hdr.first(RtpHeaderSize));
        p->SlicedBuffers.push_back(hdr.subspan(RtpHeaderSize, 3));
        appendNonEmpty(*p, *spsCache);
        p->SlicedBuffers.push_back(hdr.subspan(RtpHeaderSize + 3, 2));
        appendNonEmpty(*p, *ppsCache);
        out.push_back(std::move(p));
    }
    emitPlanned(out, h264Frame, single, true, headers.subspan(stapBytes), headerOwner, rtpPayloadType, ts, ssrc);
    return out;
}

void RtpTransfer::PkgRtpOut(std::span<uint8_t> data, RTPType rtpType, bool hasRTPHeader, uint8_t rtpPayloadType,
                            bool isMarker, uint32_t timestamp, uint32_t ssrc,
                            const std::function<void(const RTPPack&)>& outCallBack) {
    if (data.empty() || !outCallBack) return;
    if (hasRTPHeader) {
        // Too short to hold a header: nothing to send.
        if (data.size() < RtpHeaderSize) return;
        FillRtpHeader(data.first(RtpHeaderSize), rtpPayloadType, isMarker, timestamp, ssrc);
        RTPPack p;
        p.Type = rtpType;
        p.Buffer = PackBytes::View(data.data(), data.size());
        outCallBack(p);
        return;
    }
    if (outRTPbuf.empty()) outRTPbuf.resize(OutRTPBufSize);
    RTPPack p;
    p.Type = rtpType;
    // One pack and one buffer serve every chunk, so a packet's bytes are overwritten by the next.
    // A chunk of 1388 bytes plus the header just fills the 1400-byte buffer.
    auto emit = [&](std::span<const uint8_t> chunk, bool marker) {
        FillRtpHeader(outRTPbuf, rtpPayloadType, marker, timestamp, ssrc);
        std::memcpy(outRTPbuf.data() + RtpHeaderSize, chunk.data(), chunk.size());
        p.SlicedBuffers.assign(1, std::span<const uint8_t>(outRTPbuf.data(), RtpHeaderSize + chunk.size()));
        outCallBack(p);
    };
    std::span<const uint8_t> rest = data;
    // Strictly greater keeps at least one byte for the marked last packet: 2776 bytes go as 1388 +
    // 1388, and 3000 as 1388 + 1388 + 224.
    while (rest.size() > MaxSingleNaluSize) {
        emit(rest.first(MaxSingleNaluSize), false);
        rest = rest.subspan(MaxSingleNaluSize);
    }
    emit(rest, true);
}

}  // namespace camrelay
