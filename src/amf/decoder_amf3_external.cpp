// The Flex messaging classes that arrive as externalizable AMF3 objects.
#include "amf/internal.hpp"

namespace camrelay::amf {

namespace {

using FieldSet = std::vector<std::string_view>;

// The outer index is the number of the flag byte and the inner index is the bit within it, so the
// order of the names is part of the wire format. Flag bytes 0x85 0x01 announce body, destination
// and clientIdBytes.
const std::vector<FieldSet>& AbstractFields() {
    static const std::vector<FieldSet> sets = {
        {"body", "clientId", "destination", "headers", "messageId", "timeStamp", "timeToLive"},
        {"clientIdBytes", "messageIdBytes"},
    };
    return sets;
}

// Just one flag byte has names here; further ones go through the unnamed path in decodeExternal.
const std::vector<FieldSet>& AsyncFields() {
    static const std::vector<FieldSet> sets = {{"correlationId", "correlationIdBytes"}};
    return sets;
}

// The flag bytes as a list literal, for messages.
std::string FlagList(const std::vector<uint8_t>& flags) {
    std::string out = "{";
    for (size_t i = 0; i < flags.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{:#x}", flags[i]);
    }
    return out + "}";
}

}  // namespace

// Flag bytes run until one without the high bit; that one included.
Result<std::vector<uint8_t>> Decoder::readFlags(Reader& r) {
    std::vector<uint8_t> flags;
    for (;;) {
        auto b = ReadMarker(r);
        if (!b) return Errorf("unable to read flags: {}", b.error().String());
        flags.push_back(*b);
        // The high bit only says that another flag byte follows; the byte itself is kept unmasked.
        if (!(*b & 0x80)) return flags;
    }
}

// Each flag byte says which fields of its set follow; bits past the named
// fields (up to bit 5) announce fields this decoder has no name for.
Error Decoder::decodeExternal(Reader& r, Object& obj, std::span<const FieldSet> fieldSets) {
    // All flag bytes come before the first field, so they are collected up front.
    auto flags = readFlags(r);
    if (!flags) return Errorf("unable to read flags: {}", flags.error().String());
    // Fields go by names that are not in the stream, so each name's length is charged along with
    // the fixed key cost.
    auto set = [&](std::string key, Value v) -> Error {
        if (auto e = r.Charge(kKeyCost + key.size())) return e;
        obj.Set(std::move(key), std::move(v));
        return {};
    };
    for (size_t i = 0; i < flags->size(); ++i) {
        uint8_t flag = (*flags)[i];
        std::span<const std::string_view> names;
        // A flag byte beyond the known sets keeps an empty name list, which makes its bits 0 to 5
        // unnamed fields.
        if (i < fieldSets.size()) names = fieldSets[i];
        for (size_t p = 0; p < names.size(); ++p) {
            // Fields follow in order of rising bit number, and a clear bit has no bytes in the
            // stream.
            if (!((flag >> p) & 1)) continue;
            auto v = DecodeAmf3(r);
            if (!v)
                return Errorf("unable to decode external field {} {} {} ({}): {}", names[p], i, p, FlagList(*flags),
                              v.error().String());
            if (auto e = set(std::string(names[p]), std::move(*v))) return e;
        }
        if ((flag >> names.size()) == 0) continue;
        // Bit 7 is the continuation bit, and bit 6 counts only where a set names it, as the first
        // abstract set does with timeToLive.
        for (size_t j = names.size(); j < 6; ++j) {
            if (!((flag >> j) & 1)) continue;
            auto v = DecodeAmf3(r);
            if (!v)
                return Errorf("unable to decode post-external field {} {} ({}): {}", i, j, FlagList(*flags),
                              v.error().String());
            // Unnamed fields must still be decoded to keep the stream in step. Bit 2 of the second
            // flag byte is stored as extra_1_2.
            if (auto e = set(fmt::format("extra_{}_{}", i, j), std::move(*v))) return e;
        }
    }
    return {};
}

Result<Object> Decoder::decodeAbstractMessage(Reader& r) {
    Object obj;
    if (auto e = decodeExternal(r, obj, AbstractFields()))
        return Errorf("unable to decode abstract external: {}", e.String());
    return obj;
}

// Each message layer has its own run of flag bytes. The abstract fields come first, and the async
// ones are added to the same Object.
Result<Object> Decoder::decodeAsyncMessage(Reader& r) {
    auto obj = decodeAbstractMessage(r);
    if (!obj) return Errorf("unable to decode abstract for async: {}", obj.error().String());
    if (auto e = decodeExternal(r, *obj, AsyncFields())) return Errorf("unable to decode async external: {}", e.String());
    return obj;
}

// The third layer names no fields, but its flag bytes and whatever they announce still have to be
// read.
Result<Object> Decoder::decodeAcknowledgeMessage(Reader& r) {
    auto obj = decodeAsyncMessage(r);
    if (!obj) return Errorf("unable to decode async for ack: {}", obj.error().String());
    if (auto e = decodeExternal(r, *obj, {})) return Errorf("unable to decode ack external: {}", e.String());
    return obj;
}

// The payload is a single AMF3 value, returned as it is; its type is not checked to be an array.
Result<Value> Decoder::decodeArrayCollection(Reader& r) {
    auto v = DecodeAmf3(r);
    if (!v) return Errorf("cannot decode child of array collection: {}", v.error().String());
    return v;
}

}  // namespace camrelay::amf
