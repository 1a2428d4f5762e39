// The dashboard server's run: from the found front-end folder to the return after Ctrl+C or a
// failure. The held data is prepared on the server's own thread, so the caller's objects are not
// touched once the call has copied them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/errors.hpp"
#include "server/console.hpp"
#include "server/state.hpp"

namespace zentho::server {

struct ServerOptions {
    std::string folder;           // the front-end folder, as found
    uint16_t port = 8000;         // 0 lets the system choose
    bool auto_open = true;        // start the browser
    std::string browser = "xdg-open";
};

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

// Runs the self-check of the copy and writes its JSON pieces; called once on a server thread.
using PrepareData = std::function<ApiData()>;

// Threads serving connections, the calling thread included.
unsigned server_thread_count() noexcept;

// Prints the folder and location lines, opens the browser when asked, builds the runtime, runs the
// server task (prepare, store, banner, listen) and blocks until Ctrl+C (which it also hands on to the
// handler installed before it). Every server thread has ended and the previous SIGINT handler is back
// when it returns or throws. Throws zentho::Error (Runtime) when the runtime cannot be built, and
// whatever stopped the server task before it served after that failure's console line: BindError when
// the port cannot be bound, SystemError for another failure of the system, std::bad_alloc or
// OutOfMemory for memory, zentho::Error from `prepare`.
void run_dashboard(const ServerOptions& options, const PrepareData& prepare, const Console& console);

}  // namespace zentho::server
