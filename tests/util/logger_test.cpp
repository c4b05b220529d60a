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

TEST(LogLimiter, OneLineAnIntervalCountingTheRest) {
    using namespace std::chrono;
    LogLimiter limit(minutes(1));
    const auto t0 = steady_clock::now();
    uint64_t held = 99;
    ASSERT_TRUE(limit.Allow(t0, held));
    EXPECT_EQ(held, 0u);
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(limit.Allow(t0 + seconds(i % 59), held));
    ASSERT_TRUE(limit.Allow(t0 + seconds(60), held));
    EXPECT_EQ(held, 100u);
    EXPECT_FALSE(limit.Allow(t0 + seconds(119), held));
    ASSERT_TRUE(limit.Allow(t0 + seconds(200), held));
    EXPECT_EQ(held, 1u);
}

TEST(CutForLog, KeepsShortTextsAndCutsLongOnes) {
    EXPECT_EQ(CutForLog("short"), "short");
    EXPECT_EQ(CutForLog(std::string(kMaxLoggedBody, 'x')), std::string(kMaxLoggedBody, 'x'));
    const std::string big(4 << 20, 'y');
    const std::string cut = CutForLog(big);
    EXPECT_LT(cut.size(), kMaxLoggedBody + 64);
    EXPECT_EQ(cut.substr(0, kMaxLoggedBody), big.substr(0, kMaxLoggedBody));
    EXPECT_NE(cut.find(std::to_string(big.size() - kMaxLoggedBody) + " more bytes not logged"), std::string::npos);
    EXPECT_EQ(CutForLog("abcdef", 3), "abc\n... (3 more bytes not logged)");
}
