// HTTP/1.1 connection handling.
// GCC 12 sees null dereferences in Asio's scheduler and shared_ptr code inlined here at -O2; they are
// false positives of that analysis.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "server/session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace zentho::server {

namespace beast = boost::beast;
namespace net = boost::asio;

Session::Session(net::ip::tcp::socket&& socket, std::shared_ptr<const Application> app)
    : stream_(std::move(socket)), app_(std::move(app)) {}

void Session::run() {
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::do_read, shared_from_this()));
}

void Session::do_read() {
    parser_.emplace();
    parser_->header_limit(header_limit);
    parser_->body_limit(body_limit);
    stream_.expires_after(idle_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::on_header, shared_from_this()));
}

// The head decides where the request ends before any body is read: a Transfer-Encoding whose last
// coding is not chunked leaves the length unknown (the bytes after it could pass for a request of
// their own), so it is refused and the connection closed; so are an HTTP/1.1 request without Host
// and any request with more than one.
void Session::on_header(beast::error_code ec, size_t bytes) {
    if (ec) return on_read(ec, bytes);
    const Request& head = parser_->get();
    size_t hosts = head.count(http::field::host);
    bool framed = head.find(http::field::transfer_encoding) == head.end() || parser_->chunked();
    if (!framed || hosts > 1 || (hosts == 0 && head.version() >= 11)) {
        return do_write(Response(http::status::bad_request), 11, false, false);
    }
    if (parser_->is_done()) return on_read({}, bytes);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
}

void Session::on_read(beast::error_code ec, size_t) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted) {
        return do_close();
    }
    if (ec) {
        // A socket error leaves nobody to answer. A request that does not parse gets one answer
        // saying why, then the connection ends (where the next request would start is unknown).
        if (ec.category() != beast::error_code(http::error::bad_target).category()) return do_close();
        http::status status = ec == http::error::header_limit ? http::status::request_header_fields_too_large
                              : ec == http::error::body_limit ? http::status::payload_too_large
                                                               : http::status::bad_request;
        return do_write(Response(status), 11, false, false);
    }
    Request request = parser_->release();
    bool keep_alive = request.keep_alive();
    bool head_only = request.method() == http::verb::head;
    do_write(handle_request(request, *app_), request.version(), keep_alive, head_only);
}

void Session::do_write(Response&& response, unsigned version, bool keep_alive, bool head_only) {
    stream_.expires_after(write_timeout);
    beast::async_write(stream_, to_message(std::move(response), version, keep_alive, head_only),
                       beast::bind_front_handler(&Session::on_write, shared_from_this(), keep_alive));
}

void Session::on_write(bool keep_alive, beast::error_code ec, size_t) {
    if (ec || !keep_alive) return do_close();
    do_read();
}

void Session::do_close() {
    beast::error_code ignored;
    stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    stream_.close();
}

}  // namespace zentho::server
