// Console lines of the dashboard: straight to file descriptor 1, past every buffer of the process.
#pragma once

#include <string_view>

namespace zentho::dashboard {

// Writes `text` to file descriptor 1 in as few writes as the system allows. A failed write is
// dropped: a console line is a courtesy and never costs the caller a finished result.
void write_console(std::string_view text) noexcept;

}  // namespace zentho::dashboard
