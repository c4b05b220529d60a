/*
 * Feeds NewRequest literal RTSP request heads and checks the method, URL, version and headers it
 * reads from them, then checks how a hand-built Request is written out as text and how it reports
 * its body length. NewRequest's result is tested for truth before it is dereferenced, because an
 * unusable first line yields an empty result. No sockets are involved.
 */
#include <gtest/gtest.h>

#include "rtsp/request.hpp"

using namespace camrelay;

TEST(NewRequest, ParsesHeadLinesAsSent) {
    // The fourth word, "extra", shows that words after the version are tolerated; Content must
    // still hold the head byte for byte.
    const std::string head =
        "OPTIONS rtsp://h/a RTSP/1.0 extra\r\n"
        "CSeq: 2\r\n"
        "Cseq: 3\r\n"
        "Transport: a: b\r\n"
        "Session:   12345;timeout=60  \r\n"
        "NoBlank:x\r\n"
        "Dup: 1\r\n"
        "Dup: 2\r\n";
    auto r = NewRequest(head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Method, "OPTIONS");
    EXPECT_EQ(r->URL, "rtsp://h/a");
    EXPECT_EQ(r->Version, "RTSP/1.0");
    EXPECT_EQ(r->Content, head);
    EXPECT_EQ(r->Body, "");
    const std::map<std::string, std::string> want{
        {"CSeq", "2"},
        {"Cseq", "3"},  // names are case-sensitive: not merged with CSeq
        {"Transport", "a: b"},
        {"Session", "12345;timeout=60"},
        {"Dup", "2"},  // last value wins; "NoBlank:x" has no ": " and is dropped
    };
    EXPECT_EQ(r->Header, want);
}

TEST(NewRequest, RejectsNonRTSPFirstLines) {
    struct Case {
        std::string head;
        bool logged;
    };
    // A first line with three words but a wrong version is logged; one with fewer than three is
    // refused silently.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n", true},
        {"OPTIONS rtsp://h/a rtsp/1.0\r\n", true},  // version prefix is case-sensitive
        {"OPTIONS rtsp://h/a\r\nCSeq: 1\r\n", false},
        {"", false},
        {"   \r\n\r\n", false},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        auto r = NewRequest(c.head);
        // gtest allows one stderr capture at a time, so this round's must end before the next
        // begins.
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(r) << c.head;
        if (c.logged) {
            auto firstLine = c.head.substr(0, c.head.find("\r\n"));
            EXPECT_NE(err.find("invalid rtsp request, line[0] " + firstLine + "\n"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "") << c.head;
        }
    }
}

TEST(NewRequest, WordsSplitOnAnyWhiteSpaceRun) {
    auto r = NewRequest("  DESCRIBE \t rtsp://h/x   RTSP/1.0  \r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Method, "DESCRIBE");
    EXPECT_EQ(r->URL, "rtsp://h/x");
    EXPECT_EQ(r->Version, "RTSP/1.0");
}

TEST(Request, StringAndContentLength) {
    Request r;
    r.Method = "ANNOUNCE";
    r.URL = "rtsp://h/a";
    r.Version = "RTSP/1.0";
    r.Header = {{"CSeq", "1"}, {"Content-Length", "4"}};
    r.Body = "v=0\n";
    EXPECT_EQ(r.String(), "ANNOUNCE rtsp://h/a RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 4\r\n\r\nv=0\n");

    // The whole text must be a number that fits int64_t: "10abc" gives 0, not 10, and the run of
    // nines gives 0 rather than a clamped maximum. A negative value passes through.
    const std::pair<const char*, int64_t> lengths[] = {
        {"10", 10}, {"0", 0}, {"10abc", 0}, {"", 0}, {" 10", 0}, {"-5", -5}, {"+7", 7}, {"99999999999999999999", 0},
    };
    for (auto [text, want] : lengths) {
        r.Header["Content-Length"] = text;
        EXPECT_EQ(r.GetContentLength(), want) << text;
    }
    r.Header.erase("Content-Length");
    EXPECT_EQ(r.GetContentLength(), 0);
}
