/*
 * Reads an SDP description into one record per media kind, keyed "audio" or "video". ParseSDP goes
 * line by line: an m= line opens a record, and the a= and y= lines after it fill the one opened
 * last, so line order matters. ApplyAttribute recognises each part of an attribute by its shape,
 * and the two decoders turn hex and Base64 values into bytes. Malformed lines are skipped and
 * faulty values cut short, so a caller gets what could be read.
 */
#include "rtp/sdp_parser.hpp"

#include <limits>

#include "util/textparse.hpp"

namespace camrelay {

namespace {

int IntOrZero(std::string_view s) {
    // A number outside the range of int becomes 0, like an unreadable one, instead of being cut to
    // its low bits.
    int64_t v = AtoiOrZero(s);
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return 0;
    return static_cast<int>(v);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Tries the same text as name:value, as codec/rate and as a parameter list. For a=rtpmap:96
// H264/90000 it is called twice: rtpmap:96 sets Rtpmap to 96, then H264/90000 sets Codec and
// TimeScale.
void ApplyAttribute(SDPInfo& info, std::string_view field) {
    auto kv = SplitText(field, ":", 2);
    if (kv.size() == 2) {
        if (kv[0] == "rtpmap") info.Rtpmap = IntOrZero(kv[1]);
        if (kv[0] == "control") info.Control = kv[1];
    }
    auto slash = SplitText(field, "/");
    if (slash.size() > 1) {
        if (slash[0] == "H264")
            info.Codec = "h264";
        else if (slash[0] == "H265")
            info.Codec = "h265";
        else if (slash[0] == "MPEG4-GENERIC")
            info.Codec = "aac";
        auto ts = Atoi(slash[1]);
        if (ts && *ts >= std::numeric_limits<int>::min() && *ts <= std::numeric_limits<int>::max())
            info.TimeScale = static_cast<int>(*ts);
    }
    auto params = SplitText(field, ";");
    if (params.size() > 1) {
        for (auto p : params) {
            // Split at the first = only, so Base64 padding stays in the value.
            auto nv = SplitText(p, "=", 2);
            if (nv.size() != 2) continue;
            auto name = TrimSpace(nv[0]);
            auto value = nv[1];
            if (name == "config") {
                info.Config = DecodeHexPrefix(value);
            } else if (name == "sizelength") {
                info.SizeLength = IntOrZero(value);
            } else if (name == "indexlength") {
                info.IndexLength = IntOrZero(value);
            } else if (name == "sprop-parameter-sets") {
                for (auto piece : SplitText(value, ","))
                    info.SpropParameterSets.push_back(DecodeBase64Prefix(piece));
            }
        }
    }
}

}  // namespace

// Stops at the first pair that is not hex and ignores an odd last digit: 1210 gives 0x12 0x10,
// while 12G0 and 121 both give 0x12.
std::vector<uint8_t> DecodeHexPrefix(std::string_view s) {
    std::vector<uint8_t> out;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        int hi = HexValue(s[i]);
        int lo = HexValue(s[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Standard alphabet with padding; CR and LF are skipped anywhere. Decoding
// goes by groups of four characters; a faulty group contributes nothing,
// except that a correctly padded group followed by stray input still counts.
std::vector<uint8_t> DecodeBase64Prefix(std::string_view s) {
    std::vector<uint8_t> out;
    out.reserve(s.size() / 4 * 3 + 3);
    size_t si = 0;
    for (;;) {
        int dbuf[4] = {0, 0, 0, 0};
        int dlen = 4;
        bool stop = false;
        for (int j = 0; j < 4; ++j) {
            if (si == s.size()) {
                if (j == 0) return out;  // clean end
                return out;              // a group cut short (padding is required)
            }
            char in = s[si++];
            int v = Base64Value(in);
            if (v >= 0) {
                dbuf[j] = v;
                continue;
            }
            if (in == '\n' || in == '\r') {
                // A line break takes no place in the group, so the index steps back to be used
                // again.
                --j;
                continue;
            }
            if (in != '=') return out;
            // Padding: valid only as the third or fourth character.
            if (j < 2) return out;
            if (j == 2) {
                while (si < s.size() && (s[si] == '\n' || s[si] == '\r')) ++si;
                // Padding as the third character needs a second = after it, with only line breaks
                // between; otherwise the group is lost.
                if (si == s.size() || s[si] != '=') return out;
                ++si;
            }
            while (si < s.size() && (s[si] == '\n' || s[si] == '\r')) ++si;
            if (si < s.size()) stop = true;  // trailing garbage: keep this group, then fail
            dlen = j;
            break;
        }
        unsigned val = unsigned(dbuf[0]) << 18 | unsigned(dbuf[1]) << 12 | unsigned(dbuf[2]) << 6 | unsigned(dbuf[3]);
        uint8_t b0 = uint8_t(val >> 16), b1 = uint8_t(val >> 8), b2 = uint8_t(val);
        // A group of n data characters gives n - 1 bytes: TQ== holds the values 19 and 16, so val
        // is 0x4D0000 and only 0x4D is kept.
        if (dlen >= 2) out.push_back(b0);
        if (dlen >= 3) out.push_back(b1);
        if (dlen >= 4) out.push_back(b2);
        if (stop || dlen < 4) return out;
    }
}

std::map<std::string, SDPInfo> ParseSDP(std::string_view sdpRaw) {
    std::map<std::string, SDPInfo> result;
    SDPInfo* info = nullptr;
    for (auto rawLine : SplitText(sdpRaw, "\n")) {
        auto line = TrimSpace(rawLine);
        auto typeval = SplitText(line, "=", 2);
        if (typeval.size() != 2) continue;
        auto type = typeval[0];
        auto value = typeval[1];
        if (type.size() != 1) continue;
        auto fields = SplitText(value, " ", 2);
        switch (type[0]) {
            case 'm': {
                if (fields[0] != "audio" && fields[0] != "video") break;
                std::string kind(fields[0]);
                SDPInfo fresh;
                fresh.AVType = kind;
                if (fields.size() > 1) {
                    auto items = SplitText(fields[1], " ");
                    // For m=video 0 RTP/AVP 96 the items are 0, RTP/AVP and 96; of several payload
                    // types only the first is taken.
                    if (items.size() > 2) fresh.PayloadType = IntOrZero(items[2]);
                }
                // A later section of the same kind replaces the earlier record whole. The pointer
                // taken next stays valid as the other kind is added, since std::map does not move
                // its elements.
                result[kind] = std::move(fresh);
                info = &result[kind];
                break;
            }
            case 'a':
                // Attributes before the first audio or video section have no record to go to and
                // are passed over.
                if (!info) break;
                for (auto f : fields) ApplyAttribute(*info, f);
                break;
            case 'y':
                if (info) info->Y = value;
                break;
            default:
                break;
        }
    }
    return result;
}

}  // namespace camrelay
