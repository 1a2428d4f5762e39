// The SIGINT handler and its chain to the handler it replaced.
#include "server/interrupt_watch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/errors.hpp"
#include "server/system_error.hpp"

namespace zentho::server {
namespace {

// A signal handler can reach nothing but process-wide storage: the one active watch's pipe and the
// handler it replaced. Set before the handler is installed and cleared after it is removed.
struct ActiveWatch {
    std::atomic<bool> taken{false};
    std::atomic<int> write_fd{-1};
    struct sigaction previous {};
};
ActiveWatch active;

extern "C" void on_interrupt(int signal_number, siginfo_t* info, void* context) {
    int saved_errno = errno;
    int fd = active.write_fd.load(std::memory_order_acquire);
    if (fd >= 0) {
        char byte = 1;
        ssize_t ignored = write(fd, &byte, 1);  // a full pipe already holds the wake-up
        (void)ignored;
    }
    const struct sigaction& previous = active.previous;
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal_number, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(signal_number);
    }
    errno = saved_errno;
}

[[noreturn]] void setup_failure(const char* what, int error) {
    throw SystemError(error, std::string("Failed to watch for Ctrl+C: ") + what + ": " + std::strerror(error));
}

}  // namespace

InterruptWatch::InterruptWatch() {
    if (active.taken.exchange(true)) {
        throw Error(ErrorKind::Runtime, "The dashboard server is already running in this process");
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        int error = errno;
        active.taken = false;
        setup_failure("pipe", error);
    }
    read_fd_ = fds[0], write_fd_ = fds[1];
    struct sigaction handler {};
    handler.sa_sigaction = on_interrupt;
    handler.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&handler.sa_mask);
    if (sigaction(SIGINT, nullptr, &active.previous) != 0) {
        int error = errno;
        close(read_fd_), close(write_fd_);
        active.taken = false;
        setup_failure("sigaction", error);
    }
    active.write_fd.store(write_fd_, std::memory_order_release);
    if (sigaction(SIGINT, &handler, nullptr) != 0) {
        int error = errno;
        active.write_fd = -1;
        close(read_fd_), close(write_fd_);
        active.taken = false;
        setup_failure("sigaction", error);
    }
}

InterruptWatch::~InterruptWatch() {
    sigaction(SIGINT, &active.previous, nullptr);
    active.write_fd.store(-1, std::memory_order_release);
    close(read_fd_);
    close(write_fd_);
    active.taken = false;
}

}  // namespace zentho::server
