// Console lines: straight to the process's file descriptors, past every buffer of the process (and
// of Python's sys.stdout).
#pragma once

#include <string_view>

namespace zentho {

// Writes `text` to file descriptor 1 in as few writes as the system allows. A failed write is
// dropped: a console line is a courtesy and never costs the caller a finished result.
void write_console(std::string_view text) noexcept;

// The same on file descriptor 2.
void write_standard_error(std::string_view text) noexcept;

}  // namespace zentho
