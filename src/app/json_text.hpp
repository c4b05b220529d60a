#pragma once
// JSON text as the management API and the status posts write and read it:
// compact, "<", ">" and "&" escaped, invalid UTF-8 replaced by U+FFFD.
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace camrelay {

// Appends s as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s);

// Length of the valid UTF-8 sequence at the start of s, 0 when invalid.
size_t ValidUTF8Prefix(std::string_view s);
// s with every invalid UTF-8 byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

struct AddIpcEntry {
    std::string id;
    std::string rtspurl;
};

// Decoders of the two request bodies. Keys match exactly or, failing that,
// ignoring case; unknown keys are ignored; null leaves a value as it is (a
// null list means no entries); a value of the wrong type anywhere, invalid
// JSON or trailing data fails the whole body.
Result<std::vector<AddIpcEntry>> DecodeAddIpcRequest(std::string_view body);
Result<std::vector<std::string>> DecodeDelIpcRequest(std::string_view body);

}  // namespace camrelay
