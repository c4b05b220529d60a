/*
 * Converts between byte vectors and readable hex, joins byte pieces into test input, and prints
 * decoded values when an assertion fails. Hex and ToHex undo each other apart from spacing and
 * letter case. PrintTo has to stay in the namespace of Value, because GoogleTest finds it by
 * argument-dependent lookup.
 */
#pragma once
// Byte strings written as hex for the AMF tables.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace camrelay::testing {

// "02 00 01 61" -> {0x02, 0x00, 0x01, 0x61}; blanks are ignored.
inline std::vector<uint8_t> Hex(std::string_view s) {
    // Throws on anything but a hex digit, so a typo in a table fails the test instead of quietly
    // changing its input.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    std::vector<uint8_t> out;
    // Holds the first digit of a byte until the second arrives; -1 means none is waiting.
    int hi = -1;
    for (char c : s) {
        // Blanks may fall anywhere, so "0001 61" and "00 01 61" give the same bytes.
        if (c == ' ' || c == '\n') continue;
        if (hi < 0) {
            hi = nibble(c);
        } else {
            out.push_back(uint8_t(hi << 4 | nibble(c)));
            hi = -1;
        }
    }
    // A digit still waiting here has no partner.
    if (hi >= 0) throw std::invalid_argument("odd hex length");
    return out;
}

// Lower-case pairs separated by single blanks: {2, 255} becomes "02 ff", and no bytes give an
// empty string.
inline std::string ToHex(const std::vector<uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) out += ' ';
        out += d[b[i] >> 4];
        out += d[b[i] & 15];
    }
    return out;
}

// The bytes of s after a marker and a 16-bit length: an AMF0 short string.
inline std::vector<uint8_t> Amf0Str(std::string_view s) {
    // The length goes high byte first, so 300 becomes 01 2c. Just 16 bits are written, so s must
    // stay below 65536 bytes.
    std::vector<uint8_t> out{0x02, uint8_t(s.size() >> 8), uint8_t(s.size())};
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// Joins the parts in order, for instance a written header and a generated payload.
inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace camrelay::testing

#include <ostream>

#include "amf/value.hpp"

namespace camrelay::amf {
// Readable values in test failure messages.
inline void PrintTo(const Value& v, std::ostream* os) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // The final branch takes whatever is left as a date, so a new alternative in Value
            // needs its own branch before it.
            if constexpr (std::is_same_v<T, Null>) {
                *os << "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                *os << (x ? "true" : "false");
            } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, int32_t>) {
                *os << x;
            } else if constexpr (std::is_same_v<T, std::string>) {
                // Long strings are cut to 20 characters plus their size, to keep failure messages
                // short.
                if (x.size() > 40)
                    *os << '"' << x.substr(0, 20) << "...\"(" << x.size() << " bytes)";
                else
                    *os << '"' << x << '"';
            } else if constexpr (std::is_same_v<T, Object>) {
                *os << '{';
                for (const auto& [k, e] : x) {
                    *os << k << ": ";
                    // Nested members go through this same function, so the output follows the
                    // nesting of the value.
                    PrintTo(e, os);
                    *os << ", ";
                }
                *os << '}';
            } else if constexpr (std::is_same_v<T, Array>) {
                *os << '[';
                for (const auto& e : x) {
                    PrintTo(e, os);
                    *os << ", ";
                }
                *os << ']';
            } else if constexpr (std::is_same_v<T, TypedObject>) {
                *os << x.Type;
                // Wrapping the members in a Value reuses the object branch, giving for example
                // C{x: true, }.
                PrintTo(Value(x.Object), os);
            } else if constexpr (std::is_same_v<T, Bytes>) {
                *os << "bytes(" << x.size() << ")";
            } else {
                *os << "date(" << x.time_since_epoch().count() << "s)";
            }
        },
        v.variant());
}
}  // namespace camrelay::amf
