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
