#include <gtest/gtest.h>

#include "util/url.hpp"

using namespace camrelay;

TEST(ParseURL, PartsAndTextForm) {
    struct Case {
        const char* raw;
        const char* user;
        const char* password;
        const char* hostname;
        const char* port;
        const char* path;
        const char* text;
    };
    const Case cases[] = {
        {"rtsp://admin:12345@192.168.1.64:554/Streaming/Channels/101", "admin", "12345", "192.168.1.64", "554",
         "/Streaming/Channels/101", "rtsp://192.168.1.64:554/Streaming/Channels/101"},
        {"RTSP://cam/live/ch1?token=a&b=c#frag", "", "", "cam", "", "/live/ch1", "rtsp://cam/live/ch1?token=a&b=c#frag"},
        {"rtsp://[::1]:8554/x", "", "", "::1", "8554", "/x", "rtsp://[::1]:8554/x"},
        {"rtsp://h", "", "", "h", "", "", "rtsp://h"},
        {"rtsp://h/a?", "", "", "h", "", "/a", "rtsp://h/a?"},
        {"rtsp://user:p@ss@h:10554/a%20b", "user", "p@ss", "h", "10554", "/a b", "rtsp://h:10554/a%20b"},
        {"rtsp://user@h/", "user", "", "h", "", "/", "rtsp://h/"},
    };
    for (const auto& c : cases) {
        auto u = ParseURL(c.raw);
        ASSERT_TRUE(u) << c.raw << ": " << u.error().String();
        EXPECT_EQ(u->User, c.user) << c.raw;
        EXPECT_EQ(u->Password, c.password) << c.raw;
        EXPECT_EQ(u->Hostname(), c.hostname) << c.raw;
        EXPECT_EQ(u->Port(), c.port) << c.raw;
        EXPECT_EQ(u->Path, c.path) << c.raw;
        EXPECT_EQ(u->String(), c.text) << c.raw;
        EXPECT_EQ(RedactedURL(c.raw), c.text) << c.raw;
    }
}

TEST(ParseURL, FailuresNeverShowCredentials) {
    for (const char* raw : {"rtsp://admin:topsecret@h:port/x", "rtsp://admin:topsecret@h/a b", "rtsp://admin:topsecret@[::1/x"}) {
        auto u = ParseURL(raw);
        ASSERT_FALSE(u) << raw;
        EXPECT_EQ(u.error().String().find("topsecret"), std::string::npos) << u.error().String();
        EXPECT_EQ(RedactedURL(raw).find("topsecret"), std::string::npos) << RedactedURL(raw);
        EXPECT_TRUE(RedactedURL(raw).starts_with("rtsp://")) << RedactedURL(raw);
        EXPECT_EQ(RedactedURL(raw).find("admin"), std::string::npos) << RedactedURL(raw);
    }
    // Not even a scheme: the user info goes by shape all the same.
    for (const char* raw : {"1rtsp://admin:topsecret@h/x", "rt sp://admin:topsecret@h/x"}) {
        auto u = ParseURL(raw);
        ASSERT_FALSE(u) << raw;
        EXPECT_EQ(u.error().String().find("topsecret"), std::string::npos) << u.error().String();
        EXPECT_EQ(RedactedURL(raw).find("topsecret"), std::string::npos) << RedactedURL(raw);
    }
}

TEST(ParseURL, DefaultPortAndDroppedUser) {
    const std::pair<const char*, const char*> cases[] = {
        {"rtsp://u:p@cam/live", "rtsp://cam:554/live"},
        {"rtsp://u:p@cam:8554/live", "rtsp://cam:8554/live"},
        {"rtsp://[::1]/x", "rtsp://[::1]:554/x"},
        {"rtsp://[::1]:10/x", "rtsp://[::1]:10/x"},
    };
    for (auto [raw, want] : cases) {
        auto u = ParseURL(raw);
        ASSERT_TRUE(u) << raw;
        u->DropUser();
        u->AddDefaultPort("554");
        EXPECT_FALSE(u->HasUser);
        EXPECT_EQ(u->String(), want);
    }
}

TEST(EscapePathSegment, PlainTextStaysAndReservedBytesAreEncoded) {
    const std::pair<std::string, std::string> cases[] = {
        {"cam1", "cam1"},
        {"Cam_1-a.b~", "Cam_1-a.b~"},
        {"a:b@c=d&e+f$", "a:b@c=d&e+f$"},
        {"sp ace", "sp%20ace"},
        {"q?x", "q%3Fx"},
        {"h#x", "h%23x"},
        {"pct%41", "pct%2541"},
        {"a/b", "a%2Fb"},
        {"\xc3\xbc", "%C3%BC"},
        {"semi;comma,", "semi%3Bcomma%2C"},
        {std::string("nul\0x", 5), "nul%00x"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(EscapePathSegment(in), want) << in;
        // What a server decodes from the escaped form is the text itself.
        auto u = ParseURL("rtsp://h/rtsp_" + EscapePathSegment(in));
        ASSERT_TRUE(u) << in;
        EXPECT_EQ(u->Path, "/rtsp_" + in);
    }
}

// Passwords in user info, query or path parameters never reach a log; the
// rest of the URL stays as written so that the reader knows it.
TEST(RedactedURL, PasswordParametersAreMasked) {
    const std::pair<std::string, std::string> cases[] = {
        {"rtsp://127.0.0.1:18599/cam?user=admin&password=qsecret", "rtsp://127.0.0.1:18599/cam?user=admin&password=***"},
        {"rtsp://h/cam?PassWord=qsecret&channel=1", "rtsp://h/cam?PassWord=***&channel=1"},
        {"rtsp://h/cam?passwd=qsecret;x=1", "rtsp://h/cam?passwd=***;x=1"},
        {"rtsp://h/cam?pwd=q/secret#f", "rtsp://h/cam?pwd=***#f"},  // "/" is part of a query value
        {"rtsp://h/cam?PASS=qsecret", "rtsp://h/cam?PASS=***"},
        {"rtsp://h:554/user=admin&password=qsecret&channel=1&stream=0.sdp",
         "rtsp://h:554/user=admin&password=***&channel=1&stream=0.sdp"},
        {"rtsp://h/user=admin_password=qsecret_channel=1", "rtsp://h/user=admin_password=qsecret_channel=1"},
        {"rtsp://h/a/pwd=qsecret/stream", "rtsp://h/a/pwd=***/stream"},
        {"rtsp://h/a/pwd=qsecret?pass=other", "rtsp://h/a/pwd=***?pass=***"},
        {"rtsp://u:usecret@h/cam?password=qsecret", "rtsp://h/cam?password=***"},
        {"rtsp://h/cam?password=", "rtsp://h/cam?password=***"},
        // Names that only look alike stay.
        {"rtsp://h/cam?passport=1&bypass=2&pwdx=3&mypassword=4", "rtsp://h/cam?passport=1&bypass=2&pwdx=3&mypassword=4"},
        {"rtsp://h/cam?c1", "rtsp://h/cam?c1"},
        // Not a valid URL: still cut by shape.
        {"rtsp://u:usecret@h:port/x?password=qsecret", "rtsp://h:port/x?password=***"},
    };
    for (const auto& [raw, want] : cases) {
        EXPECT_EQ(RedactedURL(raw), want) << raw;
        EXPECT_EQ(RedactURLsInText("pull from \"" + raw + "\" failed"), "pull from \"" + want + "\" failed") << raw;
    }
    // Parse errors quote the URL: without its secrets too.
    auto bad = ParseURL("rtsp://h:port/x?password=qsecret");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().String().find("qsecret"), std::string::npos) << bad.error().String();
}

// A redacted form redacted again is the same text: a masked value must not
// turn a path into something that reads as user info ("@" escaped).
TEST(RedactedURL, StableWhenRedactedAgain) {
    const std::pair<std::string, std::string> cases[] = {
        {"/pass=:/CCCCC://$r@Ir@4p//p", "/pass=***/CCCCC://$r@Ir@4p//p"},
        {"/a/b://u@h/x", "/a/b://u@h/x"},
        {"//u:s@h/x?pwd=1", "//h/x?pwd=***"},
        {"rtsp+tcp://u:s@h/x", "rtsp+tcp://h/x"},
    };
    for (const auto& [raw, want] : cases) {
        EXPECT_EQ(RedactedURL(raw), want) << raw;
        EXPECT_EQ(RedactedURL(want), want) << raw;
    }
}

TEST(RedactURLsInText, EveryURLOfALineAndNothingElse) {
    const std::pair<std::string, std::string> cases[] = {
        {"SETUP rtsp://h/cam?pwd=x/stream=0 RTSP/1.0\r\n", "SETUP rtsp://h/cam?pwd=*** RTSP/1.0\r\n"},
        {"a=control:rtsp://u:p@h/t?password=x\r\n", "a=control:rtsp://h/t?password=***\r\n"},
        {"from RTSP://h/a?pass=1 to rtsp://h/b?pass=2", "from RTSP://h/a?pass=*** to rtsp://h/b?pass=***"},
        {"password=x is no URL", "password=x is no URL"},
        {"://password=x", "://password=x"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(RedactURLsInText(in), want) << in;
}

TEST(RedactRTSPMessage, CredentialsLeaveOnlyTheirScheme) {
    const std::string digest =
        "DESCRIBE rtsp://h/cam?user=admin&password=qsecret RTSP/1.0\r\n"
        "CSeq: 3\r\n"
        "Authorization: Digest username=\"admin\", realm=\"r\", nonce=\"n0nce\", "
        "uri=\"rtsp://h:554/cam?user=admin&password=qsecret\", response=\"0123abcd\"\r\n"
        "User-Agent: x\r\n\r\n";
    EXPECT_EQ(RedactRTSPMessage(digest),
              "DESCRIBE rtsp://h/cam?user=admin&password=*** RTSP/1.0\r\n"
              "CSeq: 3\r\n"
              "Authorization: Digest ***\r\n"
              "User-Agent: x\r\n\r\n");
    const std::pair<std::string, std::string> cases[] = {
        {"authorization:Basic YWRtaW46cXNlY3JldA==\n", "authorization: Basic ***\n"},
        {"Proxy-Authorization: Basic YWRtaW46cXNlY3JldA==", "Proxy-Authorization: Basic ***"},
        {"Authorization: Digest username=\"a\",response=\"b\"\r\n", "Authorization: Digest ***\r\n"},
        {"WWW-Authenticate: Basic realm=\"cam\"\r\n", "WWW-Authenticate: Basic realm=\"cam\"\r\n"},
        {"RTSP/1.0 200 OK\r\nContent-Base: rtsp://h/cam?pwd=qsecret/\r\n\r\n",
         "RTSP/1.0 200 OK\r\nContent-Base: rtsp://h/cam?pwd=***\r\n\r\n"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(RedactRTSPMessage(in), want) << in;
}
