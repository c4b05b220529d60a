#pragma once
#include <cstddef>
#include <string>

namespace camrelay {

// A short random identifier (session, client, sink and source ids), drawn
// from a cryptographically strong source. Throws if that source fails.
std::string ShortID();

// Lower-case hexadecimal MD5 digest of `text`.
std::string MD5Hex(std::string_view text);

}  // namespace camrelay
