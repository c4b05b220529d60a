/*
 * Checks the text form of a Response and the upkeep of its Content-Length, and how a header value
 * turns from a single text into a list when more values are appended.
 */
#include <gtest/gtest.h>

#include "rtsp/response.hpp"

using namespace camrelay;

TEST(NewResponse, AlwaysCarriesCSeqAndSession) {
    auto r = NewResponse(200, "OK", "3", "", "");
    EXPECT_EQ(r.Version, "RTSP/1.0");
    EXPECT_EQ(r.String(), "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: \r\n\r\n");
    EXPECT_EQ(r.Header.count("Content-Length"), 0u);
}

TEST(Response, SetBodyKeepsContentLength) {
    auto r = NewResponse(200, "OK", "1", "abc", "0123456789");
    EXPECT_EQ(r.HeaderText("Content-Length"), "10");
    r.Header["Public"] = std::string("OPTIONS, DESCRIBE");
    // Headers come out in key order, so Public, added last, stands before Session.
    EXPECT_EQ(r.String(),
              "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 10\r\nPublic: OPTIONS, DESCRIBE\r\nSession: abc\r\n\r\n"
              "0123456789");
    // An empty body removes the header instead of setting it to 0.
    r.SetBody("");
    EXPECT_EQ(r.Header.count("Content-Length"), 0u);
    r.SetBody("xyz");
    EXPECT_EQ(r.HeaderText("Content-Length"), "3");
    EXPECT_EQ(r.Body, "xyz");
}

TEST(HeaderValue, RepeatsBecomeAList) {
    HeaderValue v("a");
    EXPECT_FALSE(v.IsList());
    v.Append("b");
    v.Append("c");
    ASSERT_TRUE(v.IsList());
    EXPECT_EQ(*v.List(), (std::vector<std::string>{"a", "b", "c"}));
    // Text() is null once the value is a list, so callers must check it before dereferencing.
    EXPECT_EQ(v.Text(), nullptr);
    EXPECT_EQ(v.String(), "[a b c]");

    Response r;
    r.Header["WWW-Authenticate"] = v;
    r.Header["Session"] = "s1";
    EXPECT_EQ(r.HeaderText("WWW-Authenticate"), "");  // a list is not one text
    EXPECT_EQ(r.HeaderText("Session"), "s1");
    EXPECT_EQ(r.HeaderText("Missing"), "");
}
