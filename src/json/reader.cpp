// Streaming JSON reader: scanning of whitespace, literals, numbers, strings and containers.
#include "json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/number_format.hpp"
#include "base/utf8.hpp"

namespace zentho::json {

namespace {

// Bytes that end a fast string run: the quote, the backslash, control characters and non-ASCII.
constexpr std::array<bool, 256> string_special = [] {
    // Built once at compile time so the string scan in `scan_string` can test each byte with a
    // single table look-up.
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return t;
}();

bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// Returns -1 for any byte that is not a hex digit, which `read_hex4` uses to mark the escape as
// invalid.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Value of a float text that std::from_chars reports out of range: ±0 when it is too small, nullopt
// when too large. The decimal exponent of the first significant digit decides.
bool float_text_overflows(std::string_view text) noexcept {
    // The text is already a number that `scan_number` accepted, so only an optional '-' can come
    // before the digits.
    size_t i = text[0] == '-' ? 1 : 0;
    int64_t point = 0;  // position of the decimal point relative to the first significant digit
    bool seen_significant = false, after_point = false;
    // Tracks `point` so the value equals 0.d1d2… × 10^point. For example, "123.4" ends with point
    // 3, and "0.001" ends with point -2, because the zeros after the dot lower it and leading
    // zeros before the dot leave it alone.
    for (; i < text.size() && (is_digit(text[i]) || text[i] == '.'); ++i) {
        if (text[i] == '.') {
            after_point = true;
        } else if (!seen_significant) {
            // The first nonzero digit before the dot sets point to 1. After the dot, it keeps the
            // count lowered by the preceding zeros.
            if (text[i] != '0') seen_significant = true, point = after_point ? point : 1;
            else if (after_point) --point;
        } else if (!after_point) {
            ++point;
        }
    }
    // An all-zero text can only underflow, never overflow.
    if (!seen_significant) return false;
    int64_t exponent = 0;
    // Only the exponent marker can stop the digit loop here. `scan_number` guarantees at least one
    // digit after the optional sign, so no further bounds checks are needed.
    if (i < text.size()) {  // 'e' or 'E'
        ++i;
        bool negative = false;
        if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
        // The cap keeps `exponent * 10` from overflowing int64 on very long exponents while
        // staying far beyond any double range.
        for (; i < text.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000'000);
        if (negative) exponent = -exponent;
    }
    // A positive decimal exponent means magnitude ≥ 1, so an out-of-range result there is too
    // large. For example, "123.4e306" gives 3 + 306 = 309 > 0 (overflow), and "0.001e-400" gives
    // -2 - 400 < 0 (underflow).
    return point + exponent > 0;
}

}  // namespace

ParseError Reader::error(std::string_view message) const { return ParseError(std::string(message), position()); }

// Reports the place one past the offset, as if the byte that was looked at had been consumed.
ParseError Reader::peek_error(std::string_view message) const {
    return ParseError(std::string(message), position_at(pos_ + 1));
}

// Skips only JSON whitespace and leaves the offset on the returned byte, without consuming it. -1
// marks the end of input.
int Reader::peek() noexcept {
    while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
        ++pos_;
    }
    return -1;
}

bool Reader::read_literal() {
    // The caller has already seen 'n', 't' or 'f', so any other first byte is handled as "false".
    const char first = text_[pos_++];
    const std::string_view rest = first == 'n' ? "ull" : first == 't' ? "rue" : "alse";
    for (const char expected : rest) {
        if (pos_ >= text_.size()) throw error("EOF while parsing a value");
        if (text_[pos_++] != expected) throw error("expected ident");
    }
    return first == 't';
}

// Scans the number at the offset. `significand` holds the integer digits when they fit 64 bits.
struct NumberShape {
    bool negative = false;
    bool is_float = false;  // fraction, exponent or an integer beyond 64 bits
    uint64_t significand = 0;
};

static NumberShape scan_number(Reader& r, std::string_view text, size_t& pos) {
    NumberShape shape;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin + pos;
    auto digit_at = [&](const char* q) { return q < end && is_digit(*q); };
    // Errors are positioned at the offset, which follows the scan.
    auto fail = [&](const char* at, bool after_peeked, const char* message) -> ParseError {
        // `pos` is the reader's own offset, passed by reference from `read_number` and
        // `skip_number`, so it must be moved before `error`/`peek_error` read it.
        pos = static_cast<size_t>(at - begin);
        return after_peeked ? r.peek_error(message) : r.error(message);
    };
    if (*p == '-') shape.negative = true, ++p;
    if (p >= end) throw fail(p, false, "EOF while parsing a value");
    const char first = *p++;
    if (first == '0') {
        // A leading zero may not be followed by more digits, so "01" is an error while "0.5" and
        // "0e3" are allowed.
        if (digit_at(p)) throw fail(p, true, "invalid number");
    } else if (first >= '1' && first <= '9') {
        // 19 digits always fit 64 bits; only longer integers need the overflow check.
        uint64_t s = static_cast<uint64_t>(first - '0');
        // The first digit plus up to 18 more gives at most 19 digits, and
        // 9,999,999,999,999,999,999 is below 2^64−1, so this loop needs no overflow check.
        const char* const safe_end = p + std::min<ptrdiff_t>(18, end - p);
        for (; p < safe_end && is_digit(*p); ++p) s = s * 10 + static_cast<uint64_t>(*p - '0');
        for (; digit_at(p); ++p) {
            const auto d = static_cast<uint64_t>(*p - '0');
            // Holds exactly when s*10 + d would exceed 2^64−1. From then on the digits are still
            // consumed, but the significand stops growing and the number is read as a float.
            if (!shape.is_float && s > (std::numeric_limits<uint64_t>::max() - d) / 10) shape.is_float = true;
            if (!shape.is_float) s = s * 10 + d;
        }
        shape.significand = s;
    } else {
        throw fail(p, false, "invalid number");
    }
    if (p < end && *p == '.') {
        ++p;
        // A dot must be followed by at least one digit.
        if (!digit_at(p)) throw fail(p, true, p < end ? "invalid number" : "EOF while parsing a value");
        while (digit_at(p)) ++p;
        shape.is_float = true;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p >= end) throw fail(p, false, "EOF while parsing a value");
        // The offset moves past the offending byte before the error, so the error is positioned
        // after it.
        if (!is_digit(*p++)) throw fail(p, false, "invalid number");
        while (digit_at(p)) ++p;
        shape.is_float = true;
    }
    pos = static_cast<size_t>(p - begin);
    return shape;
}

Number Reader::read_number() {
    const size_t start = pos_;
    const NumberShape shape = scan_number(*this, text_, pos_);
    Number number;
    if (!shape.is_float) {
        // 2^63 is the magnitude of int64's minimum, the largest negative integer that can stay
        // integral.
        constexpr uint64_t min_magnitude = uint64_t{1} << 63;
        if (!shape.negative) {
            number.kind = Number::Kind::Unsigned, number.u = shape.significand;
            return number;
        }
        if (shape.significand != 0 && shape.significand <= min_magnitude) {
            number.kind = Number::Kind::Negative;
            // Negating 2^63 after the cast would overflow, so exactly "-9223372036854775808" is
            // mapped directly. "-9223372036854775809" goes on to the float path.
            number.i = shape.significand == min_magnitude ? std::numeric_limits<int64_t>::min()
                                                          : -static_cast<int64_t>(shape.significand);
            return number;
        }
        // "-0" and negative integers beyond 64 bits read as floats.
    }
    number.kind = Number::Kind::Float;
    // The float is re-parsed from the exact source text, so fraction and exponent digits keep full
    // precision.
    const std::string_view digits = text_.substr(start, pos_ - start);
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), number.f);
    if (result.ec == std::errc::result_out_of_range) {
        // `from_chars` reports both overflow and underflow the same way. The text's decimal
        // exponent tells them apart: too large is an error, too small becomes a signed zero.
        if (float_text_overflows(digits)) throw error("number out of range");
        number.f = shape.negative ? -0.0 : 0.0;
    }
    return number;
}

// Checks and consumes the number's form without converting it.
void Reader::skip_number() { scan_number(*this, text_, pos_); }

uint32_t Reader::read_hex4() {
    // With fewer than four bytes left, the offset jumps to the end so the error is positioned at
    // end of input.
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        throw error("EOF while parsing a string");
    }
    uint32_t value = 0;
    bool valid = true;
    // All four bytes are read and the offset moves past them before any error, so the error points
    // after the whole escape.
    for (int i = 0; i < 4; ++i) {
        const int h = hex_value(text_[pos_ + static_cast<size_t>(i)]);
        valid = valid && h >= 0;
        value = value * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
    }
    pos_ += 4;
    if (!valid) throw error("invalid escape");
    return value;
}

// After a backslash. A skipped string checks only the escape's form, not surrogate pairing.
template <bool Store>
void Reader::scan_escape(std::string& scratch) {
    if (pos_ >= text_.size()) throw error("EOF while parsing a string");
    const char c = text_[pos_++];
    char plain = 0;
    switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            uint32_t cp = read_hex4();
            if constexpr (Store) {
                // Code points are stored as UTF-8, so a low surrogate may only appear as the
                // second half of a pair.
                if (cp >= 0xDC00 && cp <= 0xDFFF) throw error("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    for (const char expected : {'\\', 'u'}) {
                        if (pos_ >= text_.size()) throw error("EOF while parsing a string");
                        if (text_[pos_++] != expected) throw error("unexpected end of hex escape");
                    }
                    const uint32_t low = read_hex4();
                    if (low < 0xDC00 || low > 0xDFFF) throw error("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                utf8::append(scratch, cp);
            }
            return;
        }
        default:
            throw error("invalid escape");
    }
    if constexpr (Store) scratch.push_back(plain);
}

template <bool Store>
void Reader::scan_string(std::string& scratch, size_t& start, bool& copied) {
    const size_t n = text_.size();
    const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
    ++pos_;  // the opening quote
    // `start` marks the beginning of the raw run not yet copied. `copied` tells whether `scratch`
    // already holds decoded text.
    start = pos_;
    copied = false;
    bool malformed = false;
    for (;;) {
        while (pos_ < n && !string_special[s[pos_]]) ++pos_;
        if (pos_ >= n) throw error("EOF while parsing a string");
        const unsigned c = s[pos_];
        if (c == '"') {
            if constexpr (Store) {
                // Appends the last raw run only when escapes forced decoding. An unescaped string
                // is returned as a view of the input instead.
                if (copied) scratch.append(text_.data() + start, pos_ - start);
            }
            ++pos_;
            // An invalid UTF-8 byte is only reported after the closing quote, so the whole string
            // is consumed and the error is positioned after it.
            if (malformed) throw error("invalid unicode code point");
            return;
        }
        if (c == '\\') {
            if constexpr (Store) scratch.append(text_.data() + start, pos_ - start);
            copied = true;
            ++pos_;
            scan_escape<Store>(scratch);
            start = pos_;
        } else if (c < 0x20) {
            ++pos_;
            throw error("control character (\\u0000-\\u001F) found while parsing a string");
        } else {
            const size_t length = utf8::sequence_length(s + pos_, n - pos_);
            malformed = malformed || length == 0;
            // An invalid byte advances by one so scanning can continue to the closing quote.
            pos_ += length == 0 ? 1 : length;
        }
    }
}

std::string_view Reader::read_string(std::string& scratch) {
    scratch.clear();
    size_t start = 0;
    bool copied = false;
    scan_string<true>(scratch, start, copied);
    if (copied) return scratch;
    // Without escapes, the result is a view into the input that excludes the closing quote.
    // Otherwise it views `scratch`, so it is only valid until `scratch` changes.
    return text_.substr(start, pos_ - 1 - start);
}

void Reader::check_depth() {
    // Bounds nesting, and with it the recursion in `skip_value`, to `max_depth` levels.
    if (depth_ >= max_depth) throw peek_error("recursion limit exceeded");
    ++depth_;
}

// Expects `peek` to have left the offset on the bracket, which this call consumes.
void Reader::enter_array() { check_depth(), ++pos_; }
void Reader::enter_object() { check_depth(), ++pos_; }

bool Reader::next_element(bool& first) {
    const int c = peek();
    if (c < 0) throw peek_error("EOF while parsing a list");
    if (c == ']') return false;
    // The first call only checks that the list is not empty and consumes nothing, so the caller
    // reads the element at the offset.
    if (first) {
        first = false;
        return true;
    }
    if (c != ',') throw peek_error("expected `,` or `]`");
    ++pos_;
    const int d = peek();
    if (d == ']') throw peek_error("trailing comma");
    if (d < 0) throw peek_error("EOF while parsing a value");
    return true;
}

bool Reader::next_key(bool& first) {
    const int c = peek();
    if (c < 0) throw peek_error("EOF while parsing an object");
    if (c == '}') return false;
    if (first) {
        first = false;
        if (c != '"') throw peek_error("key must be a string");
        // Leaves the offset on the key's opening quote for the caller to read the string.
        return true;
    }
    if (c != ',') throw peek_error("expected `,` or `}`");
    ++pos_;
    const int d = peek();
    if (d == '"') return true;
    if (d == '}') throw peek_error("trailing comma");
    if (d < 0) throw peek_error("EOF while parsing a value");
    throw peek_error("key must be a string");
}

void Reader::colon() {
    const int c = peek();
    if (c == ':') {
        ++pos_;
        return;
    }
    throw peek_error(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

void Reader::end_array() {
    // The depth is restored before checking, so it stays balanced with `enter_array` whatever
    // follows.
    --depth_;
    const int c = peek();
    if (c == ']') {
        ++pos_;
        return;
    }
    if (c < 0) throw peek_error("EOF while parsing a list");
    // When reading stops before the list ends, ", ]" is reported as a trailing comma. Any other
    // leftover element is reported as trailing characters.
    if (c == ',') {
        ++pos_;
        if (peek() == ']') throw peek_error("trailing comma");
    }
    throw peek_error("trailing characters");
}

void Reader::end_object() {
    --depth_;
    const int c = peek();
    if (c == '}') {
        ++pos_;
        return;
    }
    if (c < 0) throw peek_error("EOF while parsing an object");
    throw peek_error(c == ',' ? "trailing comma" : "trailing characters");
}

// Restores depth and consumes the closing bracket if it is next, without ever raising an error.
void Reader::leave_array_quietly() noexcept {
    --depth_;
    if (peek() == ']') ++pos_;
}

void Reader::leave_object_quietly() noexcept {
    --depth_;
    if (peek() == '}') ++pos_;
}

void Reader::skip_value() {
    const int c = peek();
    switch (c) {
        case -1:
            throw peek_error("EOF while parsing a value");
        case 'n':
        case 't':
        case 'f':
            read_literal();
            return;
        case '"': {
            // Strings are scanned with storage off, so a skipped string's escapes are checked for
            // form but never decoded.
            std::string unused;
            size_t start = 0;
            bool copied = false;
            scan_string<false>(unused, start, copied);
            return;
        }
        case '[':
            enter_array();
            // Recurses through nested values. `enter_array`/`enter_object` apply the depth limit
            // to the recursion.
            for (bool first = true; next_element(first);) skip_value();
            end_array();
            return;
        case '{': {
            enter_object();
            std::string unused;
            size_t start = 0;
            bool copied = false;
            for (bool first = true; next_key(first);) {
                scan_string<false>(unused, start, copied);
                colon();
                skip_value();
            }
            end_object();
            return;
        }
        default:
            if (c == '-' || is_digit(c)) return skip_number();
            throw peek_error("expected value");
    }
}

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned:
            return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::Negative:
            return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::Float:
            break;
    }
    char buffer[number::max_f64_chars];
    // `format_f64` returns the number of characters it wrote into the buffer.
    return "floating point `" + std::string(buffer, number::format_f64(n.f, buffer)) + "`";
}

// Consumes a scalar found in place of the expected type so the error is positioned after it.
// Containers are named without being consumed.
void Reader::fail_invalid_type(std::string_view expected) {
    std::string found;
    const int c = peek();
    switch (c) {
        case -1:
            throw peek_error("EOF while parsing a value");
        case 'n':
            read_literal();
            found = "null";
            break;
        case 't':
        case 'f':
            found = read_literal() ? "boolean `true`" : "boolean `false`";
            break;
        case '"': {
            std::string scratch;
            found = "string " + utf8::debug_quoted(read_string(scratch));
            break;
        }
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default:
            if (c != '-' && !is_digit(c)) throw peek_error("expected value");
            found = describe_number(read_number());
    }
    throw error("invalid type: " + found + ", expected " + std::string(expected));
}

void Reader::fail_invalid_type(const Number& found, std::string_view expected) const {
    throw error("invalid type: " + describe_number(found) + ", expected " + std::string(expected));
}

void Reader::fail_invalid_value(const Number& found, std::string_view expected) const {
    throw error("invalid value: " + describe_number(found) + ", expected " + std::string(expected));
}

void Reader::finish() {
    // Only whitespace may follow the top-level value.
    if (peek() >= 0) throw peek_error("trailing characters");
}

}  // namespace zentho::json
