#pragma once
// The H.264 fixture files and small helpers to take them apart. Used by the
// unit tests and the RTP benchmark.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "media/stream.hpp"
#include "rtp/rtp_pack.hpp"

namespace camrelay::testing {

inline std::filesystem::path FixtureDir() {
#ifdef CAMRELAY_FIXTURE_DIR
    // __FILE__ may be relative to the build directory (ccache's base_dir).
    return CAMRELAY_FIXTURE_DIR;
#else
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures";
#endif
}

inline std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// NAL units of an Annex-B byte stream, without start codes.
inline std::vector<std::vector<uint8_t>> SplitAnnexB(std::span<const uint8_t> d) {
    std::vector<size_t> starts;  // first byte after each start code
    for (size_t i = 0; i + 2 < d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i + 3), i += 2;
    std::vector<std::vector<uint8_t>> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
        // Trailing zeros belong to the next four-byte start code.
        while (k + 1 < starts.size() && end > starts[k] && d[end - 1] == 0) --end;
        out.emplace_back(d.begin() + long(starts[k]), d.begin() + long(end));
    }
    return out;
}

// x264 output: 640x360, 30 pictures at 25 per second, two slices per
// picture, an IDR every 15 pictures.
inline std::vector<std::vector<uint8_t>> FixtureNalus() {
    return SplitAnnexB(ReadFileBytes(FixtureDir() / "h264_640x360.h264"));
}

struct TimedNalu {
    std::vector<uint8_t> bytes;
    uint32_t ms;
};

// NAL units with the time of their picture, 40 ms apart; a unit that is
// not a slice takes the time of the picture that follows it.
inline std::vector<TimedNalu> TimedNalus(std::vector<std::vector<uint8_t>> nalus) {
    std::vector<TimedNalu> out;
    int picture = -1;
    for (auto& n : nalus) {
        if (n.empty()) continue;
        const int type = n[0] & 0x1F;
        // A slice with first_mb_in_slice 0 begins a picture.
        if ((type == 1 || type == 5) && n.size() > 1 && (n[1] & 0x80)) ++picture;
        out.push_back(TimedNalu{std::move(n), uint32_t(std::max(picture, 0) * 40)});
    }
    for (size_t i = out.size(); i-- > 1;) {
        const int type = out[i - 1].bytes[0] & 0x1F;
        if (type != 1 && type != 5) out[i - 1].ms = out[i].ms;
    }
    return out;
}

inline std::vector<TimedNalu> FixtureTimedNalus() { return TimedNalus(FixtureNalus()); }

// What a receiver gets back after our packetizer: the units in order, SPS
// and PPS only (and always) ahead of the first IDR slice of a picture.
inline std::vector<std::vector<uint8_t>> AsPacketized(const std::vector<TimedNalu>& units) {
    std::vector<std::vector<uint8_t>> out;
    const std::vector<uint8_t>* sps = nullptr;
    const std::vector<uint8_t>* pps = nullptr;
    int lastType = 0;
    uint32_t lastMs = 0;
    for (const auto& u : units) {
        const int type = u.bytes[0] & 0x1F;
        if (type == 7) {
            sps = &u.bytes;
            continue;
        }
        if (type == 8) {
            pps = &u.bytes;
            continue;
        }
        if (type == 5 && sps && pps && !(lastType == 5 && lastMs == u.ms)) out.push_back(*sps), out.push_back(*pps);
        out.push_back(u.bytes);
        lastType = type, lastMs = u.ms;
    }
    return out;
}

// The same stream as sent by ffmpeg's RTP muxer: packets as they came off
// the wire, each behind a 16-bit big-endian length.
inline std::vector<std::vector<uint8_t>> FixtureFfmpegRtp() {
    auto d = ReadFileBytes(FixtureDir() / "h264_640x360_ffmpeg.rtp");
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i + 2 <= d.size();) {
        size_t n = size_t(d[i] << 8 | d[i + 1]);
        i += 2;
        if (i + n > d.size()) break;
        out.emplace_back(d.begin() + long(i), d.begin() + long(i + n));
        i += n;
    }
    return out;
}

// One NAL unit as a frame of one slice that owns its bytes.
inline PacketPtr NaluPacket(std::vector<uint8_t> nalu, uint32_t ms) {
    auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(nalu));
    auto p = std::make_shared<Packet>();
    p->IsVideo = true;
    p->TimeStamp = ms;
    p->Data.push_back(FrameSlice{std::span<const uint8_t>(*bytes), bytes});
    return p;
}

// The bytes of a packet as they go on the wire.
inline std::vector<uint8_t> WireBytes(const RTPPack& p) {
    std::vector<uint8_t> out;
    p.ForEachPiece([&](std::span<const uint8_t> s) { out.insert(out.end(), s.begin(), s.end()); });
    return out;
}

}  // namespace camrelay::testing
