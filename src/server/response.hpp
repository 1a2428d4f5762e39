// The request and answer types the router works with: an answer is a header plus either an
// in-memory body (possibly shared with a cache) or an open file, turned into a Beast message only
// when it is written.
#pragma once

#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zentho::server {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;

class Response {
public:
    Response() = default;
    explicit Response(http::status status) { head.result(status); }

    // Header fields and status; Content-Length is set when the answer is written.
    http::response_header<> head;
    // The body when no file is set; null means empty.
    std::shared_ptr<const std::string> text;
    // An open file sent as the body instead of `text`.
    std::optional<http::file_body::value_type> file;

    http::status status() const noexcept { return head.result(); }
    // The header's value, or empty when absent.
    std::string_view header(http::field name) const;
    std::string_view header(std::string_view name) const;
    // The in-memory body (empty for files and empty answers).
    std::string_view body() const noexcept { return text ? std::string_view(*text) : std::string_view{}; }
    uint64_t body_size() const;
};

// An answer with an owned body of the given Content-Type.
Response text_response(http::status status, std::string_view content_type, std::string body);
// An answer whose body is shared (a cached JSON body); `content_type` as above.
Response shared_response(http::status status, std::string_view content_type,
                         std::shared_ptr<const std::string> body);

// The Beast message for writing: HTTP version and keep-alive of the request, Content-Length set, and
// for HEAD the header alone (with the length the body would have).
http::message_generator to_message(Response&& response, unsigned version, bool keep_alive, bool head_only);

}  // namespace zentho::server
