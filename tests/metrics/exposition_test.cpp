#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metrics/exposition.hpp"
#include "metrics/process.hpp"

using namespace camrelay::metrics;

TEST(Exposition, LabelValuesHelpAndNumbers) {
    struct Case {
        std::string in, label, help;
    };
    const std::vector<Case> cases = {
        {"cam1", "cam1", "cam1"},
        {R"(a"b)", R"(a\"b)", R"(a"b)"},
        {R"(a\b)", R"(a\\b)", R"(a\\b)"},
        {"a\nb", R"(a\nb)", R"(a\nb)"},
        {"\\n", R"(\\n)", R"(\\n)"},  // a backslash before n is no line feed
        {"tab\there", "tab\there", "tab\there"},
        {"汉字", "汉字", "汉字"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(EscapeLabelValue(c.in), c.label);
        EXPECT_EQ(EscapeHelp(c.in), c.help);
    }

    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, std::string>> values = {
        {0, "0"}, {1, "1"}, {-3, "-3"}, {1.5, "1.5"}, {0.1, "0.1"}, {1234567890123.0, "1234567890123"},
        {1e20, "1e+20"}, {inf, "+Inf"}, {-inf, "-Inf"}, {std::nan(""), "NaN"},
    };
    for (const auto& [v, want] : values) EXPECT_EQ(FormatValue(v), want) << v;
}

TEST(Exposition, FamiliesAndSamples) {
    TextWriter w;
    w.Family("camrelay_x_total", TextWriter::Type::Counter, "Things \\ counted\nby \"kind\".");
    w.Sample("camrelay_x_total", {{"id", "a\"b\\c\nd"}, {"kind", "k"}}, uint64_t{18446744073709551615u});
    w.Sample("camrelay_x_total", {}, 2.0);
    w.Family("camrelay_g", TextWriter::Type::Gauge, "G.");
    w.Sample("camrelay_g", 0.25);
    EXPECT_EQ(w.Text(),
              "# HELP camrelay_x_total Things \\\\ counted\\nby \"kind\".\n"
              "# TYPE camrelay_x_total counter\n"
              "camrelay_x_total{id=\"a\\\"b\\\\c\\nd\",kind=\"k\"} 18446744073709551615\n"
              "camrelay_x_total 2\n"
              "# HELP camrelay_g G.\n"
              "# TYPE camrelay_g gauge\n"
              "camrelay_g 0.25\n");
}

TEST(ProcessFigures, StatLineAndLiveProcess) {
    // The command name may hold blanks and parentheses of its own.
    const std::string line =
        "4242 (cam (relay) x) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 75 0 0 20 0 7 0 123456 "
        "100000000 2048 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0";
    StatFields f;
    ASSERT_TRUE(ParseProcStat(line, f));
    EXPECT_EQ(f.utimeTicks, 250u);
    EXPECT_EQ(f.stimeTicks, 75u);
    EXPECT_EQ(f.threads, 7);
    EXPECT_EQ(f.startTicks, 123456u);
    EXPECT_EQ(f.rssPages, 2048);
    EXPECT_FALSE(ParseProcStat("4242 (short) S 1 2 3", f));
    EXPECT_FALSE(ParseProcStat("no parenthesis at all", f));

    auto p = ReadProcessFigures();
    ASSERT_TRUE(p);
    EXPECT_GE(p->threads, 1);
    EXPECT_GT(p->residentBytes, 1 << 20);
    EXPECT_GE(p->openFds, 3);  // at least the standard streams
    EXPECT_GE(p->maxFds, p->openFds);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Started before now, and not before this test binary could have started.
    EXPECT_LE(p->startTimeSeconds, now + 1);
    EXPECT_GT(p->startTimeSeconds, now - 3600);
}
