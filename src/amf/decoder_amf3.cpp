/*
 * Decodes AMF3 values, many of which may be sent as an index to something sent earlier. Strings,
 * object-like values and traits are kept in stringRefs_, objectRefs_ and traitRefs_, and an index
 * means a position in its table, so values have to be decoded in stream order on one Decoder. Two
 * budgets apply: the reader's allowance pays for what is handed out, and retain limits what the
 * tables hold. DecodeAmf3 dispatches on the marker, and arrays and objects call back into it for
 * their members. Externalizable objects go to a built-in message decoder or to a handler looked up
 * by class name.
 */
#include <algorithm>
#include <cmath>

#include "amf/internal.hpp"

namespace camrelay::amf {

namespace {

// The largest date a peer can hold: 10^8 days either side of 1970.
constexpr double kMaxDateMs = 8.64e15;

// Wraps a typed result as a Result<Value>; an error passes through unchanged.
template <class T>
Result<Value> Lift(Result<T>&& r) {
    if (!r) return r.error();
    return Value(std::move(*r));
}

// Undefined and null both become a default Value.
Result<Value> LiftNull(Error e) {
    if (e) return e;
    return Value();
}

// What a copy of a value takes (in the units the reader's allowance counts)
// and how deep it goes. Stops counting once the cost passes `stop`.
struct Extent {
    size_t cost = 0;
    // Levels of nesting, where a value without members counts as 1.
    int depth = 0;
};

// Adds up the same amounts that decoding charges: kValueCost per value, kKeyCost plus the name's
// length per member, and the bytes of text or data. An array holding "ab" and "cde" comes to three
// times kValueCost plus 5, with depth 2 when level starts at 1.
void Measure(const Value& v, int level, size_t stop, Extent& e) {
    e.depth = std::max(e.depth, level);
    e.cost += kValueCost;
    if (e.cost > stop) return;
    auto members = [&](const Object& o) {
        for (const auto& [k, m] : o) {
            e.cost += kKeyCost + k.size();
            Measure(m, level + 1, stop, e);
            if (e.cost > stop) return;
        }
    };
    std::visit(Overloaded{
                   [&](const std::string& s) { e.cost += s.size(); },
                   [&](const Bytes& b) { e.cost += b.size(); },
                   [&](const Object& o) { members(o); },
                   [&](const TypedObject& t) {
                       e.cost += t.Type.size();
                       members(t.Object);
                   },
                   [&](const Array& a) {
                       for (const auto& m : a) {
                           Measure(m, level + 1, stop, e);
                           if (e.cost > stop) return;
                       }
                   },
                   [](const auto&) {},
               },
               v.variant());
}

}  // namespace

// Must succeed before a table grows. The test subtracts instead of adding, so a huge cost cannot
// wrap around; it relies on retained_ staying within kMaxTableBytes, which this check keeps true.
// With 10 bytes left, a cost of 10 passes and 11 fails.
Error Decoder::retain(size_t cost) {
    if (cost > kMaxTableBytes - retained_)
        return Errorf("amf3 decode: reference tables exceed {} bytes", kMaxTableBytes);
    retained_ += cost;
    return {};
}

// A copy of a table entry. A few bytes of reference can name a big value
// many times over, so each copy is paid for from the reader's allowance and
// must not nest deeper than the limit where it lands.
Result<Value> Decoder::objectRef(Reader& r, uint32_t index) {
    if (index >= objectRefs_.size())
        return Errorf("amf3 decode: object reference {} out of range ({} objects)", index, objectRefs_.size());
    const Value& v = objectRefs_[index];
    Extent e;
    Measure(v, 1, r.Allowance(), e);
    // The charge has to precede the depth check. Measure may stop early when the cost passes the
    // allowance, which leaves e.depth too small to rely on, and in that case this charge is what
    // ends the call.
    if (auto err = r.Charge(e.cost)) return err;
    // The entry's top level takes the place of the value now being decoded, hence the minus 1: at
    // depth_ 5, an entry 3 levels deep reaches level 7. The max treats a depth_ of 0 as 1.
    if (std::max(depth_, 1) - 1 + e.depth > kMaxDepth) return Nest::DepthError();
    return v;
}

// Reads an integer of one to four bytes, high bits first. The first three bytes carry 7 bits each,
// and their top bit says that another byte follows: 0x81 0x00 gives (1 << 7) | 0 = 128.
Result<uint32_t> Decoder::decodeU29(Reader& r) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        auto b = ReadMarker(r);
        if (!b) return b.error();
        // A fourth byte has no continuation bit and gives all 8 of its bits, so the largest result
        // is 21 + 8 = 29 bits, 0x1fffffff.
        if (i == 3) return (v << 8) | *b;
        v = (v << 7) | (*b & 0x7f);
        if (!(*b & 0x80)) break;
    }
    return v;
}

// Splits off the low bit: clear means the rest is a table index, set means the value follows
// inline and the rest is its length, count or flags. 0x04 is a reference to entry 2, while 0x07
// before a string announces 3 bytes of text.
Result<Decoder::RefInt> Decoder::decodeReferenceInt(Reader& r) {
    auto u = decodeU29(r);
    if (!u) return Errorf("amf3 decode: unable to decode reference int: {}", u.error().String());
    return RefInt{(*u & 1) == 0, *u >> 1};
}

Result<Value> Decoder::DecodeAmf3(Reader& r) {
    Nest nest(*this);
    if (nest.TooDeep()) return Nest::DepthError();
    auto m = ReadMarker(r);
    if (!m) return m.error();
    if (auto e = r.Charge(kValueCost)) return e;
    switch (*m) {
        case AMF3_UNDEFINED_MARKER:
            return LiftNull(DecodeAmf3Undefined(r, false));
        case AMF3_NULL_MARKER:
            return LiftNull(DecodeAmf3Null(r, false));
        case AMF3_FALSE_MARKER:
            return Lift(DecodeAmf3False(r, false));
        case AMF3_TRUE_MARKER:
            return Lift(DecodeAmf3True(r, false));
        case AMF3_INTEGER_MARKER:
            return Lift(DecodeAmf3Integer(r, false));
        case AMF3_DOUBLE_MARKER:
            return Lift(DecodeAmf3Double(r, false));
        case AMF3_STRING_MARKER:
            return Lift(DecodeAmf3String(r, false));
        // Both XML kinds share one decoder, so the result does not show which marker was sent.
        case AMF3_XMLDOC_MARKER:
        case AMF3_XML_MARKER:
            return Lift(DecodeAmf3Xml(r, false));
        case AMF3_DATE_MARKER:
            return Lift(DecodeAmf3Date(r, false));
        case AMF3_ARRAY_MARKER:
            return Lift(DecodeAmf3Array(r, false));
        case AMF3_OBJECT_MARKER:
            // Needs no Lift, since an object may come back as whatever Value a table entry or an
            // external handler supplies.
            return DecodeAmf3Object(r, false);
        case AMF3_BYTEARRAY_MARKER:
            return Lift(DecodeAmf3ByteArray(r, false));
        default:
            return Errorf("decode amf3: unsupported type {}", *m);
    }
}

Error Decoder::DecodeAmf3Undefined(Reader& r, bool decodeMarker) {
    return AssertMarker(r, decodeMarker, AMF3_UNDEFINED_MARKER);
}

Error Decoder::DecodeAmf3Null(Reader& r, bool decodeMarker) { return AssertMarker(r, decodeMarker, AMF3_NULL_MARKER); }

// The marker itself is the value for false and true, so there is no payload to read.
Result<bool> Decoder::DecodeAmf3False(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF3_FALSE_MARKER)) return e;
    return false;
}

Result<bool> Decoder::DecodeAmf3True(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF3_TRUE_MARKER)) return e;
    return true;
}

// Values with bit 28 set are negative: 0x1fffffff becomes 536870911 - 536870912 = -1, and
// 0x10000000 becomes -268435456. The largest positive value is 0x0fffffff.
Result<int32_t> Decoder::DecodeAmf3Integer(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF3_INTEGER_MARKER)) return e;
    auto u = decodeU29(r);
    if (!u) return u.error();
    // 29-bit two's complement.
    if (*u > 0x0fffffff) return int32_t(*u) - 0x20000000;
    return int32_t(*u);
}

Result<double> Decoder::DecodeAmf3Double(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF3_DOUBLE_MARKER)) return e;
    auto b = ReadBytes(r, 8);
    if (!b) return Errorf("amf3 decode: unable to read double: {}", b.error().String());
    return LoadDouble(b->data());
}

// Besides string values this reads array keys, class names, and property names, all unmarked. They
// share one table, so a name read here can be referred to later by a string value and the other
// way round.
Result<std::string> Decoder::DecodeAmf3String(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF3_STRING_MARKER)) return e;
    auto ref = decodeReferenceInt(r);
    if (!ref) return Errorf("amf3 decode: unable to decode string reference and length: {}", ref.error().String());
    if (ref->isRef) {
        if (ref->refVal >= stringRefs_.size())
            return Errorf("amf3 decode: string reference {} out of range ({} strings)", ref->refVal,
                          stringRefs_.size());
        const std::string& s = stringRefs_[ref->refVal];
        // A reference costs as much as the text it names, because each use makes a new copy.
        if (auto e = r.Charge(s.size())) return e;
        return s;
    }
    auto b = ReadBytes(r, ref->refVal);
    if (!b) return Errorf("amf3 decode: unable to read string: {}", b.error().String());
    if (auto e = r.Charge(b->size())) return e;
    std::string s(b->begin(), b->end());
    // The empty string is never sent by reference.
    if (!s.empty()) {
        // The table's own copy is counted separately from the charge above, which paid for the
        // string being returned.
        if (auto e = retain(kKeyCost + s.size())) return e;
        stringRefs_.push_back(s);
    }
    return s;
}

Result<std::string> Decoder::DecodeAmf3Xml(Reader& r, bool decodeMarker) {
    // AssertMarker compares with a single marker, and two are valid here, so the check is written
    // out.
    if (decodeMarker) {
        auto m = ReadMarker(r);
        if (!m) return m.error();
        if (*m != AMF3_XMLDOC_MARKER && *m != AMF3_XML_MARKER)
            return Errorf("decode assert marker failed: expected {} or {}, got {}", AMF3_XMLDOC_MARKER,
                          AMF3_XML_MARKER, *m);
    }
    auto ref = decodeReferenceInt(r);
    if (!ref) return Errorf("amf3 decode: unable to decode xml reference and length: {}", ref.error().String());
    // The type is checked before objectRef charges for a copy. An index past the end skips this
    // check on purpose, so that objectRef reports it as out of range.
    if (ref->isRef) {
        if (ref->refVal < objectRefs_.size() && !objectRefs_[ref->refVal].Is<std::string>())
            return Error("amf3 decode: cannot coerce object reference into xml string");
        auto v = objectRef(r, ref->refVal);
        if (!v) return v.error();
        // This moves out of the local copy that objectRef made; the table entry stays intact for
        // later references.
        return std::move(*v->As<std::string>());
    }
    auto b = ReadBytes(r, ref->refVal);
    if (!b) return Errorf("amf3 decode: unable to read xml string: {}", b.error().String());
    if (auto e = r.Charge(b->size())) return e;
    std::string s(b->begin(), b->end());
    if (!s.empty()) {
        // XML text goes into the object table, not the string table, and so takes up an object
        // index.
        if (auto e = retain(kValueCost + s.size())) return e;
        objectRefs_.emplace_back(s);
    }
    return s;
}

Result<Time> Decoder::DecodeAmf3Date(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF3_DATE_MARKER)) return e;
    auto ref = decodeReferenceInt(r);
    if (!ref) return Errorf("amf3 decode: unable to decode date reference and length: {}", ref.error().String());
    if (ref->isRef) {
        if (ref->refVal < objectRefs_.size() && !objectRefs_[ref->refVal].Is<Time>())
            return Error("amf3 decode: unable to extract time from date object references");
        auto v = objectRef(r, ref->refVal);
        if (!v) return v.error();
        return *v->As<Time>();
    }
    auto ms = DecodeAmf3Double(r, false);
    if (!ms) return ms.error();
    // NaN (an invalid date) and values beyond any real date have no time.
    if (!(std::fabs(*ms) <= kMaxDateMs)) return Errorf("amf3 decode: date {} ms out of range", *ms);
    // Whole seconds are kept and the fraction is cut toward zero: 1999 ms becomes 1 s and -1500 ms
    // becomes -1 s.
    Time t{std::chrono::seconds(int64_t(std::trunc(*ms / 1000.0)))};
    if (auto e = retain(kValueCost)) return e;
    objectRefs_.emplace_back(t);
    return t;
}

Result<Array> Decoder::DecodeAmf3Array(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF3_ARRAY_MARKER)) return e;
    auto ref = decodeReferenceInt(r);
    if (!ref) return Errorf("amf3 decode: unable to decode array reference and length: {}", ref.error().String());
    if (ref->isRef) {
        if (ref->refVal < objectRefs_.size() && !objectRefs_[ref->refVal].Is<Array>())
            return Error("amf3 decode: unable to extract array from object references");
        auto v = objectRef(r, ref->refVal);
        if (!v) return v.error();
        return std::move(*v->As<Array>());
    }
    // An inline array starts with its named members, and an empty key ends that part. Only an
    // array with no named members is accepted, so the first key has to be empty.
    auto key = DecodeAmf3String(r, false);
    if (!key) return Errorf("amf3 decode: unable to read key for array: {}", key.error().String());
    if (!key->empty()) return Error("amf3 decode: array key is not empty, can't handle associative array");
    uint32_t count = ref->refVal;
    // Every element takes at least its marker byte.
    if (count > r.Remaining())
        return Errorf("amf3 decode: array count {} exceeds the {} bytes left", count, r.Remaining());
    // Remembered so that the drop in allowance over the loop gives the size of the elements
    // without a second walk. If it falls from 1000 to 940, the table entry is counted as
    // kValueCost + 60.
    size_t before = r.Allowance();
    Array a;
    for (uint32_t i = 0; i < count; ++i) {
        auto v = DecodeAmf3(r);
        if (!v) return Errorf("amf3 decode: array element could not be decoded: {}", v.error().String());
        a.push_back(std::move(*v));
    }
    if (auto e = retain(kValueCost + (before - r.Allowance()))) return e;
    objectRefs_.emplace_back(a);
    return a;
}

// Follows the same pattern as XML text, but an empty byte array is stored too and takes up an
// index.
Result<Bytes> Decoder::DecodeAmf3ByteArray(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF3_BYTEARRAY_MARKER)) return e;
    auto ref = decodeReferenceInt(r);
    if (!ref)
        return Errorf("amf3 decode: unable to decode byte array reference and length: {}", ref.error().String());
    if (ref->isRef) {
        if (ref->refVal < objectRefs_.size() && !objectRefs_[ref->refVal].Is<Bytes>())
            return Error("amf3 decode: unable to convert object ref to bytes");
        auto v = objectRef(r, ref->refVal);
        if (!v) return v.error();
        return std::move(*v->As<Bytes>());
    }
    auto b = ReadBytes(r, ref->refVal);
    if (!b) return Errorf("amf3 decode: unable to read bytearray: {}", b.error().String());
    if (auto e = r.Charge(b->size())) return e;
    Bytes out(b->begin(), b->end());
    if (auto e = retain(kValueCost + out.size())) return e;
    objectRefs_.emplace_back(out);
    return out;
}

// Decodes the trait (class name, flags and property names), then the members it describes. An
// object that is not externalizable comes back as a plain Object, without its class name.
Result<Value> Decoder::DecodeAmf3Object(Reader& r, bool decodeMarker) {
    if (auto e = AssertMarker(r, decodeMarker, AMF3_OBJECT_MARKER)) return e;
    auto ref = decodeReferenceInt(r);
    if (!ref) return Errorf("amf3 decode: unable to decode object reference and length: {}", ref.error().String());
    if (ref->isRef) return objectRef(r, ref->refVal);

    // The reference bit is already gone. Bit 0 marks an inline trait, bit 1 externalizable, bit 2
    // dynamic, and the rest count the property names. On the wire, 0x2b gives bits = 21: an
    // inline, dynamic trait with 2 names. 0x05 gives bits = 2, a reference to trait 1.
    uint32_t bits = ref->refVal;
    size_t traitIndex;
    if (bits & 1) {
        Trait t;
        auto name = DecodeAmf3String(r, false);
        if (!name) return Errorf("amf3 decode: unable to read trait type for object: {}", name.error().String());
        t.Type = std::move(*name);
        t.Externalizable = (bits & 2) != 0;
        t.Dynamic = (bits & 4) != 0;
        uint32_t count = bits >> 3;
        // Each name takes at least one byte, so a larger count cannot be met.
        if (count > r.Remaining())
            return Errorf("amf3 decode: trait property count {} exceeds the {} bytes left", count, r.Remaining());
        size_t cost = kKeyCost + t.Type.size();
        for (uint32_t i = 0; i < count; ++i) {
            auto p = DecodeAmf3String(r, false);
            if (!p) return Errorf("amf3 decode: unable to read trait property for object: {}", p.error().String());
            cost += kKeyCost + p->size();
            t.Properties.push_back(std::move(*p));
        }
        // The trait holds its own copies of the names, counted here in addition to what the string
        // table holds.
        if (auto e = retain(cost)) return e;
        traitRefs_.push_back(std::move(t));
        traitIndex = traitRefs_.size() - 1;
    } else {
        traitIndex = bits >> 1;
        if (traitIndex >= traitRefs_.size())
            return Errorf("amf3 decode: trait reference {} out of range ({} traits)", traitIndex, traitRefs_.size());
    }
    // Members decoded below may add traits, so the trait is looked up by
    // index rather than held by reference.
    const bool externalizable = traitRefs_[traitIndex].Externalizable;
    const bool dynamic = traitRefs_[traitIndex].Dynamic;

    // The slot is taken before the members so that their references count
    // from the right place.
    if (auto e = retain(kValueCost)) return e;
    // From here on the slot is addressed by index, because decoding the members can grow
    // objectRefs_ and move its entries.
    size_t slot = objectRefs_.size();
    objectRefs_.emplace_back();

    if (!externalizable) {
        size_t before = r.Allowance();
        Object obj;
        // Checked again although the trait's count was checked when it was defined: a trait can be
        // reused near the end of the input, and 50 properties with 10 bytes left must fail.
        size_t sealed = traitRefs_[traitIndex].Properties.size();
        if (sealed > r.Remaining())
            return Errorf("amf3 decode: object property count {} exceeds the {} bytes left", sealed, r.Remaining());
        for (size_t i = 0; i < sealed; ++i) {
            auto v = DecodeAmf3(r);
            if (!v) return Errorf("amf3 decode: unable to decode object property: {}", v.error().String());
            // Fetched after DecodeAmf3 returns, because a nested object may add a trait and a
            // reference taken earlier could then dangle.
            const std::string& name = traitRefs_[traitIndex].Properties[i];
            // Sealed names are not read from the stream per object, so their length is charged
            // here. A dynamic key below has had its characters charged by DecodeAmf3String and
            // owes only kKeyCost.
            if (auto e = r.Charge(kKeyCost + name.size())) return e;
            obj.Set(name, std::move(*v));
        }
        if (dynamic) {
            for (;;) {
                auto key = DecodeAmf3String(r, false);
                if (!key) return Errorf("amf3 decode: unable to decode dynamic key: {}", key.error().String());
                if (key->empty()) break;
                if (auto e = r.Charge(kKeyCost)) return e;
                auto v = DecodeAmf3(r);
                if (!v) return Errorf("amf3 decode: unable to decode dynamic value: {}", v.error().String());
                obj.Set(std::move(*key), std::move(*v));
            }
        }
        // kValueCost was already retained with the slot, so this adds just what the members used.
        if (auto e = retain(before - r.Allowance())) return e;
        // The slot held a default Value until now; the object is stored once all its members are
        // decoded.
        objectRefs_[slot] = obj;
        return Value(std::move(obj));
    }

    // A copy, since the decoders below can add traits and move the stored string.
    const std::string type = traitRefs_[traitIndex].Type;
    if (type == "DSA") {
        auto o = decodeAsyncMessage(r);
        if (!o) return Errorf("amf3 decode: unable to decode dsa: {}", o.error().String());
        return Value(std::move(*o));
    }
    if (type == "DSK") {
        auto o = decodeAcknowledgeMessage(r);
        if (!o) return Errorf("amf3 decode: unable to decode dsk: {}", o.error().String());
        return Value(std::move(*o));
    }
    if (type == "flex.messaging.io.ArrayCollection") {
        size_t before = r.Allowance();
        auto v = decodeArrayCollection(r);
        if (!v) return Errorf("amf3 decode: unable to decode ac: {}", v.error().String());
        if (auto e = retain(before - r.Allowance())) return e;
        objectRefs_.push_back(*v);
        return v;
    }
    // The class name must match exactly. Without a handler the decode has to stop, as no length is
    // read that would allow skipping the payload.
    auto h = externalHandlers_.find(type);
    if (h == externalHandlers_.end())
        return Errorf("amf3 decode: unable to decode external type {}, no handler", type);
    // Copied: the handler may register others.
    ExternalHandler handler = h->second;
    // The handler has to consume exactly the object's payload, or the values after it are read
    // from the wrong place.
    auto v = handler(*this, r);
    if (!v) return Errorf("amf3 decode: unable to call external decoder for type {}: {}", type, v.error().String());
    return v;
}

}  // namespace camrelay::amf
