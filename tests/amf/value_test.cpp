#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "amf/hex.hpp"
#include "amf/value.hpp"

using namespace camrelay::amf;

TEST(AmfObject, KeepsInsertionOrderAndReplacesInPlace) {
    for (int n : {3, 40}) {  // below and above the size that builds a hash index
        Object o;
        for (int i = n - 1; i >= 0; --i) o.Set("k" + std::to_string(i), i);
        o.Set("k1", "one");
        ASSERT_EQ(o.size(), size_t(n));
        int want = n - 1;
        for (const auto& [k, v] : o) {
            EXPECT_EQ(k, "k" + std::to_string(want)) << n;
            --want;
        }
        ASSERT_NE(o.Find("k1"), nullptr);
        EXPECT_EQ(*o.Find("k1"), Value("one"));
        EXPECT_EQ(*o.Find("k0"), Value(0));
        EXPECT_EQ(o.Find("k" + std::to_string(n)), nullptr);
        EXPECT_FALSE(o.Contains("missing"));
        *o.Find("k0") = true;
        EXPECT_EQ(*o.Find("k0"), Value(true));
    }
}

TEST(AmfObject, EqualityIgnoresOrder) {
    Object a{{"x", 1}, {"y", "s"}};
    Object b{{"y", "s"}, {"x", 1.0}};
    EXPECT_EQ(a, b);
    b.Set("x", 2);
    EXPECT_NE(a, b);
    b = Object{{"y", "s"}};
    EXPECT_NE(a, b);
    EXPECT_NE(b, a);
    Object c{{"x", 1}, {"z", "s"}};
    EXPECT_NE(a, c);
}

TEST(AmfValue, IntegersKeepTheirKindWhenTheyFit) {
    EXPECT_TRUE(Value(5).Is<int32_t>());
    EXPECT_TRUE(Value(int16_t(-5)).Is<int32_t>());
    EXPECT_TRUE(Value(uint16_t(65535)).Is<int32_t>());
    EXPECT_TRUE(Value(uint32_t(0x7fffffff)).Is<int32_t>());
    EXPECT_TRUE(Value(uint32_t(0x80000000)).Is<double>());
    EXPECT_EQ(Value(uint32_t(0xffffffff)).Number(), 4294967295.0);
    EXPECT_TRUE(Value(int64_t(1)).Is<double>());
    EXPECT_TRUE(Value(uint64_t(1)).Is<double>());
    EXPECT_TRUE(Value(true).Is<bool>());
    EXPECT_TRUE(Value("s").Is<std::string>());
    char text[] = "t";
    EXPECT_EQ(Value(text), Value("t"));  // a string, not a bool
    EXPECT_TRUE(Value(nullptr).IsNull());
    EXPECT_FALSE(Value("s").Number());
    EXPECT_EQ(Value(7).Number(), 7.0);
}

TEST(AmfValue, EqualityComparesNumbersByValue) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_NE(Value(1), Value(1.5));
    EXPECT_NE(Value(1), Value(true));
    EXPECT_NE(Value(1), Value("1"));
    EXPECT_EQ(Value(std::nan("")), Value(std::nan("")));
    EXPECT_EQ(Value(Array{1, "a"}), Value(Array{1.0, "a"}));
    EXPECT_NE(Value(Array{1}), Value(Bytes{1}));
    EXPECT_NE(Value(Object{}), Value(TypedObject{"", {}}));
    EXPECT_EQ(Value(TypedObject{"C", {{"a", 1}}}), Value(TypedObject{"C", {{"a", 1.0}}}));
    EXPECT_NE(Value(TypedObject{"C", {}}), Value(TypedObject{"D", {}}));
}

TEST(AmfValue, TimesAreWholeSeconds) {
    using namespace std::chrono;
    Value v(sys_time<milliseconds>(milliseconds(1500)));
    ASSERT_TRUE(v.Is<Time>());
    EXPECT_EQ(v.As<Time>()->time_since_epoch(), seconds(1));
    Value neg(sys_time<milliseconds>(milliseconds(-1500)));
    EXPECT_EQ(neg.As<Time>()->time_since_epoch(), seconds(-2));
}
