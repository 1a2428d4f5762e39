// The JSON API: the nine routes, their payloads inside the envelope, and the trades paging.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/compression.hpp"
#include "server/response.hpp"
#include "server/state.hpp"

namespace zentho::server {

enum class ApiRoute : uint8_t {
    Health, Endpoints, DashboardData, Trades, TradeById, PerformanceMetrics, EquityCurve, DrawdownCurve, MonthlyReturns
};

struct RouteMatch {
    ApiRoute route;
    std::string_view parameter;  // the raw :trade_id segment
};

// The route a request path (without the query) names, or nothing for every other path.
std::optional<RouteMatch> match_api_route(std::string_view path) noexcept;

// The value of the envelope's "source" and the health route's texts.
inline constexpr std::string_view api_source = "zentho-beast";
inline constexpr std::string_view api_version = "2.0.0";
inline constexpr std::string_view health_message = "ZENTHO Trading Dashboard server is running";

// {"status":"success","data":<data>,"message":null,"source":..,"timestamp":<timestamp>}
std::string envelope(std::string_view data, int64_t timestamp);

// The answer of a GET (or HEAD) on an API route, JSON with status 200 or a bare 404, 400 with a
// plain-text message, 500. The body is in `coding` when the answer is worth compressing (and then
// carries Content-Encoding); cached bodies are built in the coding directly. `now` is the wall clock
// time of the request.
Response answer_api(const RouteMatch& match, std::string_view query, const DashboardState& state, Coding coding,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The held data's answers that are large enough to be worth compressing ahead of the first request.
std::vector<CachedRoute> large_cached_routes();
// Compresses the held data of `route` in `coding` now (a CompressedPrefix coding), so that no
// request waits for it. Does nothing without held data. Throws ServerStopping once the state stops.
void prepare_answer(const DashboardState& state, CachedRoute route, Coding coding);

// Compresses an answer's in-memory body in place when it is worth it and not encoded yet, polling
// `interrupt`.
void compress_response(Response& response, Coding coding, Interrupt& interrupt);

}  // namespace zentho::server
