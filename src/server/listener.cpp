// Accepting connections.
// GCC 12 sees null dereferences in Asio's scheduler and shared_ptr code inlined here at -O2; they are
// false positives of that analysis.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "server/listener.hpp"

#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "server/session.hpp"

namespace zentho::server {

namespace beast = boost::beast;
namespace net = boost::asio;

// Reports failure through `ec` instead of throwing. The acceptor runs on a strand, and the retry
// timer shares its executor, so retries and accepts never run at once.
Listener::Listener(net::io_context& ioc, const net::ip::tcp::endpoint& endpoint,
                   std::shared_ptr<const Application> app, beast::error_code& ec)
    : ioc_(ioc), acceptor_(net::make_strand(ioc)), retry_timer_(acceptor_.get_executor()), app_(std::move(app)) {
    ec = {};
    acceptor_.open(endpoint.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so `ec` holds the first failure.
    // reuse_address lets a restarted server bind a port still held in TIME_WAIT.
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        // A failed listener is left closed: port() then gives 0, and on_accept stops on the closed
        // acceptor.
        acceptor_.close(ignored);
    }
}

// The port actually bound, which differs from the one asked for when 0 let the system choose.
uint16_t Listener::port() const {
    beast::error_code ec;
    auto endpoint = acceptor_.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void Listener::run() { do_accept(); }

void Listener::do_accept() {
    // Each accepted socket gets a strand of its own. shared_from_this keeps the Listener alive
    // while an accept is pending, so it must be owned by a shared_ptr.
    acceptor_.async_accept(net::make_strand(ioc_), beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
}

void Listener::on_accept(beast::error_code ec, net::ip::tcp::socket socket) {
    // An abort or a closed acceptor ends the accept chain: no further accept is queued.
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
        bool exhausted = ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                         ec == net::error::no_memory || ec == beast::error_code(ENFILE, beast::system_category());
        // When descriptors, buffers or memory run out, accepting again at once would fail again in
        // a tight loop, so the next try waits accept_retry_delay.
        if (exhausted) {
            retry_timer_.expires_after(accept_retry_delay);
            retry_timer_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
                if (!wait_ec) self->do_accept();
            });
            return;
        }
        return do_accept();  // the peer went away before we took the connection, and the like
    }
    beast::error_code ignored;
    // A socket that refuses no_delay is still served.
    socket.set_option(net::ip::tcp::no_delay(true), ignored);
    std::make_shared<Session>(std::move(socket), app_)->run();
    do_accept();
}

}  // namespace zentho::server
