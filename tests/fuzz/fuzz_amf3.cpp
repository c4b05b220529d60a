// AMF3 values, with the reference tables shared by all values of one input
// as they are by all messages of one connection.
#include <cstdint>
#include <span>
#include <string>

#include "amf/amf.hpp"

using namespace camrelay::amf;

namespace {
// A value re-encoded without references may take more room than the
// references it was decoded from did.
bool IsLimitError(const camrelay::Error& e) {
    return e.String().find("decode amf: decoded values exceed") != std::string::npos ||
           e.String().find("amf3 decode: reference tables exceed") != std::string::npos;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Decoder d;
    auto batch = d.DecodeBatch(std::span<const uint8_t>(data, size), AMF3);

    // Every decoded value encodes, and decodes back to an equal value.
    Encoder e;
    for (const auto& v : batch.Values) {
        Writer w;
        if (!e.EncodeAmf3(w, v)) __builtin_trap();
        Decoder d2;
        Reader r(w);
        auto back = d2.DecodeAmf3(r);
        if (!back) {
            if (IsLimitError(back.error())) continue;
            __builtin_trap();
        }
        if (!r.AtEnd() || !(*back == v)) __builtin_trap();
    }
    return 0;
}
