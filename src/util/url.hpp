#pragma once
// URLs of cameras and peers. A URL may carry a user name and password;
// those must never reach a log or a request line, so every text form here
// leaves them out.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace camrelay {

struct ParsedURL {
    std::string Scheme;  // lower case
    bool HasUser = false;
    std::string User;      // decoded
    std::string Password;  // decoded
    bool HasAuthority = false;
    std::string Host;      // host[:port] as written
    std::string Path;      // decoded
    std::string EncodedPath;
    bool HasQuery = false;
    std::string RawQuery;
    std::string Fragment;  // as written

    // Host without port and without IPv6 brackets.
    std::string Hostname() const;
    // Port text, empty when none is given.
    std::string Port() const;
    // Forgets the user name and password.
    void DropUser();
    // Appends ":<port>" to the host when the URL names no port (an empty
    // port after a colon counts as none).
    void AddDefaultPort(std::string_view port);
    // "scheme://host[:port]/path[?query][#fragment]", never with user info.
    std::string String() const;
};

// Parses an absolute URL or a reference. A user info part may contain "@"
// (the last "@" of the authority ends it), as cameras' passwords often do.
// The error text never contains the credentials.
Result<ParsedURL> ParseURL(std::string_view raw);

// The text form of a URL without its user name and password, and with the
// value of every query or path parameter named like a password ("password",
// "passwd", "pwd", "pass", any case) written as "***"; also for text that
// does not parse (user info is cut out by its shape). For logs and errors
// only: requests keep the URL as given.
std::string RedactedURL(std::string_view raw);

// Free text (a log line, an error, an RTSP message) with every URL in it
// ("scheme://..." up to a blank or quote) written as RedactedURL writes it.
std::string RedactURLsInText(std::string_view text);

// An RTSP message as it may be logged: URLs redacted as above, and the value
// of an Authorization or Proxy-Authorization header cut to its scheme
// ("Authorization: Digest ***"), since a Digest answer can be cracked
// offline and a Basic one is the password itself.
std::string RedactRTSPMessage(std::string_view message);

// Percent-encodes text for use as one path segment: letters, digits and
// "-._~$&+:=@" stay as they are, every other byte (UTF-8 included) becomes
// %XX.
std::string EscapePathSegment(std::string_view s);

}  // namespace camrelay
