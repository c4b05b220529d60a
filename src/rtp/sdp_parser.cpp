/*
 * Reads a session description line by line and fills two views of it at once. Each m= line opens a
 * Section, and an audio or video one also starts a fresh SDPInfo track; each a= line then goes to
 * the last section and to the current track. The section view matches rtpmap and fmtp against the
 * first format, while the track view guesses from the shape of each piece of text. Faults are
 * recorded without stopping the walk, so the lenient entry point can ignore them and the strict
 * one can fail on them.
 */
#include "rtp/sdp_parser.hpp"

#include <cctype>
#include <limits>

#include "util/text.hpp"
#include "util/textparse.hpp"

namespace camrelay {

namespace {

// The 64-bit value is range-checked before the cast, so 4294967297 gives 0 and not a truncated 1.
int IntOrZero(std::string_view s) {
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

// Padding '=' also gives -1; the decoder has to tell it from a foreign character itself.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Tries each field as "name:value", then as "codec/clock", then as a parameter list, because the
// caller has cut the attribute at its first blank. "rtpmap:96 H264/90000" thus comes in as two
// calls, the first setting Rtpmap to 96, the second Codec to h264 and TimeScale to 90000.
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
        // A second part that is no number in int range leaves the TimeScale read earlier as it is.
        auto ts = Atoi(slash[1]);
        if (ts && *ts >= std::numeric_limits<int>::min() && *ts <= std::numeric_limits<int>::max())
            info.TimeScale = static_cast<int>(*ts);
    }
    auto params = SplitText(field, ";");
    if (params.size() > 1) {
        for (auto p : params) {
            // The limit of 2 keeps any '=' padding of a base64 value inside the value.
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

// Words separated by runs of blanks and tabs.
std::vector<std::string_view> Fields(std::string_view s) {
    // The words are views into `s`, so they live only as long as its text.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
        // Trailing blanks end the scan with j == i, which must not add an empty word.
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Leading blanks would give an empty word, so callers trim first.
std::string_view FirstWord(std::string_view s) {
    size_t sp = s.find_first_of(" \t");
    return sp == std::string_view::npos ? s : s.substr(0, sp);
}

// A section in order, with what its codec is read from.
struct Section {
    SDPMedia media;
    // Kept as text, since rtpmap and fmtp lines are matched to it by string comparison; empty when
    // the m= line has fewer than four words.
    std::string firstFormat;
    // Set by the first matching rtpmap; later ones are then ignored.
    bool hasCodec = false;
};

std::string Lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void ApplyMediaAttribute(Section& cur, std::string_view value) {
    auto nv = SplitText(value, ":", 2);
    if (nv[0] == "control") {
        cur.media.Control = nv.size() > 1 ? std::string(nv[1]) : std::string();
    } else if (nv[0] == "rtpmap" && nv.size() > 1 && !cur.hasCodec) {
        // "<payload type> <encoding name>/<clock rate>[/<parameters>]"
        auto pt = FirstWord(TrimSpace(nv[1]));
        // Only the first format counts: after "m=audio 0 RTP/AVP 97 8", an rtpmap for 8 is
        // skipped.
        if (pt != cur.firstFormat || cur.firstFormat.empty()) return;
        auto rest = TrimSpace(TrimSpace(nv[1]).substr(pt.size()));
        auto parts = SplitText(rest, "/");
        // "97 MPEG4-GENERIC/44100/2" gives the codec MPEG4-GENERIC, clock rate 44100 and 2
        // channels.
        cur.media.Codec = parts[0];
        if (parts.size() > 1) cur.media.ClockRate = IntOrZero(TrimSpace(parts[1]));
        if (parts.size() > 2) {
            const int ch = IntOrZero(TrimSpace(parts[2]));
            cur.media.Channels = ch > 0 ? ch : 1;
        }
        cur.hasCodec = true;
    } else if (nv[0] == "fmtp" && nv.size() > 1) {
        // "<payload type> <name>=<value>[;<name>=<value>]..."
        auto body = TrimSpace(nv[1]);
        auto pt = FirstWord(body);
        if (pt != cur.firstFormat || cur.firstFormat.empty()) return;
        for (auto p : SplitText(body.substr(pt.size()), ";")) {
            auto kv = SplitText(p, "=", 2);
            if (kv.size() != 2) continue;
            // Names are lowered for lookup, but values keep their case, which base64 depends on. A
            // repeated name overwrites the earlier value.
            cur.media.Fmtp[Lower(TrimSpace(kv[0]))] = std::string(TrimSpace(kv[1]));
        }
    }
}

}  // namespace

std::string SDPMedia::Encoding() const {
    if (!Codec.empty()) {
        std::string out(Codec);
        for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return out;
    }
    if (PayloadType == 0) return "PCMU";
    if (PayloadType == 8) return "PCMA";
    return "";
}

int SDPMedia::Rate() const {
    // Once an rtpmap named the codec its clock rate stands, even when it is 0; the static rates
    // apply only without one.
    if (!Codec.empty()) return ClockRate;
    return PayloadType == 0 || PayloadType == 8 ? 8000 : 0;
}

int SDPMedia::Param(const std::string& name, int otherwise) const {
    // The lookup is exact, so `name` must be in lower case.
    auto it = Fmtp.find(name);
    if (it == Fmtp.end()) return otherwise;
    auto v = Atoi(it->second);
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return otherwise;
    return static_cast<int>(*v);
}

std::vector<uint8_t> DecodeHexPrefix(std::string_view s) {
    std::vector<uint8_t> out;
    out.reserve(s.size() / 2);
    // Goes pair by pair: "1210" gives 0x12 0x10, a lone last digit is dropped, and the first bad
    // pair ends the result.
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
                // Steps back so that the loop's ++j returns to the same slot; a line break takes
                // no place in the group.
                --j;
                continue;
            }
            if (in != '=') return out;
            // Padding: valid only as the third or fourth character.
            if (j < 2) return out;
            // Padding in the third place needs a second '=', possibly after line breaks; without
            // it the group is dropped.
            if (j == 2) {
                while (si < s.size() && (s[si] == '\n' || s[si] == '\r')) ++si;
                if (si == s.size() || s[si] != '=') return out;
                ++si;
            }
            while (si < s.size() && (s[si] == '\n' || s[si] == '\r')) ++si;
            if (si < s.size()) stop = true;  // trailing garbage: keep this group, then fail
            // The number of real characters decides the bytes kept: "TWE=" has dlen 3 and gives
            // 0x4D 0x61, "TQ==" has dlen 2 and gives only 0x4D.
            dlen = j;
            break;
        }
        unsigned val = unsigned(dbuf[0]) << 18 | unsigned(dbuf[1]) << 12 | unsigned(dbuf[2]) << 6 | unsigned(dbuf[3]);
        uint8_t b0 = uint8_t(val >> 16), b1 = uint8_t(val >> 8), b2 = uint8_t(val);
        if (dlen >= 2) out.push_back(b0);
        if (dlen >= 3) out.push_back(b1);
        if (dlen >= 4) out.push_back(b2);
        // A padded group is the last one, whether or not input follows it.
        if (stop || dlen < 4) return out;
    }
}

SessionDescription ParseSessionDescription(std::string_view sdp) {
    SessionDescription out;
    // Points into out.Tracks and stays valid while tracks are added, because std::map nodes do not
    // move. It is null until the first audio or video section.
    SDPInfo* info = nullptr;
    std::vector<Section> sections;
    bool anyLine = false;
    for (auto rawLine : SplitText(sdp, "\n")) {
        auto line = TrimSpace(rawLine);
        if (line.empty()) continue;
        anyLine = true;
        if ((line.size() < 2 || line[1] != '=') && !out.Fault)
            out.Fault = Errorf("sdp: invalid line: %s", QuoteText(line.substr(0, 64)));
        auto typeval = SplitText(line, "=", 2);
        // Lines that raised a fault are still examined; those without '=' or with a longer type
        // are skipped here and below.
        if (typeval.size() != 2) continue;
        auto type = typeval[0];
        auto value = typeval[1];
        if (type.size() != 1) continue;
        auto fields = SplitText(value, " ", 2);
        switch (type[0]) {
            case 'm': {
                Section sec;
                auto words = Fields(value);
                if (!words.empty()) sec.media.Type = words[0];
                if (words.size() > 3) {
                    sec.firstFormat = words[3];
                    if (auto pt = Atoi(words[3]); pt && *pt >= 0 && *pt <= 127) sec.media.PayloadType = int(*pt);
                }
                // Stored before the kind is checked, so Media also lists sections that get no
                // track.
                sections.push_back(std::move(sec));
                if (fields[0] != "audio" && fields[0] != "video") break;
                std::string kind(fields[0]);
                SDPInfo fresh;
                fresh.AVType = kind;
                if (fields.size() > 1) {
                    auto items = SplitText(fields[1], " ");
                    // The text after the kind is port, protocol, format: "0 RTP/AVP 96" has its
                    // payload type at index 2.
                    if (items.size() > 2) fresh.PayloadType = IntOrZero(items[2]);
                }
                out.Tracks[kind] = std::move(fresh);
                info = &out.Tracks[kind];
                break;
            }
            case 'a':
                // Attributes ahead of the first m= line find neither a section nor a track and are
                // dropped.
                if (!sections.empty()) ApplyMediaAttribute(sections.back(), value);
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
    // Blank lines do not count, so a text of nothing but blank lines is faulted as empty too.
    if (!anyLine && !out.Fault) out.Fault = Error("sdp: empty description");
    out.Media.reserve(sections.size());
    for (auto& sec : sections) out.Media.push_back(std::move(sec.media));
    return out;
}

std::map<std::string, SDPInfo> ParseSDP(std::string_view sdpRaw) { return ParseSessionDescription(sdpRaw).Tracks; }

std::optional<SDPMedia> FirstAudio(std::string_view sdp) {
    for (auto& m : ParseSessionDescription(sdp).Media) {
        if (m.Type != "audio") continue;
        // The search ends at the first audio section: if it has no usable encoding, such as
        // payload type 97 without an rtpmap, a later audio section is not tried.
        if (m.PayloadType < 0 || m.Encoding().empty()) return std::nullopt;
        return std::move(m);
    }
    return std::nullopt;
}

Result<std::vector<SDPMedia>> ParseSDPMedia(std::string_view sdp) {
    auto d = ParseSessionDescription(sdp);
    // One malformed line discards all sections, including those read correctly.
    if (d.Fault) return d.Fault;
    return std::move(d.Media);
}

}  // namespace camrelay
