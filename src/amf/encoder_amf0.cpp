/*
 * Appends the AMF0 form of a Value to a Writer. EncodeAmf0 picks an encoder by the type the
 * variant holds, and objects and strict arrays call back into it for their contents, so a nested
 * value becomes recursion. The size_t results count the bytes appended, marker included. Nothing
 * is taken back on failure: members written before the one that failed stay in the Writer, so a
 * caller must not send its contents after an error.
 */
#include "amf/internal.hpp"

namespace camrelay::amf {

// The lambdas that can only fail or that mix both outcomes spell out Result<size_t>, because
// std::visit needs one return type from all of them. An int32_t is widened to double, which holds
// every 32-bit integer exactly.
Result<size_t> Encoder::EncodeAmf0(Writer& w, const Value& v) const {
    return std::visit(
        Overloaded{
            [&](const Null&) { return EncodeAmf0Null(w, true); },
            [&](bool b) { return EncodeAmf0Boolean(w, b, true); },
            [&](double d) { return EncodeAmf0Number(w, d, true); },
            [&](int32_t i) { return EncodeAmf0Number(w, double(i), true); },
            [&](const std::string& s) {
                // Only a string value can switch to the long form. Object keys go straight to
                // EncodeAmf0String, so text too long for it fails as a key but not as a value.
                return s.size() > AMF0_STRING_MAX ? EncodeAmf0LongString(w, s, true) : EncodeAmf0String(w, s, true);
            },
            [&](const Object& o) { return EncodeAmf0Object(w, o, true); },
            [&](const Array& a) { return EncodeAmf0StrictArray(w, a, true); },
            [&](const TypedObject&) -> Result<size_t> { return Error("encode amf0: unsupported type typed object"); },
            [&](const Bytes& b) -> Result<size_t> {
                // A list like any other: a strict array of numbers.
                if (b.size() > UINT32_MAX)
                    return Errorf("encode amf0: unable to encode strict array length: {} elements", b.size());
                // Each byte becomes a marker and an eight-byte double, so three bytes take 1 + 4 +
                // 3 * 9 = 32 bytes.
                size_t start = w.size();
                w.push_back(AMF0_STRICT_ARRAY_MARKER);
                PutU32(w, uint32_t(b.size()));
                for (uint8_t x : b) {
                    w.push_back(AMF0_NUMBER_MARKER);
                    PutDouble(w, x);
                }
                return w.size() - start;
            },
            [&](const Time&) -> Result<size_t> { return Error("encode amf0: unsupported type date"); },
        },
        v.variant());
}

// With encodeMarker false just the eight bytes of the double are written, for places where the
// type is already known.
Result<size_t> Encoder::EncodeAmf0Number(Writer& w, double v, bool encodeMarker) const {
    size_t start = w.size();
    if (encodeMarker) w.push_back(AMF0_NUMBER_MARKER);
    PutDouble(w, v);
    return w.size() - start;
}

Result<size_t> Encoder::EncodeAmf0Boolean(Writer& w, bool v, bool encodeMarker) const {
    size_t start = w.size();
    if (encodeMarker) w.push_back(AMF0_BOOLEAN_MARKER);
    w.push_back(v ? AMF0_BOOLEAN_TRUE : AMF0_BOOLEAN_FALSE);
    return w.size() - start;
}

Result<size_t> Encoder::EncodeAmf0String(Writer& w, std::string_view v, bool encodeMarker) const {
    // A longer string would be cut short by its 16-bit length and corrupt
    // everything after it.
    if (v.size() > AMF0_STRING_MAX)
        return Errorf("encode amf0: unable to encode string length: {} bytes do not fit in 16 bits", v.size());
    // Taken after the length check, so a refused string leaves the Writer untouched.
    size_t start = w.size();
    if (encodeMarker) w.push_back(AMF0_STRING_MARKER);
    // The length counts bytes, not characters. "abc" with its marker takes 1 + 2 + 3 = 6 bytes.
    PutU16(w, uint16_t(v.size()));
    PutBytes(w, v);
    return w.size() - start;
}

// Shared by plain objects and ECMA arrays, which differ only in what precedes the members. Members
// go out in the insertion order of the Object. An empty object is just the three closing bytes.
Result<size_t> Encoder::encodeAmf0ObjectBody(Writer& w, const Object& v) const {
    size_t start = w.size();
    for (const auto& [key, value] : v) {
        // The empty key marks the end of the members.
        if (key.empty()) return Error("encode amf0: unable to encode object key: an empty key would end the object");
        // A key carries no marker, since it can be nothing but a string.
        if (auto n = EncodeAmf0String(w, key, false); !n)
            return Errorf("encode amf0: unable to encode object key: {}", n.error().String());
        if (auto n = EncodeAmf0(w, value); !n)
            return Errorf("encode amf0: unable to encode object value: {}", n.error().String());
    }
    // The end is a zero-length key followed by the end marker, which is why a real key may not be
    // empty.
    PutU16(w, 0);
    w.push_back(AMF0_OBJECT_END_MARKER);
    return w.size() - start;
}

Result<size_t> Encoder::EncodeAmf0Object(Writer& w, const Object& v, bool encodeMarker) const {
    size_t start = w.size();
    if (encodeMarker) w.push_back(AMF0_OBJECT_MARKER);
    // Passed on unchanged, as the body's message already says whether a key or a value failed.
    if (auto n = encodeAmf0ObjectBody(w, v); !n) return n.error();
    return w.size() - start;
}

Result<size_t> Encoder::EncodeAmf0Null(Writer& w, bool encodeMarker) const {
    // Null is nothing but its marker, so without one there is nothing to write and the size is 0.
    if (!encodeMarker) return size_t(0);
    w.push_back(AMF0_NULL_MARKER);
    return size_t(1);
}

// EncodeAmf0 does not come here: a Value has no undefined of its own and Null goes out as null.
Result<size_t> Encoder::EncodeAmf0Undefined(Writer& w, bool encodeMarker) const {
    if (!encodeMarker) return size_t(0);
    w.push_back(AMF0_UNDEFINED_MARKER);
    return size_t(1);
}

Result<size_t> Encoder::EncodeAmf0EcmaArray(Writer& w, const Object& v, bool encodeMarker) const {
    size_t start = w.size();
    if (encodeMarker) w.push_back(AMF0_ECMA_ARRAY_MARKER);
    PutU32(w, uint32_t(v.size()));
    // The body still closes itself with the end marker, so the array is exactly four bytes, its
    // count, longer than the same members as a plain object.
    if (auto n = encodeAmf0ObjectBody(w, v); !n)
        return Errorf("encode amf0: unable to encode ecma array object: {}", n.error().String());
    return w.size() - start;
}

// Elements carry their own markers, so types may be mixed. No end marker follows, which leaves the
// count as the reader's only way to find the end. A list of 1.0 and null takes 1 + 4 + 9 + 1 = 15
// bytes.
Result<size_t> Encoder::EncodeAmf0StrictArray(Writer& w, std::span<const Value> v, bool encodeMarker) const {
    if (v.size() > UINT32_MAX)
        return Errorf("encode amf0: unable to encode strict array length: {} elements", v.size());
    size_t start = w.size();
    if (encodeMarker) w.push_back(AMF0_STRICT_ARRAY_MARKER);
    PutU32(w, uint32_t(v.size()));
    for (const auto& e : v) {
        if (auto n = EncodeAmf0(w, e); !n)
            return Errorf("encode amf0: unable to encode strict array element: {}", n.error().String());
    }
    return w.size() - start;
}

// Does not look for a shorter form: short text given here directly still gets the 32-bit length.
Result<size_t> Encoder::EncodeAmf0LongString(Writer& w, std::string_view v, bool encodeMarker) const {
    if (v.size() > UINT32_MAX)
        return Errorf("encode amf0: unable to encode long string length: {} bytes do not fit in 32 bits", v.size());
    size_t start = w.size();
    if (encodeMarker) w.push_back(AMF0_LONG_STRING_MARKER);
    PutU32(w, uint32_t(v.size()));
    PutBytes(w, v);
    return w.size() - start;
}

Result<size_t> Encoder::EncodeAmf0Unsupported(Writer& w, bool encodeMarker) const {
    if (!encodeMarker) return size_t(0);
    w.push_back(AMF0_UNSUPPORTED_MARKER);
    return size_t(1);
}

// Writes only the switch to AMF3; the value has to follow through EncodeAmf3. It returns an Error
// and not a size, so a caller adding up sizes must count this byte itself.
Error Encoder::EncodeAmf0Amf3Marker(Writer& w) const { return WriteByte(w, AMF0_ACMPLUS_OBJECT_MARKER); }

}  // namespace camrelay::amf
