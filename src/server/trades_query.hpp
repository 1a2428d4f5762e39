// The query string of the trades route: form-encoded pairs read into four optional fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/writer.hpp"

namespace zentho::server {

struct TradesQuery {
    std::optional<std::string> side;
    std::optional<uint64_t> limit;
    std::optional<uint64_t> offset;
    std::optional<int32_t> trade_id;

    friend bool operator==(const TradesQuery&, const TradesQuery&) = default;
};

// Reads a query string (without the '?'). Keys and values are form-decoded ('+' is a blank, %XX a
// byte; a '%' not followed by two hex digits stays as it is); keys other than the four are ignored.
// Throws zentho::Error (Value) with the text of the 400 answer when one of the four is given twice,
// when a number does not read as its type (empty, sign, letters, out of range) or when the side is
// not UTF-8 after decoding.
TradesQuery parse_trades_query(std::string_view query);

// {"side":..,"limit":..,"offset":..,"trade_id":..}, absent fields as null, side as sent.
void write_json(json::Writer& w, const TradesQuery& query);

// The text with its ASCII letters lower-cased: how the side filter compares sides.
std::string ascii_lower(std::string_view text);

// A trade id as written in a path or query: decimal, optional sign, within 32 bits; else nothing.
std::optional<int32_t> parse_trade_id(std::string_view text) noexcept;

// Decodes %XX escapes (and '+' as a blank when `plus_is_blank`) once; a '%' without two hex digits
// after it is kept literally.
std::string percent_decode(std::string_view text, bool plus_is_blank);

}  // namespace zentho::server
