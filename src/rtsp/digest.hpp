#pragma once
// HTTP-style Digest authentication (MD5, no qop) for RTSP, both halves.
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace camrelay {

// The first `name="value"` in text, value being the shortest quoted run on
// one line. Matches inside longer names too ("nonce" inside "cnonce").
std::optional<std::string_view> FindDigestParam(std::string_view text, std::string_view name);

// H(H(user:realm:password):nonce:H(method:uri)), lower-case hexadecimal.
std::string DigestResponse(std::string_view user, std::string_view realm, std::string_view password,
                           std::string_view method, std::string_view uri, std::string_view nonce);

// Client: the Authorization value answering `challenge` for a request of
// `method`, with the credentials and URI taken from the pull URL.
Result<std::string> DigestAuth(std::string_view challenge, std::string_view method, std::string_view pullURL);

class AuthInterface;

// Server: checks an Authorization value against the nonce the session issued;
// passwords come from `auth` (none: no user exists).
Error CheckAuth(std::string_view authLine, std::string_view method, std::string_view sessionNonce,
                AuthInterface* auth);

}  // namespace camrelay
