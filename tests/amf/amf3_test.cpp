/*
 * Hand-written AMF3 byte strings go through the decoder and are compared with expected values or
 * exact error texts, and values go through the encoder and are compared with expected bytes. The
 * last test chains the two and expects to get its input back. A Decoder carries its string, trait
 * and object reference tables from one call to the next, so the table-driven cases build a new one
 * per case, and a few tests reuse one on purpose to check that carry-over. Two more tests feed
 * compact input that references make huge or deep, and a third fills the tables, to pin the limits
 * that stop them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "amf/amf.hpp"
#include "amf/hex.hpp"

using namespace camrelay;
using namespace camrelay::amf;
using camrelay::testing::Cat;
using camrelay::testing::Hex;
using camrelay::testing::ToHex;

namespace {

// Builds a date from whole seconds since the epoch.
Time Seconds(int64_t s) { return Time(std::chrono::seconds(s)); }

// Uses a fresh decoder, so the input can only refer to values inside itself. Leftover bytes are
// checked only after a success, since a failed decode may stop anywhere.
Result<Value> DecodeOne(const std::vector<uint8_t>& b) {
    Decoder d;
    Reader r(b);
    auto v = d.Decode(r, AMF3);
    if (v) {
        EXPECT_TRUE(r.AtEnd()) << ToHex(b);
    }
    return v;
}

// A failure comes back as text, so it shows up as a mismatch against the expected hex instead of
// ending the table loop. The returned count must also equal the bytes written.
std::string Encoded(const Value& v) {
    Writer w;
    auto n = Encoder().EncodeAmf3(w, v);
    if (!n) return "error: " + n.error().String();
    EXPECT_EQ(*n, w.size());
    return ToHex(w);
}

// U29 of n as one byte, for small table indexes and lengths.
std::vector<uint8_t> Ref(uint32_t index) { return {uint8_t(index << 1)}; }

}  // namespace

TEST(Amf3Decode, EveryMarker) {
    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        Value want;
    };
    // Integers are U29: seven bits per byte, with a full eight in a fourth byte, and bit 28 is the
    // sign. So c0 80 80 00 gives 0x10000000, which reads as -0x10000000. In the object header the
    // low bits mean inline object, inline traits, external and dynamic, and the rest is the sealed
    // member count: 0x13 is one sealed member, 0x0b none but dynamic, 0x1b both. The dates hold
    // 1500 and -1500 milliseconds.
    const Case cases[] = {
        {"undefined", Hex("00"), Null()},
        {"null", Hex("01"), Null()},
        {"false", Hex("02"), false},
        {"true", Hex("03"), true},
        {"integer 127", Hex("04 7f"), 127},
        {"integer -1", Hex("04 ff ff ff ff"), -1},
        {"integer 128", Hex("04 81 00"), 128},
        {"largest positive integer", Hex("04 bf ff ff ff"), 0x0fffffff},
        {"most negative integer", Hex("04 c0 80 80 00"), -0x10000000},
        {"three-byte integer", Hex("04 ff ff 7f"), 0x1fffff},
        {"double", Hex("05 3ff8000000000000"), 1.5},
        {"string", Hex("06 07 616263"), "abc"},
        {"xml document", Hex("07 09 3c612f3e"), "<a/>"},
        {"xml", Hex("0b 09 3c612f3e"), "<a/>"},
        {"date drops the sub-second part", Hex("08 01 4097700000000000"), Seconds(1)},
        {"negative date truncates toward zero", Hex("08 01 c097700000000000"), Seconds(-1)},
        {"array", Hex("09 03 01 04 01"), Array{1}},
        {"dynamic object", Hex("0a 0b 01 03 61 04 01 01"), Object{{"a", 1}}},
        {"sealed object drops its class", Hex("0a 13 03 43 03 61 04 05"), Object{{"a", 5}}},
        {"sealed and dynamic members", Hex("0a 1b 01 03 61 04 01 03 62 06 01 01"), Object{{"a", 1}, {"b", ""}}},
        {"byte array", Hex("0c 05 0102"), Bytes{1, 2}},
    };
    for (const auto& c : cases) {
        auto v = DecodeOne(c.in);
        // A failed decode has no value to compare, so this has to stop the test before the
        // dereference below.
        ASSERT_TRUE(v) << c.name << ": " << v.error().String();
        EXPECT_EQ(*v, c.want) << c.name;
        // The held alternative is checked separately, so an integer that comes back as a double of
        // the same number is caught even if Value equality would let it pass.
        EXPECT_EQ(v->variant().index(), c.want.variant().index()) << c.name;
    }
}

TEST(Amf3Decode, ReferencesNameEarlierValuesOfTheSameDecoder) {
    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        std::vector<Value> want;
    };
    const Object a1{{"a", 1}};
    // A low bit of 0 marks a reference and the remaining bits are the index, so 06 00 is string 0
    // while 06 01 is an inline string of length 0. Objects use a second bit for traits: 0a 01 is
    // an inline object whose traits are entry 0. In 0a 13 00 02 the traits are inline again, but
    // the class name is string 0 and the member name string 1.
    const Case cases[] = {
        {"string", Hex("06 07 616263 06 00 06 01"), {"abc", "abc", ""}},
        {"object", Hex("0a 0b 01 03 61 04 01 01 0a 00"), {a1, a1}},
        {"array", Hex("09 03 01 04 01 09 00"), {Array{1}, Array{1}}},
        {"array inside an array", Hex("09 03 01 04 01 09 05 01 09 00 09 00"),
         {Array{1}, Array{Array{1}, Array{1}}}},
        {"trait by reference", Hex("0a 13 03 43 03 61 04 05 0a 01 04 07"), {Object{{"a", 5}}, Object{{"a", 7}}}},
        {"class and member names by reference", Hex("0a 13 03 43 03 61 04 05 0a 13 00 02 04 09"),
         {Object{{"a", 5}}, Object{{"a", 9}}}},
        {"date", Hex("08 01 4097700000000000 08 00"), {Seconds(1), Seconds(1)}},
        {"xml", Hex("07 03 78 0b 00"), {"x", "x"}},
        {"byte array", Hex("0c 03 ff 0c 00"), {Bytes{0xff}, Bytes{0xff}}},
        // The object's slot is taken before its members: the array is entry 1.
        {"object slot comes first", Hex("0a 0b 01 03 61 09 03 01 04 02 01 09 02"),
         {Object{{"a", Array{2}}}, Array{2}}},
        // A reference to an object still being decoded sees no members yet.
        {"object referring to itself", Hex("0a 0b 01 03 61 0a 00 01"), {Object{{"a", Null()}}}},
    };
    for (const auto& c : cases) {
        // Indexes count from empty tables, so a decoder shared between cases would shift them all.
        Decoder d;
        auto b = d.DecodeBatch(c.in, AMF3);
        EXPECT_TRUE(b.Clean()) << c.name << ": " << b.Err.String();
        EXPECT_EQ(b.Values, c.want) << c.name;
    }

    // Looks at the tables directly. Class and member names join the same string table as string
    // values, in the order they are read.
    Decoder d;
    auto b = d.DecodeBatch(Hex("06 07 616263 06 01 0a 13 03 43 03 61 04 05"), AMF3);
    ASSERT_TRUE(b.Clean());
    EXPECT_EQ(d.StringRefs(), (std::vector<std::string>{"abc", "C", "a"}));  // never the empty string
    ASSERT_EQ(d.TraitRefs().size(), 1u);
    EXPECT_EQ(d.TraitRefs()[0].Type, "C");
    EXPECT_FALSE(d.TraitRefs()[0].Dynamic);
    EXPECT_EQ(d.TraitRefs()[0].Properties, std::vector<std::string>{"a"});
    // Just the object is counted; strings take no slot in this table.
    ASSERT_EQ(d.ObjectRefs().size(), 1u);
}

TEST(Amf3Decode, TablesSpanValuesAndMessages) {
    // References reach back across the AMF0-to-AMF3 switch and across
    // messages decoded by the same decoder.
    Decoder d;
    // The marker 11 switches a value inside an AMF0 batch to AMF3. The AMF0 string "a" gets no
    // table entry, which is why index 0 in the next batch means "abc".
    auto first = d.DecodeBatch(Hex("02 0001 61 11 06 07 616263"), AMF0);
    EXPECT_TRUE(first.Clean()) << first.Err.String();
    EXPECT_EQ(first.Values, (std::vector<Value>{"a", "abc"}));
    auto second = d.DecodeBatch(Hex("11 06 00"), AMF0);
    EXPECT_TRUE(second.Clean()) << second.Err.String();
    EXPECT_EQ(second.Values, (std::vector<Value>{"abc"}));
}

TEST(Amf3Decode, ErrorTexts) {
    struct Case {
        std::vector<uint8_t> in;
        std::string want;
    };
    // Texts are matched whole, with the outermost context first, so rewording any wrapped error
    // changes several rows. Counts are compared with the bytes left before any element is read: ff
    // ff ff ff is 0x1fffffff, and shifting off the inline flag gives 268435455 elements with
    // nothing behind them. For traits the shift is four bits, so ff ff ff f3 gives 33554431. Rows
    // starting with 0c 01 or 08 01 first put a byte array or date in slot 0, so that the following
    // reference finds the wrong kind.
    const Case cases[] = {
        {Hex("0d"), "decode amf3: unsupported type 13"},
        {Hex("04"), "EOF"},
        {Hex("04 80"), "EOF"},
        {Hex("05 00"), "amf3 decode: unable to read double: decode read bytes failed: expected 8 got 1"},
        {Hex("06"),
         "amf3 decode: unable to decode string reference and length: amf3 decode: unable to decode reference int: "
         "EOF"},
        {Hex("06 07 61"), "amf3 decode: unable to read string: decode read bytes failed: expected 3 got 1"},
        {Hex("06 00"), "amf3 decode: string reference 0 out of range (0 strings)"},
        {Hex("07 07 61"), "amf3 decode: unable to read xml string: decode read bytes failed: expected 3 got 1"},
        {Hex("07"),
         "amf3 decode: unable to decode xml reference and length: amf3 decode: unable to decode reference int: EOF"},
        {Hex("08 01 4097700000000000 07 00"), "amf3 decode: cannot coerce object reference into xml string"},
        {Hex("08 01 00"), "amf3 decode: unable to read double: decode read bytes failed: expected 8 got 1"},
        {Hex("08"),
         "amf3 decode: unable to decode date reference and length: amf3 decode: unable to decode reference int: "
         "EOF"},
        {Hex("0c 01 08 00"), "amf3 decode: unable to extract time from date object references"},
        {Hex("08 01 7ff8000000000000"), "amf3 decode: date nan ms out of range"},
        {Hex("08 01 7ff0000000000000"), "amf3 decode: date inf ms out of range"},
        {Hex("09 03 03 61 04 01"), "amf3 decode: array key is not empty, can't handle associative array"},
        {Hex("09 03"),
         "amf3 decode: unable to read key for array: amf3 decode: unable to decode string reference and length: "
         "amf3 decode: unable to decode reference int: EOF"},
        {Hex("09 03 01 0d"), "amf3 decode: array element could not be decoded: decode amf3: unsupported type 13"},
        {Hex("09 ff ff ff ff 01"), "amf3 decode: array count 268435455 exceeds the 0 bytes left"},
        {Hex("09 00"), "amf3 decode: object reference 0 out of range (0 objects)"},
        {Hex("0c 01 09 00"), "amf3 decode: unable to extract array from object references"},
        {Hex("09 01 01 0c 00"), "amf3 decode: unable to convert object ref to bytes"},
        {Hex("0c 07 01"), "amf3 decode: unable to read bytearray: decode read bytes failed: expected 3 got 1"},
        {Hex("0c"),
         "amf3 decode: unable to decode byte array reference and length: amf3 decode: unable to decode reference "
         "int: EOF"},
        {Hex("0a"),
         "amf3 decode: unable to decode object reference and length: amf3 decode: unable to decode reference int: "
         "EOF"},
        {Hex("0a 00"), "amf3 decode: object reference 0 out of range (0 objects)"},
        {Hex("0a 01"), "amf3 decode: trait reference 0 out of range (0 traits)"},
        {Hex("0a 03"),
         "amf3 decode: unable to read trait type for object: amf3 decode: unable to decode string reference and "
         "length: amf3 decode: unable to decode reference int: EOF"},
        {Hex("0a 23 01 03 61 06"),
         "amf3 decode: unable to read trait property for object: amf3 decode: string reference 3 out of range (1 "
         "strings)"},
        {Hex("0a ff ff ff f3 01"), "amf3 decode: trait property count 33554431 exceeds the 0 bytes left"},
        {Hex("0a 13 01 03 61 0d"), "amf3 decode: unable to decode object property: decode amf3: unsupported type 13"},
        {Hex("0a 13 01 03 61"), "amf3 decode: object property count 1 exceeds the 0 bytes left"},
        {Hex("0a 0b 01"),
         "amf3 decode: unable to decode dynamic key: amf3 decode: unable to decode string reference and length: "
         "amf3 decode: unable to decode reference int: EOF"},
        {Hex("0a 0b 01 03 61 0d"), "amf3 decode: unable to decode dynamic value: decode amf3: unsupported type 13"},
        {Hex("0a 07 07 6f626a"), "amf3 decode: unable to decode external type obj, no handler"},
    };
    for (const auto& c : cases) {
        Decoder d;
        auto b = d.DecodeBatch(c.in, AMF3);
        EXPECT_EQ(b.Err.String(), c.want) << ToHex(c.in);
    }

    // The table goes through the batch call, which picks the method by marker. Here the XML method
    // is called directly and told to check the marker itself, which reaches its own marker error.
    Decoder d;
    auto in = Hex("06 01");
    Reader r(in);
    auto x = d.DecodeAmf3Xml(r, true);
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().String(), "decode assert marker failed: expected 7 or 11, got 6");
}

TEST(Amf3Decode, FlexMessages) {
    // Header 07 means inline traits with an external body. The body is three groups of flags, each
    // followed by the fields its bits announce: 01 announces the body "hi", 00 nothing, and 02 one
    // value with no known name. That value is stored as extra_0_1, for flag byte 0, bit 1.
    const auto dsk = Hex("0a 07 07 44534b  01 06 05 6869  00  02 04 05");
    auto v = DecodeOne(dsk);
    ASSERT_TRUE(v) << v.error().String();
    EXPECT_EQ(*v, Value(Object{{"body", "hi"}, {"extra_0_1", 5}}));

    // Two abstract flag bytes: body, then messageIdBytes of the second set;
    // then the async part's correlationId.
    const auto dsa = Hex("0a 07 07 445341  81 02 04 01 0c 03 aa  01 06 03 63");
    // A set high bit in a flag byte says that another follows, so 81 02 is a single set of two
    // bytes whose lower bits announce one field each.
    v = DecodeOne(dsa);
    ASSERT_TRUE(v) << v.error().String();
    EXPECT_EQ(*v, Value(Object{{"body", 1}, {"messageIdBytes", Bytes{0xaa}}, {"correlationId", "c"}}));

    // The length byte 43 stands for 33 characters, (33 << 1) | 1. After the class name comes one
    // ordinary AMF3 value, the array, which becomes the result.
    const auto ac = Cat({Hex("0a 07 43"), Hex("666c65782e6d6573736167696e672e696f2e4172726179436f6c6c656374696f6e"),
                         Hex("09 05 01 04 01 04 02")});
    // The decoder is kept here instead of using DecodeOne, because its object table is checked
    // afterwards.
    Decoder d;
    Reader r(ac);
    v = d.DecodeAmf3(r);
    ASSERT_TRUE(v) << v.error().String();
    EXPECT_EQ(*v, Value(Array{1, 2}));
    // The reserved slot stays empty, the inner array and the collection follow.
    EXPECT_EQ(d.ObjectRefs(), (std::vector<Value>{Null(), Array{1, 2}, Array{1, 2}}));

    struct Case {
        std::vector<uint8_t> in;
        std::string want;
    };
    // These pin how the nested parts name themselves in an error. In the third row 80 promises
    // another flag byte and the input ends. In the fourth, the first two groups are empty, and the
    // flags 82 02 announce a field at byte 0, bit 1, whose marker 0d is unsupported; the text
    // gives both the position and the flag bytes.
    const Case cases[] = {
        {Hex("0a 07 07 44534b"),
         "amf3 decode: unable to decode dsk: unable to decode async for ack: unable to decode abstract for async: "
         "unable to decode abstract external: unable to read flags: unable to read flags: EOF"},
        {Hex("0a 07 07 445341 01 0d"),
         "amf3 decode: unable to decode dsa: unable to decode abstract for async: unable to decode abstract "
         "external: unable to decode external field body 0 0 ({0x1}): decode amf3: unsupported type 13"},
        {Hex("0a 07 07 445341 00 80"),
         "amf3 decode: unable to decode dsa: unable to decode async external: unable to read flags: unable to read "
         "flags: EOF"},
        {Hex("0a 07 07 44534b 00 00 82 02 0d"),
         "amf3 decode: unable to decode dsk: unable to decode ack external: unable to decode post-external field 0 "
         "1 ({0x82, 0x2}): decode amf3: unsupported type 13"},
        {Hex("0a 07 43 666c65782e6d6573736167696e672e696f2e4172726179436f6c6c656374696f6e"),
         "amf3 decode: unable to decode ac: cannot decode child of array collection: EOF"},
    };
    for (const auto& c : cases) {
        Decoder dd;
        auto b = dd.DecodeBatch(c.in, AMF3);
        EXPECT_EQ(b.Err.String(), c.want) << ToHex(c.in);
    }
}

TEST(Amf3Decode, RegisteredExternalHandlers) {
    Decoder d;
    // The handler is called once the class name has been read and continues on the same reader, so
    // it must consume exactly its own body. Its result is used as it stands, which is how the
    // class name survives here.
    d.RegisterExternalHandler("my.Cls", [](Decoder& dec, Reader& r) -> Result<Value> {
        auto v = dec.DecodeAmf3(r);
        if (!v) return v.error();
        return Value(TypedObject{"my.Cls", Object{{"inner", *v}}});
    });
    // Two objects of the class: the first wraps the integer 5, the second names its class by
    // reference to string 0 and then fails on marker 0d inside the handler.
    auto in = Hex("0a 07 0d 6d792e436c73 04 05  0a 07 00 0d");
    auto b = d.DecodeBatch(in, AMF3);
    EXPECT_EQ(b.Err.String(),
              "amf3 decode: unable to call external decoder for type my.Cls: decode amf3: unsupported type 13");
    // The value decoded before the failure is still delivered along with the error.
    ASSERT_EQ(b.Values.size(), 1u);
    EXPECT_EQ(b.Values[0], Value(TypedObject{"my.Cls", Object{{"inner", 5}}}));
}

TEST(Amf3Decode, ReferencesCannotExpandWithoutBound) {
    // Each array holds the previous one twice: a few bytes each, doubling the
    // decoded size every time.
    // Entry 0 is the byte array, entry k the array of level k-1.
    std::vector<uint8_t> laughs = Cat({Hex("09 03 01 0c 83 11"), std::vector<uint8_t>(200, 'x')});
    // Seven bytes per level: a two-element array with an empty key and two references to entry k.
    // Level 12 therefore stands for 4096 copies of the 200 bytes. The largest index byte is 24,
    // well within one U29 byte.
    for (uint32_t k = 1; k <= 12; ++k) laughs.insert(laughs.end(), {0x09, 0x05, 0x01, 0x09, uint8_t(k << 1), 0x09, uint8_t(k << 1)});
    Decoder d;
    auto b = d.DecodeBatch(laughs, AMF3);
    ASSERT_TRUE(b.Clean()) << b.Err.String();
    ASSERT_EQ(b.Values.size(), 13u);
    // One more array naming the biggest one 60 times would hold 2^18 copies.
    std::vector<uint8_t> last{0x09, 0x79, 0x01};  // 60 elements
    // Entry 13 is the level 12 array. Sixty references to it would mean 245760 copies, about 49
    // million payload bytes, which is past the limit of 33554432.
    for (int i = 0; i < 60; ++i) last.insert(last.end(), {0x09, 13 << 1});
    b = d.DecodeBatch(last, AMF3);
    EXPECT_TRUE(b.Values.empty());
    EXPECT_EQ(b.Err.String(), "amf3 decode: array element could not be decoded: decode amf: decoded values exceed "
                              "33554432 bytes");
    // Table growth is bounded the same way when values keep doubling.
    for (uint32_t k = 13; k < 60 && b.Err.String().find("tables") == std::string::npos; ++k) {
        // Doubling resumes from entry 13, one batch per level, until the error names the tables.
        // Stopping k before 60 keeps k << 1 within a single U29 byte.
        b = d.DecodeBatch(std::vector<uint8_t>{0x09, 0x05, 0x01, 0x09, uint8_t(k << 1), 0x09, uint8_t(k << 1)}, AMF3);
    }
    EXPECT_EQ(b.Err.String(), "amf3 decode: reference tables exceed 16777216 bytes");

    // The decoder stays usable.
    auto ok = d.DecodeBatch(Hex("04 05"), AMF3);
    EXPECT_TRUE(ok.Clean());
    EXPECT_EQ(ok.Values, std::vector<Value>{5});
}

TEST(Amf3Decode, ReferencesCannotNestDeeperThanTheLimit) {
    // Each array holds the one before it: one level deeper every 5 bytes.
    std::vector<uint8_t> chain = Hex("09 01 01");
    for (uint32_t k = 1; k < 100; ++k) {
        // From index 64 on, index << 1 needs eight bits and so two bytes. Index 64 gives 128,
        // written 81 00: the high seven bits with the continuation bit set, then the low seven.
        auto ref = k - 1 < 64 ? Ref(k - 1) : std::vector<uint8_t>{uint8_t(0x80 | ((k - 1) >> 6)), uint8_t(((k - 1) << 1) & 0x7f)};
        chain.insert(chain.end(), {0x09, 0x03, 0x01, 0x09});
        chain.insert(chain.end(), ref.begin(), ref.end());
    }
    Decoder d;
    auto b = d.DecodeBatch(chain, AMF3);
    // The first array is one level deep and each later one adds a level, so exactly kMaxDepth
    // values decode before the batch stops. The text below spells out 64, so changing the constant
    // means changing it too.
    EXPECT_EQ(b.Values.size(), size_t(kMaxDepth));
    EXPECT_EQ(b.Err.String(), "amf3 decode: array element could not be decoded: decode amf: values nested deeper than 64");
}

TEST(Amf3Decode, TablesStopGrowingAtTheirLimit) {
    Decoder d;
    // The length 80 c0 80 01 decodes to 2097153, which is (1048576 << 1) | 1.
    std::vector<uint8_t> big = Cat({Hex("0c 80 c0 80 01"), std::vector<uint8_t>(size_t(1) << 20, 'b')});  // 1 MiB
    Error last;
    int decoded = 0;
    // Stops at the first error; 20 rounds are more than the tables can hold, so running out of
    // rounds would itself be a failure.
    for (int i = 0; i < 20 && !last; ++i) {
        Reader r(big);
        auto v = d.Decode(r, AMF3);
        if (v)
            ++decoded;
        else
            last = v.error();
    }
    // Fifteen entries of 1 MiB fit. A sixteenth brings the payload alone to 16777216, the limit
    // itself, so the expected count depends on how the decoder counts right at that edge.
    EXPECT_EQ(decoded, 15);
    EXPECT_EQ(last.String(), "amf3 decode: reference tables exceed 16777216 bytes");
}

TEST(Amf3Encode, BytesOfEachKind) {
    struct Case {
        const char* name;
        Value in;
        std::string want;
    };
    using namespace std::chrono;
    // Only 32-bit integers from 0 to 0x0fffffff take the integer form; negative, larger and 64-bit
    // ones become doubles. Plain objects are written with sealed members: 23 announces two, then
    // come all names in sorted order, then the values in that same order, so {b: 1, a: 2} ends in
    // 04 02 04 01. The date of 1500 milliseconds goes out as 1000, without its sub-second part.
    const Case cases[] = {
        {"null", Value(), "01"},
        {"false", false, "02"},
        {"true", true, "03"},
        {"small int", 5, "04 05"},
        {"largest int that stays an int", uint32_t(0x0fffffff), "04 bf ff ff ff"},
        // Would decode as negative in the integer form.
        {"int past the signed 29-bit range", 0x10000000, "05 41b0000000000000"},
        {"int past the 29-bit limit", 0x20000000, "05 41c0000000000000"},
        {"negative int", -1, "05 bff0000000000000"},
        {"64-bit int is always a double", int64_t(5), "05 4014000000000000"},
        {"double", 1.5, "05 3ff8000000000000"},
        {"string", "abc", "06 07 616263"},
        {"empty string", "", "06 01"},
        {"array", Array{1}, "09 03 01 04 01"},
        {"negative int in an array", Array{-1}, "09 03 01 05 bff0000000000000"},
        {"object with sorted members", Object{{"b", 1}, {"a", 2}}, "0a 23 01 03 61 03 62 04 02 04 01"},
        {"typed object", TypedObject{"C", Object{{"x", true}}}, "0a 13 03 43 03 78 03"},
        {"date", sys_time<milliseconds>(milliseconds(1500)), "08 01 408f400000000000"},
        {"byte array", Bytes{1, 2}, "0c 05 0102"},
    };
    // Passing the expected text through Hex and back evens out its spacing, so rows can group
    // bytes for reading.
    for (const auto& c : cases) EXPECT_EQ(Encoded(c.in), ToHex(Hex(c.want))) << c.name;
}

TEST(Amf3Encode, U29Boundaries) {
    struct Case {
        uint32_t v;
        std::string want;
    };
    // Each pair sits on either side of a length change: 7, 14 and 21 bits for one to three bytes,
    // and 29 for four. 0x200000 is the first to need four, and its layout shifts because the last
    // byte holds eight bits.
    const Case cases[] = {
        {0x7f, "7f"},           {0x80, "81 00"},       {0x3fff, "ff 7f"},
        {0x4000, "81 80 00"},   {0x1fffff, "ff ff 7f"}, {0x200000, "80 c0 80 00"},
        {0x1fffffff, "ff ff ff ff"},
    };
    for (const auto& c : cases) {
        Writer w;
        // The false leaves out the type marker, so only the U29 itself is compared; the read below
        // skips it likewise.
        auto n = Encoder().EncodeAmf3Integer(w, c.v, false);
        ASSERT_TRUE(n);
        EXPECT_EQ(ToHex(w), ToHex(Hex(c.want))) << c.v;
        // And back, through the decoder.
        Decoder d;
        Reader r(w);
        auto back = d.DecodeAmf3Integer(r, false);
        ASSERT_TRUE(back);
        // The decoder returns a signed number, so 0x1fffffff comes back as -1. Masking to 29 bits
        // recovers the value that was written.
        EXPECT_EQ(uint32_t(*back) & 0x1fffffff, c.v);
    }
    Writer w;
    // The first value that no longer fits in 29 bits; it has to be refused, not cut short.
    auto n = Encoder().EncodeAmf3Integer(w, 0x20000000, true);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().String(), "amf3 encode: cannot encode u29 with value 536870912 (out of range)");
}

TEST(Amf3RoundTrip, EncodedValuesDecodeToTheSame) {
    using namespace std::chrono;
    // The 300-character string and the 1000 bytes need two-byte lengths. The member with an empty
    // name works because members are written sealed, with a count; in a dynamic list an empty name
    // marks the end.
    const std::vector<Value> values = {
        Value(),
        true,
        false,
        0,
        0x0fffffff,
        0x10000000,
        -0x10000000,
        3.25,
        std::string(300, 's'),
        "",
        Seconds(1700000000),
        Seconds(-86400),
        Bytes{},
        Bytes(1000, 0x5a),
        Array{},
        Array{Value(Array{Value(Array{})}), "s", "s", Object{}},
        Object{{"z", 1}, {"a", Object{{"nested", Array{1, 2.5, "x"}}}}, {"", true}},
    };
    Writer w;
    // EncodeBatch returns an error, so false here means success.
    ASSERT_FALSE(Encoder().EncodeBatch(w, AMF3, values));
    Decoder d;
    auto b = d.DecodeBatch(w, AMF3);
    EXPECT_TRUE(b.Clean()) << b.Err.String();
    // The values 0x10000000 and -0x10000000 travel as doubles, so only equality is checked, not
    // which number type came back.
    EXPECT_EQ(b.Values, values);

    // The class name is not kept.
    auto typed = DecodeOne(Hex(Encoded(TypedObject{"C", Object{{"x", 1}}})));
    ASSERT_TRUE(typed);
    EXPECT_EQ(*typed, Value(Object{{"x", 1}}));
}
