// UTF-8: well-formedness, decoding, encoding, Unicode white space, and the quoted form of a text in
// messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zentho::utf8 {

// Length of the well-formed sequence at `s` with `available` bytes left (overlong forms, surrogates
// and code points past U+10FFFF are not well-formed), or 0. ASCII is length 1.
size_t sequence_length(const unsigned char* s, size_t available) noexcept;

// The length and scalar value of the well-formed sequence at `text[i]`; length 0 when the bytes
// there are not UTF-8.
struct Decoded {
    size_t length;
    uint32_t scalar;
};
Decoded decode(std::string_view text, size_t i) noexcept;

// Whether the whole text is well-formed; fast on ASCII.
bool is_valid(std::string_view text) noexcept;

// Appends the encoding of a scalar value (at most U+10FFFF).
void append(std::string& out, uint32_t scalar);

// White space as Unicode defines it (tab to carriage return, space, U+0085, U+00A0, ...).
bool is_white_space(uint32_t scalar) noexcept;

// `text` (well-formed) without Unicode white space at either end.
std::string_view trim(std::string_view text) noexcept;

// The text in double quotes as messages show it: the quote, the backslash, \t \r \n \0 escaped, other
// control characters (C0, DEL, C1) as \u{hex}, bytes that are not UTF-8 as \xNN.
std::string debug_quoted(std::string_view text);

}  // namespace zentho::utf8
