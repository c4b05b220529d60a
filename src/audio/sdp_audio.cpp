/*
 * Scans a session description once, line by line, and fills an AudioTrack from the first audio
 * media line it can read. The scan carries its state in a few locals: whether the current section
 * is that audio section, its payload type as text, and whether an rtpmap was taken. Attribute
 * lines count only after that media line and only for its payload type. Format parameters stay
 * text until Param turns one into a number.
 */
#include "audio/sdp_audio.hpp"

#include <cctype>
#include <charconv>
#include <vector>

namespace camrelay::audio {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The whole trimmed text must be a number: "97" gives 97, while "97x", an empty text and a value
// too large for int give none.
std::optional<int> Number(std::string_view s) {
    s = Trim(s);
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
    // above 127 can be as plain char.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string Upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Names are stored in lower case and `name` is looked up as given, so it must be lower case too.
int AudioTrack::Param(const std::string& name, int otherwise) const {
    auto it = fmtp.find(name);
    if (it == fmtp.end()) return otherwise;
    return Number(it->second).value_or(otherwise);
}

std::optional<AudioTrack> FindAudioTrack(std::string_view sdp) {
    std::optional<AudioTrack> track;
    bool inAudio = false;
    std::string pt;
    bool mapped = false;
    while (!sdp.empty()) {
        const size_t nl = sdp.find('\n');
        std::string_view line = Trim(sdp.substr(0, nl));
        sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
        if (line.size() < 2 || line[1] != '=') continue;
        const char type = line[0];
        line.remove_prefix(2);
        if (type == 'm') {
            // Any media line ends the scan once a track exists; an audio line that could not be
            // read made none, so a later one still counts.
            if (track) break;  // the first audio section only
            inAudio = line.starts_with("audio ");
            if (!inAudio) continue;
            // m=audio <port> <proto> <fmt> ...
            std::vector<std::string_view> f;
            // Runs of spaces give no empty fields: "audio 0 RTP/AVP 97" yields four, the last
            // being the first format.
            for (size_t at = 0; at <= line.size();) {
                size_t sp = line.find(' ', at);
                if (sp == std::string_view::npos) sp = line.size();
                if (sp > at) f.push_back(line.substr(at, sp - at));
                at = sp + 1;
            }
            if (f.size() < 4) {
                inAudio = false;
                continue;
            }
            auto n = Number(f[3]);
            if (!n) {
                inAudio = false;
                continue;
            }
            track.emplace();
            track->payloadType = *n;
            pt = std::string(f[3]);
            // Defaults for the static types; a matching rtpmap below overwrites them.
            if (*n == 0 || *n == 8) {
                track->encoding = *n == 0 ? "PCMU" : "PCMA";
                track->clockRate = 8000;
            }
            continue;
        }
        if (!inAudio || !track || type != 'a') continue;
        if (line.starts_with("rtpmap:")) {
            auto rest = line.substr(7);
            const size_t sp = rest.find(' ');
            if (sp == std::string_view::npos || Trim(rest.substr(0, sp)) != pt || mapped) continue;
            auto enc = Trim(rest.substr(sp + 1));
            // For "mpeg4-generic/48000/2" this gives MPEG4-GENERIC, 48000 and 2; without the last
            // part, channels is 1.
            const size_t s1 = enc.find('/');
            if (s1 == std::string_view::npos) continue;
            track->encoding = Upper(enc.substr(0, s1));
            auto after = enc.substr(s1 + 1);
            const size_t s2 = after.find('/');
            track->clockRate = Number(after.substr(0, s2)).value_or(0);
            track->channels = s2 == std::string_view::npos ? 1 : Number(after.substr(s2 + 1)).value_or(1);
            mapped = true;
        } else if (line.starts_with("fmtp:")) {
            auto rest = line.substr(5);
            const size_t sp = rest.find(' ');
            if (sp == std::string_view::npos || Trim(rest.substr(0, sp)) != pt) continue;
            auto params = rest.substr(sp + 1);
            while (!params.empty()) {
                const size_t semi = params.find(';');
                auto kv = Trim(params.substr(0, semi));
                params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
                const size_t eq = kv.find('=');
                if (eq == std::string_view::npos) continue;
                // Splitting at the first '=' keeps later ones in the value; a repeated name
                // replaces the earlier value.
                track->fmtp[Lower(Trim(kv.substr(0, eq)))] = std::string(Trim(kv.substr(eq + 1)));
            }
        }
    }
    // A dynamic payload type without a usable rtpmap has no encoding, hence no track.
    if (track && track->encoding.empty()) return std::nullopt;
    return track;
}

}  // namespace camrelay::audio
