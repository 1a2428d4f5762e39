// Console lines on file descriptors 1 and 2.
#include "base/console.hpp"

#include <cerrno>
#include <cstddef>

#include <unistd.h>

namespace zentho {

namespace {

// Loops because write() may take only part of the text. EINTR retries, and any other error or a
// zero-byte write stops silently.
void write_all(int descriptor, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t written = ::write(descriptor, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (written == 0) return;
        text.remove_prefix(static_cast<size_t>(written));
    }
}

}  // namespace

void write_console(std::string_view text) noexcept { write_all(STDOUT_FILENO, text); }

void write_standard_error(std::string_view text) noexcept { write_all(STDERR_FILENO, text); }

}  // namespace zentho
