// JSON writer: number form, string escapes, the two layouts and the generic value.
#include "json/record_reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

using namespace zentho::json;
using namespace zentho::number;

namespace {

// Builds the string from the count format_f64 returns, so the buffer needs no terminator;
// max_f64_chars bounds the longest text the writer can produce.
std::string format(double v) {
    char text[max_f64_chars];
    return std::string(text, format_f64(v, text));
}

double read_back(const std::string& text) {
    // NullNumber::AsNaN makes a JSON null read as NaN, which is how the writer's "null" for NaN
    // and the infinities reads back below.
    return read_document(text, [](Reader& r) { return read_f64(r, NullNumber::AsNaN); });
}

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// One table for both directions: the writer's text, and the reader's value of that text.
TEST(JsonWriter, FloatsAreShortestAndReadBackToTheSameValue) {
    struct Case {
        double value;
        const char* text;
    };
    // Plain notation covers decimal exponents -5 through 15 and exponential form covers the rest:
    // 1e15 prints in full but 1e16 becomes "1e+16", and 0.00001 stays plain but 0.0000015 becomes
    // "1.5e-6". Integral values in plain form keep a ".0" so they read back as floats.
    const Case cases[] = {
        {0.1, "0.1"},
        {100.0, "100.0"},
        {100000.0, "100000.0"},
        {0.05, "0.05"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {2.5e20, "2.5e+20"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {0.0000015, "1.5e-6"},
        {1e-7, "1e-7"},
        {-1e-7, "-1e-7"},
        {123.456, "123.456"},
        {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {-std::numeric_limits<double>::denorm_min(), "-5e-324"},
    };
    for (const auto& c : cases) {
        // Streaming c.text into the message names the failing row.
        EXPECT_EQ(format(c.value), c.text) << c.text;
        const double back = read_back(c.text);
        // Comparing bit patterns tells 0.0 from -0.0, which compare equal as doubles.
        EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(c.value)) << c.text;
    }
    // The writer has no text for non-finite values, so each becomes null and reads back as NaN,
    // losing the sign and the infinity.
    for (const double v : {not_a_number, infinity, -infinity}) {
        EXPECT_EQ(format(v), "null");
        // isnan is needed here because NaN never compares equal to itself.
        EXPECT_TRUE(std::isnan(read_back(format(v))));
    }
}

// A plain reference of the number form, built on the shortest digits.
static std::string reference_format(double v) {
    // d.exponent is the decimal exponent of the first digit. For example, 123.456 gives digits
    // "123456" with exponent 2, and 0.05 gives digits "5" with exponent -2.
    const ShortestDigits d = shortest_digits(v);
    const std::string digits(d.digits, static_cast<size_t>(d.count));
    const int e = d.exponent;
    std::string out = d.negative ? "-" : "";
    // Exponential form always writes the exponent's sign and no leading zeros, so denorm_min gives
    // "5e-324".
    if (e < -5 || e > 15) {
        out += digits.substr(0, 1);
        // A single digit takes no point: 1e16 is digit "1", exponent 16, giving "1e+16".
        if (d.count > 1) out += "." + digits.substr(1);
        return out + (e < 0 ? "e-" : "e+") + std::to_string(std::abs(e));
    }
    // Exponent -2 with digits "5" needs one zero after "0.", giving "0.05".
    if (e < 0) return out + "0." + std::string(static_cast<size_t>(-e - 1), '0') + digits;
    // Digits that end at or before the units place are padded with zeros and then ".0": 100.0 is
    // digits "1", exponent 2, giving "1" + "00" + ".0".
    if (d.count <= e + 1) return out + digits + std::string(static_cast<size_t>(e + 1 - d.count), '0') + ".0";
    // Otherwise the point falls inside the digits, after the first e + 1 of them: "123" + "." +
    // "456".
    return out + digits.substr(0, static_cast<size_t>(e + 1)) + "." + digits.substr(static_cast<size_t>(e + 1));
}

TEST(JsonWriter, RandomFloatsRoundTripBitForBit) {
    // A fixed seed makes every run draw the same 400000 values.
    std::mt19937_64 random(20240611);
    // Decimal exponents from -8 to 18 straddle both notation switches at -5 and 15.
    std::uniform_int_distribution<int> decimal_exponent(-8, 18);
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    for (int i = 0; i < 400000; ++i) {
        // Half arbitrary bit patterns, half values around the plain-notation range.
        const double v = i % 2 ? std::bit_cast<double>(random())
                               : mantissa(random) * std::pow(10.0, decimal_exponent(random));
        // Non-finite patterns format as null and are checked in the table test above.
        if (!std::isfinite(v)) continue;
        const std::string text = format(v);
        // ASSERT stops at the first mismatch instead of reporting thousands of failures.
        ASSERT_EQ(text, reference_format(v));
        ASSERT_EQ(std::bit_cast<uint64_t>(read_back(text)), std::bit_cast<uint64_t>(v)) << text;
    }
}

TEST(JsonWriter, IntegersAndStringEscapes) {
    std::string out;
    Writer w(out);
    w.begin_array();
    // The most negative int64 has no positive int64 counterpart, so this checks that its digits
    // still come out in full.
    w.i64(std::numeric_limits<int64_t>::min());
    w.i64(0);
    w.u64(std::numeric_limits<uint64_t>::max());
    // Only the quote, the backslash and U+0000..U+001F are escaped; '/', DEL and non-ASCII stay.
    w.string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f caf\xc3\xa9");
    w.string(std::string_view("\0", 1));
    w.string("");
    w.end_array();
    EXPECT_EQ(out, "[-9223372036854775808,0,18446744073709551615,"
                   R"("q\"b\\s/\b\f\n\r\t\u0001\u001f)"
                   "\x7f caf\xc3\xa9\","
                   R"("\u0000",""])");
    // Every escaped text reads back as written.
    const Value back = parse(out);
    // Element 3 is the first string, after the three integers.
    EXPECT_EQ(back.as<Array>()[3].as<std::string>(), "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f caf\xc3\xa9");
    // std::string(1, '\0') is needed because a "\0" literal would give an empty string.
    EXPECT_EQ(back.as<Array>()[4].as<std::string>(), std::string(1, '\0'));
}

// Writes {"a": [1, {}, [], {"b": null}], "c": {"d": "x"}} through the writer's calls.
static void write_sample(Writer& w) {
    // Every begin_ call is paired with its end_ call, and each object member is a key call
    // followed by exactly one value.
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.f64(1.0);
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.begin_object();
    w.key("b");
    w.null();
    w.end_object();
    w.end_array();
    w.key("c");
    w.begin_object();
    // member writes the key and its value in one call.
    w.member("d", std::string_view("x"));
    w.end_object();
    w.end_object();
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
    std::string compact;
    Writer c(compact);
    write_sample(c);
    // Compact layout puts no spaces after colons or commas, and f64(1.0) keeps its ".0".
    EXPECT_EQ(compact, R"({"a":[1.0,{},[],{"b":null}],"c":{"d":"x"}})");

    std::string indented;
    // The indented layout defaults to two spaces per level and puts ": " after keys. It places
    // each element on its own line, puts closing brackets at the parent's depth and writes no
    // trailing newline.
    Writer i(indented, Writer::Layout::Indented);
    write_sample(i);
    EXPECT_EQ(indented,
              "{\n"
              "  \"a\": [\n"
              "    1.0,\n"
              "    {},\n"
              "    [],\n"
              "    {\n"
              "      \"b\": null\n"
              "    }\n"
              "  ],\n"
              "  \"c\": {\n"
              "    \"d\": \"x\"\n"
              "  }\n"
              "}");
    // Balanced calls bring the depth back to zero.
    EXPECT_EQ(i.depth(), 0);

    // Continuing a caller's depth: the value starts on the caller's line, the rest is indented deeper.
    std::string nested = "{\n\t\"k\": ";
    // With a start depth of 1 and a tab indent, the first brace is written straight after the
    // caller's text, inner lines get two tabs and the closing brace gets one. The caller then
    // closes its own object.
    Writer n(nested, Writer::Layout::Indented, 1, "\t");
    write_sample(n);
    nested += "\n}";
    EXPECT_EQ(nested,
              "{\n\t\"k\": {\n"
              "\t\t\"a\": [\n"
              "\t\t\t1.0,\n"
              "\t\t\t{},\n"
              "\t\t\t[],\n"
              "\t\t\t{\n"
              "\t\t\t\t\"b\": null\n"
              "\t\t\t}\n"
              "\t\t],\n"
              "\t\t\"c\": {\n"
              "\t\t\t\"d\": \"x\"\n"
              "\t\t}\n"
              "\t}\n"
              "}");

    // Empty containers stay on one line in both layouts; appending keeps what the buffer held.
    for (const auto layout : {Writer::Layout::Compact, Writer::Layout::Indented}) {
        // The writer appends to whatever the buffer already holds.
        std::string out = "x";
        Writer e(out, layout);
        e.begin_array();
        e.end_array();
        // An empty container's brackets stay together even in the indented layout.
        EXPECT_EQ(out, "x[]");
    }
}

TEST(JsonValue, ObjectsKeepKeysSortedAndNumbersKeepTheirKind) {
    Object doc;
    // Members are assigned out of order, and the written text shows them in sorted order.
    doc["nodes"] = Array{};
    // Integer-typed members print without ".0", including the plain int 0.
    doc["metadata"] = Object{{"node_count", uint64_t{2}}, {"edge_count", uint64_t{1}}, {"feature_count", 0}};
    // A NaN Value and nullptr both write null.
    doc["edges"] = Array{Value(Object{{"weight", 1.0}, {"from", "entry_0"}, {"lag", int64_t{-3}}}),
                         Value(not_a_number), Value(true), Value(nullptr)};
    doc["Z"] = "upper case sorts first";
    const Value value(doc);
    // Keys sort by byte value, so "Z" (0x5A) comes before any lower-case key, and keys nested
    // inside arrays are sorted too.
    EXPECT_EQ(to_compact(value),
              R"({"Z":"upper case sorts first","edges":[{"from":"entry_0","lag":-3,"weight":1.0},null,true,null],)"
              R"("metadata":{"edge_count":1,"feature_count":0,"node_count":2},"nodes":[]})");
    // to_indented sorts as well, so "a" comes before "b"; the integer 1 and the double 2.5 keep
    // their kinds.
    EXPECT_EQ(to_indented(Value(Object{{"b", Array{}}, {"a", Object{}}, {"c", Array{1, 2.5}}})),
              "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    2.5\n  ]\n}");

    // Parsing gives back the same value; a repeated key keeps the later value.
    EXPECT_EQ(parse(to_indented(value)), parse(to_compact(value)));
    // Key "b" appears twice, and the later 1.0 wins and keeps the double kind. 1e2 reads as a
    // double and writes back as 100.0, and the uint64 maximum survives as an exact integer.
    const Value read = parse(R"({"b":1,"a":-1,"b":1.0,"c":[1e2,18446744073709551615]})");
    EXPECT_EQ(to_compact(read), R"({"a":-1,"b":1.0,"c":[100.0,18446744073709551615]})");
    EXPECT_TRUE(read.as<Object>().at("a").is<int64_t>());
    EXPECT_TRUE(read.as<Object>().at("b").is<double>());
}
