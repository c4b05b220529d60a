/*
 * Splits RTP payloads that carry AAC into access units. ParseAuHeaders reads the header section
 * with field widths from the configuration and finds where the audio data starts.
 * AacDepacketizer::Push then either cuts whole units out of that data or collects one unit spread
 * over several packets. The collected bytes and their size, timestamp and sequence number stay in
 * the object between calls, so packets must be pushed in sequence order.
 */
#include "audio/au_header.hpp"

namespace camrelay::audio {

namespace {

// Reads bit fields of up to 32 bits from a byte range, never past `limitBits`.
class Bits {
public:
    // The limit is in bits and must not exceed what b holds, since Read checks only the limit.
    Bits(std::span<const uint8_t> b, size_t limitBits) : b_(b), limit_(limitBits) {}
    bool Read(int n, uint32_t& v) {
        v = 0;
        // A field of width zero reads as 0, so callers need no case for absent fields.
        if (n == 0) return true;
        // Comparing with the bits left avoids overflow, and a refused read leaves the position
        // unchanged.
        if (n < 0 || n > 32 || limit_ - pos_ < size_t(n)) return false;
        for (int i = 0; i < n; ++i, ++pos_) v = (v << 1) | ((b_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u);
        return true;
    }
    size_t Pos() const { return pos_; }

private:
    std::span<const uint8_t> b_;
    size_t limit_;
    size_t pos_ = 0;
};

}  // namespace

// A size width of at least 1 makes each header use up bits, so the parsing loop always moves on.
// The limit of 32 is the widest field Bits can read.
bool AuHeaderConfig::Valid() const {
    auto in = [](int v, int hi) { return v >= 0 && v <= hi; };
    return sizeLength >= 1 && sizeLength <= 16 && in(indexLength, 16) && in(indexDeltaLength, 16) &&
           in(ctsDeltaLength, 32) && in(dtsDeltaLength, 32) && in(streamStateIndication, 32) &&
           in(auxiliaryDataSizeLength, 32);
}

bool AuHeaderConfig::HasHeaders() const {
    return sizeLength > 0 || indexLength > 0 || indexDeltaLength > 0 || ctsDeltaLength > 0 || dtsDeltaLength > 0 ||
           randomAccessIndication || streamStateIndication > 0;
}

Result<AuHeaders> ParseAuHeaders(std::span<const uint8_t> p, const AuHeaderConfig& cfg) {
    if (!cfg.Valid()) return Error("aac: unsupported AU header configuration");
    AuHeaders out;
    size_t offset = 0;
    if (cfg.HasHeaders()) {
        if (p.size() < 2) return Error("aac: payload shorter than its AU-headers-length");
        // The length counts bits, not bytes: 00 10 means 16 bits, so two bytes of headers follow.
        const size_t bits = (size_t(p[0]) << 8) | p[1];
        const size_t bytes = (bits + 7) / 8;
        if (bits == 0) return Error("aac: no AU header");
        if (bytes > p.size() - 2) return Error("aac: AU headers run past the payload");
        // Limited to the bit count, so padding in the last byte is not taken for another header.
        Bits r(p.subspan(2, bytes), bits);
        uint32_t index = 0;
        while (r.Pos() < bits) {
            if (out.headers.size() == MaxAusPerPacket) return Error("aac: too many AU headers");
            const bool first = out.headers.empty();
            uint32_t size = 0, idx = 0, flag = 0, skip = 0;
            if (!r.Read(cfg.sizeLength, size)) return Error("aac: AU header cut short");
            if (!r.Read(first ? cfg.indexLength : cfg.indexDeltaLength, idx)) return Error("aac: AU header cut short");
            if (cfg.ctsDeltaLength > 0) {
                // One flag bit says whether the delta follows. Its value is not used, but must be
                // read to reach the next field.
                if (!r.Read(1, flag) || (flag && !r.Read(cfg.ctsDeltaLength, skip)))
                    return Error("aac: AU header cut short");
            }
            if (cfg.dtsDeltaLength > 0) {
                if (!r.Read(1, flag) || (flag && !r.Read(cfg.dtsDeltaLength, skip)))
                    return Error("aac: AU header cut short");
            }
            if ((cfg.randomAccessIndication && !r.Read(1, skip)) || !r.Read(cfg.streamStateIndication, skip))
                return Error("aac: AU header cut short");
            // The first index is where an interleaved run begins; the AUs
            // of this packet are placed relative to it.
            index = first ? 0 : index + 1 + idx;
            if (index > 0xFFFF) return Error("aac: AU index out of range");
            out.headers.push_back(AuHeader{size, index});
        }
        offset = 2 + bytes;
    }
    if (cfg.auxiliaryDataSizeLength > 0) {
        Bits r(p.subspan(offset), (p.size() - offset) * 8);
        uint32_t auxBits = 0;
        if (!r.Read(cfg.auxiliaryDataSizeLength, auxBits)) return Error("aac: auxiliary section cut short");
        // The length field and its data are rounded up to bytes together: an 8-bit field saying 4
        // takes (8 + 4 + 7) / 8 = 2 bytes.
        const size_t total = (size_t(cfg.auxiliaryDataSizeLength) + auxBits + 7) / 8;
        if (total > p.size() - offset) return Error("aac: auxiliary section runs past the payload");
        offset += total;
    }
    if (out.headers.empty()) return Error("aac: no AU header");
    out.dataOffset = offset;
    return out;
}

Error AacDepacketizer::Push(std::span<const uint8_t> payload, uint32_t timestamp, uint16_t seq, bool marker,
                            std::vector<AacAu>& out) {
    auto parsed = ParseAuHeaders(payload, cfg_);
    if (!parsed) {
        dropFragment();
        return parsed.error();
    }
    const auto& hs = parsed->headers;
    const auto data = payload.subspan(parsed->dataOffset);
    // A fragment: one AU larger than what the packet carries of it. Every
    // fragment's header gives the whole AU's size, the last one included.
    if (hs.size() == 1 && hs[0].size > data.size()) {
        const size_t size = hs[0].size;
        if (size > MaxAuSize) {
            dropFragment();
            return Error("aac: AU larger than an AAC frame");
        }
        // A fragment continues only the same unit in the very next packet; the cast lets sequence
        // number 65535 be followed by 0.
        const bool continues =
            fragSize_ == size && fragTs_ == timestamp && uint16_t(fragSeq_ + 1) == seq && !frag_.empty();
        // Otherwise this packet starts a new collection. If the first 600 bytes of a 1000-byte
        // unit are lost, the last 400 stand alone, and the marker then reports them as too short.
        if (!continues) dropFragment();
        if (frag_.size() + data.size() > size) {
            dropFragment();
            return Error("aac: AU fragments longer than the AU");
        }
        frag_.insert(frag_.end(), data.begin(), data.end());
        fragSize_ = size;
        fragTs_ = timestamp;
        fragSeq_ = seq;
        if (frag_.size() == size) {
            out.push_back(AacAu{std::move(frag_), timestamp});
            // Also resets the buffer, whose contents are unspecified after the move.
            dropFragment();
        } else if (marker) {
            dropFragment();
            return Error("aac: AU fragments shorter than the AU");
        }
        return Error();
    }
    // A packet of whole units ends any unfinished collection.
    dropFragment();
    // Sizes are checked before anything is output, so a refused packet adds no units. Bytes beyond
    // the total are ignored.
    size_t need = 0;
    for (const auto& h : hs) {
        if (h.size > MaxAuSize) return Error("aac: AU larger than an AAC frame");
        need += h.size;
    }
    if (need > data.size()) return Error("aac: AUs run past the payload");
    size_t at = 0;
    for (const auto& h : hs) {
        // Empty units are not output, yet their index still counts in the timing of later ones.
        // With frameTicks_ at 1024, index 2 lies 2048 ticks after the packet's timestamp.
        if (h.size != 0) {
            auto b = data.subspan(at, h.size);
            out.push_back(AacAu{std::vector<uint8_t>(b.begin(), b.end()), timestamp + h.index * frameTicks_});
        }
        at += h.size;
    }
    return Error();
}

}  // namespace camrelay::audio
