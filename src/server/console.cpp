// Console lines.
#include "server/console.hpp"

#include "base/console.hpp"

namespace zentho::server {
namespace {

// Builds the whole line, text plus line feed, in one string whose reserve of size + 1 leaves
// append and push_back no need to reallocate.
void write_stdout(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    write_console(line);  // one write per line keeps lines from different threads apart
}

}  // namespace

Console::Console() : sink_(write_stdout) {}

std::string dashboard_address(uint16_t port) { return "http://localhost:" + std::to_string(port); }

std::string start_line() { return "🚀 Starting ZENTHO Trading Dashboard (" + std::string(server_library) + ")..."; }

// Always three lines, in the order port, folder, address, each naming server_library or the given
// values.
std::vector<std::string> location_lines(uint16_t port, std::string_view folder) {
    std::string library(server_library);
    return {
        "🚀 " + library + " web server starting on port " + std::to_string(port),
        "📁 Static files: " + std::string(folder),
        "🌐 Available at: " + dashboard_address(port),
    };
}

// Twelve lines in all: the three location lines, the "API Endpoints" heading, then the eight
// endpoint lines in the order shown.
std::vector<std::string> banner_lines(uint16_t port, std::string_view folder) {
    std::vector<std::string> lines = location_lines(port, folder);
    lines.push_back("📊 API Endpoints (" + std::string(server_library) + "):");
    for (const char* endpoint : {
             "   - GET /api/health - Health check with uptime",
             "   - GET /api/endpoints - List of all API endpoints",
             "   - GET /api/dashboard-data - Full dashboard data",
             "   - GET /api/trades?side=long&limit=10&offset=0 - Trade data",
             "   - GET /api/performance-metrics - Performance metrics",
             "   - GET /api/equity-curve - Equity curve",
             "   - GET /api/drawdown-curve - Drawdown curve",
             "   - GET /api/monthly-returns - Monthly returns",
         }) {
        // Each literal is copied into its own std::string at the end of the list.
        lines.emplace_back(endpoint);
    }
    return lines;
}

}  // namespace zentho::server
