// Console lines on file descriptor 1.
#include "dashboard/console.hpp"

#include <cerrno>
#include <cstddef>

#include <unistd.h>

namespace zentho::dashboard {

void write_console(std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0) {
            // An interrupted call is retried; any other error drops the rest of the text.
            if (errno == EINTR) continue;
            return;
        }
        if (written == 0) return;
        // After a partial write, the next call sends what remains.
        text.remove_prefix(static_cast<size_t>(written));
    }
}

}  // namespace zentho::dashboard
