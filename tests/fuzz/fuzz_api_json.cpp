// Management API bodies: decoding must not crash, and whatever decodes must
// come back unchanged after being written out again as JSON text.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/json_text.hpp"

namespace {

// Strings go through AppendJSONString so that quotes or control characters in a value cannot break
// the text. One entry gives {"list":[{"id":"a","rtspurl":"b"}]}, and no entries give {"list":[]}.
std::string addBody(const std::vector<camrelay::AddIpcEntry>& entries) {
    std::string out = "{\"list\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        out += "{\"id\":";
        camrelay::AppendJSONString(out, entries[i].id);
        out += ",\"rtspurl\":";
        camrelay::AppendJSONString(out, entries[i].rtspurl);
        out += '}';
    }
    return out + "]}";
}

// Here the list holds bare strings, as in {"list":["a","b"]}.
std::string delBody(const std::vector<std::string>& ids) {
    std::string out = "{\"list\":[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        camrelay::AppendJSONString(out, ids[i]);
    }
    return out + "]}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    // Input that does not decode is a normal outcome and ends this half of the check; the same
    // bytes then go to the other decoder.
    if (auto add = camrelay::DecodeAddIpcRequest(body)) {
        auto again = camrelay::DecodeAddIpcRequest(addBody(*add));
        // The sizes are compared first because the loop indexes both lists with one counter.
        if (!again || again->size() != add->size()) __builtin_trap();
        for (size_t i = 0; i < add->size(); ++i)
            if ((*again)[i].id != (*add)[i].id || (*again)[i].rtspurl != (*add)[i].rtspurl) __builtin_trap();
    }
    if (auto del = camrelay::DecodeDelIpcRequest(body)) {
        auto again = camrelay::DecodeDelIpcRequest(delBody(*del));
        if (!again || *again != *del) __builtin_trap();
    }
    return 0;
}
