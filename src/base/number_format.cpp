// Number texts built on the shortest round-trip digits.
#include "base/number_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace zentho::number {

namespace {

// Returns the position just past the written bytes so that writes chain, as format_f64 does with
// fill and then copy.
char* copy(char* out, const char* from, int count) noexcept {
    std::memcpy(out, from, static_cast<size_t>(count));
    return out + count;
}

char* fill(char* out, char c, int count) noexcept {
    std::memset(out, c, static_cast<size_t>(count));
    return out + count;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Only ASCII capitals are folded, so `lower` must already be all lower case; texts of different
// sizes fail before any byte is compared.
bool equals_ignoring_case(std::string_view text, std::string_view lower) noexcept {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Shared by plain_decimal and fixed_decimals so that both spell non-finite values the same way;
// nullopt means the value is finite.
std::optional<std::string_view> non_finite_text(double value) noexcept {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return std::nullopt;
}

}  // namespace

// Example: -123.45 gives "-1.2345e+02", so negative is true, digits are "12345", count is 5 and
// exponent is 2.
ShortestDigits shortest_digits(double value) noexcept {
    // The shortest scientific form, e.g. "-1.2345e+02", holds exactly the digits we need.
    char text[max_f64_chars];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    ShortestDigits d{};
    const char* p = text;
    if (*p == '-') d.negative = true, ++p;
    // Copies every mantissa character except the point; in scientific format std::to_chars always
    // writes the 'e', which ends the loop.
    for (; *p != 'e'; ++p) {
        if (*p != '.') d.digits[d.count++] = *p;
    }
    // Steps past 'e'; the character after it is always the exponent's sign, so the digits start
    // one further on.
    ++p;
    const bool negative_exponent = *p == '-';
    for (++p; p < result.ptr; ++p) d.exponent = d.exponent * 10 + (*p - '0');
    if (negative_exponent) d.exponent = -d.exponent;
    return d;
}

char* format_f64(double value, char* out) noexcept {
    if (!std::isfinite(value)) return copy(out, "null", 4);
    // Rearranges the shortest scientific form ("-d.ddde+XX") in place: no second copy of the digits.
    char* const end = std::to_chars(out, out + max_f64_chars, value, std::chars_format::scientific).ptr;
    char* const first = out + (*out == '-' ? 1 : 0);
    char* mark = end - 3;  // 'e' stands before the sign and two or three exponent digits
    while (*mark != 'e') --mark;
    int e = 0;
    for (const char* p = mark + 2; p < end; ++p) e = e * 10 + (*p - '0');
    if (mark[1] == '-') e = -e;
    // A lone digit such as "5e-02" has no point, so n is 1; otherwise n is every character from
    // first to 'e' minus the point.
    const int n = first[1] == '.' ? static_cast<int>(mark - first) - 1 : 1;  // significant digits
    if (e >= -5 && e <= 15) {
        if (e < 0) {  // 0.000ddd: shift the digits right past "0." and the zeros
            // For 0.05 ("5e-02"), e is -2 and shift is 3, so the digit lands at first[3], after
            // "0.0".
            const int shift = 1 - e;
            // The remaining digits move from behind the point to behind the leading digit's new
            // place; the ranges overlap, hence memmove.
            if (n > 1) std::memmove(first + shift + 1, first + 2, static_cast<size_t>(n - 1));
            // The leading digit must be moved before "0." overwrites first[0] and first[1].
            first[shift] = first[0];
            first[0] = '0', first[1] = '.';
            fill(first + 2, '0', -e - 1);
            return first + shift + n;
        }
        // Pulls at most e fraction digits left over the point: "1.2345e+02" becomes "123345", and
        // first[3] = '.' then gives "123.45".
        if (n > 1) std::memmove(first + 1, first + 2, static_cast<size_t>(std::min(n - 1, e)));
        // For "1e+05", n is 1 and e is 5: five zeros follow the digit, then ".0", giving
        // "100000.0".
        if (n <= e + 1) {  // ddd000.0
            char* p = fill(first + n, '0', e + 1 - n);
            return copy(p, ".0", 2);
        }
        first[e + 1] = '.';  // dd.ddd: the digits after the point are already in place
        return first + n + 1;
    }
    // d.ddde±x without leading zeros in the exponent.
    char* p = mark + 2;
    // Two-digit exponents may start with a zero: "1.5e-06" becomes "1.5e-6" by moving the last
    // digit left; three-digit exponents never start with zero.
    if (*p == '0') {
        p[0] = p[1];
        return p + 1;
    }
    return end;
}

std::string plain_decimal(double value) {
    if (const auto text = non_finite_text(value)) return std::string(*text);
    const ShortestDigits d = shortest_digits(value);
    std::string out = d.negative ? "-" : "";
    // Positions past the digits read as '0', so 100000 (digits "1", exponent 5) prints all its
    // integer zeros.
    const auto digit = [&](int i) { return i < d.count ? d.digits[i] : '0'; };
    // Example: 0.00001 has the digit "1" and exponent -5, giving "0." followed by four zeros and
    // then "1".
    if (d.exponent < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-d.exponent - 1), '0');
        out.append(d.digits, static_cast<size_t>(d.count));
        return out;
    }
    for (int i = 0; i <= d.exponent; ++i) out.push_back(digit(i));
    // A point is written only when digits remain after the integer part, so integers get no ".0".
    if (d.count > d.exponent + 1) {
        out.push_back('.');
        out.append(d.digits + d.exponent + 1, static_cast<size_t>(d.count - d.exponent - 1));
    }
    return out;
}

std::string fixed_decimals(double value, int decimals) {
    if (const auto text = non_finite_text(value)) return std::string(*text);
    char text[420];  // the largest double has 309 integer digits
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return std::string(text, result.ptr);
}

std::string shortest_text(double value) {
    char buffer[max_f64_chars];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// The sign is taken off here and applied again at the end, because std::from_chars does not accept
// a leading '+'.
std::optional<double> parse_decimal(std::string_view word) noexcept {
    bool negative = false;
    std::string_view rest = word;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(rest, "nan")) {
        // The sign bit is kept, so "-nan" reads as a NaN with the sign set.
        return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
    }

    // Decimal syntax, checked here so that the reader below never sees a form it would take
    // differently (hexadecimal, "nan(...)", a partial match).
    size_t i = 0;
    size_t integer_digits = 0;
    size_t fraction_digits = 0;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++integer_digits;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && is_digit(rest[i])) ++i, ++fraction_digits;
    }
    // An empty text, or a point with no digit on either side, is rejected.
    if (integer_digits + fraction_digits == 0) return std::nullopt;
    const size_t mantissa_end = i;
    int64_t exponent = 0;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) exponent_negative = rest[i++] == '-';
        const size_t exponent_start = i;
        while (i < rest.size() && is_digit(rest[i])) {
            // Digits beyond about a billion stop growing the exponent, so long exponents cannot
            // overflow int64, and the sign of magnitude + exponent is still decided correctly.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (rest[i] - '0');
            ++i;
        }
        // An 'e' with no digits after it ("1e", "1e+") is not a number.
        if (i == exponent_start) return std::nullopt;
        if (exponent_negative) exponent = -exponent;
    }
    // Any character left after the exponent rejects the whole word.
    if (i != rest.size()) return std::nullopt;

    double value = 0.0;
    const auto result = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
    // On this error from_chars leaves value unchanged, so the result is derived from the position
    // of the first nonzero digit instead.
    if (result.ec == std::errc::result_out_of_range) {
        // Decimal exponent of the first significant digit decides between overflow and underflow.
        int64_t magnitude = 0;
        bool found = false;
        for (size_t k = 0; k < mantissa_end && !found; ++k) {
            if (rest[k] == '.' || rest[k] == '0') continue;
            found = true;
            // "0.00123e-400": the first nonzero digit is at k=4 with 1 integer digit, so magnitude
            // is -3; -3-400 < 0 gives 0. For "123e400", magnitude 2 + 400 gives infinity.
            magnitude = k < integer_digits ? static_cast<int64_t>(integer_digits - k - 1)
                                           : -static_cast<int64_t>(k - integer_digits);
        }
        value = magnitude + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc() || result.ptr != rest.data() + rest.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace zentho::number
