// The server run over real sockets: port 0 reported as bound, keep-alive, request limits, a taken
// port, the browser lines, and Ctrl+C handed on to the handler installed before and restored after.
// GCC 12 sees null dereferences in Asio code inlined here at -O2; they are false positives.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "server/dashboard_server.hpp"
#include "server/session.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

using namespace zentho::server;
namespace net = boost::asio;
namespace fs = std::filesystem;

namespace {

// Counts calls to the SIGINT handler installed before each test. Atomic because the signal may be
// handled on any thread.
std::atomic<int> earlier_handler_calls{0};
// Has C linkage so it can be stored as sa_handler. It only increments the atomic counter.
extern "C" void earlier_handler(int) { earlier_handler_calls.fetch_add(1); }

// Collects console lines and lets the test wait for one.
class Lines {
public:
    // Server threads may write lines at any time, so each append takes the mutex and wakes every
    // waiter.
    Console console() {
        return Console([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
            changed_.notify_all();
        });
    }
    // Waits until `text` has been written `times` times.
    bool wait_for(const std::string& text, long times = 1, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        // Counts exact matches of the whole line, so a line written again by a second run needs
        // times = 2. Returns false when the limit passes first.
        return changed_.wait_for(lock, limit, [&] { return std::count(lines_.begin(), lines_.end(), text) >= times; });
    }
    // Returns a copy taken under the lock, which later server output cannot change.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The port of the "Available at" line.
    uint16_t port() {
        // std::stoi reads the digits after the prefix and stops at the first non-digit. The result
        // is 0 until the line is written.
        for (const std::string& line : all()) {
            const std::string prefix = "🌐 Available at: http://localhost:";
            if (line.starts_with(prefix)) return static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
        }
        return 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Builds the stored data the server answers from: empty JSON for the dashboard and curves, and one
// long trade carried as two JSON texts.
ApiData sample_data(zentho::Interrupt&, const Console&) {
    ApiData data;
    data.dashboard_data = "{}";
    data.performance_metrics = data.equity_curve = data.drawdown_curve = data.monthly_returns = "[]";
    data.trades.push_back({1, "long", R"({"trade_id":1,"intrabar_data":null})", R"({"trade_id":1,"intrabar_data":[]})"});
    return data;
}

// A server run on its own thread; a test that stops early still ends it (by Ctrl+C) and joins it.
struct Running {
    std::thread thread;
    void join() { thread.join(); }
    // If a test ends early while the thread still runs, this sends SIGINT to the process so
    // run_dashboard returns, then joins. Destroying a joinable std::thread would call
    // std::terminate.
    ~Running() {
        if (thread.joinable()) {
            kill(getpid(), SIGINT);
            thread.join();
        }
    }
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A random folder name keeps runs apart. index.html holds 18 bytes, the length that the
        // HEAD test expects.
        folder = fs::temp_directory_path() / ("zentho_server_" + std::to_string(std::random_device{}()));
        fs::create_directories(folder);
        std::ofstream(folder / "index.html") << "<html>index</html>";
        // Installs earlier_handler and saves the previous disposition in `saved`. The tests then
        // check that the server passes Ctrl+C on to this handler and puts it back afterwards.
        struct sigaction earlier {};
        earlier.sa_handler = earlier_handler;
        sigemptyset(&earlier.sa_mask);
        sigaction(SIGINT, &earlier, &saved);
        earlier_handler_calls = 0;
    }
    void TearDown() override {
        // Restores the disposition from before the test, so a handler left behind by the server or
        // by this fixture does not leak into later tests.
        sigaction(SIGINT, &saved, nullptr);
        fs::remove_all(folder);
    }

    // Port 0 asks the system for any free port, and the real one is read back from the console.
    ServerOptions options(uint16_t port, bool auto_open = false) {
        ServerOptions o;
        o.folder = folder.string();
        o.port = port;
        o.auto_open = auto_open;
        return o;
    }

    fs::path folder;
    struct sigaction saved {};
};

namespace http = boost::beast::http;

// Writes the request (as far as the server takes it: a refused one may be cut short) and reads the
// answer.
http::response<http::string_body> round_trip(net::ip::tcp::socket& socket, const http::request<http::string_body>& request) {
    boost::beast::error_code ec;
    // Write errors are ignored, because the server may stop reading a refused request part way.
    // Only the read must succeed.
    http::write(socket, request, ec);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A response to HEAD has a Content-Length but no body, so the parser must not wait for one.
    parser.skip(request.method() == http::verb::head);  // the answer to HEAD has no body to read
    http::read(socket, buffer, parser, ec);
    EXPECT_FALSE(ec) << ec.message() << " for " << request.target();
    return parser.release();
}

net::ip::tcp::socket connect(net::io_context& ioc, uint16_t port) {
    net::ip::tcp::socket socket(ioc);
    // Connects over IPv4 loopback to the port given.
    socket.connect({net::ip::address_v4::loopback(), port});
    return socket;
}

}  // namespace

TEST_F(ServerTest, ServesOnTheBoundPortUntilCtrlC) {
    Lines lines;
    Console console = lines.console();
    // run_dashboard blocks until Ctrl+C, so it runs on its own thread while the test acts as the
    // client.
    Running server{std::thread([&] { run_dashboard(options(0), sample_data, console); })};
    // Waits for the last endpoint line of the banner before reading the port, since the "Available
    // at" line comes earlier.
    ASSERT_TRUE(lines.wait_for("   - GET /api/monthly-returns - Monthly returns"));
    uint16_t port = lines.port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(lines.wait_for("🚀 Boost.Beast web server starting on port " + std::to_string(port)));

    net::io_context ioc;
    net::ip::tcp::socket socket = connect(ioc, port);
    http::request<http::string_body> request{http::verb::get, "/api/health", 11};
    request.set(http::field::host, "localhost");
    auto health = round_trip(socket, request);
    EXPECT_EQ(health.result(), http::status::ok);
    EXPECT_TRUE(health.body().starts_with(R"({"status":"healthy")"));
    // With HTTP/1.1 the answer keeps the connection, so the next two requests reuse the same
    // socket.
    EXPECT_TRUE(health.keep_alive());
    request.target("/api/trades/1");
    auto trade = round_trip(socket, request);  // the same connection, kept alive
    // Only the first 60 characters are compared, enough to show the stored trade wrapped in a
    // success envelope.
    EXPECT_EQ(trade.body().substr(0, 60), R"({"status":"success","data":{"trade":{"trade_id":1,"intrabar_)");
    request.method(http::verb::head);
    request.target("/");
    auto head = round_trip(socket, request);
    // HEAD reports the 18 bytes of index.html without sending them.
    EXPECT_EQ(head[http::field::content_length], "18");

    // A request head above the limit: 431 and the connection ends.
    net::ip::tcp::socket large = connect(ioc, port);
    http::request<http::string_body> oversized{http::verb::get, "/api/health", 11};
    // A single header of header_limit bytes pushes the request head past the limit on its own.
    oversized.set("x-padding", std::string(header_limit, 'x'));
    auto refused = round_trip(large, oversized);
    EXPECT_EQ(refused.result(), http::status::request_header_fields_too_large);
    EXPECT_FALSE(refused.keep_alive());
    // A body above the limit: 413.
    net::ip::tcp::socket with_body = connect(ioc, port);
    http::request<http::string_body> posted{http::verb::post, "/api/health", 11};
    // prepare_payload sets the Content-Length, one byte over body_limit.
    posted.body() = std::string(body_limit + 1, 'b');
    posted.prepare_payload();
    EXPECT_EQ(round_trip(with_body, posted).result(), http::status::payload_too_large);

    // The signal goes to the whole process. The server must stop, and the handler saved from
    // before must see it exactly once.
    EXPECT_EQ(kill(getpid(), SIGINT), 0);
    server.join();
    auto all = lines.all();
    EXPECT_EQ(all.back(), "\n👋 Shutdown signal received, stopping server...");
    EXPECT_EQ(earlier_handler_calls.load(), 1) << "the earlier handler saw the Ctrl+C";
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &earlier_handler) << "the earlier handler is back";

    // A second run in the same process watches Ctrl+C again.
    Running again{std::thread([&] { run_dashboard(options(0), sample_data, console); })};
    // The first run's line is still in `lines`, so a second copy marks this run as up.
    ASSERT_TRUE(lines.wait_for("🔄 Server is running...", 2));
    EXPECT_EQ(kill(getpid(), SIGINT), 0);
    again.join();
    EXPECT_EQ(earlier_handler_calls.load(), 2);
}

TEST_F(ServerTest, PreparedLinesNeverFollowTheShutdownLine) {
    const std::string shutdown = "\n👋 Shutdown signal received, stopping server...";
    Lines lines;
    // Sends Ctrl+C while the data is still being prepared, waits for the shutdown line, then
    // writes one more line. The test then checks that the shutdown line stays last.
    const PrepareData prepare = [&](zentho::Interrupt& interrupt, const Console& ordered) {
        ordered.line("before the stop");
        EXPECT_EQ(kill(getpid(), SIGINT), 0);
        EXPECT_TRUE(lines.wait_for(shutdown));
        ordered.line("after the stop");
        return sample_data(interrupt, ordered);
    };
    // Runs on the test thread, because the Ctrl+C sent from inside prepare ends the run.
    run_dashboard(options(0), prepare, lines.console());
    const auto all = lines.all();
    EXPECT_EQ(all.back(), shutdown);
    EXPECT_EQ(std::count(all.begin(), all.end(), "before the stop"), 1);
    EXPECT_EQ(earlier_handler_calls.load(), 1);
}

TEST_F(ServerTest, ATakenPortIsReportedAfterTheBannerAndThrown) {
    net::io_context ioc;
    // Binding port 0 on every address holds a free port, so the server's bind of that port fails
    // with EADDRINUSE.
    net::ip::tcp::acceptor taken(ioc, {net::ip::address_v4::any(), 0});
    uint16_t port = taken.local_endpoint().port();
    Lines lines;
    ServerOptions o = options(port, true);
    // A browser path that does not exist produces the "No such file or directory" warning line.
    o.browser = "/nonexistent/zentho-browser";
    std::string p = std::to_string(port);
    try {
        run_dashboard(o, sample_data, lines.console());
        ADD_FAILURE() << "a taken port is an error";
    } catch (const BindError& error) {
        EXPECT_EQ(error.code(), EADDRINUSE);
        EXPECT_EQ(error.message(), "Failed to bind 0.0.0.0:" + p + ": Address already in use");
    }
    std::string address = "http://localhost:" + p;
    // The startup and browser lines come first, then the banner is repeated with the endpoint
    // list, and the error line is last.
    std::vector<std::string> expected = {
        "✅ Web interface folder found: " + folder.string(),
        "🚀 Boost.Beast web server starting on port " + p,
        "📁 Static files: " + folder.string(),
        "🌐 Available at: " + address,
        "✅ Boost.Beast web server started: " + address,
        "📊 Dashboard available in browser",
        "🌐 Opening browser: " + address,
        "⚠️  Failed to open browser automatically: No such file or directory",
        "   Please open " + address + " manually",
        "💡 Press Ctrl+C to stop the server",
        "🔄 Server is running...",
        "🚀 Boost.Beast web server starting on port " + p,
        "📁 Static files: " + folder.string(),
        "🌐 Available at: " + address,
        "📊 API Endpoints (Boost.Beast):",
        "   - GET /api/health - Health check with uptime",
        "   - GET /api/endpoints - List of all API endpoints",
        "   - GET /api/dashboard-data - Full dashboard data",
        "   - GET /api/trades?side=long&limit=10&offset=0 - Trade data",
        "   - GET /api/performance-metrics - Performance metrics",
        "   - GET /api/equity-curve - Equity curve",
        "   - GET /api/drawdown-curve - Drawdown curve",
        "   - GET /api/monthly-returns - Monthly returns",
        "❌ Boost.Beast server error: Address already in use",
    };
    EXPECT_EQ(lines.all(), expected);
    // No Ctrl+C was sent, so the earlier handler was never called.
    EXPECT_EQ(earlier_handler_calls.load(), 0);
}

// Thread creation that fails on demand, for the server's workers (std::thread makes them through
// pthread_create, which this definition stands in for in the test program).
std::atomic<int> threads_before_failure{-1};  // -1: none fails
// Runs just before an injected failure. The test uses it to hold the failure back until the
// store's failure line has been written.
std::function<void()> before_failing_thread;

// This definition in the test program takes the place of the library's for the program's calls,
// and forwards to the next definition found by dlsym(RTLD_NEXT).
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // The real function is looked up once, on the first call.
    static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    // At 0, every call fails with EAGAIN. The counter stays at 0, so all later creations fail too.
    if (threads_before_failure.load() == 0) {
        if (before_failing_thread) before_failing_thread();
        return EAGAIN;
    }
    // A positive count lets that many creations through before the failures begin. At -1, every
    // call passes through.
    if (threads_before_failure.load() > 0) --threads_before_failure;
    return create(thread, attributes, start, arg);
}

// A failed start ends the run before it serves: the first failure is reported (when its line can be
// written) and thrown once every thread has ended, never swallowed as if the server had run.
TEST_F(ServerTest, AFailedStartThrowsItsFirstFailure) {
    struct Case {
        const char* name;
        bool store_fails;          // the store runs out of memory
        bool worker_fails;         // a worker thread cannot be made (after the store failed, when it fails)
        bool failure_line_throws;  // writing the failure line runs out of memory too
        std::string thrown;
    };
    const std::string bad_alloc = std::bad_alloc().what();
    const Case cases[] = {
        {"store out of memory", true, false, false, bad_alloc},
        {"then a worker cannot be made", true, true, false, bad_alloc},
        {"and its line cannot be written", true, false, true, bad_alloc},
        {"a worker cannot be made", false, true, false,
         "Failed to create async runtime: Resource temporarily unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Skips when server_thread_count() is below 3, since this case needs a second worker to
        // fail after the first.
        if (c.store_fails && c.worker_fails && server_thread_count() < 3) GTEST_SKIP() << "needs two workers";
        std::mutex mutex;
        std::condition_variable reported;
        std::vector<std::string> lines;
        const Console console([&](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
            reported.notify_all();
            if (c.failure_line_throws && line.starts_with("❌")) throw std::bad_alloc();
        });
        const auto failure_written = [&] { return !lines.empty() && lines.back().starts_with("❌"); };
        // The worker that runs the server task is made; the next one fails once the task has failed.
        threads_before_failure = c.worker_fails ? (c.store_fails ? 1 : 0) : -1;
        // Blocks the failing creation until a "❌" line is written, so the store's bad_alloc comes
        // first and is the error thrown.
        before_failing_thread = [&] {
            std::unique_lock lock(mutex);
            if (c.store_fails) reported.wait_for(lock, std::chrono::seconds(20), failure_written);
        };
        const PrepareData prepare = [&](zentho::Interrupt& interrupt, const Console& ordered) {
            if (c.store_fails) throw std::bad_alloc();
            return sample_data(interrupt, ordered);
        };
        std::string thrown;
        try {
            run_dashboard(options(0), prepare, console);
        } catch (const std::bad_alloc& e) {
            thrown = e.what();
        } catch (const zentho::Error& e) {
            thrown = e.message();
        }
        // Resets the globals so that threads created later, in this test or others, are made
        // normally.
        threads_before_failure = -1;
        before_failing_thread = nullptr;
        EXPECT_EQ(thrown, c.thrown);
        // A "❌" line appears only when the store fails. The console appends the line before it
        // throws, so the case whose line cannot be written still records it.
        EXPECT_EQ(failure_written(), c.store_fails);
    }

    Lines refused;
    // A zentho::Error raised while preparing the data comes back out of run_dashboard with its
    // message unchanged.
    const PrepareData broken = [](zentho::Interrupt&, const Console&) -> ApiData {
        throw zentho::Error(zentho::ErrorKind::Value, "broken metrics");
    };
    try {
        run_dashboard(options(0), broken, refused.console());
        ADD_FAILURE() << "a failed store is an error";
    } catch (const zentho::Error& error) {
        EXPECT_EQ(error.message(), "broken metrics");
    }
    // The error's message is also written as the last line.
    EXPECT_EQ(refused.all().back(), "❌ Boost.Beast server error: broken metrics");
    EXPECT_EQ(earlier_handler_calls.load(), 0);
}

TEST_F(ServerTest, AStartedBrowserIsReported) {
    net::io_context ioc;
    net::ip::tcp::acceptor taken(ioc, {net::ip::address_v4::any(), 0});
    Lines lines;
    ServerOptions o = options(taken.local_endpoint().port(), true);
    // The `true` command is used as the browser, so its launch is reported as opened.
    o.browser = "true";
    // The port is taken, so the run ends with BindError without any Ctrl+C.
    EXPECT_THROW(run_dashboard(o, sample_data, lines.console()), BindError);
    auto all = lines.all();
    // Index 7 is the line after "Opening browser", where the failed case above printed its
    // warning.
    EXPECT_EQ(all[7], "✅ Browser opened");
    EXPECT_EQ(all[8], "💡 Press Ctrl+C to stop the server");
}
