/*
 * Decodes AMF0 values from a Reader into Value. DecodeAmf0 reads one marker byte and hands the
 * rest to the method for that type, passing false for decodeMarker because the marker is already
 * consumed; true is for a stream still positioned at the marker. Containers call back into
 * DecodeAmf0 for their members, so the nesting check and the charge made there apply at each
 * level. An error inside a member fails the enclosing container too, and no partial container is
 * returned. One marker switches a value over to DecodeAmf3 on the same Decoder.
 */
#include "amf/internal.hpp"

namespace camrelay::amf {

namespace {

// Turns a typed result into a Result<Value> by moving the payload out, and hands an error through
// unchanged.
template <class T>
Result<Value> Lift(Result<T>&& r) {
    if (!r) return r.error();
    return Value(std::move(*r));
}

// Null, undefined and unsupported all end up as a default Value, so a caller cannot tell
// afterwards which of the three was sent.
Result<Value> LiftNull(Error e) {
    if (e) return e;
    return Value();
}

// Shared tail of the short and long string decoders, which differ in the width of their length
// field. The `what` text is used for the error message alone.
Result<std::string> TakeString(Reader& r, size_t len, std::string_view what) {
    auto body = ReadBytes(r, len);
    if (!body) return Errorf("decode amf0: unable to decode {} value: {}", what, body.error().String());
    // Charged before the std::string is built, so a body over the allowance is refused before this
    // copy is made.
    if (auto e = r.Charge(len)) return e;
    return std::string(body->begin(), body->end());
}

}  // namespace

Result<Value> Decoder::DecodeAmf0(Reader& r) {
    Nest nest(*this);
    if (nest.TooDeep()) return Nest::DepthError();
    auto m = ReadMarker(r);
    if (!m) return m.error();
    // A flat cost taken before the payload is looked at, so that values without a payload, such as
    // null, use up allowance as well.
    if (auto e = r.Charge(kValueCost)) return e;
    switch (*m) {
        case AMF0_NUMBER_MARKER:
            return Lift(DecodeAmf0Number(r, false));
        case AMF0_BOOLEAN_MARKER:
            return Lift(DecodeAmf0Boolean(r, false));
        case AMF0_STRING_MARKER:
            return Lift(DecodeAmf0String(r, false));
        case AMF0_OBJECT_MARKER:
            return Lift(DecodeAmf0Object(r, false));
        case AMF0_MOVIECLIP_MARKER:
            return Error("decode amf0: unsupported type movieclip");
        case AMF0_NULL_MARKER:
            return LiftNull(DecodeAmf0Null(r, false));
        case AMF0_UNDEFINED_MARKER:
            return LiftNull(DecodeAmf0Undefined(r, false));
        case AMF0_REFERENCE_MARKER:
            return Error("decode amf0: unsupported type reference");
        case AMF0_ECMA_ARRAY_MARKER:
            return Lift(DecodeAmf0EcmaArray(r, false));
        case AMF0_STRICT_ARRAY_MARKER:
            return Lift(DecodeAmf0StrictArray(r, false));
        case AMF0_DATE_MARKER:
            return Lift(DecodeAmf0Date(r, false));
        case AMF0_LONG_STRING_MARKER:
            return Lift(DecodeAmf0LongString(r, false));
        case AMF0_UNSUPPORTED_MARKER:
            return LiftNull(DecodeAmf0Unsupported(r, false));
        case AMF0_RECORDSET_MARKER:
            return Error("decode amf0: unsupported type recordset");
        case AMF0_XML_DOCUMENT_MARKER:
            return Lift(DecodeAmf0XmlDocument(r, false));
        case AMF0_TYPED_OBJECT_MARKER:
            return Lift(DecodeAmf0TypedObject(r, false));
        // DecodeAmf3 reads a marker of its own, opens its own Nest and charges kValueCost again,
        // so a value switched over this way is counted by both decoders.
        case AMF0_ACMPLUS_OBJECT_MARKER:
            return DecodeAmf3(r);
        default:
            return Errorf("decode amf0: unsupported type {}", *m);
    }
}

Result<double> Decoder::DecodeAmf0Number(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF0_NUMBER_MARKER)) return e;
    auto b = ReadBytes(r, 8);
    if (!b) return Errorf("amf0 decode: unable to read number: {}", b.error().String());
    return LoadDouble(b->data());
}

Result<bool> Decoder::DecodeAmf0Boolean(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF0_BOOLEAN_MARKER)) return e;
    // ReadMarker serves here as a plain one-byte read. Just the two defined values pass; another
    // nonzero byte is an error, not true.
    auto b = ReadMarker(r);
    if (!b) return b.error();
    switch (*b) {
        case AMF0_BOOLEAN_FALSE:
            return false;
        case AMF0_BOOLEAN_TRUE:
            return true;
        default:
            return Errorf("decode amf0: unexpected value {} for boolean", *b);
    }
}

// The two-byte length caps the text at 65535 bytes. Object keys and class names are read through
// here too, without a marker, and an empty result has to succeed because it ends a member list.
Result<std::string> Decoder::DecodeAmf0String(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF0_STRING_MARKER)) return e;
    auto lb = ReadBytes(r, 2);
    if (!lb) return Errorf("decode amf0: unable to decode string length: {}", lb.error().String());
    return TakeString(r, LoadU16(lb->data()), "string");
}

Result<Object> Decoder::DecodeAmf0Object(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF0_OBJECT_MARKER)) return e;
    Object obj;
    for (;;) {
        auto key = DecodeAmf0String(r, false);
        if (!key) return key.error();
        if (key->empty()) break;
        // TakeString has already charged the key's characters, so only the fixed cost per key is
        // due here.
        if (auto e = r.Charge(kKeyCost)) return e;
        auto v = DecodeAmf0(r);
        if (!v) return Errorf("decode amf0: unable to decode object value: {}", v.error().String());
        obj.Set(std::move(*key), std::move(*v));
    }
    // The empty key alone does not close the object. Passing true has the end marker read and
    // checked, so that the next value starts after it.
    if (auto e = AssertMarker(r, true, AMF0_OBJECT_END_MARKER))
        return Errorf("decode amf0: expected object end marker: {}", e.String());
    return obj;
}

Error Decoder::DecodeAmf0Null(Reader& r, bool decodeMarker) {
    return AssertMarker(r, decodeMarker, AMF0_NULL_MARKER);
}

Error Decoder::DecodeAmf0Undefined(Reader& r, bool decodeMarker) {
    return AssertMarker(r, decodeMarker, AMF0_UNDEFINED_MARKER);
}

Result<Object> Decoder::DecodeAmf0EcmaArray(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF0_ECMA_ARRAY_MARKER)) return e;
    // The count is advisory: the members end like an object's.
    (void)ReadBytes(r, 4);
    auto obj = DecodeAmf0Object(r, false);
    if (!obj) return Errorf("decode amf0: unable to decode ecma array object: {}", obj.error().String());
    return obj;
}

Result<Array> Decoder::DecodeAmf0StrictArray(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF0_STRICT_ARRAY_MARKER)) return e;
    auto cb = ReadBytes(r, 4);
    if (!cb) return Errorf("decode amf0: unable to decode strict array length: {}", cb.error().String());
    // The count comes from the stream and is checked before the loop: 1000 elements with 12 bytes
    // left fails at once, with nothing decoded.
    uint32_t count = LoadU32(cb->data());
    // Every element takes at least its marker byte.
    if (count > r.Remaining())
        return Errorf("decode amf0: strict array count {} exceeds the {} bytes left", count, r.Remaining());
    Array a;
    for (uint32_t i = 0; i < count; ++i) {
        auto v = DecodeAmf0(r);
        if (!v) return Errorf("decode amf0: unable to decode strict array object: {}", v.error().String());
        a.push_back(std::move(*v));
    }
    return a;
}

// Gives the date as milliseconds in a double, so once lifted it looks the same as a plain number.
// The AMF3 date gives a Time instead.
Result<double> Decoder::DecodeAmf0Date(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF0_DATE_MARKER)) return e;
    auto ms = DecodeAmf0Number(r, false);
    if (!ms) return Errorf("decode amf0: unable to decode float in date: {}", ms.error().String());
    // The time zone field is reserved; senders write zero.
    auto tz = ReadBytes(r, 2);
    // The zone's value is dropped, but its two bytes must be consumed for the next value to start
    // in the right place.
    if (!tz) return Errorf("decode amf0: unable to read 2 trail bytes in date: {}", tz.error().String());
    return ms;
}

Result<std::string> Decoder::DecodeAmf0LongString(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF0_LONG_STRING_MARKER)) return e;
    auto lb = ReadBytes(r, 4);
    if (!lb) return Errorf("decode amf0: unable to decode long string length: {}", lb.error().String());
    return TakeString(r, LoadU32(lb->data()), "long string");
}

Error Decoder::DecodeAmf0Unsupported(Reader& r, bool decodeMarker) {
    return AssertMarker(r, decodeMarker, AMF0_UNSUPPORTED_MARKER);
}

// After its marker an XML document is laid out like a long string, and it comes back as unparsed
// text.
Result<std::string> Decoder::DecodeAmf0XmlDocument(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF0_XML_DOCUMENT_MARKER)) return e;
    return DecodeAmf0LongString(r, false);
}

// The class name comes first as an unmarked string; the rest is read as an ordinary object, end
// marker included.
Result<TypedObject> Decoder::DecodeAmf0TypedObject(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF0_TYPED_OBJECT_MARKER)) return e;
    auto name = DecodeAmf0String(r, false);
    if (!name) return Errorf("decode amf0: typed object unable to determine type: {}", name.error().String());
    auto obj = DecodeAmf0Object(r, false);
    if (!obj) return Errorf("decode amf0: typed object unable to determine object: {}", obj.error().String());
    return TypedObject{std::move(*name), std::move(*obj)};
}

}  // namespace camrelay::amf
