// Typed errors of the core: a kind that the Python binding maps to an exception class, and a text.
#pragma once

#include <stdexcept>
#include <string>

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

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind), message_(message) {}
    ErrorKind kind() const noexcept { return kind_; }
    // The whole text; `what()` stops at a NUL byte, which input-derived texts may hold.
    const std::string& message() const noexcept { return message_; }

private:
    ErrorKind kind_;
    std::string message_;
};

// A broken internal invariant: never expected, shown in Python as an exception outside `Exception`.
class InvariantError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

}  // namespace zentho
