/*
 * Appends the AMF3 form of a Value to a Writer, with EncodeAmf3 choosing the encoder and arrays
 * and objects recursing into it. Integers, lengths and object headers pass through
 * encodeAmf3Uint29, so its 29-bit limit bounds them all and is the one source of errors here.
 * Everything is written inline, with the low bit of its header set, and repeated strings or
 * objects are written in full again. No reference tables are kept, so no state carries over from
 * one value to the next.
 */
#include <algorithm>

#include "amf/internal.hpp"

namespace camrelay::amf {

// Every type a Value can hold has an AMF3 form, unlike in AMF0. A plain Object shares the path of
// a TypedObject, with an empty class name.
Result<size_t> Encoder::EncodeAmf3(Writer& w, const Value& v) const {
    return std::visit(
        Overloaded{
            [&](const Null&) { return EncodeAmf3Null(w, true); },
            [&](bool b) { return b ? EncodeAmf3True(w, true) : EncodeAmf3False(w, true); },
            [&](double d) { return EncodeAmf3Double(w, d, true); },
            [&](int32_t i) {
                // The integer form is signed 29 bits: 0x10000000 and above would
                // come back negative, so only the non-negative half is used.
                if (i >= 0 && i <= 0x0fffffff) return EncodeAmf3Integer(w, uint32_t(i), true);
                // A negative number such as -1 also lands here and costs nine bytes with its
                // marker. It decodes as a double, which Value still compares equal to the integer.
                return EncodeAmf3Double(w, i, true);
            },
            [&](const std::string& s) { return EncodeAmf3String(w, s, true); },
            [&](const Object& o) { return encodeAmf3Object(w, "", o, true); },
            [&](const Array& a) { return EncodeAmf3Array(w, a, true); },
            [&](const TypedObject& t) { return EncodeAmf3Object(w, t, true); },
            [&](const Bytes& b) { return EncodeAmf3ByteArray(w, b, true); },
            [&](const Time& t) { return EncodeAmf3Date(w, t, true); },
        },
        v.variant());
}

// Takes 64 bits so that a caller's doubled length or shifted count reaches the range check whole
// instead of wrapping into a small valid number.
Result<size_t> Encoder::encodeAmf3Uint29(Writer& w, uint64_t v) const {
    if (v > 0x1fffffff) return Errorf("amf3 encode: cannot encode u29 with value {} (out of range)", v);
    size_t start = w.size();
    if (v < 0x80) {
        w.push_back(uint8_t(v));
    } else if (v < 0x4000) {
        // The high bit tells the reader that another byte follows. 300 becomes 0x82 0x2c: 300 >> 7
        // is 2, and the low seven bits are 44.
        w.push_back(uint8_t((v >> 7) | 0x80));
        w.push_back(uint8_t(v & 0x7f));
    } else if (v < 0x200000) {
        w.push_back(uint8_t((v >> 14) | 0x80));
        w.push_back(uint8_t(((v >> 7) & 0x7f) | 0x80));
        w.push_back(uint8_t(v & 0x7f));
    } else {
        // The fourth byte has no continuation bit and carries eight bits of the value, so 7 + 7 +
        // 7 + 8 makes 29. That is why the shifts are 22, 15 and 8 and not multiples of seven.
        // 0x200000 becomes 0x80 0xc0 0x80 0x00.
        w.push_back(uint8_t((v >> 22) | 0x80));
        w.push_back(uint8_t(((v >> 15) & 0x7f) | 0x80));
        w.push_back(uint8_t(((v >> 8) & 0x7f) | 0x80));
        w.push_back(uint8_t(v & 0xff));
    }
    return w.size() - start;
}

Result<size_t> Encoder::encodeAmf3Utf8(Writer& w, std::string_view s) const {
    size_t start = w.size();
    // The length is shifted up by one to make room for the inline bit. "abc" gets the header 7,
    // and an empty string is the single byte 0x01. The longest string that fits has 2^28 - 1
    // bytes.
    if (auto n = encodeAmf3Uint29(w, uint64_t(s.size()) * 2 + 1); !n)
        return Errorf("amf3 encode: cannot encode u29 for string: {}", n.error().String());
    PutBytes(w, s);
    return w.size() - start;
}

Result<size_t> Encoder::EncodeAmf3Undefined(Writer& w, bool encodeMarker) const {
    if (!encodeMarker) return size_t(0);
    w.push_back(AMF3_UNDEFINED_MARKER);
    return size_t(1);
}

Result<size_t> Encoder::EncodeAmf3Null(Writer& w, bool encodeMarker) const {
    if (!encodeMarker) return size_t(0);
    w.push_back(AMF3_NULL_MARKER);
    return size_t(1);
}

Result<size_t> Encoder::EncodeAmf3False(Writer& w, bool encodeMarker) const {
    if (!encodeMarker) return size_t(0);
    w.push_back(AMF3_FALSE_MARKER);
    return size_t(1);
}

Result<size_t> Encoder::EncodeAmf3True(Writer& w, bool encodeMarker) const {
    if (!encodeMarker) return size_t(0);
    w.push_back(AMF3_TRUE_MARKER);
    return size_t(1);
}

// Accepts the full 29 bits, twice the range EncodeAmf3 uses. Callers passing 0x10000000 or more
// get it encoded, but it reads back as negative.
Result<size_t> Encoder::EncodeAmf3Integer(Writer& w, uint32_t v, bool encodeMarker) const {
    size_t start = w.size();
    if (encodeMarker) w.push_back(AMF3_INTEGER_MARKER);
    if (auto n = encodeAmf3Uint29(w, v); !n) return n.error();
    return w.size() - start;
}

Result<size_t> Encoder::EncodeAmf3Double(Writer& w, double v, bool encodeMarker) const {
    size_t start = w.size();
    if (encodeMarker) w.push_back(AMF3_DOUBLE_MARKER);
    PutDouble(w, v);
    return w.size() - start;
}

Result<size_t> Encoder::EncodeAmf3String(Writer& w, std::string_view v, bool encodeMarker) const {
    size_t start = w.size();
    if (encodeMarker) w.push_back(AMF3_STRING_MARKER);
    if (auto n = encodeAmf3Utf8(w, v); !n) return n.error();
    return w.size() - start;
}

Result<size_t> Encoder::EncodeAmf3Date(Writer& w, Time v, bool encodeMarker) const {
    size_t start = w.size();
    if (encodeMarker) w.push_back(AMF3_DATE_MARKER);
    w.push_back(0x01);  // inline, never a reference
    // AMF3 dates are milliseconds held in a double, while Time counts whole seconds. Times before
    // 1970 come out negative. Converting before multiplying keeps the product out of integer
    // arithmetic.
    PutDouble(w, double(v.time_since_epoch().count()) * 1000.0);
    return w.size() - start;
}

Result<size_t> Encoder::EncodeAmf3Array(Writer& w, std::span<const Value> v, bool encodeMarker) const {
    size_t start = w.size();
    if (encodeMarker) w.push_back(AMF3_ARRAY_MARKER);
    if (auto n = encodeAmf3Uint29(w, uint64_t(v.size()) * 2 + 1); !n)
        return Errorf("amf3 encode: cannot encode u29 for array: {}", n.error().String());
    // This byte is an empty inline string, the key that ends the associative part. It is needed
    // even for an empty array, which is 0x01 0x01 after its marker.
    w.push_back(0x01);  // no associative part
    for (const auto& e : v) {
        if (auto n = EncodeAmf3(w, e); !n)
            return Errorf("amf3 encode: cannot encode array element: {}", n.error().String());
    }
    return w.size() - start;
}

Result<size_t> Encoder::EncodeAmf3Object(Writer& w, const TypedObject& v, bool encodeMarker) const {
    return encodeAmf3Object(w, v.Type, v.Object, encodeMarker);
}

// The header packs the member count above four flag bits, of which the low two are set. Two
// members give 3 | 32 = 35, and the 29-bit limit allows at most 2^25 - 1 members.
Result<size_t> Encoder::encodeAmf3Object(Writer& w, std::string_view type, const Object& v,
                                         bool encodeMarker) const {
    size_t start = w.size();
    if (encodeMarker) w.push_back(AMF3_OBJECT_MARKER);
    // Inline object with inline traits, all members sealed.
    if (auto n = encodeAmf3Uint29(w, 3 | (uint64_t(v.size()) << 4)); !n)
        return Errorf("amf3 encode: cannot encode trait header for object: {}", n.error().String());
    if (auto n = encodeAmf3Utf8(w, type); !n)
        return Errorf("amf3 encode: cannot encode trait type for object: {}", n.error().String());
    // Pointers avoid copying the members, whose values may be large. They stay valid because the
    // object is not changed while it is encoded.
    std::vector<const Object::Entry*> sorted;
    sorted.reserve(v.size());
    for (const auto& e : v) sorted.push_back(&e);
    // The order on the wire depends on the names alone and not on insertion, unlike in AMF0. Keys
    // are unique within an Object, so ties cannot arise.
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* e : sorted) {
        if (auto n = encodeAmf3Utf8(w, e->first); !n)
            return Errorf("amf3 encode: cannot encode trait property for object: {}", n.error().String());
    }
    // The reader pairs names and values by position, so both loops must walk the same sorted list.
    // Setting b to 1 and then a to 2 writes the names a, b and then the values 2, 1.
    for (const auto* e : sorted) {
        if (auto n = EncodeAmf3(w, e->second); !n)
            return Errorf("amf3 encode: cannot encode sealed object value: {}", n.error().String());
    }
    return w.size() - start;
}

Result<size_t> Encoder::EncodeAmf3ByteArray(Writer& w, std::span<const uint8_t> v, bool encodeMarker) const {
    size_t start = w.size();
    if (encodeMarker) w.push_back(AMF3_BYTEARRAY_MARKER);
    if (auto n = encodeAmf3Uint29(w, uint64_t(v.size()) * 2 + 1); !n)
        return Errorf("amf3 encode: cannot encode u29 for bytearray: {}", n.error().String());
    // The bytes are copied raw, one for one, after the header: five bytes get the header 11.
    w.insert(w.end(), v.begin(), v.end());
    return w.size() - start;
}

}  // namespace camrelay::amf
