// Expecting a call to fail with a zentho::Error of a given kind and message.
#pragma once

#include "base/errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace zentho::testing_support {

inline void expect_error(const std::function<void()>& call, ErrorKind kind, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), kind);
        EXPECT_EQ(error.message(), message);
    }
}

}  // namespace zentho::testing_support
