// Request routing.
#include "server/router.hpp"

#include "server/api.hpp"
#include "server/compression.hpp"
#include "server/cors.hpp"

namespace zentho::server {
namespace {

Response route(const Request& request, const Application& app) {
    std::string_view target(request.target().data(), request.target().size());
    size_t question = target.find('?');
    std::string_view path = target.substr(0, question);
    // Everything before the first '?' is the path, for example "/api/x?a=1" gives path "/api/x"
    // and query "a=1"; with no '?' the query is empty.
    std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

    std::optional<RouteMatch> match = match_api_route(path);
    // Non-API paths go straight to the static files, without the Vary and CORS headers added
    // below.
    if (!match) return app.files.serve(request.method(), path);

    // A preflight is answered before the method check, so OPTIONS does not get the 405 below.
    if (is_preflight(request)) return preflight_answer(request);
    Response response;
    if (request.method() == http::verb::get || request.method() == http::verb::head) {
        auto accept = request.find(http::field::accept_encoding);
        // With no Accept-Encoding the body is sent uncoded.
        Coding coding = accept == request.end()
                            ? Coding::Identity
                            : negotiate_coding(std::string_view(accept->value().data(), accept->value().size()));
        response = answer_api(*match, query, *app.state, coding);
    } else {
        response = Response(http::status::method_not_allowed);
        response.head.set(http::field::allow, "GET,HEAD");
    }
    // Set on every API answer, the 405 included, since the body can differ by the client's
    // Accept-Encoding.
    response.head.set(http::field::vary, "accept-encoding");
    add_cors_headers(response);
    return response;
}

}  // namespace

Response handle_request(const Request& request, const Application& app) noexcept {
    try {
        return route(request, app);
    } catch (...) {
        // A bare status answer allocates nothing.
        return Response(http::status::internal_server_error);
    }
}

}  // namespace zentho::server
