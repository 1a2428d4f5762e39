// Trades query parsing.
#include "server/trades_query.hpp"

#include <charconv>

#include "base/errors.hpp"
#include "base/utf8.hpp"

namespace zentho::server {
namespace {

// Gives the value of one hex digit in either case, and -1 for any other char, so percent_decode
// can tell a real escape from a literal '%'.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every query failure goes through here, so all messages share this prefix and the Value kind.
[[noreturn]] void malformed(const std::string& detail) {
    throw Error(ErrorKind::Value, "Invalid query string: " + detail);
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A decimal integer of type T with an optional '+' (or '-' for signed T) and nothing else.
template <class T>
std::optional<T> parse_integer(std::string_view text) noexcept {
    // from_chars accepts a '-' for signed types but never a '+', so a leading '+' is removed here;
    // after that a '-' is no longer allowed, so "+-5" fails.
    bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    bool negative = std::is_signed_v<T> && !plus && !text.empty() && text.front() == '-';
    // Demands a digit right after the optional '-', which rejects empty text, a lone "-", and "-5"
    // for unsigned types.
    if (text.size() <= (negative ? 1u : 0u) || !is_digit(text[negative ? 1 : 0])) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Out-of-range or trailing text, e.g. "12a" or "99999999999" for int32_t, gives nothing.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

template <class T>
T parse_number(std::string_view key, const std::string& text, const char* range) {
    if (std::optional<T> value = parse_integer<T>(text)) return *value;
    malformed("`" + std::string(key) + "` must be a whole number from " + range + ", got " + utf8::debug_quoted(text));
}

}  // namespace

// Only A-Z change; other bytes, including multibyte UTF-8, pass through untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<int32_t> parse_trade_id(std::string_view text) noexcept { return parse_integer<int32_t>(text); }

std::string percent_decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both hex digits must lie inside the text; "%4" at the end or "%zz" falls through and is
        // copied literally.
        if (c == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // The decoded byte is pushed as is, so "a%2Bb" gives "a+b" with no blank, and
                // "%2541" gives "%41" with no second pass.
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_blank && c == '+' ? ' ' : c);
    }
    return out;
}

TradesQuery parse_trades_query(std::string_view query) {
    TradesQuery q;
    // One flag per known key, indexed by the field number below; repeated unknown keys are neither
    // tracked nor refused.
    bool seen[4] = {false, false, false, false};
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Skips the empty pairs left by "a&&b" or a trailing '&'.
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string key = percent_decode(pair.substr(0, eq), true);
        // A pair with no '=' gets an empty value, which sets an empty side or fails as a number.
        std::string value = eq == std::string_view::npos ? std::string{} : percent_decode(pair.substr(eq + 1), true);
        // Keys are matched after decoding, so "%6Cimit" counts as limit.
        int field = key == "side" ? 0 : key == "limit" ? 1 : key == "offset" ? 2 : key == "trade_id" ? 3 : -1;
        if (field < 0) continue;
        // The repeat is refused before its value is parsed.
        if (seen[field]) malformed("`" + key + "` is given twice");
        seen[field] = true;
        switch (field) {
            case 0:
                if (!utf8::is_valid(value)) malformed("`side` is not UTF-8");
                q.side = std::move(value);
                break;
            case 1: q.limit = parse_number<uint64_t>(key, value, "0 to 18446744073709551615"); break;
            case 2: q.offset = parse_number<uint64_t>(key, value, "0 to 18446744073709551615"); break;
            default: q.trade_id = parse_number<int32_t>(key, value, "-2147483648 to 2147483647"); break;
        }
    }
    return q;
}

void write_json(json::Writer& w, const TradesQuery& query) {
    w.begin_object();
    w.key("side");
    // An absent field is written as null, never omitted, so the object always has the four keys.
    query.side ? w.string(*query.side) : w.null();
    w.key("limit");
    query.limit ? w.u64(*query.limit) : w.null();
    w.key("offset");
    query.offset ? w.u64(*query.offset) : w.null();
    w.key("trade_id");
    query.trade_id ? w.i64(*query.trade_id) : w.null();
    w.end_object();
}

}  // namespace zentho::server
