/*
 * Writes text as JSON strings and streams two shapes of request body into plain vectors without
 * building a JSON tree. The output side walks its input one UTF-8 sequence at a time, so malformed
 * bytes become U+FFFD one by one. The input side drives a Boost.JSON parser whose handler keeps a
 * stack of open containers; the top of that stack and the last key seen decide what the next value
 * may be. Type mismatches are only noted during the parse and turned into an error at its end, so
 * a failed body yields no partial result.
 */
#include "app/json_text.hpp"

#include <cctype>

#include <boost/json/basic_parser_impl.hpp>

namespace camrelay {

namespace json = boost::json;

// The lead byte fixes the length and, for E0, ED, F0 and F4, a narrower range for the second byte.
// Together with the refusal of C0, C1 and F5 to FF this excludes overlong forms, surrogates and
// code points above U+10FFFF.
size_t ValidUTF8Prefix(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // E0 A0 80 is U+0800, the first code point that needs three bytes; a smaller second byte
        // would be an overlong form.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of s is invalid as a whole, so a trailing E2 82 ends up as two
    // replacement characters.
    if (s.size() < n) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return n;
}

std::string ToValidUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        size_t n = ValidUTF8Prefix(s);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a good character behind a broken lead byte survives: C3
            // 41 becomes U+FFFD followed by "A".
            n = 1;
        } else {
            out.append(s.substr(0, n));
        }
        s.remove_prefix(n);
    }
    return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    while (!s.empty()) {
        unsigned char c = static_cast<unsigned char>(s[0]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                // Markup characters are escaped so the text is safe inside HTML.
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
            }
            s.remove_prefix(1);
            continue;
        }
        size_t n = ValidUTF8Prefix(s);
        if (n == 0) {
            // Written as a six-character ASCII escape here, whereas ToValidUTF8 emits the three
            // raw bytes.
            out += "\\ufffd";
            s.remove_prefix(1);
            continue;
        }
        std::string_view seq = s.substr(0, n);
        // U+2028 and U+2029 end lines in JavaScript.
        if (seq == "\xE2\x80\xA8") {
            out += "\\u2028";
        } else if (seq == "\xE2\x80\xA9") {
            out += "\\u2029";
        } else {
            out.append(seq);
        }
        s.remove_prefix(n);
    }
    out += '"';
}

namespace {

// Case-insensitive key match as the platform's JSON encoders expect it:
// ASCII letters fold, and so do the Kelvin sign (to k) and the long s (to s).
bool foldEqual(std::string_view key, std::string_view field) {
    // Counts bytes of key, which may be several for one character of field. Only key is folded, so
    // the field names passed in must be lower case already.
    size_t i = 0;
    for (char f : field) {
        if (i >= key.size()) return false;
        unsigned char c = static_cast<unsigned char>(key[i]);
        if (c < 0x80) {
            if (std::tolower(c) != f) return false;
            ++i;
        } else if (key.substr(i, 3) == "\xE2\x84\xAA" && f == 'k') {  // U+212A
            i += 3;
        } else if (key.substr(i, 2) == "\xC5\xBF" && f == 's') {  // U+017F
            i += 2;
        } else {
            return false;
        }
    }
    // Bytes left over mean a longer name: "ids" does not match "id".
    return i == key.size();
}

// Index of the field that key names (exact match first), or -1.
int matchField(std::string_view key, std::initializer_list<std::string_view> fields) {
    int i = 0;
    for (auto f : fields) {
        if (key == f) return i;
        ++i;
    }
    i = 0;
    for (auto f : fields) {
        if (foldEqual(key, f)) return i;
        ++i;
    }
    return -1;
}

// Streams the parse events of one request body into the route's object,
// skipping unknown members and noting any value of the wrong type.
class RequestHandler {
public:
    // Boost.JSON's basic_parser takes these limits from its handler; the largest size_t sets none,
    // so lengths are bounded only by the body passed in.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit RequestHandler(bool addMode) : addMode_(addMode) {}

    // Once set it stays set. Parsing still runs to the end, so a syntax error further on takes
    // precedence in decode.
    bool typeError = false;
    std::vector<AddIpcEntry> entries;
    std::vector<std::string> ids;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code&) {
        // Asked before the push, because the answer describes the slot this object fills, not the
        // object itself.
        switch (expect()) {
        case Expect::Req:
            stack_.push_back({Frame::ReqObj});
            break;
        case Expect::Entry:
            // Created at the opening brace, so entries.back() is the entry whose members follow;
            // {} still yields an entry with two empty strings.
            entries.emplace_back();
            stack_.push_back({Frame::EntryObj});
            break;
        case Expect::Any:
            stack_.push_back({Frame::Skip});
            break;
        default:
            typeError = true;
            // Even a misplaced object gets a frame: its contents are then ignored and
            // on_object_end has something to pop.
            stack_.push_back({Frame::Skip});
        }
        return true;
    }
    bool on_object_end(std::size_t, json::error_code&) {
        stack_.pop_back();
        return true;
    }
    bool on_array_begin(json::error_code&) {
        switch (expect()) {
        case Expect::List:
            // A repeated list replaces the earlier one.
            entries.clear();
            ids.clear();
            stack_.push_back({Frame::ListArr});
            break;
        case Expect::Any:
            stack_.push_back({Frame::Skip});
            break;
        default:
            typeError = true;
            stack_.push_back({Frame::Skip});
        }
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) {
        stack_.pop_back();
        return true;
    }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        key_.append(s.data(), s.size());
        Frame& f = stack_.back();
        // Each key overwrites field, with -1 for an unknown one, so the target of the previous key
        // does not carry over to this value.
        if (f.kind == Frame::ReqObj) {
            f.field = matchField(key_, {"list"});
        } else if (f.kind == Frame::EntryObj) {
            // The order matters: on_string stores field 0 as the id and the other one as the URL.
            f.field = matchField(key_, {"id", "rtspurl"});
        }
        key_.clear();
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        str_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        str_.append(s.data(), s.size());
        // Checked only once the parts are joined, since a multi-byte character could be split
        // between two of them.
        std::string v = ToValidUTF8(str_);
        // Cleared for ignored strings too, or their text would be prefixed to the next one.
        str_.clear();
        switch (expect()) {
        case Expect::Str:
            // A string is expected in two places: as a list element in delete mode and as a known
            // member of an entry in add mode.
            if (stack_.back().kind == Frame::ListArr) {
                ids.push_back(std::move(v));
            } else if (stack_.back().field == 0) {
                entries.back().id = std::move(v);
            } else {
                entries.back().rtspurl = std::move(v);
            }
            break;
        case Expect::Any:
            break;
        default:
            typeError = true;
        }
        return true;
    }

    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(); }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(); }
    bool on_double(double, json::string_view, json::error_code&) { return scalar(); }
    bool on_bool(bool, json::error_code&) { return scalar(); }

    bool on_null(json::error_code&) {
        // null leaves a value untouched, empties a list, and still makes an
        // (empty) element inside one.
        switch (expect()) {
        case Expect::List:
            entries.clear();
            ids.clear();
            break;
        case Expect::Entry:
            entries.emplace_back();
            break;
        case Expect::Str:
            if (stack_.back().kind == Frame::ListArr) ids.emplace_back();
            break;
        // A body that is just null ends up here as well: no type error and both vectors empty, so
        // it decodes as an empty list.
        default:
            break;
        }
        return true;
    }

    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    enum class Expect { Req, List, Entry, Str, Any };
    struct Frame {
        enum Kind { ReqObj, ListArr, EntryObj, Skip } kind;
        int field = -1;
    };

    // Derived from the innermost open container alone. In add mode the values of
    // {"list":[{"id":"a"}]} get Req, List, Entry and Str in turn.
    Expect expect() const {
        if (stack_.empty()) return Expect::Req;
        const Frame& f = stack_.back();
        switch (f.kind) {
        case Frame::ReqObj:
            return f.field == 0 ? Expect::List : Expect::Any;
        case Frame::ListArr:
            return addMode_ ? Expect::Entry : Expect::Str;
        case Frame::EntryObj:
            return f.field >= 0 ? Expect::Str : Expect::Any;
        case Frame::Skip:
            return Expect::Any;
        }
        return Expect::Any;
    }

    // Numbers and booleans fit no typed slot: {"list":5} fails the body, while {"other":5} is
    // ignored.
    bool scalar() {
        if (expect() != Expect::Any) typeError = true;
        return true;
    }

    bool addMode_;
    std::vector<Frame> stack_;
    std::string key_, str_;
};

Error decode(std::string_view body, json::basic_parser<RequestHandler>& p) {
    json::error_code ec;
    // The false says that no more input follows, so a truncated body is an error instead of a
    // pause for more data.
    size_t n = p.write_some(false, body.data(), body.size(), ec);
    if (ec) return Error(ec.message());
    // The parser stops after one complete value: for {}{} it consumes 2 of 4 bytes.
    if (n != body.size()) return Error("invalid character after top-level value");
    if (p.handler().typeError) return Error("cannot unmarshal value of wrong type");
    return Error();
}

json::parse_options parseOptions() {
    json::parse_options opt;
    // Deeper nesting fails the parse, which also bounds the growth of the handler's stack.
    opt.max_depth = 10000;
    opt.allow_invalid_utf8 = true;  // replaced by U+FFFD, not refused
    return opt;
}

}  // namespace

Result<std::vector<AddIpcEntry>> DecodeAddIpcRequest(std::string_view body) {
    // The arguments after the options go to the handler's constructor; true makes the list
    // elements objects, false plain strings.
    json::basic_parser<RequestHandler> p(parseOptions(), true);
    if (Error e = decode(body, p)) return e;
    return std::move(p.handler().entries);
}

Result<std::vector<std::string>> DecodeDelIpcRequest(std::string_view body) {
    json::basic_parser<RequestHandler> p(parseOptions(), false);
    if (Error e = decode(body, p)) return e;
    return std::move(p.handler().ids);
}

}  // namespace camrelay
