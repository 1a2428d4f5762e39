// One HTTP/1.1 connection: reads a request, answers it through the router, and reads the next while
// the client keeps the connection alive.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "server/router.hpp"

namespace zentho::server {

// A request head larger than this is refused with 431.
inline constexpr uint32_t header_limit = 16 * 1024;
// The API takes no request bodies; a larger one is refused with 413.
inline constexpr uint64_t body_limit = 64 * 1024;
// A connection that sends nothing for this long (between requests or inside one) is closed.
inline constexpr std::chrono::seconds idle_timeout{30};
// An answer that the client does not take within this long is abandoned with its connection.
inline constexpr std::chrono::seconds write_timeout{120};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<const Application> app);

    // Starts reading on the connection's strand; the session keeps itself alive while it works.
    void run();

private:
    void do_read();
    void on_header(boost::beast::error_code ec, size_t bytes);
    void on_read(boost::beast::error_code ec, size_t bytes);
    void do_write(Response&& response, unsigned version, bool keep_alive, bool head_only);
    void on_write(bool keep_alive, boost::beast::error_code ec, size_t bytes);
    void do_close();

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<const Application> app_;
};

}  // namespace zentho::server
