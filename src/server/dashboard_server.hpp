// The dashboard server's run: from the found front-end folder to the return after Ctrl+C or a
// failure. The held data is prepared on the server's own thread, so the caller's objects are not
// touched once the call has copied them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/interrupt.hpp"
#include "server/console.hpp"
#include "server/state.hpp"
#include "server/system_error.hpp"

namespace zentho::server {

struct ServerOptions {
    std::string folder;           // the front-end folder, as found
    uint16_t port = 8000;         // 0 lets the system choose
    bool auto_open = true;        // start the browser
    std::string browser = "xdg-open";
};

// Runs the self-check of the copy and writes its JSON pieces, polling the interrupt it is given (which
// throws ServerStopping once the server stops); called once on a server thread. Its lines go to the
// console it is given, which drops them once the server has stopped.
using PrepareData = std::function<ApiData(Interrupt&, const Console&)>;

// Threads serving connections, the calling thread included.
unsigned server_thread_count() noexcept;

// Prints the folder and location lines, opens the browser when asked, builds the runtime, runs the
// server task (prepare, store, banner, listen) and blocks until Ctrl+C (which it also hands on to the
// handler installed before it). A Ctrl+C stops the store and the compression of answers too, and
// nothing is printed after its shutdown line. `interrupted` is polled on the calling thread once the
// server's own watch is in place, for a Ctrl+C that came before it; what it throws ends the start.
// Every server thread has ended and the previous SIGINT handler is back when it returns or throws.
// Throws the first failure: SystemError for a failure of the system while starting, zentho::Error
// (Runtime) when the runtime's threads cannot be made, and whatever stopped the server task before it
// served, after that failure's console line: BindError when the port cannot be bound, std::bad_alloc
// or OutOfMemory for memory, zentho::Error from `prepare`.
void run_dashboard(const ServerOptions& options, const PrepareData& prepare, const Console& console,
                   Interrupt& interrupted = Interrupt::none());

}  // namespace zentho::server
