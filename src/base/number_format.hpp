// Number texts: the shortest round-trip digits and the forms built on them (the JSON form, the
// plain decimal, the shortest C++ form) and fixed decimals.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zentho::number {

// Longest text `format_f64` writes ("-2.2250738585072014e-308" is 24 bytes).
inline constexpr size_t max_f64_chars = 32;

// Writes a finite float in the system's JSON number form and returns the end of the text: the
// shortest digits that read back to the same value; plain notation for decimal exponents -5..15 with
// ".0" when integral (100000.0, 0.05, -0.0, 1000000000000000.0), else d.ddde±x (1e+16, 1.5e-6).
// `out` needs `max_f64_chars` bytes. Non-finite input writes "null".
char* format_f64(double value, char* out) noexcept;

// The shortest round-trip decimal digits of a finite float: value = 0.d1d2d3... * 10^(exponent + 1),
// i.e. `exponent` is the decimal exponent of the first digit. Zero has the single digit '0', exponent 0.
struct ShortestDigits {
    char digits[20];
    int count;
    int exponent;
    bool negative;
};
ShortestDigits shortest_digits(double value) noexcept;

// The shortest digits without exponent and without ".0" for integers ("100000", "0.00001", "-2.5");
// "NaN", "inf" and "-inf" for non-finite values.
std::string plain_decimal(double value);

// Exactly `decimals` digits after the point, rounded ("2.50", "-0.13"); non-finite as plain_decimal.
std::string fixed_decimals(double value, int decimals);

// A decimal number (optional sign, digits with an optional fraction and exponent: "1.5", ".5", "5.",
// "-2e-3") or inf, infinity or nan in any letter case; nothing for any other text, the empty one
// included. Magnitudes beyond the float range read as infinity or zero.
std::optional<double> parse_decimal(std::string_view text) noexcept;

// The shortest form of std::to_chars: plain or with exponent, whichever is shorter ("1e+16", "0.1").
std::string shortest_text(double value);

}  // namespace zentho::number
