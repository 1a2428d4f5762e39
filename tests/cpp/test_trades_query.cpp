// The trades query: fields read, keys ignored, and every malformed form with its 400 text.
#include "server/trades_query.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"

using namespace zentho;
using namespace zentho::server;

// The expected fields are side, limit, offset and trade_id, in that order. Values keep their case.
// trade_id is signed and also takes a leading + written as %2B. limit reaches UINT64_MAX. Repeated
// unknown keys such as page are ignored, not refused. In values, "+" decodes to a space, and a
// bare "%" stays literal. Keys are decoded too, so si%64e means side. Empty segments from && are
// skipped, and decoded bytes are read as UTF-8.
TEST(TradesQuery, ReadsTheFourFieldsAndIgnoresOtherKeys) {
    struct Case {
        const char* query;
        TradesQuery expected;
    };
    const Case cases[] = {
        {"", {}},
        {"side=long&limit=10&offset=0", {"long", 10, 0, std::nullopt}},
        {"side=LONG", {"LONG", std::nullopt, std::nullopt, std::nullopt}},
        {"trade_id=-7", {std::nullopt, std::nullopt, std::nullopt, -7}},
        {"trade_id=%2B7", {std::nullopt, std::nullopt, std::nullopt, 7}},
        {"limit=18446744073709551615", {std::nullopt, UINT64_MAX, std::nullopt, std::nullopt}},
        {"trade_id=2147483647&offset=3", {std::nullopt, std::nullopt, 3, INT32_MAX}},
        {"page=2&page=3&sort=", {}},
        {"side=", {"", std::nullopt, std::nullopt, std::nullopt}},
        {"side=very+long%21", {"very long!", std::nullopt, std::nullopt, std::nullopt}},
        {"side=100%", {"100%", std::nullopt, std::nullopt, std::nullopt}},
        {"si%64e=short", {"short", std::nullopt, std::nullopt, std::nullopt}},
        {"&&limit=5&", {std::nullopt, 5, std::nullopt, std::nullopt}},
        {"side=%D0%B4%D0%BB%D0%B8%D0%BD%D0%BD%D0%B0%D1%8F", {"длинная", std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_trades_query(c.query), c.expected) << c.query;
}

// Each rejection throws an Error whose message quotes the decoded value. A key without "=" counts
// as an empty value. limit and offset refuse any sign (including a lone "+"), a leading space, a
// fraction and 2^64. trade_id must fit i32, and "+-1" is refused even though a single + is
// allowed. A known key given twice is refused, and %FF does not decode to UTF-8.
TEST(TradesQuery, MalformedQueriesSayWhy) {
    struct Case {
        const char* query;
        const char* message;
    };
    const Case cases[] = {
        {"limit=-1", "Invalid query string: `limit` must be a whole number from 0 to 18446744073709551615, got \"-1\""},
        {"limit=abc", "Invalid query string: `limit` must be a whole number from 0 to 18446744073709551615, got \"abc\""},
        {"limit=", "Invalid query string: `limit` must be a whole number from 0 to 18446744073709551615, got \"\""},
        {"limit", "Invalid query string: `limit` must be a whole number from 0 to 18446744073709551615, got \"\""},
        {"offset=1.5", "Invalid query string: `offset` must be a whole number from 0 to 18446744073709551615, got \"1.5\""},
        {"offset=18446744073709551616",
         "Invalid query string: `offset` must be a whole number from 0 to 18446744073709551615, got "
         "\"18446744073709551616\""},
        {"limit=%2B", "Invalid query string: `limit` must be a whole number from 0 to 18446744073709551615, got \"+\""},
        {"limit=%2010", "Invalid query string: `limit` must be a whole number from 0 to 18446744073709551615, got \" 10\""},
        {"trade_id=2147483648",
         "Invalid query string: `trade_id` must be a whole number from -2147483648 to 2147483647, got \"2147483648\""},
        {"trade_id=%2B-1", "Invalid query string: `trade_id` must be a whole number from -2147483648 to 2147483647, got \"+-1\""},
        {"trade_id=7x", "Invalid query string: `trade_id` must be a whole number from -2147483648 to 2147483647, got \"7x\""},
        {"limit=1&limit=2", "Invalid query string: `limit` is given twice"},
        {"side=long&side=short", "Invalid query string: `side` is given twice"},
        {"side=%FF", "Invalid query string: `side` is not UTF-8"},
    };
    for (const Case& c : cases) {
        try {
            parse_trades_query(c.query);
            // Reached only when parse_trades_query returned instead of throwing.
            ADD_FAILURE() << "accepted " << c.query;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message) << c.query;
        }
    }
}

// write_json emits compact JSON with the keys in field order and null for each absent field.
TEST(TradesQuery, FiltersAreWrittenInOrderWithNulls) {
    std::string out;
    json::Writer w(out);
    write_json(w, TradesQuery{"LONG", std::nullopt, 5, -3});
    EXPECT_EQ(out, R"({"side":"LONG","limit":null,"offset":5,"trade_id":-3})");
}

// parse_trade_id returns nullopt rather than throwing for empty, sign-only, non-numeric or
// out-of-i32 text. The bool argument of percent_decode decides whether "+" becomes a space.
// Invalid escapes such as %zz and a truncated %4 pass through unchanged, while %2f decodes with
// lowercase hex.
TEST(TradesQuery, PathTradeIdsAndDecoding) {
    EXPECT_EQ(parse_trade_id("7"), 7);
    EXPECT_EQ(parse_trade_id("-2147483648"), INT32_MIN);
    EXPECT_EQ(parse_trade_id("abc"), std::nullopt);
    EXPECT_EQ(parse_trade_id(""), std::nullopt);
    EXPECT_EQ(parse_trade_id("-"), std::nullopt);
    EXPECT_EQ(parse_trade_id("99999999999"), std::nullopt);
    EXPECT_EQ(percent_decode("a+b%2fc%zz%4", false), "a+b/c%zz%4");
    EXPECT_EQ(percent_decode("a+b", true), "a b");
}
