/*
 * Trims, splits, compares and quotes text given as string views, and reads decimal integers from
 * it. Trimming and splitting copy nothing: their results point into the caller's buffer, which
 * must outlive them. Number reading quotes the input it refuses in its error text, and the variant
 * that yields zero is built on it.
 */
#include "util/textparse.hpp"

#include <cctype>
#include <limits>

#include <fmt/format.h>

namespace camrelay {

namespace {

bool IsASCIISpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of a Unicode space encoded in UTF-8 at the start of s, 0 if none.
size_t UnicodeSpaceAt(std::string_view s) {
    // The cast matters where char is signed: byte 0xC2 would otherwise be negative and match none
    // of these constants.
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    // These are U+0085 and U+00A0, the two-byte cases.
    if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
        if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
            return 3;                                                  // U+2000..200A, 2028, 2029, 202F
        if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
        if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    }
    return 0;
}

// Length of a Unicode space encoded in UTF-8 ending at the end of s, 0 if none.
size_t UnicodeSpaceBefore(std::string_view s) {
    for (size_t n : {2u, 3u}) {
        // The match must fill the whole suffix. For "C2 A0 78" the three-byte suffix starts with a
        // two-byte space, but 2 != 3, so the trailing "x" is kept.
        if (s.size() >= n && UnicodeSpaceAt(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
    // One loop handles both kinds so that mixed runs, such as a blank, U+00A0 and a tab, go
    // completely.
    for (;;) {
        if (!s.empty() && IsASCIISpace(static_cast<unsigned char>(s.front()))) {
            s.remove_prefix(1);
        } else if (size_t n = UnicodeSpaceAt(s)) {
            s.remove_prefix(n);
        } else {
            break;
        }
    }
    for (;;) {
        if (!s.empty() && IsASCIISpace(static_cast<unsigned char>(s.back()))) {
            s.remove_suffix(1);
        } else if (size_t n = UnicodeSpaceBefore(s)) {
            s.remove_suffix(n);
        } else {
            break;
        }
    }
    return s;
}

std::vector<std::string_view> SplitText(std::string_view s, std::string_view sep, int n) {
    std::vector<std::string_view> out;
    if (n == 0) return out;
    // An empty separator would be found at position 0 without shortening s, so with a negative n
    // the loop would not end.
    if (sep.empty()) {
        out.push_back(s);
        return out;
    }
    // With n = 2, "a=b=c" split at "=" gives "a", then the loop stops at one piece and "b=c" is
    // added whole.
    while (n < 0 || static_cast<int>(out.size()) < n - 1) {
        size_t p = s.find(sep);
        if (p == std::string_view::npos) break;
        out.push_back(s.substr(0, p));
        s.remove_prefix(p + sep.size());
    }
    // Added even when empty, so "a," split at "," gives "a" and "".
    out.push_back(s);
    return out;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::string QuoteText(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable; 0x01 becomes
                // \x01.
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\x{:02x}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

Result<int64_t> Atoi(std::string_view s) {
    auto fail = [&](const char* why) {
        return Error(fmt::format("strconv.Atoi: parsing {}: {}", QuoteText(s), why));
    };
    std::string_view d = s;
    bool neg = false;
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
        neg = d[0] == '-';
        d.remove_prefix(1);
    }
    if (d.empty()) return fail("invalid syntax");
    uint64_t v = 0;
    bool overflow = false;
    // A negative number may have a magnitude one larger, 2^63.
    const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                               : uint64_t(std::numeric_limits<int64_t>::max());
    for (char c : d) {
        if (c < '0' || c > '9') return fail("invalid syntax");
        // Scanning goes on after an overflow, so a later non-digit still reports invalid syntax
        // rather than out of range.
        if (!overflow) {
            unsigned digit = static_cast<unsigned>(c - '0');
            // Tests v * 10 + digit > limit without overflowing. For the positive limit and v =
            // 922337203685477580, digit 7 passes, while digit 8 gives a bound of
            // 922337203685477579 and fails.
            if (v > (limit - digit) / 10)
                overflow = true;
            else
                v = v * 10 + digit;
        }
    }
    if (overflow) return fail("value out of range");
    // 2^63 has no positive int64_t form to negate, so the minimum is returned directly.
    if (neg) return v == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                          : -static_cast<int64_t>(v);
    return static_cast<int64_t>(v);
}

int64_t AtoiOrZero(std::string_view s) {
    // A number out of range also gives 0; it is not clamped to the nearest limit.
    auto r = Atoi(s);
    return r ? *r : 0;
}

}  // namespace camrelay
