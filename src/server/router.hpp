// The request handler: a function from request to answer. API routes (with CORS and compression)
// first, then the static files with the index fallback.
#pragma once

#include <memory>

#include "server/response.hpp"
#include "server/state.hpp"
#include "server/static_files.hpp"

namespace zentho::server {

struct Application {
    std::shared_ptr<const DashboardState> state;
    StaticFiles files;
};

// The answer to one request. Never throws for anything a client can send; a failure inside (out of
// memory, a compression library refusing) becomes 500.
Response handle_request(const Request& request, const Application& app) noexcept;

}  // namespace zentho::server
