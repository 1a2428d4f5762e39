// The API routes and their payloads.
#include "server/api.hpp"

#include <algorithm>
#include <array>

#include "base/errors.hpp"
#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "server/trades_query.hpp"

namespace zentho::server {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// Content type of every JSON answer; it is also what is_compressible is given for these answers,
// since compress_response reads the response's content type.
constexpr std::string_view json_type = "application/json";
// Content type of the 400 answers, whose body is the bare error text and not an envelope.
constexpr std::string_view plain_type = "text/plain; charset=utf-8";

// Opens every success envelope and leaves the "data" value open. The payload is appended raw right
// after it, and append_envelope_tail closes the object. CompressedPrefix takes it as the first of
// its parts, so it is compressed once together with the data.
constexpr std::string_view envelope_head = R"({"status":"success","data":)";

// One row of the /api/endpoints listing. It is used only for that listing; which paths are
// actually served is decided by match_api_route.
struct EndpointInfo {
    std::string_view path;
    std::string_view description;
    // True only for the one route whose listing names its query parameters; every other entry
    // lists null.
    bool trades_query;
};

// Nine rows: the eight exact paths plus the ":trade_id" pattern, which match_api_route handles as
// a prefix.
constexpr std::array<EndpointInfo, 9> endpoint_list{{
    {"/api/health", "Health check сервера с uptime", false},
    {"/api/endpoints", "Список всех доступных API эндпоинтов", false},
    {"/api/dashboard-data", "Полные данные дашборда в структурированном виде", false},
    {"/api/trades", "Данные о торгах с фильтрацией и пагинацией", true},
    {"/api/trades/:trade_id", "Получить конкретную сделку и интрабар данные по trade_id", false},
    {"/api/performance-metrics", "Метрики производительности стратегии", false},
    {"/api/equity-curve", "Кривая эквити с временными метками", false},
    {"/api/drawdown-curve", "Кривая просадки с пиками", false},
    {"/api/monthly-returns", "Месячные доходности по годам", false},
}};

// Closes an envelope opened by envelope_head. It writes
// `,"message":null,"source":"…","timestamp":N}`, where N is seconds since the epoch. api_source is
// pasted without escaping, so it must contain no quote or backslash.
void append_envelope_tail(std::string& out, int64_t timestamp) {
    out += R"(,"message":null,"source":")";
    out += api_source;
    out += R"(","timestamp":)";
    out += std::to_string(timestamp);
    out += '}';
}

// Builds the "data" object of /api/endpoints from endpoint_list. It is rebuilt on each call;
// cached() keys the finished envelope by second.
std::string endpoints_data() {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("endpoints");
    w.begin_array();
    for (const EndpointInfo& endpoint : endpoint_list) {
        w.begin_object();
        w.member("path", endpoint.path);
        w.member("method", std::string_view("GET"));
        w.member("description", endpoint.description);
        w.key("query_params");
        if (endpoint.trades_query) {
            w.begin_array();
            for (std::string_view name : {"side", "limit", "offset", "trade_id"}) w.string(name);
            w.end_array();
        } else {
            w.null();
        }
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

// The health answer is its own object, not wrapped in the envelope, and it is never cached. Uptime
// is measured on DashboardState's clock from state.created().
std::string health_body(const DashboardState& state, int64_t timestamp) {
    auto uptime = duration_cast<seconds>(DashboardState::Clock::now() - state.created()).count();
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.member("status", std::string_view("healthy"));
    w.member("message", health_message);
    w.member("version", api_version);
    w.member("timestamp", timestamp);
    // The value is clamped at zero before the unsigned cast, so a negative difference cannot wrap
    // to a huge uptime.
    w.member("uptime_seconds", static_cast<uint64_t>(std::max<int64_t>(uptime, 0)));
    w.end_object();
    return out;
}

Response json_response(std::string body) { return text_response(http::status::ok, json_type, std::move(body)); }

Response bad_request(std::string text) { return text_response(http::status::bad_request, plain_type, std::move(text)); }

// An answer from the body cache, for the current second. zstd, gzip and deflate bodies add the
// second's envelope tail to the data compressed once; others are coded from the plain body.
Response cached(const DashboardState& state, const HeldData* held, CachedRoute route, Coding coding, int64_t second,
                std::string_view data) {
    // The cache holds one body per route, coding and second, so every request within the same
    // second shares one body.
    BodyCache& cache = state.cache();
    Interrupt interrupt = state.interrupt();
    // The identity body doubles as the input for codings that cannot reuse a compressed prefix.
    const auto plain = [&] { return envelope(data, second); };
    auto body = cache.get(route, coding, second, [&] {
        if (coding == Coding::Identity) return plain();
        // For codings CompressedPrefix supports, head plus data are compressed once per held
        // result, and only the short per-second tail is compressed for each request. Endpoints
        // passes a null held, so it always takes the whole-body path below.
        if (held != nullptr && CompressedPrefix::supports(coding)) {
            std::string tail;
            append_envelope_tail(tail, second);
            return held->prefix(route, coding, {envelope_head, data}, interrupt).with_tail(tail);
        }
        // The uncompressed body is fetched through the cache too, so within one second identity
        // requests and, for example, brotli requests build the envelope only once.
        std::shared_ptr<const std::string> whole = cache.get(route, Coding::Identity, second, plain);
        return compress(coding, *whole, interrupt);
    });
    Response response = shared_response(http::status::ok, json_type, std::move(body));
    // Cached bodies are always in the negotiated coding, even when small, because is_compressible
    // is not consulted on this path.
    if (coding != Coding::Identity) {
        std::string_view token = coding_token(coding);
        response.head.set(http::field::content_encoding, boost::beast::string_view(token.data(), token.size()));
    }
    return response;
}

// The indexes of the trades a query keeps, in stored order.
std::vector<uint32_t> select_trades(const HeldData& held, const TradesQuery& query) {
    // by_id maps an id to a list of trade indexes, so an id stored twice yields several trades. An
    // unknown id or side ends the search with an empty result.
    const std::vector<uint32_t>* by_id = nullptr;
    if (query.trade_id) {
        auto it = held.by_id.find(*query.trade_id);
        if (it == held.by_id.end()) return {};
        by_id = &it->second;
    }
    if (query.side) {
        // Sides are compared lowercased, so "BUY" and "buy" both match the key that make_api_data
        // stored as side_lower.
        auto it = held.by_side.find(ascii_lower(*query.side));
        if (it == held.by_side.end()) return {};
        if (by_id == nullptr) return it->second;
        std::vector<uint32_t> both;
        // set_intersection needs both index lists sorted ascending, which holds when they are kept
        // in stored order.
        std::set_intersection(it->second.begin(), it->second.end(), by_id->begin(), by_id->end(),
                              std::back_inserter(both));
        return both;
    }
    if (by_id != nullptr) return *by_id;
    std::vector<uint32_t> all(held.data.trades.size());
    for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
}

Response trades_answer(const HeldData& held, const TradesQuery& query, int64_t timestamp) {
    // Without filters the page is a plain index range: no index list is built.
    bool filtered = query.side || query.trade_id;
    // kept stays empty without filters; the loops below then use the page position itself as the
    // trade index.
    std::vector<uint32_t> kept;
    if (filtered) kept = select_trades(held, query);
    uint64_t total = filtered ? kept.size() : held.data.trades.size();
    uint64_t offset = query.offset.value_or(0);
    // Without a limit, the page is everything from the offset to the end.
    uint64_t limit = query.limit.value_or(total);
    uint64_t begin = std::min(offset, total);
    // Worked example: total 10, offset 8, limit 5 gives begin 8 and end 8+min(5,2)=10, so count is
    // 2. An offset of 12 gives begin = end = 10 and count 0, while pagination still echoes offset
    // 12. end never exceeds total, so the sum cannot overflow.
    uint64_t end = offset < total ? offset + std::min(limit, total - offset) : begin;
    // Only a trade_id query returns the trades with their intrabar data ("full"); lists use the
    // "listed" form without it.
    bool with_intrabar = query.trade_id.has_value();

    // Sums the exact size of the chosen trade texts plus one comma each. The 256 extra bytes cover
    // the fixed parts, so the string normally allocates once.
    size_t estimate = 256;
    for (uint64_t i = begin; i < end; ++i) {
        const TradeJson& trade = held.data.trades[filtered ? kept[i] : i];
        estimate += (with_intrabar ? trade.full.size() : trade.listed.size()) + 1;
    }
    std::string out;
    out.reserve(estimate);
    out += envelope_head;
    out += R"({"trades":[)";
    for (uint64_t i = begin; i < end; ++i) {
        if (i != begin) out += ',';
        const TradeJson& trade = held.data.trades[filtered ? kept[i] : i];
        // Trade texts are already compact JSON and are pasted in verbatim.
        out += with_intrabar ? trade.full : trade.listed;
    }
    out += R"(],"pagination":)";
    // The writer appends to out, continuing the document built by hand so far.
    json::Writer w(out);
    w.begin_object();
    w.member("total", total);
    w.member("offset", offset);
    w.member("limit", limit);
    w.member("count", end - begin);
    w.end_object();
    out += R"(,"filters":)";
    json::Writer filters(out);
    // Echoes the parsed query back as the "filters" object.
    write_json(filters, query);
    // Closes the data object; append_envelope_tail then closes the envelope.
    out += '}';
    append_envelope_tail(out, timestamp);
    return json_response(std::move(out));
}

}  // namespace

// Exact paths are compared first. After that, "/api/trades/<segment>" matches with one non-empty
// segment: "/api/trades/42" gives TradeById with "42", while "/api/trades/" and "/api/trades/4/x"
// match nothing. The parameter is a view into path, so it is valid only as long as path's storage
// lives.
std::optional<RouteMatch> match_api_route(std::string_view path) noexcept {
    static constexpr std::array<std::pair<std::string_view, ApiRoute>, 8> exact{{
        {"/api/health", ApiRoute::Health},
        {"/api/endpoints", ApiRoute::Endpoints},
        {"/api/dashboard-data", ApiRoute::DashboardData},
        {"/api/trades", ApiRoute::Trades},
        {"/api/performance-metrics", ApiRoute::PerformanceMetrics},
        {"/api/equity-curve", ApiRoute::EquityCurve},
        {"/api/drawdown-curve", ApiRoute::DrawdownCurve},
        {"/api/monthly-returns", ApiRoute::MonthlyReturns},
    }};
    for (auto [route_path, route] : exact) {
        if (path == route_path) return RouteMatch{route, {}};
    }
    constexpr std::string_view trades_prefix = "/api/trades/";
    if (path.starts_with(trades_prefix)) {
        std::string_view segment = path.substr(trades_prefix.size());
        if (!segment.empty() && segment.find('/') == std::string_view::npos) {
            return RouteMatch{ApiRoute::TradeById, segment};
        }
    }
    return std::nullopt;
}

std::string envelope(std::string_view data, int64_t timestamp) {
    std::string out;
    // The tail is 53 characters plus the timestamp's digits (at most 20), so 80 extra bytes hold
    // it without a reallocation.
    out.reserve(envelope_head.size() + data.size() + 80);
    out += envelope_head;
    out += data;
    append_envelope_tail(out, timestamp);
    return out;
}

void compress_response(Response& response, Coding coding, Interrupt& interrupt) {
    // Skips file bodies, absent text and identity. It also skips bodies that already carry
    // Content-Encoding, such as those built by cached().
    if (coding == Coding::Identity || response.file || !response.text) return;
    if (!response.header(http::field::content_encoding).empty()) return;
    if (!is_compressible(response.header(http::field::content_type), response.text->size())) return;
    // The compressed text replaces the shared body instead of changing it, so other holders of the
    // old string keep the plain version.
    response.text = std::make_shared<const std::string>(compress(coding, *response.text, interrupt));
    std::string_view token = coding_token(coding);
    response.head.set(http::field::content_encoding, boost::beast::string_view(token.data(), token.size()));
}

namespace {

// The payload of a cached data route; null when it could not be made (answered with 500).
const std::string* payload_of(const ApiData& data, CachedRoute route) {
    // Only the four generic payloads can be absent. The default branch serves DashboardData (and
    // any other route) from dashboard_data, which is always present.
    const std::optional<std::string>* payload = nullptr;
    switch (route) {
        case CachedRoute::PerformanceMetrics: payload = &data.performance_metrics; break;
        case CachedRoute::EquityCurve: payload = &data.equity_curve; break;
        case CachedRoute::DrawdownCurve: payload = &data.drawdown_curve; break;
        case CachedRoute::MonthlyReturns: payload = &data.monthly_returns; break;
        default: return &data.dashboard_data;
    }
    return payload->has_value() ? &**payload : nullptr;
}

}  // namespace

std::vector<CachedRoute> large_cached_routes() {
    return {CachedRoute::EquityCurve, CachedRoute::DrawdownCurve, CachedRoute::DashboardData};
}

// The prefix is built here and its return value dropped; warming relies on held->prefix keeping
// what it built. Absent payloads are skipped; their route answers 500 anyway.
void prepare_answer(const DashboardState& state, CachedRoute route, Coding coding) {
    std::shared_ptr<const HeldData> held = state.held();
    if (!held) return;
    const std::string* text = payload_of(held->data, route);
    Interrupt interrupt = state.interrupt();
    if (text != nullptr) held->prefix(route, coding, {envelope_head, *text}, interrupt);
}

Response answer_api(const RouteMatch& match, std::string_view query, const DashboardState& state, Coding coding,
                    std::chrono::system_clock::time_point now) {
    // Whole wall-clock seconds are used both as the envelope timestamp and as the body cache key,
    // so all answers within one second are identical.
    int64_t second = duration_cast<seconds>(now.time_since_epoch()).count();
    Response response;
    switch (match.route) {
        case ApiRoute::Health:
            response = json_response(health_body(state, second));
            break;
        case ApiRoute::Endpoints:
            // Returns at once, because cached() already applied the coding.
            return cached(state, nullptr, CachedRoute::Endpoints, coding, second, endpoints_data());
        case ApiRoute::Trades: {
            TradesQuery parsed;
            try {
                parsed = parse_trades_query(query);
            } catch (const Error& e) {
                response = bad_request(e.message());
                break;
            }
            std::shared_ptr<const HeldData> held = state.held();
            // Without held data, trade routes answer a bare 404. Query errors are checked first,
            // so a bad query still gets 400.
            if (!held) return Response(http::status::not_found);
            response = trades_answer(*held, parsed, second);
            break;
        }
        case ApiRoute::TradeById: {
            // The raw segment is percent-decoded before parsing, and the error message quotes the
            // decoded text.
            std::string text = percent_decode(match.parameter, false);
            std::optional<int32_t> id = parse_trade_id(text);
            if (!id) {
                response = bad_request("Invalid path parameter: `trade_id` must be a whole number from -2147483648 "
                                       "to 2147483647, got " + utf8::debug_quoted(text));
                break;
            }
            std::shared_ptr<const HeldData> held = state.held();
            if (!held) return Response(http::status::not_found);
            auto it = held->by_id.find(*id);
            if (it == held->by_id.end()) return Response(http::status::not_found);
            // With duplicate ids, the first stored trade is used. Its "full" form includes the
            // intrabar data.
            const std::string& trade = held->data.trades[it->second.front()].full;
            std::string data;
            data.reserve(trade.size() + 12);
            data += R"({"trade":)";
            data += trade;
            data += '}';
            response = json_response(envelope(data, second));
            break;
        }
        default: {
            std::shared_ptr<const HeldData> held = state.held();
            if (!held) return Response(http::status::not_found);
            // Routes without an inner case (only DashboardData reaches this default) keep the
            // DashboardData payload.
            CachedRoute route = CachedRoute::DashboardData;
            switch (match.route) {
                case ApiRoute::PerformanceMetrics: route = CachedRoute::PerformanceMetrics; break;
                case ApiRoute::EquityCurve: route = CachedRoute::EquityCurve; break;
                case ApiRoute::DrawdownCurve: route = CachedRoute::DrawdownCurve; break;
                case ApiRoute::MonthlyReturns: route = CachedRoute::MonthlyReturns; break;
                default: break;
            }
            const std::string* payload = payload_of(held->data, route);
            // An absent generic payload means make_api_data failed to build it.
            if (payload == nullptr) return Response(http::status::internal_server_error);
            const std::string& text = *payload;
            return cached(state, held.get(), route, coding, second, text);
        }
    }
    // Only health, trades, single-trade and 400 answers reach here; they are compressed per
    // request when worth it.
    Interrupt interrupt = state.interrupt();
    compress_response(response, coding, interrupt);
    return response;
}

}  // namespace zentho::server
