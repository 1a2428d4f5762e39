// Detached program start: fork twice so the program is nobody's child here; an exec failure comes
// back through a close-on-exec pipe, whose end-of-file means the exec succeeded.
#include "server/browser.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zentho::server {

std::optional<std::string> launch_detached(const std::string& program, const std::string& address) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return std::strerror(errno);
    // Everything the children use is prepared before fork: only async-signal-safe calls follow it.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(address.c_str()), nullptr};
    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        close(report[0]), close(report[1]);
        return std::strerror(error);
    }
    if (child == 0) {
        close(report[0]);
        pid_t grandchild = fork();
        if (grandchild < 0) {
            int error = errno;
            ssize_t ignored = write(report[1], &error, sizeof error);
            (void)ignored;
            _exit(1);
        }
        if (grandchild > 0) _exit(0);
        execvp(argv[0], argv);
        int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) return std::strerror(error);
    return std::nullopt;
}

}  // namespace zentho::server
