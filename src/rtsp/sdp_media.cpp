/*
 * Turns a session description into one entry per m= line, in a single pass. An m= line opens a
 * section and the a= lines after it fill the latest one; attributes ahead of the first m= line are
 * skipped. The codec comes only from the rtpmap whose payload type equals the section's first
 * format.
 */
#include "rtsp/sdp_media.hpp"

#include "util/text.hpp"
#include "util/textparse.hpp"

namespace camrelay {

namespace {

// Working state of one section: firstFormat and hasCodec steer the choice of rtpmap and are
// dropped when media alone is moved into the result.
struct Section {
    SDPMedia media;
    std::string firstFormat;
    bool hasCodec = false;
};

std::vector<std::string_view> Fields(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
        // Trailing blanks leave j equal to i, and no empty word is added.
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string_view FirstWord(std::string_view s) {
    size_t sp = s.find_first_of(" \t");
    return sp == std::string_view::npos ? s : s.substr(0, sp);
}

}  // namespace

Result<std::vector<SDPMedia>> ParseSDPMedia(std::string_view sdp) {
    std::vector<Section> sections;
    bool anyLine = false;
    for (auto raw : SplitText(sdp, "\n")) {
        auto line = TrimSpace(raw);
        if (line.empty()) continue;
        if (line.size() < 2 || line[1] != '=') return Errorf("sdp: invalid line: %s", QuoteText(line.substr(0, 64)));
        anyLine = true;
        char type = line[0];
        auto value = line.substr(2);
        if (type == 'm') {
            Section s;
            auto words = Fields(value);
            if (!words.empty()) s.media.Type = words[0];
            // "video 0 RTP/AVP 96 97" gives "96"; a shorter line leaves the format empty, and then
            // no rtpmap is accepted.
            if (words.size() > 3) s.firstFormat = words[3];
            sections.push_back(std::move(s));
            continue;
        }
        if (type != 'a' || sections.empty()) continue;
        Section& cur = sections.back();
        auto nv = SplitText(value, ":", 2);
        if (nv[0] == "control") {
            cur.media.Control = nv.size() > 1 ? std::string(nv[1]) : std::string();
        } else if (nv[0] == "rtpmap" && nv.size() > 1 && !cur.hasCodec) {
            // "<payload type> <encoding name>/<clock rate>[/<parameters>]"
            auto pt = FirstWord(TrimSpace(nv[1]));
            if (pt != cur.firstFormat || cur.firstFormat.empty()) continue;
            auto rest = TrimSpace(TrimSpace(nv[1]).substr(pt.size()));
            // "96 H264/90000" leaves rest as "H264/90000" and the codec as "H264"; without a slash
            // the whole rest is kept.
            cur.media.Codec = rest.substr(0, rest.find('/'));
            cur.hasCodec = true;
        }
    }
    if (!anyLine) return Error("sdp: empty description");
    std::vector<SDPMedia> out;
    out.reserve(sections.size());
    for (auto& s : sections) out.push_back(std::move(s.media));
    return out;
}

}  // namespace camrelay
