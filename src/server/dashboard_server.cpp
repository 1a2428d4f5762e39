// GCC 12 sees null dereferences in Asio's scheduler and shared_ptr code inlined here at -O2; they are
// false positives of that analysis.
#pragma GCC diagnostic ignored "-Wnull-dereference"
// The server run: listener, Ctrl+C watch, runtime threads.
#include "server/dashboard_server.hpp"

#include "server/api.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "server/browser.hpp"
#include "server/interrupt_watch.hpp"
#include "server/listener.hpp"
#include "server/router.hpp"

namespace zentho::server {

namespace beast = boost::beast;
namespace net = boost::asio;

namespace {

// Runs handlers until the context stops. A handler that throws (it should not) is reported and the
// loop goes on, so one bad request cannot take a thread away.
void run_loop(net::io_context& ioc, const Console& console) {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            console.line("❌ " + std::string(server_library) + " server error: " + e.what());
        }
    }
}

// run_dashboard but for the mapping of Asio's own errors.
void serve(const ServerOptions& options, const PrepareData& prepare, const Console& console) {
    console.line("✅ Web interface folder found: " + options.folder);
    auto state = std::make_shared<DashboardState>();
    auto app = std::make_shared<const Application>(Application{state, StaticFiles(options.folder)});

    unsigned threads = server_thread_count();
    net::io_context ioc(static_cast<int>(threads));
    // Ctrl+C is watched before anything tells the user the server runs.
    InterruptWatch watch;
    net::posix::stream_descriptor wake(ioc, ::dup(watch.wake_fd()));

    // The listener is bound now, so that every line shows the port actually bound; a failure is
    // reported where the server task would meet it, after its banner.
    beast::error_code bind_error;
    const net::ip::tcp::endpoint endpoint(net::ip::address_v4::any(), options.port);
    auto listener = std::make_shared<Listener>(ioc, endpoint, app, bind_error);
    // What stopped the server task before it served, reported on the console and thrown once every
    // thread has ended.
    std::exception_ptr start_failure;
    uint16_t port = bind_error ? options.port : listener->port();

    for (const std::string& text : location_lines(port, options.folder)) console.line(text);
    std::string address = dashboard_address(port);
    console.line("✅ " + std::string(server_library) + " web server started: " + address);
    console.line("📊 Dashboard available in browser");
    if (options.auto_open) {
        console.line("🌐 Opening browser: " + address);
        if (std::optional<std::string> error = launch_detached(options.browser, address)) {
            console.line("⚠️  Failed to open browser automatically: " + *error);
            console.line("   Please open " + address + " manually");
        } else {
            console.line("✅ Browser opened");
        }
    }
    console.line("💡 Press Ctrl+C to stop the server");
    console.line("🔄 Server is running...");

    char wake_byte = 0;
    wake.async_read_some(net::buffer(&wake_byte, 1), [&](beast::error_code ec, size_t) {
        if (ec == net::error::operation_aborted) return;
        console.line("\n👋 Shutdown signal received, stopping server...");
        ioc.stop();
    });
    net::post(ioc, [&] {
        try {
            state->store(prepare());
            for (const std::string& text : banner_lines(port, options.folder)) console.line(text);
            if (bind_error) {
                console.line("❌ " + std::string(server_library) + " server error: " + bind_error.message());
                start_failure = std::make_exception_ptr(
                    BindError(bind_error.value(), "Failed to bind " + endpoint.address().to_string() + ":" +
                                                      std::to_string(options.port) + ": " + bind_error.message()));
                ioc.stop();
                return;
            }
            listener->run();
            // Browsers ask for zstd: the large answers are compressed now, each on a thread of its
            // own, rather than by the first page load.
            for (CachedRoute route : large_cached_routes()) {
                net::post(ioc, [state, route] {
                    try {
                        prepare_answer(*state, route, Coding::Zstd);
                    } catch (const std::exception&) {
                        // The first request that needs it tries again and reports what fails.
                    }
                });
            }
        } catch (const std::exception& e) {
            // Kept before the line is written, which may fail too when memory ran out.
            start_failure = std::current_exception();
            ioc.stop();
            console.line("❌ " + std::string(server_library) + " server error: " + e.what());
        }
    });

    std::vector<std::thread> workers;
    try {
        workers.reserve(threads - 1);
        for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { run_loop(ioc, console); });
    } catch (const std::exception& e) {
        ioc.stop();
        for (std::thread& worker : workers) worker.join();
        throw Error(ErrorKind::Runtime, std::string("Failed to create async runtime: ") + e.what());
    }
    run_loop(ioc, console);
    ioc.stop();
    for (std::thread& worker : workers) worker.join();
    if (start_failure) std::rethrow_exception(start_failure);
}

}  // namespace

unsigned server_thread_count() noexcept {
    return std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
}

void run_dashboard(const ServerOptions& options, const PrepareData& prepare, const Console& console) {
    try {
        serve(options, prepare, console);
    } catch (const boost::system::system_error& e) {
        // Asio's failures (descriptors, the event queue) as the library's own, with the error number
        // where the system gave one.
        const boost::system::error_code& code = e.code();
        const std::string message = "Failed to start the server: " + code.message();
        if (code.category() != boost::system::system_category() && code.category() != boost::system::generic_category()) {
            throw Error(ErrorKind::Runtime, message);
        }
        throw SystemError(code.value(), message);
    }
}

}  // namespace zentho::server
