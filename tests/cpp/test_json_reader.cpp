// Streaming JSON reader and typed readers: values, error texts and positions.
#include "json/reader.hpp"
#include "json/record_reader.hpp"
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

using namespace zentho::json;

namespace {

// The full message of reading `text` with `read` and then requiring the end, or "" when it succeeds.
std::string failure(std::string_view text, const std::function<void(Reader&)>& read) {
    // The reader is built inside the try, so a fault found while constructing it is reported the
    // same way as one found while reading; any exception other than ParseError escapes and fails
    // the test instead.
    try {
        Reader r(text);
        read(r);
        // Requiring the end after the value turns leftover text into the "trailing characters"
        // message; without this call "1 2" and "[1]]" would read cleanly.
        r.finish();
    } catch (const ParseError& e) {
        // The message already ends with " at line L column C", so each case compares the fault
        // text and its position as one string.
        return e.what();
    }
    // Reached only when both the read and the end check returned normally.
    return "";
}

// One input and the complete message expected for it.
struct ErrorCase {
    std::string text;
    std::string message;
    // Whether the fault breaks the JSON grammar, so that skipping the value finds it too; a number out
    // of range and a misused surrogate escape are grammatical and only fail when the value is read.
    bool grammar = true;
};

// Building a whole Value decodes numbers and escapes, so range and surrogate checks apply here,
// while skipping only walks the grammar.
void read_any(Reader& r) { read_value(r); }
void skip_any(Reader& r) { r.skip_value(); }

}  // namespace

TEST(JsonReader, SyntaxErrorsNameTheFaultAndWhereReadingStopped) {
    // One bracket past the deepest nesting accepted in the next test. The fault is reported at the
    // byte that would open the 128th level: column 128 here, and 6 + 126 = 132 for the case
    // starting with `[{"a":`, whose array and object already count as two levels.
    const std::string deep(128, '[');
    // A lone "-", "1." or "1e" reports end of input while parsing a value, but a wrong byte after
    // them is an invalid number. Bytes that are not valid UTF-8 (overlong, encoded surrogate,
    // above U+10FFFF or cut short) are rejected inside strings, and a stray 0xFF outside a string
    // is only "expected value".
    const ErrorCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"x", "expected value at line 1 column 1"},
        {"+1", "expected value at line 1 column 1"},
        {"[1,x]", "expected value at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1]]", "trailing characters at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5", false},
        {"-2e308", "number out of range at line 1 column 6", false},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12G4")", "invalid escape at line 1 column 7"},
        {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
        {R"("\)", "EOF while parsing a string at line 1 column 2"},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7", false},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13", false},
        {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8", false},
        {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9", false},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},       // overlong '/'
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},   // encoded surrogate
        {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // past U+10FFFF
        {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},       // cut short
        {"\xff", "expected value at line 1 column 1"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru e", "expected ident at line 1 column 4"},
        {"\n\n  [1,\n  x]", "expected value at line 4 column 3"},
        {"[1,\r\n2,\r\n]", "trailing comma at line 3 column 1"},
        {"\"é\" x", "trailing characters at line 1 column 6"},  // columns count UTF-8 bytes
        {deep, "recursion limit exceeded at line 1 column 128"},
        {"[{\"a\":" + deep, "recursion limit exceeded at line 1 column 132"},
    };
    // Every case runs twice. Cases marked non-grammatical must fail when read but succeed when
    // skipped, because skipping never converts a number or pairs surrogates.
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.text, read_any), c.message) << c.text;
        // Skipping an unknown value checks the same grammar, with the same texts.
        EXPECT_EQ(failure(c.text, skip_any), c.grammar ? c.message : "") << "skipped: " << c.text;
    }
}

// 127 nested arrays pass both reading and skipping. Together with the 128-bracket case above, this
// places the limit at exactly 127 levels.
TEST(JsonReader, NestingUpToTheLimitIsAccepted) {
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_EQ(failure(ok, read_any), "");
    EXPECT_EQ(failure(ok, skip_any), "");
    std::string objects;
    // Each pass opens one more object level under the key "k"; the loop ends with the value 1 and
    // 127 closing braces.
    for (int i = 0; i < 127; ++i) objects += R"({"k":)";
    objects += "1" + std::string(127, '}');
    EXPECT_EQ(failure(objects, read_any), "");
}

// Integer text that fits 64 bits unsigned is Unsigned, and negative integer text that fits signed
// 64 bits is Negative. Anything else is Float, including one past either limit, "-0", and any text
// with a fraction or exponent.
TEST(JsonReader, NumbersAreClassifiedAsTheTextWritesThem) {
    struct Case {
        const char* text;
        Number::Kind kind;
        // Both sides go through double, so 18446744073709551615 and 18446744073709551616 both
        // compare as 2^64 after rounding; only the kind check tells them apart.
        double value;  // the number's value as a double
    };
    // Underflow is not an error: "1e-400" reads as 0.0 and "-1e-400" as -0.0. A zero mantissa with
    // a huge exponent ("0.000e999") is 0.0, not out of range.
    const Case cases[] = {
        {"0", Number::Kind::Unsigned, 0.0},
        {"18446744073709551615", Number::Kind::Unsigned, 18446744073709551615.0},
        {"18446744073709551616", Number::Kind::Float, 18446744073709551616.0},
        {"-3", Number::Kind::Negative, -3.0},
        {"-9223372036854775808", Number::Kind::Negative, -9223372036854775808.0},
        {"-9223372036854775809", Number::Kind::Float, -9223372036854775809.0},
        {"-0", Number::Kind::Float, -0.0},
        {"1.0", Number::Kind::Float, 1.0},
        {"1E2", Number::Kind::Float, 100.0},
        {"2.5e-3", Number::Kind::Float, 0.0025},
        {"1e-400", Number::Kind::Float, 0.0},
        {"-1e-400", Number::Kind::Float, -0.0},
        {"0.000e999", Number::Kind::Float, 0.0},
        {"4.9406564584124654e-324", Number::Kind::Float, 4.9406564584124654e-324},
        {"1.7976931348623157e308", Number::Kind::Float, 1.7976931348623157e308},
    };
    for (const auto& c : cases) {
        Reader r(c.text);
        // The typed reads in these tests all follow a peek, which here must land on the number's
        // first byte.
        ASSERT_EQ(r.peek(), c.text[0]);
        const Number n = r.read_number();
        EXPECT_EQ(n.kind, c.kind) << c.text;
        // Only the member named by the kind holds the value, so the read is chosen by it.
        const double got = n.kind == Number::Kind::Float      ? n.f
                           : n.kind == Number::Kind::Negative ? static_cast<double>(n.i)
                                                              : static_cast<double>(n.u);
        EXPECT_EQ(got, c.value) << c.text;
        // -0.0 == 0.0 is true, so only the sign bit checks that "-0" and "-1e-400" keep their
        // minus.
        EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << c.text;
        // The whole text is consumed, with nothing left after the number.
        EXPECT_EQ(r.offset(), std::string_view(c.text).size());
    }
}

// read_string returns a view. Text with no escapes is viewed in place and the scratch buffer is
// left untouched. Text with escapes is decoded into scratch, and the view points there. Raw UTF-8
// bytes pass through as they are.
TEST(JsonReader, StringsUnescapeAndBorrowWhenTheyCan) {
    struct Case {
        std::string_view text;
        std::string_view value;
    };
    const Case cases[] = {
        {R"("plain")", "plain"},
        {R"("")", ""},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\u0000")", std::string_view("\0", 1)},
        {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        // A fresh buffer for each case, so its emptiness reflects only this read.
        std::string scratch;
        Reader r(c.text);
        r.peek();
        EXPECT_EQ(r.read_string(scratch), c.value) << c.text;
        // Only a string with escapes is copied.
        EXPECT_EQ(scratch.empty(), c.text.find('\\') == std::string_view::npos) << c.text;
    }
}

// "invalid type" means the JSON kind differs from the wanted one; "invalid value" means an integer
// of the right kind but out of range. A float is shown with ".0" when it is whole ("1e3" becomes
// `1000.0`, "-0" becomes `-0.0`), and 1e20 as `1e+20`. Scalars report the column after the value.
// A map or sequence reports the column before its opening bracket, after any leading whitespace: "
// [1]" gives 2, "{}" gives 0.
TEST(JsonReader, TypedReadersNameWhatWasFoundAndWhatWasExpected) {
    using Read = std::function<void(Reader&)>;
    struct Case {
        const char* text;
        Read read;
        const char* message;
    };
    const Read f64 = [](Reader& r) { read_f64(r); };
    const Read i64 = [](Reader& r) { read_i64(r); };
    const Read u64 = [](Reader& r) { read_u64(r); };
    const Read i32 = [](Reader& r) { read_i32(r); };
    const Read text = [](Reader& r) { read_string(r); };
    const Read boolean = [](Reader& r) { read_bool(r); };
    // Each element is read as f64, so a bad element is reported inside the list: "[1,null]" stops
    // at column 7, just after the null.
    const Read list = [](Reader& r) { read_list(r, [&] { read_f64(r); }); };
    // The key is ignored and every occurrence of a key reaches the callback, so the repeated "a"
    // is accepted.
    const Read map = [](Reader& r) { read_map(r, [&](std::string_view) { read_f64(r); }); };
    const Case cases[] = {
        {"1.5", i64, "invalid type: floating point `1.5`, expected i64 at line 1 column 3"},
        {"1e3", i64, "invalid type: floating point `1000.0`, expected i64 at line 1 column 3"},
        {"-0", i64, "invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
        {"1e20", u64, "invalid type: floating point `1e+20`, expected u64 at line 1 column 4"},
        {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {"-1", u64, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"3000000000", i32, "invalid value: integer `3000000000`, expected i32 at line 1 column 10"},
        {"-2147483649", i32, "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
        {"null", f64, "invalid type: null, expected f64 at line 1 column 4"},
        {" null", u64, "invalid type: null, expected u64 at line 1 column 5"},
        {"true", f64, "invalid type: boolean `true`, expected f64 at line 1 column 4"},
        {"false", text, "invalid type: boolean `false`, expected a string at line 1 column 5"},
        {R"("1")", f64, "invalid type: string \"1\", expected f64 at line 1 column 3"},
        {R"("a\"b\\\n\u0001\u007f'")", i64,
         R"(invalid type: string "a\"b\\\n\u{1}\u{7f}'", expected i64 at line 1 column 23)"},
        {"  [1]", f64, "invalid type: sequence, expected f64 at line 1 column 2"},
        {"{}", i32, "invalid type: map, expected i32 at line 1 column 0"},
        {"3", text, "invalid type: integer `3`, expected a string at line 1 column 1"},
        {"-3", text, "invalid type: integer `-3`, expected a string at line 1 column 2"},
        {"1", boolean, "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {"{}", list, "invalid type: map, expected a sequence at line 1 column 0"},
        {"[]", map, "invalid type: sequence, expected a map at line 1 column 0"},
        {"[1,null]", list, "invalid type: null, expected f64 at line 1 column 7"},
        {R"({"a":1,"a":"x"})", map, "invalid type: string \"x\", expected f64 at line 1 column 14"},
        {"", i64, "EOF while parsing a value at line 1 column 0"},
        {"x", f64, "expected value at line 1 column 1"},
        {"-x", f64, "invalid number at line 1 column 2"},
        {"nul", text, "EOF while parsing a value at line 1 column 3"},
        {R"("\q")", f64, "invalid escape at line 1 column 3"},
        // Accepted forms.
        {"-9223372036854775808", i64, ""},
        {"18446744073709551615", u64, ""},
        {"-2147483648", i32, ""},
        {"7", f64, ""},
        {"[]", list, ""},
        {R"({"a":1,"a":2})", map, ""},
    };
    // An empty expected message means the read and the end check both passed.
    for (const auto& c : cases) EXPECT_EQ(failure(c.text, c.read), c.message) << c.text;
}

// read_document hands back whatever the callback returns, and whitespace around the value is
// accepted, as " true " shows. With NullNumber::AsNaN a null reads as NaN, while read_optional_f64
// turns null into an empty optional.
TEST(JsonReader, ValuesReadAsTheirJsonKinds) {
    EXPECT_EQ(read_document("-7", [](Reader& r) { return read_i64(r); }), -7);
    EXPECT_EQ(read_document("7", [](Reader& r) { return read_f64(r); }), 7.0);
    EXPECT_TRUE(std::isnan(read_document("null", [](Reader& r) { return read_f64(r, NullNumber::AsNaN); })));
    EXPECT_EQ(read_document(R"("a\u00e9")", [](Reader& r) { return read_string(r); }), "a\xc3\xa9");
    EXPECT_FALSE(read_document("null", [](Reader& r) { return read_optional_f64(r); }).has_value());
    EXPECT_EQ(read_document("2.5", [](Reader& r) { return read_optional_f64(r); }), 2.5);
    EXPECT_EQ(read_document(" true ", [](Reader& r) { return read_bool(r); }), true);
    // Map callbacks run in text order, one per occurrence, so both "b" entries are kept in their
    // places.
    std::vector<std::pair<std::string, double>> entries;
    read_document(R"({"b":1,"a":-2.5,"b":3})", [&](Reader& r) {
        read_map(r, [&](std::string_view key) { entries.emplace_back(key, read_f64(r)); });
        // The callback must return something; the 0 is discarded.
        return 0;
    });
    const std::vector<std::pair<std::string, double>> expected = {{"b", 1.0}, {"a", -2.5}, {"b", 3.0}};
    EXPECT_EQ(entries, expected);
}

// read_variant accepts either a bare string or an object with exactly one key whose value is null,
// and returns the key's index in the names. Matching is case-sensitive. The list of names is
// written by count: "one of" with commas for three or more, "`Up` or `Down`" for two, and just the
// name for one. Numbers, null, arrays, a non-null payload, a second key or an empty object are all
// rejected.
TEST(JsonReader, VariantsByNameOrAsOneKeyObject) {
    static constexpr std::string_view three[] = {"Alpha", "Beta", "Gamma"};
    static constexpr std::string_view two[] = {"Up", "Down"};
    static constexpr std::string_view one[] = {"Only"};
    using Names = std::span<const std::string_view>;
    struct Case {
        const char* text;
        Names names;
        const char* message;  // "" when it reads
        size_t index;
    };
    const Case cases[] = {
        {R"("Beta")", three, "", 1},
        {R"( {"Gamma" : null} )", three, "", 2},
        {R"("beta")", three, "unknown variant `beta`, expected one of `Alpha`, `Beta`, `Gamma` at line 1 column 6", 0},
        {R"("Left")", two, "unknown variant `Left`, expected `Up` or `Down` at line 1 column 6", 0},
        {R"("x")", one, "unknown variant `x`, expected `Only` at line 1 column 3", 0},
        {"3", three, "expected value at line 1 column 1", 0},
        {"null", three, "expected value at line 1 column 1", 0},
        {"[]", three, "expected value at line 1 column 1", 0},
        {R"({"Beta":1})", three, "invalid type: integer `1`, expected unit at line 1 column 9", 0},
        {R"({"Beta":null,"x":1})", three, "expected value at line 1 column 12", 0},
        {R"({"Beta":null)", three, "EOF while parsing an object at line 1 column 12", 0},
        {R"({"Delta":null})", three, "unknown variant `Delta`, expected one of `Alpha`, `Beta`, `Gamma` at line 1 column 8", 0},
        {R"({1:null})", three, "invalid type: integer `1`, expected variant identifier at line 1 column 2", 0},
        {R"({})", three, "expected value at line 1 column 2", 0},
        {R"({"Beta" null})", three, "expected `:` at line 1 column 9", 0},
    };
    for (const auto& c : cases) {
        // The sentinel 99 shows when a failed read left the index unset; the index is checked only
        // for cases that read.
        size_t index = 99;
        EXPECT_EQ(failure(c.text, [&](Reader& r) { index = read_variant(r, c.names); }), c.message) << c.text;
        // Tests whether the expected C string is empty.
        if (*c.message == 0) {
            EXPECT_EQ(index, c.index) << c.text;
        }
    }
}

// A mark taken at the start of an element lets that element be walked with skip_value and then
// read again after rewind. Here the object is read back in full, with its integer 1 held as
// uint64_t. The second next_element call finds the closing bracket and returns false, before
// end_array and the end check.
TEST(JsonReader, MarkAndRewindReadAValueTwice) {
    Reader r(R"([{"type":"b","v":1}])");
    r.peek();
    // Entered after peek, following the same pattern as the typed reads.
    r.enter_array();
    bool first = true;
    ASSERT_TRUE(r.next_element(first));
    const Reader::Mark m = r.mark();
    r.skip_value();
    r.rewind(m);
    EXPECT_EQ(read_value(r), Value(Object{{"type", "b"}, {"v", uint64_t{1}}}));
    EXPECT_FALSE(r.next_element(first));
    r.end_array();
    r.finish();
}
