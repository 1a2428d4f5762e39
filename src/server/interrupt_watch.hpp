// Ctrl+C while the server runs. A SIGINT handler installed with sigaction for the lifetime of the
// watch writes a byte to a pipe that the server waits on, then calls the handler it replaced, so the
// interpreter's own handler still records the interrupt (Python raises KeyboardInterrupt once the
// call returns). The replaced handler is put back when the watch ends.
#pragma once

namespace zentho::server {

class InterruptWatch {
public:
    // Installs the handler. Throws zentho::Error (Runtime) when another watch is active in the
    // process, SystemError when the pipe or the handler cannot be set up.
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // The pipe's read end, readable once SIGINT has arrived; owned by the watch.
    int wake_fd() const noexcept { return read_fd_; }

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
};

}  // namespace zentho::server
