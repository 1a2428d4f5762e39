// Streaming JSON reader: syntax primitives over the text, with positioned errors and no tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/text_cursor.hpp"

namespace zentho::json {

// A reader error: the text followed by " at line L column C" (see TextPosition). Shown in Python as a
// ValueError (kind Value).
class ParseError : public zentho::Error {
public:
    ParseError(const std::string& text, const TextPosition& position) : Error(ErrorKind::Value, text, position) {}
    size_t line() const noexcept { return position()->line; }
    size_t column() const noexcept { return position()->column; }
};

// A number as the text wrote it: a non-negative integer that fits 64 bits, a negative integer that
// fits 64 bits, or anything else (fraction, exponent, integer beyond 64 bits, and "-0") as a float.
struct Number {
    enum class Kind : uint8_t { Unsigned, Negative, Float };
    Kind kind = Kind::Unsigned;
    uint64_t u = 0;  // Unsigned
    int64_t i = 0;   // Negative
    double f = 0.0;  // Float
};

// Pull reader over one JSON text. The text is borrowed and must outlive the reader and every view it
// returns. Only the reading primitives move the offset; every error is a ParseError positioned at
// `offset()` (`error`) or one byte further, clamped to the end (`peek_error`). Containers nest at most
// 127 levels; the 128th opening bracket fails with "recursion limit exceeded".
//
// Typical walk of an object (the record helpers of record_reader.hpp do this for records):
//   if (r.peek() != '{') r.fail_invalid_type("a map");
//   r.enter_object();
//   for (bool first = true; r.next_key(first);) {
//       std::string_view key = r.read_string(scratch);
//       r.colon();
//       ... read the value, or r.skip_value() ...
//   }
//   r.end_object();
class Reader : private TextCursor {
public:
    static constexpr int max_depth = 127;

    explicit Reader(std::string_view text) noexcept : TextCursor(text) {}

    // Skips whitespace (space, tab, line feed, carriage return); returns the next byte or -1 at the end.
    int peek() noexcept;
    // Consumes one byte, the one `peek()` returned.
    void eat() noexcept { ++pos_; }

    using TextCursor::offset;
    using TextCursor::text;

    // Errors at the current offset, and one byte further (the byte that `peek()` returned).
    ParseError error(std::string_view message) const;
    ParseError peek_error(std::string_view message) const;

    // A saved place to read a value twice (e.g. to look ahead for a tag member).
    struct Mark {
        size_t offset;
        int depth;
    };
    Mark mark() const noexcept { return {pos_, depth_}; }
    void rewind(Mark m) noexcept { pos_ = m.offset, depth_ = m.depth; }

    // --- Scalars. Each expects `peek()` to have returned the value's first byte.

    // '-' or a digit: reads a number. Fails with "invalid number", "EOF while parsing a value" or
    // "number out of range" (a float beyond the 64-bit range).
    Number read_number();
    // '"': reads a string, unescaping into `scratch` only when needed. The view points into the text
    // or into `scratch` and is valid until either changes. Fails with "EOF while parsing a string",
    // "invalid escape", "control character (\u0000-\u001F) found while parsing a string",
    // "lone leading surrogate in hex escape", "unexpected end of hex escape" or
    // "invalid unicode code point" (also for bytes that are not UTF-8, reported after the string).
    std::string_view read_string(std::string& scratch);
    // 'n', 't' or 'f': reads null, true or false; returns the value of true/false (false for null).
    // Fails with "expected ident" or "EOF while parsing a value".
    bool read_literal();

    // Skips one complete value of any kind, checking its grammar and nesting with the texts above;
    // stores nothing. Being grammatical, a number beyond the float range and an unpaired surrogate
    // escape pass here and fail only when read. Any byte that starts no value fails with
    // "expected value" (at the end: "EOF while parsing a value").
    void skip_value();

    // --- Containers.

    // '[' / '{': enters the container (nesting check, consumes the bracket).
    void enter_array();
    void enter_object();
    // Returns true when another element follows (its first byte is next), false before ']'.
    // Handles the separating comma; `first` must start true for each array.
    // Fails with "expected `,` or `]`", "trailing comma", "EOF while parsing a list/value".
    bool next_element(bool& first);
    // Returns true when a key follows ('"' is next; read it with `read_string`), false before '}'.
    // Fails with "key must be a string", "expected `,` or `}`", "trailing comma",
    // "EOF while parsing an object/value".
    bool next_key(bool& first);
    // Consumes the ':' after a key. Fails with "expected `:`" or "EOF while parsing an object".
    void colon();
    // Leaves the container: consumes ']' / '}' after the last element. Fails with "trailing comma",
    // "trailing characters" or "EOF while parsing a list/an object".
    void end_array();
    void end_object();
    // Leaves the container after a failure in its content that has to be positioned after it (a
    // record's missing field, wrong length, duplicate key): skips whitespace and consumes the closing
    // bracket when it is next, and never fails.
    void leave_array_quietly() noexcept;
    void leave_object_quietly() noexcept;

    // --- Type errors.

    // Reads the value that stands next and fails with "invalid type: {found}, expected {expected}";
    // found is null, string "text", floating point `1.5`, integer `-3`, boolean `true`, map or
    // sequence. A scalar is consumed first (the error stands after it); a container is not. A byte
    // that starts no value fails with "expected value", the end with "EOF while parsing a value".
    [[noreturn]] void fail_invalid_type(std::string_view expected);
    // "invalid type: ..." / "invalid value: ..." for an already read number, at the current offset.
    [[noreturn]] void fail_invalid_type(const Number& found, std::string_view expected) const;
    [[noreturn]] void fail_invalid_value(const Number& found, std::string_view expected) const;

    // After the top-level value: only whitespace may follow, else "trailing characters".
    void finish();

private:
    template <bool Store>
    void scan_string(std::string& scratch, size_t& start, bool& copied);
    template <bool Store>
    void scan_escape(std::string& scratch);
    uint32_t read_hex4();
    void skip_number();
    void check_depth();

    int depth_ = 0;
};

// The found-value text of a number as used in "invalid type"/"invalid value" messages.
std::string describe_number(const Number& n);

}  // namespace zentho::json
