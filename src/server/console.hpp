// The server's console lines: written straight to standard output (descriptor 1), or to a sink that
// tests give.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zentho::server {

// The web server library, as the console lines and the docstring name it.
inline constexpr std::string_view server_library = "Boost.Beast";

class Console {
public:
    using Sink = std::function<void(std::string_view line)>;

    // Writes to descriptor 1; a failed write is dropped (the server goes on without its console).
    Console();
    explicit Console(Sink sink) : sink_(std::move(sink)) {}

    // Writes the text and a line feed. Safe to call from several threads: each line stays whole.
    void line(std::string_view text) const { sink_(text); }

private:
    Sink sink_;
};

// The address a browser on this machine opens.
std::string dashboard_address(uint16_t port);

// The first line of plot.
std::string start_line();

// The three lines that name the port, the folder and the address.
std::vector<std::string> location_lines(uint16_t port, std::string_view folder);

// The banner of the server task: the location lines, then the endpoint list.
std::vector<std::string> banner_lines(uint16_t port, std::string_view folder);

}  // namespace zentho::server
