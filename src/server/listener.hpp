// The TCP listener: accepts connections and starts a session for each, each on its own strand.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "server/router.hpp"

namespace zentho::server {

// After an accept fails for lack of descriptors or memory, wait this long before the next accept, so
// that connections can end and free what they hold; the server keeps running.
inline constexpr std::chrono::milliseconds accept_retry_delay{100};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Opens, binds and starts listening on `endpoint`; on failure `ec` tells why and the listener
    // stays closed.
    Listener(boost::asio::io_context& ioc, const boost::asio::ip::tcp::endpoint& endpoint,
             std::shared_ptr<const Application> app, boost::beast::error_code& ec);

    // The port actually bound (the one the system chose when 0 was asked for).
    uint16_t port() const;

    // Starts accepting; the listener keeps itself alive while it accepts.
    void run();

private:
    void do_accept();
    void on_accept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_timer_;
    std::shared_ptr<const Application> app_;
};

}  // namespace zentho::server
