#pragma once
// AMF (Action Message Format) versions 0 and 3: the encoding of RTMP
// commands, their replies and stream metadata.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "amf/value.hpp"
#include "util/error.hpp"

namespace camrelay::amf {

using Version = uint8_t;
inline constexpr Version AMF0 = 0;
inline constexpr Version AMF3 = 3;

inline constexpr uint8_t AMF0_NUMBER_MARKER = 0x00;
inline constexpr uint8_t AMF0_BOOLEAN_MARKER = 0x01;
inline constexpr uint8_t AMF0_STRING_MARKER = 0x02;
inline constexpr uint8_t AMF0_OBJECT_MARKER = 0x03;
inline constexpr uint8_t AMF0_MOVIECLIP_MARKER = 0x04;
inline constexpr uint8_t AMF0_NULL_MARKER = 0x05;
inline constexpr uint8_t AMF0_UNDEFINED_MARKER = 0x06;
inline constexpr uint8_t AMF0_REFERENCE_MARKER = 0x07;
inline constexpr uint8_t AMF0_ECMA_ARRAY_MARKER = 0x08;
inline constexpr uint8_t AMF0_OBJECT_END_MARKER = 0x09;
inline constexpr uint8_t AMF0_STRICT_ARRAY_MARKER = 0x0A;
inline constexpr uint8_t AMF0_DATE_MARKER = 0x0B;
inline constexpr uint8_t AMF0_LONG_STRING_MARKER = 0x0C;
inline constexpr uint8_t AMF0_UNSUPPORTED_MARKER = 0x0D;
inline constexpr uint8_t AMF0_RECORDSET_MARKER = 0x0E;
inline constexpr uint8_t AMF0_XML_DOCUMENT_MARKER = 0x0F;
inline constexpr uint8_t AMF0_TYPED_OBJECT_MARKER = 0x10;
inline constexpr uint8_t AMF0_ACMPLUS_OBJECT_MARKER = 0x11;

inline constexpr uint8_t AMF0_BOOLEAN_FALSE = 0;
inline constexpr uint8_t AMF0_BOOLEAN_TRUE = 1;
// The longest string written with a 16-bit length.
inline constexpr size_t AMF0_STRING_MAX = 65535;

inline constexpr uint8_t AMF3_UNDEFINED_MARKER = 0x00;
inline constexpr uint8_t AMF3_NULL_MARKER = 0x01;
inline constexpr uint8_t AMF3_FALSE_MARKER = 0x02;
inline constexpr uint8_t AMF3_TRUE_MARKER = 0x03;
inline constexpr uint8_t AMF3_INTEGER_MARKER = 0x04;
inline constexpr uint8_t AMF3_DOUBLE_MARKER = 0x05;
inline constexpr uint8_t AMF3_STRING_MARKER = 0x06;
inline constexpr uint8_t AMF3_XMLDOC_MARKER = 0x07;
inline constexpr uint8_t AMF3_DATE_MARKER = 0x08;
inline constexpr uint8_t AMF3_ARRAY_MARKER = 0x09;
inline constexpr uint8_t AMF3_OBJECT_MARKER = 0x0A;
inline constexpr uint8_t AMF3_XML_MARKER = 0x0B;
inline constexpr uint8_t AMF3_BYTEARRAY_MARKER = 0x0C;

// Values nested deeper than this (objects in arrays in objects ...) are a
// decode error, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 64;
// What the values decoded from one input may take in memory, roughly; AMF3
// references would otherwise let a few bytes expand without bound.
inline constexpr size_t kDecodeAllowance = size_t(32) << 20;
// What one decoder's AMF3 reference tables may hold over its life.
inline constexpr size_t kMaxTableBytes = size_t(16) << 20;

// The condition of a read that finds no bytes left. DecodeBatch ends with it
// after the last value of a well-formed message.
const Error& EndOfInput();
bool IsEndOfInput(const Error& e);

// A cursor over one input. It also carries the allowance for what the values
// decoded from that input may take (kDecodeAllowance).
class Reader {
public:
    Reader() = default;
    explicit Reader(std::span<const uint8_t> data) : data_(data) {}

    size_t Remaining() const { return data_.size() - pos_; }
    size_t Offset() const { return pos_; }
    bool AtEnd() const { return pos_ == data_.size(); }
    std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }
    // Consumes up to n bytes and returns them.
    std::span<const uint8_t> Take(size_t n);

    size_t Allowance() const { return allowance_; }
    // Takes cost from the allowance; fails when it does not cover it.
    Error Charge(size_t cost);

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    size_t allowance_ = kDecodeAllowance;
};

// Exactly n bytes, as a view into the input. With no bytes left: the
// end-of-input condition (a read of nothing always succeeds). With fewer than
// n left, these are consumed and the read fails.
Result<std::span<const uint8_t>> ReadBytes(Reader& r, size_t n);
Result<uint8_t> ReadMarker(Reader& r);
// Reads one byte and requires it to be m; reads nothing when !checkMarker.
Error AssertMarker(Reader& r, bool checkMarker, uint8_t m);

// Encoders append to this.
using Writer = std::vector<uint8_t>;
Error WriteByte(Writer& w, uint8_t b);

// An AMF3 class description.
struct Trait {
    std::string Type;
    bool Externalizable = false;
    bool Dynamic = false;
    std::vector<std::string> Properties;
};

class Decoder;
// Decodes the body of an externalizable AMF3 class.
using ExternalHandler = std::function<Result<Value>(Decoder&, Reader&)>;

// The values of one message and the error that ended it (set always;
// IsEndOfInput(Err) after a clean end).
struct Batch {
    std::vector<Value> Values;
    Error Err;
    bool Clean() const { return IsEndOfInput(Err); }
};

// Decodes AMF0 and AMF3 values. The AMF3 reference tables live as long as the
// decoder, so one decoder serves all messages of one connection.
class Decoder {
public:
    // AMF0 or AMF3 by ver; other versions fail.
    Result<Value> Decode(Reader& r, Version ver);
    // Decodes values until one fails: every value before that failure, and
    // the failure.
    Batch DecodeBatch(Reader& r, Version ver);
    Batch DecodeBatch(std::span<const uint8_t> data, Version ver);

    void RegisterExternalHandler(std::string name, ExternalHandler f);

    // A marker, then its value; marker 0x11 switches to one AMF3 value.
    Result<Value> DecodeAmf0(Reader& r);
    // With decodeMarker, the type's marker is read and checked first.
    Result<double> DecodeAmf0Number(Reader& r, bool decodeMarker);
    Result<bool> DecodeAmf0Boolean(Reader& r, bool decodeMarker);
    Result<std::string> DecodeAmf0String(Reader& r, bool decodeMarker);
    Result<Object> DecodeAmf0Object(Reader& r, bool decodeMarker);
    Error DecodeAmf0Null(Reader& r, bool decodeMarker);
    Error DecodeAmf0Undefined(Reader& r, bool decodeMarker);
    Result<Object> DecodeAmf0EcmaArray(Reader& r, bool decodeMarker);
    Result<Array> DecodeAmf0StrictArray(Reader& r, bool decodeMarker);
    Result<double> DecodeAmf0Date(Reader& r, bool decodeMarker);
    Result<std::string> DecodeAmf0LongString(Reader& r, bool decodeMarker);
    Error DecodeAmf0Unsupported(Reader& r, bool decodeMarker);
    Result<std::string> DecodeAmf0XmlDocument(Reader& r, bool decodeMarker);
    Result<TypedObject> DecodeAmf0TypedObject(Reader& r, bool decodeMarker);

    // One AMF3 value: a marker, then its body.
    Result<Value> DecodeAmf3(Reader& r);
    // With decodeMarker, the type's marker is read and checked first.
    Error DecodeAmf3Undefined(Reader& r, bool decodeMarker);
    Error DecodeAmf3Null(Reader& r, bool decodeMarker);
    Result<bool> DecodeAmf3False(Reader& r, bool decodeMarker);
    Result<bool> DecodeAmf3True(Reader& r, bool decodeMarker);
    Result<int32_t> DecodeAmf3Integer(Reader& r, bool decodeMarker);
    Result<double> DecodeAmf3Double(Reader& r, bool decodeMarker);
    Result<std::string> DecodeAmf3String(Reader& r, bool decodeMarker);
    // Accepts either XML marker (0x07 or 0x0B).
    Result<std::string> DecodeAmf3Xml(Reader& r, bool decodeMarker);
    Result<Time> DecodeAmf3Date(Reader& r, bool decodeMarker);
    Result<Array> DecodeAmf3Array(Reader& r, bool decodeMarker);
    // An Object (the class name is dropped), or what an externalizable
    // class decodes to.
    Result<Value> DecodeAmf3Object(Reader& r, bool decodeMarker);
    Result<Bytes> DecodeAmf3ByteArray(Reader& r, bool decodeMarker);

    // The AMF3 reference tables. They only grow, up to kMaxTableBytes.
    const std::vector<std::string>& StringRefs() const { return stringRefs_; }
    const std::vector<Value>& ObjectRefs() const { return objectRefs_; }
    const std::vector<Trait>& TraitRefs() const { return traitRefs_; }

private:
    struct RefInt {
        bool isRef = false;
        uint32_t refVal = 0;
    };
    Result<uint32_t> decodeU29(Reader& r);
    Result<RefInt> decodeReferenceInt(Reader& r);
    Result<Value> objectRef(Reader& r, uint32_t index);
    Error retain(size_t cost);
    Result<Object> decodeAbstractMessage(Reader& r);
    Result<Object> decodeAsyncMessage(Reader& r);
    Result<Object> decodeAcknowledgeMessage(Reader& r);
    Result<Value> decodeArrayCollection(Reader& r);
    Error decodeExternal(Reader& r, Object& obj, std::span<const std::vector<std::string_view>> fieldSets);
    Result<std::vector<uint8_t>> readFlags(Reader& r);

    size_t retained_ = 0;
    std::vector<std::string> stringRefs_;
    std::vector<Value> objectRefs_;
    std::vector<Trait> traitRefs_;
    std::unordered_map<std::string, ExternalHandler> externalHandlers_;
    // Nesting of the value being decoded.
    int depth_ = 0;
    struct Nest;
};

// Encodes values; it has no state. Each operation returns the number of
// bytes it appended. On failure the bytes written so far stay in the writer;
// callers discard the whole message.
class Encoder {
public:
    Result<size_t> Encode(Writer& w, const Value& v, Version ver) const;
    // Each value in order; stops at the first failure.
    Error EncodeBatch(Writer& w, Version ver, std::span<const Value> values) const;
    Error EncodeBatch(Writer& w, Version ver, std::initializer_list<Value> values) const {
        return EncodeBatch(w, ver, std::span<const Value>(values.begin(), values.size()));
    }

    // Chooses the AMF0 type by the value's kind and writes its marker.
    Result<size_t> EncodeAmf0(Writer& w, const Value& v) const;
    // With encodeMarker, the type's marker is written first.
    Result<size_t> EncodeAmf0Number(Writer& w, double v, bool encodeMarker) const;
    Result<size_t> EncodeAmf0Boolean(Writer& w, bool v, bool encodeMarker) const;
    // Strings up to AMF0_STRING_MAX bytes; longer ones fail.
    Result<size_t> EncodeAmf0String(Writer& w, std::string_view v, bool encodeMarker) const;
    Result<size_t> EncodeAmf0Object(Writer& w, const Object& v, bool encodeMarker) const;
    Result<size_t> EncodeAmf0Null(Writer& w, bool encodeMarker) const;
    Result<size_t> EncodeAmf0Undefined(Writer& w, bool encodeMarker) const;
    Result<size_t> EncodeAmf0EcmaArray(Writer& w, const Object& v, bool encodeMarker) const;
    Result<size_t> EncodeAmf0StrictArray(Writer& w, std::span<const Value> v, bool encodeMarker) const;
    Result<size_t> EncodeAmf0LongString(Writer& w, std::string_view v, bool encodeMarker) const;
    Result<size_t> EncodeAmf0Unsupported(Writer& w, bool encodeMarker) const;
    Error EncodeAmf0Amf3Marker(Writer& w) const;

    // Chooses the AMF3 type by the value's kind; never writes references.
    Result<size_t> EncodeAmf3(Writer& w, const Value& v) const;
    // With encodeMarker, the type's marker is written first.
    Result<size_t> EncodeAmf3Undefined(Writer& w, bool encodeMarker) const;
    Result<size_t> EncodeAmf3Null(Writer& w, bool encodeMarker) const;
    Result<size_t> EncodeAmf3False(Writer& w, bool encodeMarker) const;
    Result<size_t> EncodeAmf3True(Writer& w, bool encodeMarker) const;
    // Values up to 2^29-1.
    Result<size_t> EncodeAmf3Integer(Writer& w, uint32_t v, bool encodeMarker) const;
    Result<size_t> EncodeAmf3Double(Writer& w, double v, bool encodeMarker) const;
    Result<size_t> EncodeAmf3String(Writer& w, std::string_view v, bool encodeMarker) const;
    Result<size_t> EncodeAmf3Date(Writer& w, Time v, bool encodeMarker) const;
    Result<size_t> EncodeAmf3Array(Writer& w, std::span<const Value> v, bool encodeMarker) const;
    // Sealed members in byte order of their names; not dynamic.
    Result<size_t> EncodeAmf3Object(Writer& w, const TypedObject& v, bool encodeMarker) const;
    Result<size_t> EncodeAmf3ByteArray(Writer& w, std::span<const uint8_t> v, bool encodeMarker) const;

private:
    Result<size_t> encodeAmf0ObjectBody(Writer& w, const Object& v) const;
    Result<size_t> encodeAmf3Object(Writer& w, std::string_view type, const Object& v, bool encodeMarker) const;
    Result<size_t> encodeAmf3Utf8(Writer& w, std::string_view s) const;
    Result<size_t> encodeAmf3Uint29(Writer& w, uint64_t v) const;
};

// Data-message rewriting: ADD puts an "@setDataFrame" string in front of a
// message that lacks it, DEL strips it from one that has it.
inline constexpr uint8_t ADD = 0;
inline constexpr uint8_t DEL = 3;
Result<std::vector<uint8_t>> MetaDataReform(std::span<const uint8_t> p, uint8_t flag);

}  // namespace camrelay::amf
