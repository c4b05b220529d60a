#pragma once
// H.264 over RTP in both directions: received packets into NAL units with a
// smoothed presentation time, and NAL units into RTP packets.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/container/flat_map.hpp>

#include "media/stream.hpp"
#include "rtp/rtp_pack.hpp"
#include "util/error.hpp"

namespace camrelay {

// The fixed header of one RTP packet and where its payload lies.
struct RTPHeaderInfo {
    uint8_t V = 0;
    bool IsPadding = false;
    uint8_t PaddLen = 0;
    bool Isextension = false;
    uint16_t ExtensionDefByProfile = 0;
    uint16_t ExtensionLen = 0;
    uint8_t CC = 0;
    bool IsMark = false;
    uint8_t PayloadType = 0;
    uint16_t Cseq = 0;
    uint32_t Timestamp = 0;
    uint32_t SSRC = 0;
    // A view into the parsed packet; may be empty.
    std::span<const uint8_t> Payload;
};

// None when the header, CSRC list, extension or padding do not fit the packet.
std::optional<RTPHeaderInfo> ParseRTPHeader(std::span<const uint8_t> rtpData);

// One piece of a NAL unit: a view into a received packet, kept alive by `owner`.
struct SubFrameInfo {
    int NaluType = 0;
    std::span<const uint8_t> Data;
    // The packet's last Data.size() + 12 (FU-B: + 14) bytes; empty for
    // aggregated units and the rebuilt header byte.
    std::span<const uint8_t> RtpData;
    std::shared_ptr<const void> owner;

    FrameSlice Slice() const { return FrameSlice{Data, owner}; }
};

// One delivered unit: a NAL unit, or the NAL units of one aggregation packet.
// Every entry has at least one byte.
struct FrameInfo {
    int NaluType = 0;
    // Kept for the record's shape; never allocated (nothing reads or writes it).
    std::vector<uint8_t> Frame;
    size_t DataLen = 0;
    std::vector<SubFrameInfo> SubFrameInfos;
    uint32_t SSRC = 0;
    uint32_t Timestamp = 0;

    // The entries as slices of one Packet, in order.
    std::vector<FrameSlice> Slices() const;
    // The same, moving the owners out: for a caller done with the unit.
    std::vector<FrameSlice> TakeSlices();
};

// Limits on a fragmented unit under construction; a peer that never sends
// the end fragment cannot make one viewer hold its packets without bound.
inline constexpr size_t MaxFragmentedUnitBytes = 8 << 20;
inline constexpr size_t MaxFragmentedUnitPieces = 16384;

// Largest payload of a single-NAL packet and of an FU-A fragment.
inline constexpr size_t MaxSingleNaluSize = 1388;
inline constexpr size_t FuChunkSize = 1386;
inline constexpr size_t RtpHeaderSize = 12;
inline constexpr size_t OutRTPBufSize = 1400;

class RtpTransfer {
public:
    RtpTransfer() = default;
    RtpTransfer(const RtpTransfer&) = delete;
    RtpTransfer& operator=(const RtpTransfer&) = delete;

    // ---- receive direction ----

    // Takes one whole RTP packet. The value is the unit completed by this
    // packet (this transfer's CurFrame, valid until the next call; the caller
    // may move the entries' owners out), or null for a fragment that does
    // not end a unit or a packet that carries none. `owner` keeps `rtpData`
    // alive; it is copied into every entry.
    Result<FrameInfo*> GetH264FrameSlices(std::span<const uint8_t> rtpData,
                                                const std::shared_ptr<const void>& owner = {});
    // The same for a shared packet; entries keep the packet alive.
    Result<FrameInfo*> GetH264FrameSlices(const RTPPackPtr& pack);

    // Whether a fragmented unit is open, waiting for its end fragment.
    bool Fragmenting() const { return fragmenting; }
    // How many start fragments have come so far.
    uint64_t FragmentStarts() const { return fragmentStarts; }

    // Presentation time in 90 kHz ticks, 0 to 2^33 - 1, of a unit's RTP timestamp.
    int64_t CalPts(uint64_t Timestamp);
    // The next timestamp comes from another sender, on a clock of its own:
    // CalPts then goes on one picture interval after the last time.
    void RestartTimeline() { restart_ = true; }

    FrameInfo CurFrame;

    // ---- send direction ----

    // RTP packets (video, header first, NAL bytes as views) for one NAL unit:
    // a single-unit packet, or FU-A fragments cut at 1386-byte steps of each
    // slice, the last one marked. SPS and PPS are not sent on their own but
    // cached, and go in a STAP-A ahead of the first slice of each IDR picture.
    std::vector<RTPPackPtr> H2642Rtp(const PacketPtr& h264Frame, uint8_t rtpPayloadType, uint32_t ssrc,
                                     uint32_t frequency);

    // Advances the sequence number and writes a 12-byte RTP header.
    void FillRtpHeader(std::span<uint8_t> outHeader, uint8_t rtpPayloadType, bool isMarker, uint32_t timestamp,
                       uint32_t ssrc);

    // Emits `data` as RTP packets through `outCallBack`, synchronously. With
    // `hasRTPHeader` its first 12 bytes are overwritten by the header;
    // otherwise it is split into 1388-byte payloads, the last one marked.
    // Emitted packets are views, valid during the call only.
    void PkgRtpOut(std::span<uint8_t> data, RTPType rtpType, bool hasRTPHeader, uint8_t rtpPayloadType,
                   bool isMarker, uint32_t timestamp, uint32_t ssrc,
                   const std::function<void(const RTPPack&)>& outCallBack);

private:
    void ResetFrameInfo(const RTPHeaderInfo& h);
    void dropUnit();
    Result<FrameInfo*> fragment(std::span<const uint8_t> rtpData, const RTPHeaderInfo& h, int type,
                                      const std::shared_ptr<const void>& owner);
    Result<FrameInfo*> aggregate(const RTPHeaderInfo& h, const std::shared_ptr<const void>& owner);
    // Packetizing one NAL unit: the cut into fragments goes to `chunks`.
    bool planUnit(const Packet& unit);
    size_t plannedHeaderBytes(bool single) const;
    void emitPlanned(std::vector<RTPPackPtr>& out, const PacketPtr& unit, bool single, bool markEnd,
                     std::span<uint8_t> headers, const std::shared_ptr<const void>& headerOwner, uint8_t pt,
                     uint32_t ts, uint32_t ssrc);

    std::vector<uint8_t> outRTPbuf;  // made on first use of PkgRtpOut
    uint16_t cseq = 0;
    PacketPtr spsCache;
    PacketPtr ppsCache;
    // The unit packetized last, to tell a picture's first IDR slice from the rest.
    int lastType = 0;
    uint32_t lastTimestamp = 0;
    // Whether CurFrame holds a fragmented unit that began with its start fragment.
    bool fragmenting = false;
    uint64_t fragmentStarts = 0;

    double ctime = 0;
    bool restart_ = false;
    uint64_t lastStep_ = 0;  // the last forward step seen
    uint64_t preRTPTimestamp = 0;
    uint64_t rtpTimeIntervalMedian = 0;
    // Ordered, and flat so that counting a frame allocates nothing once
    // its room has grown (clear keeps it).
    boost::container::flat_map<uint64_t, int> rtpTimeIntervalStatistics;
    int rtpTimeIntervalStatisticsCnt = 0;

    std::vector<std::span<const uint8_t>> chunks;  // scratch of H2642Rtp
};

std::unique_ptr<RtpTransfer> NewRRtpTransfer();

}  // namespace camrelay
