// Failures of the system met while the server starts, with the system's error number, which the
// binding shows as OSError.
#pragma once

#include <string>

#include "base/errors.hpp"

namespace zentho::server {

// A call to the system failed while the server started; the message says what failed.
class SystemError : public Error {
public:
    SystemError(int code, const std::string& message) : Error(ErrorKind::Io, message), code_(code) {}
    // The system's error number.
    int code() const noexcept { return code_; }

private:
    int code_;
};

// The listening socket could not be bound (the port is taken, say); the message names the address.
class BindError : public SystemError {
public:
    using SystemError::SystemError;
};

}  // namespace zentho::server
