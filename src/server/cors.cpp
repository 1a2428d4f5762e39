// CORS layer.
#include "server/cors.hpp"

#include <string>

namespace zentho::server {

// All three conditions must hold: an OPTIONS without Origin, or without
// Access-Control-Request-Method, is not taken as a preflight.
bool is_preflight(const Request& request) noexcept {
    return request.method() == http::verb::options && request.find(http::field::origin) != request.end() &&
           request.find(http::field::access_control_request_method) != request.end();
}

// Starts from the same allow-origin "*" as every answer; the asked method is echoed, and that
// field is present whenever is_preflight held for the request.
Response preflight_answer(const Request& request) {
    Response response(http::status::ok);
    add_cors_headers(response);
    // Echoing what was asked allows it whatever it is, also where a wildcard is not honoured.
    response.head.set(http::field::access_control_allow_methods,
                      request[http::field::access_control_request_method]);
    auto headers = request.find(http::field::access_control_request_headers);
    // Allow-Headers is set only when the browser asked for headers, and then echoes their value
    // unchanged.
    if (headers != request.end()) response.head.set(http::field::access_control_allow_headers, headers->value());
    // 86400 seconds, one day.
    response.head.set(http::field::access_control_max_age, std::to_string(cors_max_age_seconds));
    // The answer depends on these three request headers, so a cache must not reuse it for a
    // request whose values differ.
    response.head.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
    return response;
}

void add_cors_headers(Response& response) { response.head.set(http::field::access_control_allow_origin, "*"); }

}  // namespace zentho::server
