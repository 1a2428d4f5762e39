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
#include <cerrno>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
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

// Writes a line the server can do without: one that cannot be written (memory ran out) is dropped,
// so that reporting never replaces a failure nor ends a thread.
void write_line(const Console& console, std::initializer_list<std::string_view> pieces) noexcept {
    try {
        std::string text;
        for (std::string_view piece : pieces) text += piece;
        console.line(text);
    } catch (...) {
    }
}

void report_failure(const Console& console, std::string_view what) noexcept {
    write_line(console, {"❌ ", server_library, " server error: ", what});
}

// Runs handlers until the context stops. A handler that throws (it should not) is reported and the
// loop goes on, so one bad request cannot take a thread away.
void run_loop(net::io_context& ioc, const Console& console) {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            report_failure(console, e.what());
        }
    }
}

// The Ctrl+C wake-up as the event loop's own descriptor: a duplicate of the watch's, which the loop
// owns once it is handed over and which is closed here when that fails.
void watch_wake_fd(net::posix::stream_descriptor& wake, const InterruptWatch& watch) {
    const int fd = ::dup(watch.wake_fd());
    if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category(), "dup");
    boost::system::error_code error;
    wake.assign(fd, error);
    if (error) {
        ::close(fd);
        throw boost::system::system_error(error, "assign");
    }
}

// run_dashboard but for the mapping of Asio's own errors.
void serve(const ServerOptions& options, const PrepareData& prepare, const Console& console, Interrupt& interrupted) {
    console.line("✅ Web interface folder found: " + options.folder);
    auto state = std::make_shared<DashboardState>();
    auto app = std::make_shared<const Application>(Application{state, StaticFiles(options.folder)});

    unsigned threads = server_thread_count();
    net::io_context ioc(static_cast<int>(threads));
    // Ctrl+C is watched before anything tells the user the server runs; one that came earlier went
    // only to the handler before the watch, which the caller asks now.
    InterruptWatch watch;
    net::posix::stream_descriptor wake(ioc);
    watch_wake_fd(wake, watch);
    interrupted.poll();

    // The listener is bound now, so that every line shows the port actually bound; a failure is
    // reported where the server task would meet it, after its banner.
    beast::error_code bind_error;
    const net::ip::tcp::endpoint endpoint(net::ip::address_v4::any(), options.port);
    auto listener = std::make_shared<Listener>(ioc, endpoint, app, bind_error);
    // What stopped the server task before it served, reported on the console and thrown once every
    // thread has ended.
    std::exception_ptr start_failure;
    uint16_t port = bind_error ? options.port : listener->port();

    // The stop of the server (Ctrl+C or a failure) ends the loop and the long work on the state. It is
    // made under `console_order`, under which the server task prints only while the server has not
    // stopped: nothing it prints follows the shutdown line.
    std::mutex console_order;
    bool stopped = false;
    const auto stop_locked = [&] {
        stopped = true;
        state->stop();
        ioc.stop();
    };
    const auto stop = [&] {
        std::lock_guard lock(console_order);
        stop_locked();
    };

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
        stop();
        write_line(console, {"\n👋 Shutdown signal received, stopping server..."});
    });
    const Console ordered([&](std::string_view text) {
        std::lock_guard lock(console_order);
        if (!stopped) console.line(text);
    });
    net::post(ioc, [&] {
        try {
            Interrupt stopping = state->interrupt();
            state->store(prepare(stopping, ordered));
            std::lock_guard lock(console_order);
            if (stopped) return;
            for (const std::string& text : banner_lines(port, options.folder)) console.line(text);
            if (bind_error) {
                report_failure(console, bind_error.message());
                start_failure = std::make_exception_ptr(
                    BindError(bind_error.value(), "Failed to bind " + endpoint.address().to_string() + ":" +
                                                      std::to_string(options.port) + ": " + bind_error.message()));
                stop_locked();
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
            // A failure after the stop (the stop's own ServerStopping among them) changes nothing.
            std::lock_guard lock(console_order);
            if (stopped) return;
            start_failure = std::current_exception();
            stop_locked();
            report_failure(console, e.what());
        }
    });

    std::vector<std::thread> workers;
    try {
        workers.reserve(threads - 1);
        for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { run_loop(ioc, console); });
    } catch (const std::exception& e) {
        stop();
        for (std::thread& worker : workers) worker.join();
        // The server task may have failed first; that failure is the one to raise.
        if (start_failure) std::rethrow_exception(start_failure);
        throw Error(ErrorKind::Runtime, std::string("Failed to create async runtime: ") + e.what());
    }
    run_loop(ioc, console);
    stop();
    for (std::thread& worker : workers) worker.join();
    if (start_failure) std::rethrow_exception(start_failure);
}

}  // namespace

unsigned server_thread_count() noexcept {
    return std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
}

void run_dashboard(const ServerOptions& options, const PrepareData& prepare, const Console& console,
                   Interrupt& interrupted) {
    try {
        serve(options, prepare, console, interrupted);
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
