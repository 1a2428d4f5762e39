// CORS for the API: any origin, method and request header; preflights answered here.
#pragma once

#include <optional>

#include "server/response.hpp"

namespace zentho::server {

// How long a browser may keep a preflight answer.
inline constexpr int cors_max_age_seconds = 86400;

// Whether the request is a preflight: OPTIONS with Origin and Access-Control-Request-Method.
bool is_preflight(const Request& request) noexcept;

// The answer to a preflight: 200, empty, allowing the asked method and headers from any origin.
Response preflight_answer(const Request& request);

// Adds the headers every API answer carries.
void add_cors_headers(Response& response);

}  // namespace zentho::server
