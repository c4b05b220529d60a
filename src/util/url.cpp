/*
 * Parses URLs into ParsedURL and removes credentials from URLs and RTSP messages before they are
 * shown. ParseURL escapes surplus "@" signs and hands the text to Boost.URL; the error texts it
 * builds carry the input with its user info cut. RedactedURL rebuilds a parsed URL through String,
 * which leaves the user info out, and cuts by shape what does not parse. The functions for running
 * text skip parsing and work on shape alone. Password-like parameters are masked in all of these
 * outputs.
 */
#include "util/url.hpp"

#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "util/textparse.hpp"

namespace camrelay {

namespace {

// The cast matters: isalnum is undefined for negative values, which a plain char can hold for
// bytes above 0x7f.
bool IsSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Start and end of the authority in raw ("scheme://authority/..."), if any.
// Read as the URL parser reads it, "//" must begin the text or come right
// after a scheme: a colon later in a path ("/a=:/b://c@d") opens none.
// Text that is no URL at all is cut by shape instead (shapeOnly), so that
// even "1rtsp://user:secret@h" loses its user info.
bool FindAuthority(std::string_view raw, size_t& begin, size_t& end, bool shapeOnly = false) {
    // Only the first colon counts as the scheme's end. begin and end are set only when the result
    // is true, so callers must not read them otherwise.
    size_t colon = raw.find(':');
    size_t slashes = raw.find("//");
    if (slashes == std::string_view::npos) return false;
    if (!(slashes == 0 || (colon != std::string_view::npos && slashes == colon + 1))) return false;
    if (slashes != 0 && !shapeOnly) {
        if (colon == 0 || !std::isalpha(static_cast<unsigned char>(raw[0]))) return false;
        for (size_t i = 1; i < colon; ++i)
            if (!IsSchemeChar(raw[i])) return false;
    }
    begin = slashes + 2;
    // The authority stops at the first "/", "?" or "#", so an "@" further on in the path or query
    // is not taken for the end of user info.
    end = raw.find_first_of("/?#", begin);
    if (end == std::string_view::npos) end = raw.size();
    return true;
}

// Escapes every "@" of the user info but the last, which separates it.
std::string EscapeUserInfoAts(std::string_view raw) {
    size_t b, e;
    if (!FindAuthority(raw, b, e)) return std::string(raw);
    auto authority = raw.substr(b, e - b);
    size_t last = authority.rfind('@');
    if (last == std::string_view::npos) return std::string(raw);
    std::string out(raw.substr(0, b));
    for (size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '@' && i != last)
            out += "%40";
        else
            out += authority[i];
    }
    out += raw.substr(e);
    return out;
}

// Cuts the user info out of text that did not parse as a URL.
std::string CutUserInfo(std::string_view raw) {
    size_t b, e;
    if (!FindAuthority(raw, b, e, true)) return std::string(raw);
    auto authority = raw.substr(b, e - b);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(raw);
    return std::string(raw.substr(0, b)) + std::string(authority.substr(at + 1)) + std::string(raw.substr(e));
}

// Compares whole names without case, so "Password" matches and "password2" does not. The list must
// stay in lower case, as only the input is lowered.
bool IsSecretParamName(std::string_view name) {
    static constexpr std::string_view names[] = {"password", "passwd", "pwd", "pass"};
    for (auto n : names) {
        if (n.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < n.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(name[i])) == n[i];
        if (same) return true;
    }
    return false;
}

// Without the cast, bytes of UTF-8 characters could be negative and count as blanks.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }

// Writes the value of every "<password-like name>=<value>" parameter as
// "***". A parameter begins after "?", "&", ";" or "/", so that both
// "?user=a&password=x" and path forms such as
// "/user=a&password=x&channel=1" are found. In a query a value runs to the
// next "&", ";" or "#" ("/" is an ordinary character there); in the path
// also to the next "/" or "?".
std::string MaskSecretParams(std::string_view s) {
    // "/user=a&password=x&channel=1" comes out as "/user=a&password=***&channel=1".
    auto opens = [](char c) { return c == '?' || c == '&' || c == ';' || c == '/'; };
    std::string out;
    out.reserve(s.size());
    bool inQuery = false;
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i++];
        out += c;
        // Never reset: after the first "?" a "/" belongs to the value, so "?pwd=a/b" is masked
        // whole.
        if (c == '?') inQuery = true;
        if (!opens(c)) continue;
        size_t eq = i;
        while (eq < s.size() && s[eq] != '=' && s[eq] != '#' && !opens(s[eq]) && !IsBlank(s[eq])) ++eq;
        // On a mismatch i stays at the start of the name, so the outer loop copies those
        // characters itself and still sees the next separator.
        if (eq >= s.size() || s[eq] != '=' || !IsSecretParamName(s.substr(i, eq - i))) continue;
        out.append(s.substr(i, eq + 1 - i));
        // Written for an empty value as well, so the output does not tell whether one was given.
        out += "***";
        size_t end = eq + 1;
        while (end < s.size()) {
            const char v = s[end];
            // Quotes and blanks also end a value, since the URL may stand inside a longer text
            // that has to stay readable.
            if (v == '&' || v == ';' || v == '#' || v == '"' || v == '\'' || IsBlank(v)) break;
            if (!inQuery && (v == '/' || v == '?')) break;
            ++end;
        }
        // The character that ended the value is left for the next round, where a "&" or ";" opens
        // the following parameter.
        i = end;
    }
    return out;
}

bool EndsURLInText(char c) { return IsBlank(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`'; }

}  // namespace

// A URL that parses comes out in String's form, with its scheme in lower case; the fallback keeps
// the input's spelling.
std::string RedactedURL(std::string_view raw) {
    if (auto u = ParseURL(raw)) return MaskSecretParams(u->String());
    return MaskSecretParams(CutUserInfo(raw));
}

std::string RedactURLsInText(std::string_view text) {
    std::string out;
    // done marks how much of the text has been written to out, from where the next search begins.
    // They part when a candidate is refused: the search moves on, and the passed text is copied
    // later with the rest.
    size_t done = 0;
    size_t from = 0;
    for (;;) {
        size_t sep = text.find("://", from);
        if (sep == std::string_view::npos) break;
        // The scheme is found by walking back from "://", but not past done, so text already
        // written is not taken again.
        size_t begin = sep;
        while (begin > done && IsSchemeChar(text[begin - 1])) --begin;
        size_t end = sep + 3;
        while (end < text.size() && !EndsURLInText(text[end])) ++end;
        from = end;
        if (begin == sep || !std::isalpha(static_cast<unsigned char>(text[begin]))) continue;
        out.append(text.substr(done, begin - done));
        // Written as it came apart from the secrets: the reader should
        // recognise the URL that was asked for.
        out += MaskSecretParams(CutUserInfo(text.substr(begin, end - begin)));
        done = end;
    }
    out.append(text.substr(done));
    return out;
}

// Works line by line and keeps each line's ending. "Authorization: Basic abc" becomes
// "Authorization: Basic ***"; lines without such a header only have their URLs redacted.
std::string RedactRTSPMessage(std::string_view message) {
    // The prefix must be given in lower case, as only the message's side is lowered.
    auto startsNoCase = [](std::string_view s, std::string_view prefix) {
        if (s.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
        return true;
    };
    std::string out;
    out.reserve(message.size());
    size_t pos = 0;
    while (pos < message.size()) {
        size_t nl = message.find('\n', pos);
        size_t next = nl == std::string_view::npos ? message.size() : nl + 1;
        std::string_view line = message.substr(pos, next - pos);
        pos = next;
        // A view into the line itself, so the header name is written in the sender's own case.
        std::string_view name;
        for (std::string_view h : {std::string_view("authorization:"), std::string_view("proxy-authorization:")})
            if (startsNoCase(line, h)) name = line.substr(0, h.size());
        if (name.empty()) {
            out += RedactURLsInText(line);
            continue;
        }
        std::string_view value = line.substr(name.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        size_t schemeEnd = 0;
        while (schemeEnd < value.size() && !IsBlank(value[schemeEnd]) && value[schemeEnd] != ',') ++schemeEnd;
        // Takes the trailing CR and LF, or nothing on an unterminated last line. The header name
        // guarantees that a character other than these is found.
        std::string_view ending = line.substr(line.find_last_not_of("\r\n") + 1);
        out += name;
        out += ' ';
        out += value.substr(0, schemeEnd);
        out += " ***";
        out += ending;
    }
    return out;
}

Result<ParsedURL> ParseURL(std::string_view raw) {
    // The parse result only points into text, so text must live until every part has been copied
    // into u.
    std::string text = EscapeUserInfoAts(raw);
    auto r = boost::urls::parse_uri_reference(text);
    if (!r) {
        return Error(fmt::format("parse {}: {}", QuoteText(MaskSecretParams(CutUserInfo(raw))), r.error().message()));
    }
    const boost::urls::url_view& v = *r;
    // Boost takes "h:bad/x" as host "h:" and a relative path; that is a bad port.
    if (v.has_authority() && !v.encoded_path().empty() && v.encoded_path().front() != '/')
        return Error(fmt::format("parse {}: invalid port after host", QuoteText(MaskSecretParams(CutUserInfo(raw)))));
    ParsedURL u;
    u.Scheme = v.scheme();
    // Schemes are case-insensitive; lowering them here lets "RTSP" and "rtsp" compare equal.
    for (auto& c : u.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v.has_userinfo()) {
        u.HasUser = true;
        // User, Password and Path are stored decoded; host, query, fragment and EncodedPath keep
        // their escapes. A "%2F" is thus a plain "/" in Path but still distinguishable in
        // EncodedPath.
        u.User = v.user();
        u.Password = v.password();
    }
    if (v.has_authority()) {
        u.HasAuthority = true;
        u.Host = v.encoded_host_and_port();
    }
    u.Path = v.path();
    u.EncodedPath = v.encoded_path();
    u.HasQuery = v.has_query();
    u.RawQuery = v.encoded_query();
    u.Fragment = v.encoded_fragment();
    return u;
}

// "[::1]:554" gives "::1" and "cam:554" gives "cam". If the closing bracket is absent, everything
// after the opening one is returned.
std::string ParsedURL::Hostname() const {
    std::string_view h = Host;
    if (!h.empty() && h.front() == '[') {
        size_t close = h.find(']');
        if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
        return std::string(h.substr(1));
    }
    size_t colon = h.rfind(':');
    if (colon != std::string_view::npos) h = h.substr(0, colon);
    return std::string(h);
}

std::string ParsedURL::Port() const {
    std::string_view h = Host;
    size_t close = h.rfind(']');
    size_t colon = h.rfind(':');
    // A colon before "]" belongs to an IPv6 address, so "[::1]" has no port while "[::1]:554" has
    // "554".
    if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return "";
    return std::string(h.substr(colon + 1));
}

void ParsedURL::DropUser() {
    HasUser = false;
    User.clear();
    Password.clear();
}

// port comes without its colon. A port already present is kept, so "cam" becomes "cam:554" and a
// second call changes nothing.
void ParsedURL::AddDefaultPort(std::string_view port) {
    if (Port().empty()) {
        Host += ':';
        Host += port;
    }
}

// User and Password are never written, even when HasUser is set; RedactedURL relies on this.
std::string ParsedURL::String() const {
    std::string s;
    if (!Scheme.empty()) s += Scheme + ":";
    if (HasAuthority) {
        s += "//" + Host;
        // Without the slash a relative path would run into the host name.
        if (!EncodedPath.empty() && EncodedPath.front() != '/') s += '/';
    }
    s += EncodedPath;
    // HasQuery preserves a bare "?" with nothing behind it, whereas an empty fragment loses its
    // "#".
    if (HasQuery) s += "?" + RawQuery;
    if (!Fragment.empty()) s += "#" + Fragment;
    return s;
}

// "/" is escaped so that the result stays one segment: "a b/c" becomes "a%20b%2Fc". "%" is escaped
// too, so the input must not be escaped already, or "%20" turns into "%2520".
std::string EscapePathSegment(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' ||
                          c == '=' || c == '@';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits come first: 0x2F gives hex[2] and hex[15], "2F". c is unsigned,
            // which keeps both indexes within 0 to 15.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace camrelay
