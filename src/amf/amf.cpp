/*
 * Holds the parts shared by both AMF versions: bounded reads from a cursor, the dispatch by
 * version, and the rewriting of data messages. Decoding pulls bytes through Reader, and failures
 * travel back as error results. Running out of input is itself an error value, which is how a
 * batch of unknown length finds its end. Encoding appends to a byte vector, one value after
 * another.
 */
#include "amf/amf.hpp"

#include <array>

#include "amf/internal.hpp"

namespace camrelay::amf {

// One shared instance, so every reader reports the end with the same value and IsEndOfInput can
// compare against it.
const Error& EndOfInput() {
    static const Error eof("EOF");
    return eof;
}

bool IsEndOfInput(const Error& e) { return e == EndOfInput(); }

// Clamps to what is left, so the cursor cannot pass the end. The result is a view and is valid
// only as long as the input.
std::span<const uint8_t> Reader::Take(size_t n) {
    n = std::min(n, Remaining());
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
}

// A refused charge leaves the allowance as it was.
Error Reader::Charge(size_t cost) {
    if (cost > allowance_) return Errorf("decode amf: decoded values exceed {} bytes", kDecodeAllowance);
    allowance_ -= cost;
    return {};
}

Result<std::span<const uint8_t>> ReadBytes(Reader& r, size_t n) {
    if (n == 0) return std::span<const uint8_t>();
    if (r.AtEnd()) return EndOfInput();
    size_t got = r.Remaining();
    // Asking for 4 bytes with 2 left fails with its own error, not the end condition, so a cut-off
    // value is told apart from a clean end. The 2 bytes are consumed.
    if (got < n) {
        r.Take(got);
        return Errorf("decode read bytes failed: expected {} got {}", n, got);
    }
    return r.Take(n);
}

Result<uint8_t> ReadMarker(Reader& r) {
    auto b = ReadBytes(r, 1);
    if (!b) return b.error();
    return (*b)[0];
}

Error AssertMarker(Reader& r, bool checkMarker, uint8_t m) {
    if (!checkMarker) return {};
    auto b = ReadMarker(r);
    if (!b) return b.error();
    if (*b != m) return Errorf("decode assert marker failed: expected {} got {}", m, *b);
    return {};
}

Error WriteByte(Writer& w, uint8_t b) {
    w.push_back(b);
    return {};
}

Result<Value> Decoder::Decode(Reader& r, Version ver) {
    switch (ver) {
        case AMF0:
            return DecodeAmf0(r);
        case AMF3:
            return DecodeAmf3(r);
        default:
            return Errorf("decode amf: unsupported version {}", ver);
    }
}

Batch Decoder::DecodeBatch(Reader& r, Version ver) {
    Batch b;
    // The only way out is a failed decode, so Err is set on return and the values before it are
    // kept.
    for (;;) {
        auto v = Decode(r, ver);
        if (!v) {
            b.Err = v.error();
            return b;
        }
        b.Values.push_back(std::move(*v));
    }
}

Batch Decoder::DecodeBatch(std::span<const uint8_t> data, Version ver) {
    Reader r(data);
    return DecodeBatch(r, ver);
}

void Decoder::RegisterExternalHandler(std::string name, ExternalHandler f) {
    // Registering a name again replaces its earlier handler.
    externalHandlers_[std::move(name)] = std::move(f);
}

Result<size_t> Encoder::Encode(Writer& w, const Value& v, Version ver) const {
    switch (ver) {
        case AMF0:
            return EncodeAmf0(w, v);
        case AMF3:
            return EncodeAmf3(w, v);
        default:
            return Errorf("encode amf: unsupported version {}", ver);
    }
}

Error Encoder::EncodeBatch(Writer& w, Version ver, std::span<const Value> values) const {
    for (const auto& v : values) {
        auto n = Encode(w, v, ver);
        if (!n) return n.error();
    }
    return {};
}

namespace {
// The AMF0 string "@setDataFrame".
constexpr std::array<uint8_t, 16> setFrameFrame = {AMF0_STRING_MARKER, 0, 13, '@', 's', 'e', 't', 'D',
                                                   'a', 't', 'a', 'F', 'r', 'a', 'm', 'e'};
}  // namespace

// Decodes just the first value, which must be a string, and copies the rest unread. Input already
// in the wanted form comes back unchanged, so applying the same flag twice is harmless.
Result<std::vector<uint8_t>> MetaDataReform(std::span<const uint8_t> p, uint8_t flag) {
    if (flag != ADD && flag != DEL) return Errorf("invalid flag:{}", flag);
    Decoder d;
    Reader r(p);
    auto v = d.DecodeAmf0(r);
    if (!v) return v.error();
    const std::string* s = v->String();
    if (!s) return Error(flag == ADD ? "setFrameFrame error" : "metadata error");
    bool has = *s == "@setDataFrame";
    if (flag == ADD) {
        if (has) return std::vector<uint8_t>(p.begin(), p.end());
        // The 16 bytes put in front are the marker, the 16-bit length 13 and the 13 characters.
        std::vector<uint8_t> out(setFrameFrame.begin(), setFrameFrame.end());
        out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    if (!has) return std::vector<uint8_t>(p.begin(), p.end());
    // The string read, however it was encoded (a long string is longer).
    return std::vector<uint8_t>(p.begin() + r.Offset(), p.end());
}

}  // namespace camrelay::amf
