/*
 * Checks the AMF0 decoder and encoder against hand-written bytes, exact error texts and round
 * trips. Most tests are tables: each row holds input and expected result, and the loop after it
 * runs one row at a time through small helpers that decode or encode a single value with a fresh
 * codec. Other tests call the typed methods directly and watch how far the reader or writer moves.
 * The limits on nesting and memory, the metadata prefix rewrite and the switch to AMF3 inside AMF0
 * are covered too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "amf/amf.hpp"
#include "amf/hex.hpp"

using namespace camrelay;
using namespace camrelay::amf;
using camrelay::testing::Amf0Str;
using camrelay::testing::Cat;
using camrelay::testing::Hex;
using camrelay::testing::ToHex;

namespace {

// ffmpeg's connect command when it plays rtmp://127.0.0.1:19351/live/...
const char* kFfmpegConnect =
    "020007636f6e6e656374003ff00000000000000300036170700200046c6976650008666c61736856657202000d4c4e58"
    "20392c302c3132342c320005746355726c02001b72746d703a2f2f3132372e302e302e313a31393335312f6c69766500"
    "04667061640100000c6361706162696c697469657300402e000000000000000b617564696f436f646563730040afce00"
    "00000000000b766964656f436f6465637300406f800000000000000d766964656f46756e6374696f6e003ff000000000"
    "0000000009";

// The decoder is new on each call, so limits used up by one input cannot affect the next. The
// consumed count is filled in on failure as well, and then tells how far reading got.
Result<Value> DecodeOne(const std::vector<uint8_t>& b, size_t* consumed = nullptr) {
    Decoder d;
    Reader r(b);
    auto v = d.Decode(r, AMF0);
    if (consumed) *consumed = r.Offset();
    return v;
}

std::vector<uint8_t> EncodeOne(const Value& v) {
    Writer w;
    // The encoder returns the number of bytes it wrote. As the writer starts empty, that number
    // must equal its size.
    auto n = Encoder().EncodeAmf0(w, v);
    // EXPECT does not stop the run, so after a failure the caller still gets whatever was written
    // and its own comparison reports the difference.
    EXPECT_TRUE(n) << n.error().String();
    if (n) {
        EXPECT_EQ(*n, w.size());
    }
    return w;
}

// Nested strict arrays, `levels` deep, the innermost empty.
std::vector<uint8_t> NestedArrays(int levels) {
    std::vector<uint8_t> b;
    // Marker 0x0A and a count of 1 make the next array the only element. Two levels give 0A
    // 00000001 0A 00000000, ten bytes.
    for (int i = 0; i < levels - 1; ++i) b.insert(b.end(), {0x0A, 0, 0, 0, 1});
    b.insert(b.end(), {0x0A, 0, 0, 0, 0});
    return b;
}

}  // namespace

TEST(Amf0Decode, EveryMarkerThatCarriesAValue) {
    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        Value want;
    };
    // In the object row, 0003 617070 is the key length and "app", 02 0004 6c697665 is the string
    // "live", and 0000 09 is an empty key followed by the end marker. Numbers are big-endian
    // doubles: 403f000000000000 has exponent 4 and fraction 1.9375, which is 31.
    const Case cases[] = {
        {"string", Hex("02 0007 636f6e6e656374"), "connect"},
        {"number", Hex("00 403f000000000000"), 31.0},
        {"false", Hex("01 00"), false},
        {"true", Hex("01 01"), true},
        {"object", Hex("03 0003 617070 02 0004 6c697665 0000 09"), Object{{"app", "live"}}},
        {"null", Hex("05"), Null()},
        {"undefined", Hex("06"), Null()},
        {"unsupported", Hex("0d"), Null()},
        // The count of an ECMA array is advisory: here it says 0 for one member.
        {"ecma array", Hex("08 00000000 0001 61 00 3ff0000000000000 0000 09"), Object{{"a", 1.0}}},
        {"strict array", Hex("0a 00000002 00 4000000000000000 02 0001 62"), Array{2.0, "b"}},
        {"date is its milliseconds", Hex("0b 4097700000000000 0000"), 1500.0},
        {"long string", Hex("0c 00000003 616263"), "abc"},
        {"xml document", Hex("0f 00000004 3c612f3e"), "<a/>"},
        {"typed object", Hex("10 0001 43 0001 78 01 01 0000 09"), TypedObject{"C", Object{{"x", true}}}},
        {"repeated key keeps the last value",
         Hex("03 0001 61 00 3ff0000000000000 0001 61 00 4000000000000000 0000 09"), Object{{"a", 2.0}}},
        {"nested", Hex("03 0001 6f 03 0001 61 0a 00000001 05 0000 09 0000 09"),
         Object{{"o", Object{{"a", Array{Null()}}}}}},
        {"empty string as the last value", Hex("02 0000"), ""},
    };
    for (const auto& c : cases) {
        size_t consumed = 0;
        auto v = DecodeOne(c.in, &consumed);
        // Must stop here on failure, because the next check reads the value out of the result.
        ASSERT_TRUE(v) << c.name << ": " << v.error().String();
        EXPECT_EQ(*v, c.want) << c.name;
        // Catches a decoder that gets the value right but leaves bytes behind, such as the two
        // trailing bytes of a date or the end marker of an object. In a batch those would be read
        // as the next value.
        EXPECT_EQ(consumed, c.in.size()) << c.name;
    }
}

TEST(Amf0Decode, ErrorTextsNestOuterThenInner) {
    struct Case {
        std::vector<uint8_t> in;
        std::string want;
    };
    // Each layer puts its own text in front of the inner one. For 03 0001 61 02 0005 61 the string
    // wants 5 bytes and finds 1, the string reader wraps that, and the object reader wraps it
    // again. Input that ends exactly where a field starts gives "EOF", while a field cut in the
    // middle gives the expected and actual counts: compare 02 with 02 00. The huge strict array
    // count is refused by comparing it with the bytes left, before an element is read.
    const Case cases[] = {
        {Hex("03 0003 617070 02 0004 6c697665 0000 08"),
         "decode amf0: expected object end marker: decode assert marker failed: expected 9 got 8"},
        {Hex("09"), "decode amf0: unsupported type 9"},
        {Hex("07 0001"), "decode amf0: unsupported type reference"},
        {Hex("12"), "decode amf0: unsupported type 18"},
        {Hex("ff"), "decode amf0: unsupported type 255"},
        {Hex("04"), "decode amf0: unsupported type movieclip"},
        {Hex("0e"), "decode amf0: unsupported type recordset"},
        {Hex("02 000a 61626364"),
         "decode amf0: unable to decode string value: decode read bytes failed: expected 10 got 4"},
        {Hex("02"), "decode amf0: unable to decode string length: EOF"},
        {Hex("02 00"), "decode amf0: unable to decode string length: decode read bytes failed: expected 2 got 1"},
        {Hex("00 403f"), "amf0 decode: unable to read number: decode read bytes failed: expected 8 got 2"},
        {Hex("01"), "EOF"},
        {Hex("01 02"), "decode amf0: unexpected value 2 for boolean"},
        {Hex("03 0001 61 02 0005 61"),
         "decode amf0: unable to decode object value: decode amf0: unable to decode string value: decode read "
         "bytes failed: expected 5 got 1"},
        {Hex("03 0001 61 05"), "decode amf0: unable to decode string length: EOF"},
        {Hex("03 0001 61 05 0000"), "decode amf0: expected object end marker: EOF"},
        {Hex("08 00000001 0001 61 07"),
         "decode amf0: unable to decode ecma array object: decode amf0: unable to decode object value: decode "
         "amf0: unsupported type reference"},
        {Hex("08 0000"), "decode amf0: unable to decode ecma array object: decode amf0: unable to decode string "
                         "length: EOF"},
        {Hex("0a 0000"),
         "decode amf0: unable to decode strict array length: decode read bytes failed: expected 4 got 2"},
        {Hex("0a 00000002 05 04"),
         "decode amf0: unable to decode strict array object: decode amf0: unsupported type movieclip"},
        {Hex("0a ffffffff 05"), "decode amf0: strict array count 4294967295 exceeds the 1 bytes left"},
        {Hex("0b 4097700000000000"), "decode amf0: unable to read 2 trail bytes in date: EOF"},
        {Hex("0b 4097"),
         "decode amf0: unable to decode float in date: amf0 decode: unable to read number: decode read bytes "
         "failed: expected 8 got 2"},
        {Hex("0c 7fffffff 616263"),
         "decode amf0: unable to decode long string value: decode read bytes failed: expected 2147483647 got 3"},
        {Hex("0c 0000"),
         "decode amf0: unable to decode long string length: decode read bytes failed: expected 4 got 2"},
        {Hex("0f 00000009 61"),
         "decode amf0: unable to decode long string value: decode read bytes failed: expected 9 got 1"},
        {Hex("10 00"),
         "decode amf0: typed object unable to determine type: decode amf0: unable to decode string length: decode "
         "read bytes failed: expected 2 got 1"},
        {Hex("10 0001 43 0001 61 09"),
         "decode amf0: typed object unable to determine object: decode amf0: unable to decode object value: "
         "decode amf0: unsupported type 9"},
    };
    for (const auto& c : cases) {
        auto v = DecodeOne(c.in);
        // The input bytes serve as the row's name, since these rows have none.
        ASSERT_FALSE(v) << ToHex(c.in);
        EXPECT_EQ(v.error().String(), c.want) << ToHex(c.in);
    }
}

TEST(Amf0Decode, TypedDecodersCheckTheirMarkerWhenAsked) {
    Decoder d;
    auto in = Hex("02 0001 61");
    Reader r(in);
    // With true the method reads the marker itself, and finds the string's 2 where a number needs
    // 0.
    auto n = d.DecodeAmf0Number(r, true);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().String(), "decode assert marker failed: expected 0 got 2");

    // Skips the marker, so the reader starts at the string's length, which is what the method
    // expects when told false.
    Reader body(std::span<const uint8_t>(in).subspan(1));
    auto s = d.DecodeAmf0String(body, false);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, "a");

    auto nulls = Hex("05 06 0d");
    Reader nr(nulls);
    // These methods return an error object that tests false when there is none, so EXPECT_FALSE
    // means success. Each call takes one marker, which is why the reader is at its end after
    // three.
    EXPECT_FALSE(d.DecodeAmf0Null(nr, true));
    EXPECT_FALSE(d.DecodeAmf0Undefined(nr, true));
    EXPECT_FALSE(d.DecodeAmf0Unsupported(nr, true));
    EXPECT_TRUE(nr.AtEnd());
    EXPECT_FALSE(d.DecodeAmf0Null(nr, false));  // reads nothing, so no end of input
}

TEST(Amf0Decode, BatchReturnsEveryValueAndTheFailure) {
    Decoder d;
    auto connect = Hex(kFfmpegConnect);
    auto b = d.DecodeBatch(connect, AMF0);
    // A batch is clean when the input ran out between two values. Err still holds the end-of-input
    // error then, so callers must ask Clean() rather than test Err alone.
    EXPECT_TRUE(b.Clean());
    EXPECT_TRUE(IsEndOfInput(b.Err));
    EXPECT_EQ(b.Err.String(), "EOF");
    ASSERT_EQ(b.Values.size(), 3u);
    EXPECT_EQ(b.Values[0], Value("connect"));
    EXPECT_EQ(b.Values[1], Value(1.0));
    const Object* o = b.Values[2].As<Object>();
    ASSERT_NE(o, nullptr);
    std::vector<std::string> keys;
    for (const auto& [k, v] : *o) keys.push_back(k);
    // The keys must come back in the order of the wire, not sorted.
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "flashVer", "tcUrl", "fpad", "capabilities", "audioCodecs",
                                              "videoCodecs", "videoFunction"}));
    EXPECT_EQ(*o->Find("tcUrl"), Value("rtmp://127.0.0.1:19351/live"));
    EXPECT_EQ(*o->Find("fpad"), Value(false));
    // The bytes 40afce0000000000 have exponent 11 and a fraction of 1 + 4046/4096, so the value is
    // 2048 + 2023 = 4071.
    EXPECT_EQ(o->Find("audioCodecs")->Number(), 4071.0);

    // A failing value ends the batch; the ones before it are kept.
    auto bad = Cat({Amf0Str("a"), Hex("00 403f000000000000 04 05")});
    // Decoding stops at marker 04, so the null after it must not appear among the values.
    b = d.DecodeBatch(bad, AMF0);
    EXPECT_FALSE(b.Clean());
    EXPECT_EQ(b.Err.String(), "decode amf0: unsupported type movieclip");
    EXPECT_EQ(b.Values, (std::vector<Value>{"a", 31.0}));

    // Empty input is a clean batch without values, not a failure.
    b = d.DecodeBatch(std::span<const uint8_t>(), AMF0);
    EXPECT_TRUE(b.Clean());
    EXPECT_TRUE(b.Values.empty());
}

TEST(Amf0Decode, UnknownVersionsFail) {
    Decoder d;
    auto in = Hex("05");
    Reader r(in);
    auto v = d.Decode(r, 1);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().String(), "decode amf: unsupported version 1");
    Writer w;
    auto n = Encoder().Encode(w, Value(), 2);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().String(), "encode amf: unsupported version 2");
    // The version is refused before anything is written, so the caller's buffer is not left with
    // part of a value.
    EXPECT_TRUE(w.empty());
}

TEST(Amf0Decode, HostileNestingIsAnErrorNotAStackOverflow) {
    // Exactly kMaxDepth levels must still decode; the loop below starts one level past that.
    auto ok = DecodeOne(NestedArrays(kMaxDepth));
    EXPECT_TRUE(ok) << ok.error().String();

    for (int levels : {kMaxDepth + 1, 200000}) {
        auto v = DecodeOne(NestedArrays(levels));
        ASSERT_FALSE(v) << levels;
        const std::string& msg = v.error().String();
        // rfind with position 0 tests for a prefix. Only the two ends of the message are checked,
        // the outermost context and the innermost cause, so the wrapping in between may vary with
        // depth.
        EXPECT_EQ(msg.rfind("decode amf0: unable to decode strict array object: ", 0), 0u) << levels;
        EXPECT_TRUE(msg.ends_with("decode amf: values nested deeper than 64")) << levels;
    }

    // Objects count as levels too.
    std::vector<uint8_t> objects;
    // Each group opens an object whose key "a" holds the next object, and none is closed. The
    // depth limit has to strike long before the input runs out, or the error would be a different
    // one.
    for (int i = 0; i < 100000; ++i) objects.insert(objects.end(), {0x03, 0x00, 0x01, 'a'});
    auto v = DecodeOne(objects);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().String().ends_with("decode amf: values nested deeper than 64"));
}

TEST(Amf0Decode, MillionsOfTinyValuesHitTheAllowance) {
    // Each 1-byte null becomes a whole value in memory; a big message of them
    // must not turn into gigabytes.
    const uint32_t count = 2'000'000;
    // The count is written big-endian: 2,000,000 is 00 1E 84 80.
    std::vector<uint8_t> in{0x0A, uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)};
    // Exactly as many nulls follow as the count says, so the check of the count against the bytes
    // left passes and the memory allowance is what fails. At 17 bytes or more charged for each
    // value, 2,000,000 of them exceed 33554432.
    in.resize(in.size() + count, 0x05);
    auto v = DecodeOne(in);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().String(),
              "decode amf0: unable to decode strict array object: decode amf: decoded values exceed 33554432 bytes");

    // A long string is charged by its length.
    std::vector<uint8_t> big{0x0C, 0x02, 0x10, 0x00, 0x00};
    // 0x02100000 is 34603008, about one million more than the allowance. The whole body is
    // present, so the failure cannot be a short read.
    big.resize(big.size() + (0x02100000), 'x');
    v = DecodeOne(big);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().String(), "decode amf: decoded values exceed 33554432 bytes");
}

TEST(Amf0Encode, BytesOfEachKind) {
    struct Case {
        const char* name;
        Value in;
        std::string want;
    };
    // AMF0 has one number type, so integers and floats are widened to a double. 2^63 is a power of
    // two and therefore exact: exponent field 0x43E is 1086, less the bias 1023 gives 63.
    const Case cases[] = {
        {"int", 31, "00 403f000000000000"},
        {"uint8", uint8_t(31), "00 403f000000000000"},
        {"int64", int64_t(-1), "00 bff0000000000000"},
        {"uint64", uint64_t(1) << 63, "00 43e0000000000000"},
        {"float", 1.5f, "00 3ff8000000000000"},
        {"double", 1500.0, "00 4097700000000000"},
        {"true", true, "01 01"},
        {"false", false, "01 00"},
        {"null", Value(), "05"},
        {"string", "connect", "02 0007 636f6e6e656374"},
        {"empty string", "", "02 0000"},
        {"object keeps insertion order", Object{{"b", 1}, {"a", "x"}},
         "03 0001 62 00 3ff0000000000000 0001 61 02 0001 78 0000 09"},
        {"empty object", Object{}, "03 0000 09"},
        {"strict array", Array{1, Value(), Array{}}, "0a 00000003 00 3ff0000000000000 05 0a 00000000"},
        {"byte list is a strict array of numbers", Bytes{1, 2}, "0a 00000002 00 3ff0000000000000 00 4000000000000000"},
    };
    // The expected text goes through Hex and ToHex as well, so its spacing can group the fields
    // freely and a mismatch prints in one common form.
    for (const auto& c : cases) EXPECT_EQ(ToHex(EncodeOne(c.in)), ToHex(Hex(c.want))) << c.name;
}

TEST(Amf0Encode, StringsLongerThan65535BytesAreLongStrings) {
    std::string s65535(65535, 'x'), s70000(70000, 'y');
    auto a = EncodeOne(s65535);
    // The short form has a header of three bytes, the marker and a 16-bit length; 65535 is the
    // largest length that fits.
    ASSERT_EQ(a.size(), 3 + 65535u);
    EXPECT_EQ(ToHex({a.begin(), a.begin() + 3}), "02 ff ff");
    auto b = EncodeOne(s70000);
    ASSERT_EQ(b.size(), 5 + 70000u);
    // 70000 is 0x11170. The long form has a 32-bit length, so its header takes five bytes.
    EXPECT_EQ(ToHex({b.begin(), b.begin() + 5}), "0c 00 01 11 70");
    auto back = DecodeOne(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Value(s70000));
}

TEST(Amf0Encode, EcmaArrayWritesItsCount) {
    Writer w;
    // A plain Object is written with marker 03 by EncodeAmf0, so the ECMA form has to be asked for
    // by its own method.
    auto n = Encoder().EncodeAmf0EcmaArray(w, Object{{"a", 1}, {"b", true}}, true);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, w.size());
    EXPECT_EQ(ToHex(w), ToHex(Hex("08 00000002 0001 61 00 3ff0000000000000 0001 62 01 01 0000 09")));

    Decoder d;
    Reader r(w);
    auto back = d.DecodeAmf0(r);
    ASSERT_TRUE(back);
    // The decoder returns an ordinary Object for an ECMA array, so the difference between the two
    // forms does not survive a round trip.
    EXPECT_EQ(*back, Value(Object{{"a", 1}, {"b", true}}));
}

TEST(Amf0Encode, TypedEncodersWithoutMarker) {
    Encoder e;
    Writer w;
    // These kinds consist of a marker alone, so without it they write nothing and report 0 bytes.
    EXPECT_EQ(*e.EncodeAmf0Null(w, false), 0u);
    EXPECT_EQ(*e.EncodeAmf0Undefined(w, false), 0u);
    EXPECT_EQ(*e.EncodeAmf0Unsupported(w, false), 0u);
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(*e.EncodeAmf0Undefined(w, true), 1u);
    EXPECT_EQ(*e.EncodeAmf0Unsupported(w, true), 1u);
    EXPECT_EQ(*e.EncodeAmf0Number(w, 1, false), 8u);
    // Two length bytes and two characters.
    EXPECT_EQ(*e.EncodeAmf0String(w, "ab", false), 4u);
    // One marker, four length bytes and two characters. The direct method keeps the long form even
    // for text that would fit the short one.
    EXPECT_EQ(*e.EncodeAmf0LongString(w, "ab", true), 7u);
    // Returns an error rather than a byte count, so false means that the marker 0x11 was written.
    EXPECT_FALSE(e.EncodeAmf0Amf3Marker(w));
    // Everything since the empty check went into the same writer, so this also fixes the order: 1
    // + 1 + 8 + 4 + 7 + 1 = 22 bytes.
    EXPECT_EQ(ToHex(w), ToHex(Hex("06 0d 3ff0000000000000 0002 6162 0c 00000002 6162 11")));
}

TEST(Amf0Encode, FailuresNameTheKindAndNest) {
    struct Case {
        const char* name;
        Value in;
        std::string want;
    };
    // An empty key has to be refused because its length, 0000, is how the end of an object begins.
    // Keys also have no long form, so unlike string values they cannot grow past 16 bits.
    const Case cases[] = {
        {"typed object", TypedObject{"C", {}}, "encode amf0: unsupported type typed object"},
        {"date", Time(std::chrono::seconds(1)), "encode amf0: unsupported type date"},
        {"in an object", Object{{"a", TypedObject{}}},
         "encode amf0: unable to encode object value: encode amf0: unsupported type typed object"},
        {"in a strict array", Array{1, Object{{"t", Time{}}}},
         "encode amf0: unable to encode strict array element: encode amf0: unable to encode object value: encode "
         "amf0: unsupported type date"},
        {"a key too long for its 16-bit length", Object{{std::string(70000, 'k'), 1}},
         "encode amf0: unable to encode object key: encode amf0: unable to encode string length: 70000 bytes do "
         "not fit in 16 bits"},
        {"an empty key", Object{{"", 1}},
         "encode amf0: unable to encode object key: an empty key would end the object"},
    };
    for (const auto& c : cases) {
        Writer w;
        auto n = Encoder().EncodeAmf0(w, c.in);
        ASSERT_FALSE(n) << c.name;
        EXPECT_EQ(n.error().String(), c.want) << c.name;
    }

    Writer w;
    auto n = Encoder().EncodeAmf0EcmaArray(w, Object{{"a", TypedObject{}}}, true);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().String(),
              "encode amf0: unable to encode ecma array object: encode amf0: unable to encode object value: encode "
              "amf0: unsupported type typed object");
    // One byte more than fits. EncodeAmf0 would switch to a long string here, but the method for
    // short strings has no other form to use.
    n = Encoder().EncodeAmf0String(w, std::string(65536, 's'), true);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().String(), "encode amf0: unable to encode string length: 65536 bytes do not fit in 16 bits");
}

TEST(Amf0RoundTrip, CommandRepliesDecodeToWhatWasEncoded) {
    const std::vector<Value> reply = {
        "_result",
        1,
        Object{{"fmsVer", "FMS/3,0,1,123"}, {"capabilities", 31}},
        Object{{"level", "status"},
               {"code", "NetConnection.Connect.Success"},
               {"description", "Connection succeeded."},
               {"objectEncoding", 0}},
    };
    // Values that a careless codec loses: signed zero, NaN, infinity, the smallest denormal, and
    // strings on both sides of the short form's limit. The text with a NUL is given its length,
    // 10, since the constructor would otherwise stop at the first byte.
    const std::vector<Value> odd = {
        Value(),
        -0.0,
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::denorm_min(),
        std::string("\0with nul\xff", 10),
        std::string(AMF0_STRING_MAX, 'a'),
        std::string(AMF0_STRING_MAX + 1, 'b'),
        Array{Value(Array{Value(Array{})}), Object{{" ", 1}}, Object{{"x", Object{{"y", Array{true, false}}}}}},
    };
    for (const auto* values : {&reply, &odd}) {
        Writer w;
        // EncodeBatch returns an error object, so false means that all the values were written.
        ASSERT_FALSE(Encoder().EncodeBatch(w, AMF0, *values));
        Decoder d;
        auto b = d.DecodeBatch(w, AMF0);
        EXPECT_TRUE(b.Clean()) << b.Err.String();
        // A double NaN is not equal to itself, so this check relies on Value's own comparison
        // treating two NaNs as equal.
        EXPECT_EQ(b.Values, *values);
    }

    // Member order survives, as peers may depend on it.
    Object many;
    // Keys run from k99 down to k0 while the values rise from 0. A container that sorted its keys
    // would begin with k0 and fail at the first member.
    for (int i = 0; i < 100; ++i) many.Set("k" + std::to_string(99 - i), i);
    auto back = DecodeOne(EncodeOne(many));
    ASSERT_TRUE(back);
    int i = 0;
    for (const auto& [k, v] : *back->As<Object>()) {
        EXPECT_EQ(k, "k" + std::to_string(99 - i));
        EXPECT_EQ(v, Value(i));
        ++i;
    }
}

TEST(Amf0MetaDataReform, AddsAndStripsTheSetDataFramePrefix) {
    const auto prefix = Amf0Str("@setDataFrame");
    const auto meta = Amf0Str("onMetaData");
    const auto withPrefix = Cat({prefix, meta});
    // One marker byte, two length bytes and the 13 characters of the name. The long string row
    // below depends on this layout.
    ASSERT_EQ(prefix.size(), 16u);

    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        uint8_t flag;
        std::vector<uint8_t> want;
        // Empty when the row is expected to succeed.
        std::string err;
    };
    // Both operations may be repeated: stripping text without the prefix and prefixing text that
    // has it return the input unchanged. The long string row drops the first three bytes of the
    // prefix and puts 0c 0000000d in their place, the same 13 characters with a 32-bit length, and
    // it must be recognised all the same.
    const Case cases[] = {
        {"del strips", withPrefix, DEL, meta, ""},
        {"del leaves others", meta, DEL, meta, ""},
        {"add prefixes", meta, ADD, withPrefix, ""},
        {"add leaves prefixed", withPrefix, ADD, withPrefix, ""},
        {"del as long string", Cat({Hex("0c 0000000d"), {prefix.begin() + 3, prefix.end()}, meta}), DEL, meta, ""},
        {"del on a number", Hex("00 3ff0000000000000"), DEL, {}, "metadata error"},
        {"add on a number", Hex("00 3ff0000000000000"), ADD, {}, "setFrameFrame error"},
        {"bad flag", meta, 1, {}, "invalid flag:1"},
        {"undecodable", Hex("02 00"), DEL, {},
         "decode amf0: unable to decode string length: decode read bytes failed: expected 2 got 1"},
        {"empty", {}, ADD, {}, "EOF"},
    };
    for (const auto& c : cases) {
        auto out = MetaDataReform(c.in, c.flag);
        if (c.err.empty()) {
            ASSERT_TRUE(out) << c.name << ": " << out.error().String();
            EXPECT_EQ(ToHex(*out), ToHex(c.want)) << c.name;
        } else {
            ASSERT_FALSE(out) << c.name;
            EXPECT_EQ(out.error().String(), c.err) << c.name;
        }
    }
}

TEST(AmfBytes, ReadBytesAndMarkers) {
    auto in = Hex("01 02 03");
    Reader r(in);
    // Asking for nothing succeeds and does not move the reader, so the next read still starts at
    // 01.
    auto none = ReadBytes(r, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto two = ReadBytes(r, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->data(), in.data());  // a view, not a copy
    // The byte 03 is consumed although it does not match, which is why the following ReadMarker
    // finds the end of input.
    auto err = AssertMarker(r, true, 4);
    EXPECT_EQ(err.String(), "decode assert marker failed: expected 4 got 3");
    EXPECT_TRUE(IsEndOfInput(ReadMarker(r).error()));
    // With false nothing is read or compared, so this succeeds even at the end of input.
    EXPECT_FALSE(AssertMarker(r, false, 4));
    // Reading zero bytes is not an end-of-input error either, so empty strings at the very end can
    // be decoded.
    auto zero = ReadBytes(r, 0);
    EXPECT_TRUE(zero);

    Reader s(in);
    auto many = ReadBytes(s, 5);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().String(), "decode read bytes failed: expected 5 got 3");
}

TEST(Amf0Decode, Marker0x11SwitchesToOneAmf3Value) {
    Decoder d;
    // Marker 11 applies to the one value after it. 04 7f is the AMF3 integer 127, though 04 alone
    // would be an unsupported type in AMF0. After the second 11, 0a 0b 01 opens a dynamic object
    // without a class name, 03 61 is the key "a", 04 01 is the integer 1, and 01 ends the object.
    // Then 02 0001 62 is read as AMF0 again.
    auto b = d.DecodeBatch(Hex("11 04 7f 11 0a 0b 01 03 61 04 01 01 02 0001 62 11"), AMF0);
    EXPECT_EQ(b.Values, (std::vector<Value>{127, Object{{"a", 1}}, "b"}));
    EXPECT_TRUE(b.Clean());  // the last switch finds nothing to read

    // The switch also works for a member's value. The AMF3 text then stands inside the AMF0
    // object's context, with 0d reported as type 13.
    auto bad = DecodeOne(Hex("03 0001 61 11 0d 0000 09"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().String(), "decode amf0: unable to decode object value: decode amf3: unsupported type 13");
}
