#include <gtest/gtest.h>

#include "rtsp/configs.hpp"
#include "rtsp/digest.hpp"

using namespace camrelay;

// Expected responses were computed once with Python's hashlib:
//   H = lambda s: hashlib.md5(s.encode()).hexdigest()
//   H(f"{H(f'{user}:{realm}:{password}')}:{nonce}:{H(f'{method}:{uri}')}")

TEST(DigestAuth, AnswersChallengeFromPullURL) {
    struct Case {
        const char* challenge;
        const char* method;
        const char* url;
        const char* want;
    };
    const Case cases[] = {
        // No port in the URL: the uri gets ":554", user info is dropped from it.
        {R"x(Digest realm="IP Camera(C1234)", nonce="abcdef0123456789", stale="FALSE")x", "DESCRIBE",
         "rtsp://admin:s3cret@192.168.1.10/Streaming/Channels/101",
         R"x(Digest username="admin", realm="IP Camera(C1234)", nonce="abcdef0123456789", )x"
         R"x(uri="rtsp://192.168.1.10:554/Streaming/Channels/101", response="c8683ff3b86eec70b98289368b0546be")x"},
        // Explicit port and query kept; no user info gives empty credentials.
        {R"x(Digest realm="LIVE555 Streaming Media", nonce="n0nce")x", "OPTIONS", "RTSP://cam.local:8554/live?x=1",
         R"x(Digest username="", realm="LIVE555 Streaming Media", nonce="n0nce", uri="rtsp://cam.local:8554/live?x=1", )x"
         R"x(response="6428fd4d18564b72e1f5e12a27c8d06f")x"},
        // "@" and ":" inside the password, escaped "@" in the user name.
        {R"x(Digest nonce="N", realm="R")x", "PLAY", "rtsp://u%40x:p@ss:w@10.0.0.1/a",
         R"x(Digest username="u@x", realm="R", nonce="N", uri="rtsp://10.0.0.1:554/a", )x"
         R"x(response="0abbfd52b0848b8049dc0db178e461aa")x"},
    };
    for (const auto& c : cases) {
        auto got = DigestAuth(c.challenge, c.method, c.url);
        ASSERT_TRUE(got) << got.error().String();
        EXPECT_EQ(*got, c.want);
    }
}

TEST(DigestAuth, Errors) {
    const std::pair<const char*, const char*> cases[] = {
        {R"x(Digest nonce="n")x", "auth error : no realm found"},
        {R"x(Digest stale="x")x", "auth error : no realm found"},
        {R"x(Digest realm="r")x", "auth error : no nonce found"},
        {"Digest realm=\"r\nx\", nonce=\"n\"", "auth error : no realm found"},  // a value never spans lines
    };
    for (auto [challenge, want] : cases) {
        auto got = DigestAuth(challenge, "OPTIONS", "rtsp://h/a");
        ASSERT_FALSE(got) << challenge;
        EXPECT_EQ(got.error().String(), want);
    }
    auto bad = DigestAuth(R"x(Digest realm="r", nonce="n")x", "OPTIONS", "rtsp://user:secret@h:bad/a");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().String().starts_with("Url parse error:")) << bad.error().String();
    EXPECT_EQ(bad.error().String().find("secret"), std::string::npos) << bad.error().String();
}

TEST(FindDigestParam, FirstShortestMatch) {
    EXPECT_EQ(FindDigestParam(R"x(a realm="x" realm="y")x", "realm"), "x");
    EXPECT_EQ(FindDigestParam("realm=\"a\nb\" realm=\"c\"", "realm"), "c");
    EXPECT_EQ(FindDigestParam(R"x(realm="")x", "realm"), "");
    EXPECT_FALSE(FindDigestParam(R"x(realm="open)x", "realm"));
    // The nonce pattern also matches inside "cnonce".
    EXPECT_EQ(FindDigestParam(R"x(cnonce="c1", nonce="n1")x", "nonce"), "c1");
}

namespace {
struct OneUser : AuthInterface {
    Result<std::string> GetPwd(const std::string& user) override {
        if (user == "user") return std::string("pw");
        return Error("unknown");
    }
};

}  // namespace

TEST(CheckAuthTest, StepsAndTheirErrors) {
    OneUser auth;
    // response for user/camrelay/pw, SETUP rtsp://h/t, nonce sess-nonce (hashlib, see above)
    const std::string good = R"x(Digest username="user", realm="camrelay", nonce="sess-nonce", uri="rtsp://h/t", )x"
                             R"x(response="52bf05362dd172b05d3690e300ae816e")x";
    struct Case {
        std::string line;
        const char* method;
        const char* want;  // empty: success
    };
    auto replace = [&](std::string from, std::string to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const Case cases[] = {
        {good, "SETUP", ""},
        {good, "PLAY", "CheckAuth error : response not equal"},  // method is part of the hash
        {replace("52bf05362dd172b05d3690e300ae816e", "52BF05362DD172B05D3690E300AE816E"), "SETUP",
         "CheckAuth error : response not equal"},
        {replace(R"(realm="camrelay")", R"(rlm="camrelay")"), "SETUP", "CheckAuth error : no realm found"},
        {replace(R"(nonce="sess-nonce")", R"(nnce="sess-nonce")"), "SETUP", "CheckAuth error : no nonce found"},
        {replace("sess-nonce", "other"), "SETUP", "CheckAuth error : sessionNonce not same as nonce"},
        {replace("username=", "name="), "SETUP", "CheckAuth error : username not found"},
        {replace("response=", "resp="), "SETUP", "CheckAuth error : response not found"},
        {replace("uri=", "url="), "SETUP", "CheckAuth error : uri not found"},
        {replace(R"(username="user")", R"(username="nobody")"), "SETUP", "CheckAuth error : user not exists"},
        // A cnonce before the nonce is read as the nonce.
        {R"x(Digest cnonce="abc", )x" + good.substr(7), "SETUP", "CheckAuth error : sessionNonce not same as nonce"},
    };
    for (const auto& c : cases) {
        Error err = CheckAuth(c.line, c.method, "sess-nonce", &auth);
        if (*c.want == 0) {
            EXPECT_FALSE(err) << c.line << " -> " << err.String();
        } else {
            EXPECT_EQ(err.String(), c.want) << c.line;
        }
    }
}

TEST(CheckAuthTest, DefaultInterfaceKnowsNoUser) {
    const std::string line = R"x(Digest username="admin", realm="r", nonce="n", uri="u", response="x")x";
    DefaultAuthInterface auth;
    EXPECT_EQ(CheckAuth(line, "DESCRIBE", "n", &auth).String(), "CheckAuth error : user not exists");
    EXPECT_EQ(CheckAuth(line, "DESCRIBE", "n", nullptr).String(), "CheckAuth error : user not exists");
}
