#include <gtest/gtest.h>

#include <regex>

#include "util/logger.hpp"
#include "util/text.hpp"

using namespace camrelay;

namespace {
struct CaptureSink : LogInterface {
    std::vector<std::string> lines;
    void Print(const std::vector<TextValue>& v) override { lines.push_back("P|" + SprintValues(v)); }
    void Printf(std::string_view f, const std::vector<TextValue>& v) override { lines.push_back(SprintfValues(f, v)); }
    void Println(const std::vector<TextValue>& v) override { lines.push_back("L|" + SprintlnValues(v)); }
};
struct Named {
    std::string String() const { return "named"; }
};
}  // namespace

TEST(Logger, LineLayouts) {
    auto sink = std::make_shared<CaptureSink>();
    Logger log(sink, "[RTSP]");
    log.Println("a", 5, Named{});
    log.Printf("x=%d %s %v\n", 7, "s", Named{});
    log.Print("a", "b", 1, 2);
    log.Println();
    ASSERT_EQ(sink->lines.size(), 4u);
    const std::string ts = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})";
    EXPECT_TRUE(std::regex_match(sink->lines[0], std::regex("L\\|\\[RTSP\\] " + ts + R"( logger_test:\d+: a 5 named\n)")))
        << sink->lines[0];
    // A format ending in a newline gives an empty line after it.
    EXPECT_TRUE(std::regex_match(sink->lines[1], std::regex("L\\|\\[RTSP\\] " + ts + R"( logger_test:\d+: x=7 s named\n\n)")))
        << sink->lines[1];
    // Print runs string operands together; blanks only between two non-strings.
    EXPECT_TRUE(std::regex_match(sink->lines[2], std::regex("P\\|\\[RTSP\\]" + ts + R"(logger_test:\d+:ab1 2)")))
        << sink->lines[2];
    EXPECT_TRUE(std::regex_match(sink->lines[3], std::regex("L\\|\\[RTSP\\] " + ts + R"( logger_test:\d+:\n)")))
        << sink->lines[3];
}

TEST(Logger, ShortFileName) {
    EXPECT_EQ(ShortFileName("/a/b/rtsp-session.cpp"), "rtsp-session");
    EXPECT_EQ(ShortFileName("/x.y.z"), "/x");  // the only slash is the first character
    EXPECT_EQ(ShortFileName("plain"), "plain");
    EXPECT_EQ(FileLine(std::source_location()).file, "???");
}

TEST(Sprintf, Directives) {
    EXPECT_EQ(Sprintf("%s|%d|%v|%+v|%%|%x", "a", 12, Named{}, Error("e"), 255), "a|12|named|e|%|ff");
    EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
}
