// Opening the dashboard in the user's browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zentho::server {

// Starts `program` (found on PATH) with `address` as its one argument, inheriting the standard
// streams, without waiting for it to finish. The program runs detached (it is not a child of this
// process, so it leaves no zombie behind). Returns the error text when it could not be started.
std::optional<std::string> launch_detached(const std::string& program, const std::string& address);

}  // namespace zentho::server
