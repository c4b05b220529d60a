#pragma once
// An endless FLV file of H.264 video tags, gathered into write batches.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "flv/video_tag.hpp"
#include "flv/write_batch.hpp"
#include "media/stream.hpp"
#include "util/error.hpp"

namespace camrelay::flv {

inline constexpr size_t headerLen = 11;

inline const Error ErrPacketEmpty{std::string("Packet is empty")};

// Appends the FLV header, then one tag per packet (tag header, body,
// previous-tag-size) to the batch `ctx`. The caller writes the batch out
// whenever it likes, several tags at once, and clears it; a failed write
// ends the output. The batch owns a copy of every byte that this muxer or
// its VideoTag reuses for the next tag: the 11-byte tag header and the
// 4-byte previous-tag-size from `buf`, and the VideoTag's header buffers
// (recognised with VideoTag::Owns), so tags from different packets can wait
// in one batch. NAL payload is only referenced, with its owner kept.
class FLVMuxer {
public:
    FLVMuxer(WriteBatch& ctx, bool hasVideo, bool hasAudio);
    FLVMuxer(const FLVMuxer&) = delete;
    FLVMuxer& operator=(const FLVMuxer&) = delete;

    // Appends one tag for `p`, or nothing when the VideoTag drops it.
    // Fails only with ErrPacketEmpty for no packet or one without slices.
    Error Muxer(const Packet* p);
    Error Muxer(const PacketPtr& p) { return Muxer(p.get()); }

    // The NAL units of one picture (one time) as one tag: players decode a
    // tag as a whole picture, so a picture sent in several slices must not
    // be spread over several tags. A sequence header that a PPS completes
    // goes out as a tag of its own first. Fails like Muxer.
    Error MuxerPicture(std::span<const PacketPtr> nals);

private:
    // One tag of `body`, which is cleared; none when it is too large.
    void writeBody(uint8_t type, uint32_t ts);
    void writeTagHeader(uint8_t type, size_t dataLen, uint32_t ts);
    void writePreviousTagSize(size_t dataLen);

    WriteBatch* ctx;
    std::array<uint8_t, 9> flvHeader{};
    VideoTag videoTag = NewVideoTag();
    std::array<uint8_t, headerLen> buf{};
    std::vector<FrameSlice> body;  // reused for every tag
    PictureBody picture;           // reused for every picture
};

// None when neither video nor audio is announced; otherwise a muxer whose
// FLV header and PreviousTagSize0 are already in `ctx`.
std::unique_ptr<FLVMuxer> NewFLVMuxer(WriteBatch& ctx, bool hasVideo, bool hasAudio);

}  // namespace camrelay::flv
