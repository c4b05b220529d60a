// AMF0 as RTMP peers send it in command and data messages.
#include <cstdint>
#include <algorithm>
#include <span>

#include "amf/amf.hpp"

using namespace camrelay::amf;

namespace {
bool IsAllowanceError(const camrelay::Error& e) {
    return e.String().find("decode amf: decoded values exceed") != std::string::npos;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    Decoder d;
    auto batch = d.DecodeBatch(in, AMF0);

    // What the encoder writes for a decoded value decodes back to a value
    // that encodes to the same bytes.
    Encoder e;
    for (const auto& v : batch.Values) {
        Writer w;
        if (!e.EncodeAmf0(w, v)) continue;  // kinds AMF0 cannot carry
        Decoder d2;
        Reader r(w);
        auto back = d2.DecodeAmf0(r);
        if (!back) {
            // A byte array comes back as numbers, which take more room.
            if (IsAllowanceError(back.error())) continue;
            __builtin_trap();
        }
        if (!r.AtEnd()) __builtin_trap();
        Writer w2;
        if (!e.EncodeAmf0(w2, *back) || w2 != w) __builtin_trap();
    }

    // Both keep the message and at most add or strip a prefix.
    auto del = MetaDataReform(in, DEL);
    if (del && (del->size() > size || !std::equal(del->begin(), del->end(), in.end() - del->size())))
        __builtin_trap();
    auto add = MetaDataReform(in, ADD);
    if (add && (add->size() < size || !std::equal(in.begin(), in.end(), add->end() - size))) __builtin_trap();
    return 0;
}
