// Typed errors: a kind that the Python binding maps to an exception class, a text, and where the
// input held the fault, its position.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zentho {

// The exception class a failure is shown as in Python.
enum class ErrorKind {
    Runtime,       // a failed operation
    Value,         // input that cannot be accepted
    Type,          // an argument of the wrong kind
    Overflow,      // an integer out of range
    Key,           // a name that was never registered
    Io,            // failed file reading or writing
    FileNotFound,  // a required file or folder is missing
};

// Where a parser stopped: a byte offset, the line counted from 1 and the column in UTF-8 code units
// counted from 1 on that line (0 when reading stopped before the line's first byte).
struct TextPosition {
    size_t offset = 0;
    size_t line = 1;
    size_t column = 0;

    friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

// "<text> at line L column C": the one rendering of a positioned error.
std::string positioned_text(std::string_view text, const TextPosition& position);

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message) : Error(kind, message, message) {}
    Error(ErrorKind kind, const std::string& text, const TextPosition& position)
        : Error(kind, text, positioned_text(text, position)) {
        position_ = position;
    }

    ErrorKind kind() const noexcept { return kind_; }
    // The text without its position or display prefix.
    const std::string& text() const noexcept { return text_; }
    const std::optional<TextPosition>& position() const noexcept { return position_; }
    // The whole message as shown; `what()` stops at a NUL byte, which input-derived texts may hold.
    const std::string& message() const noexcept { return message_; }

protected:
    // For errors shown with more than their text (a kind prefix, say).
    Error(ErrorKind kind, std::string text, std::string message)
        : std::runtime_error(message), kind_(kind), text_(std::move(text)), message_(std::move(message)) {}

private:
    ErrorKind kind_;
    std::string text_;
    std::optional<TextPosition> position_;
    std::string message_;
};

// A broken internal invariant: never expected, shown in Python as an exception outside `Exception`.
class InvariantError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

}  // namespace zentho
