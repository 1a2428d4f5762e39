// The request handler without sockets: API routes with their envelopes and status codes, the trades
// paging and filters, CORS, compression, and the hand-over to the static files.
#include "server/router.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "server/api.hpp"

using namespace zentho::server;
namespace fs = std::filesystem;

namespace {

// Four trades: ids 1..4, sides long, SHORT, long, short; the full form carries an intrabar list.
ApiData sample_data() {
    ApiData data;
    data.dashboard_data = R"({"backtest_result":{},"extended_trades":[]})";
    data.performance_metrics = R"({"annual_return":1.0,"volatility":2.0})";
    data.equity_curve = R"([{"cumulative_returns":0.0,"equity":100000.0,"returns":0.0,"timestamp":1}])";
    data.drawdown_curve = "[]";
    data.monthly_returns = R"([{"month":3,"return_pct":1.25,"trades_count":4,"year":2024}])";
    // "SHORT" keeps its case inside the stored JSON, while the side key next to it is lower-cased.
    const char* sides[] = {"long", "SHORT", "long", "short"};
    for (int id = 1; id <= 4; ++id) {
        std::string head = R"({"trade_id":)" + std::to_string(id) + R"(,"side":")" + sides[id - 1] + R"(","intrabar_data":)";
        std::string lower = sides[id - 1];
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Each trade is stored with its id, lower-case side, a short form with intrabar_data null
        // and a full form with a one-item price list. The list route serves the short form unless
        // filtered by trade_id; the single-trade route serves the full form.
        data.trades.push_back({id, lower, head + "null}", head + R"([{"price":)" + std::to_string(id) + "}]}"});
    }
    return data;
}

// Window bits 15 + 16 make zlib expect a gzip header. Z_FINISH needs the whole result to fit in
// the 1 MiB buffer, and anything other than Z_STREAM_END fails the test.
std::string gunzip(std::string_view data) {
    z_stream stream{};
    inflateInit2(&stream, 15 + 16);
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    // The buffer is cut to the bytes actually produced.
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

// Each test gets a fresh temporary folder holding index.html and app.js, a DashboardState loaded
// with sample_data, and an Application bound to both. TearDown removes the folder.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps separate runs from writing into the same folder.
        folder = fs::temp_directory_path() / ("zentho_router_" + std::to_string(std::random_device{}()));
        fs::create_directories(folder);
        std::ofstream(folder / "index.html") << "<html>index</html>";
        std::ofstream(folder / "app.js") << "let x = 1;";
        state = std::make_shared<DashboardState>();
        state->store(sample_data());
        app = std::make_unique<Application>(Application{state, StaticFiles(folder)});
    }
    void TearDown() override { fs::remove_all(folder); }

    // 11 is HTTP/1.1. The request goes straight to handle_request with no socket or session around
    // it.
    Response get(std::string target, http::verb method = http::verb::get, const char* accept_encoding = nullptr) {
        Request request{method, target, 11};
        if (accept_encoding != nullptr) request.set(http::field::accept_encoding, accept_encoding);
        return handle_request(request, *app);
    }

    // The data of an envelope answer, after checking the envelope around it.
    static std::string data_of(const Response& response) {
        // The greedy data group still ends just before ,"message" because the rest of the pattern
        // is anchored to the end. The second group captures the timestamp in seconds.
        static const std::regex shape(
            R"re(^\{"status":"success","data":(.*),"message":null,"source":"zentho-beast","timestamp":(\d+)\}$)re");
        std::smatch match;
        std::string body(response.body());
        if (!std::regex_match(body, match, shape)) {
            ADD_FAILURE() << "not an envelope: " << body;
            return {};
        }
        auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
        // The timestamp must lie within 2 seconds of the clock, so a slow run crossing a second
        // boundary still passes.
        EXPECT_LE(std::abs(std::stoll(match[2]) - now), 2);
        return match[1];
    }

    fs::path folder;
    std::shared_ptr<DashboardState> state;
    std::unique_ptr<Application> app;
};

}  // namespace

TEST_F(RouterTest, DataRoutesWrapTheirPayloadInTheEnvelope) {
    struct Case {
        const char* path;
        std::string data;
    };
    ApiData data = sample_data();
    const Case cases[] = {
        {"/api/dashboard-data", data.dashboard_data},
        {"/api/performance-metrics", *data.performance_metrics},
        {"/api/equity-curve", *data.equity_curve},
        {"/api/drawdown-curve", *data.drawdown_curve},
        {"/api/monthly-returns", *data.monthly_returns},
        {"/api/trades/2", R"({"trade":{"trade_id":2,"side":"SHORT","intrabar_data":[{"price":2}]}})"},
    };
    for (const Case& c : cases) {
        Response response = get(c.path);
        EXPECT_EQ(response.status(), http::status::ok) << c.path;
        EXPECT_EQ(response.header(http::field::content_type), "application/json") << c.path;
        EXPECT_EQ(response.header(http::field::access_control_allow_origin), "*") << c.path;
        // The single-trade route returns the full form under "trade", with the side in its stored
        // case.
        EXPECT_EQ(data_of(response), c.data) << c.path;
        // HEAD answers the same (the session leaves the body out).
        EXPECT_EQ(get(c.path, http::verb::head).body_size(), response.body_size()) << c.path;
    }
}

TEST_F(RouterTest, HealthAndEndpointsNeedNoHeldResult) {
    // This state has no stored result and a start time 5 seconds back, so uptime can be checked.
    app->state = std::make_shared<DashboardState>(DashboardState::Clock::now() - std::chrono::seconds(5));
    Response health = get("/api/health");
    EXPECT_EQ(health.status(), http::status::ok);
    std::regex shape(R"re(^\{"status":"healthy","message":"ZENTHO Trading Dashboard server is running","version":"2\.0\.0","timestamp":\d{10},"uptime_seconds":(\d+)\}$)re");
    std::smatch match;
    std::string body(health.body());
    ASSERT_TRUE(std::regex_match(body, match, shape)) << body;
    // 6 is also accepted in case a second boundary passes between building the state and
    // answering.
    EXPECT_TRUE(match[1] == "5" || match[1] == "6") << match[1];

    std::string endpoints = data_of(get("/api/endpoints"));
    std::string expected = R"({"endpoints":[)"
        R"({"path":"/api/health","method":"GET","description":"Health check сервера с uptime","query_params":null},)"
        R"({"path":"/api/endpoints","method":"GET","description":"Список всех доступных API эндпоинтов","query_params":null},)"
        R"({"path":"/api/dashboard-data","method":"GET","description":"Полные данные дашборда в структурированном виде","query_params":null},)"
        R"({"path":"/api/trades","method":"GET","description":"Данные о торгах с фильтрацией и пагинацией","query_params":["side","limit","offset","trade_id"]},)"
        R"({"path":"/api/trades/:trade_id","method":"GET","description":"Получить конкретную сделку и интрабар данные по trade_id","query_params":null},)"
        R"({"path":"/api/performance-metrics","method":"GET","description":"Метрики производительности стратегии","query_params":null},)"
        R"({"path":"/api/equity-curve","method":"GET","description":"Кривая эквити с временными метками","query_params":null},)"
        R"({"path":"/api/drawdown-curve","method":"GET","description":"Кривая просадки с пиками","query_params":null},)"
        R"({"path":"/api/monthly-returns","method":"GET","description":"Месячные доходности по годам","query_params":null}]})";
    EXPECT_EQ(endpoints, expected);

    // With no result held, every data route answers 404 with an empty body.
    for (const char* path : {"/api/dashboard-data", "/api/trades", "/api/trades/1", "/api/performance-metrics",
                             "/api/equity-curve", "/api/drawdown-curve", "/api/monthly-returns"}) {
        Response none = get(path);
        EXPECT_EQ(none.status(), http::status::not_found) << path;
        EXPECT_EQ(none.body(), "") << path;
    }
    // The query is judged before the state is looked at.
    EXPECT_EQ(get("/api/trades?limit=x").status(), http::status::bad_request);
    // A non-numeric trade id is refused with 400 even though no data is held.
    EXPECT_EQ(get("/api/trades/x").status(), http::status::bad_request);
}

TEST_F(RouterTest, TradesPageAndFilter) {
    // The ids are read from the trades array only, before "pagination", and marked "+" where the
    // trade carries its full intrabar list.
    auto ids = [](std::string_view data) {
        std::string out;
        std::regex id(R"("trade_id":(-?\d+),"side":"[^"]*","intrabar_data":(null|\[))");
        std::string text(data.substr(0, data.find("],\"pagination\"")));
        for (std::sregex_iterator it(text.begin(), text.end(), id), end; it != end; ++it) {
            out += (*it)[1].str() + ((*it)[2] == "null" ? "" : "+") + " ";
        }
        return out;
    };
    struct Case {
        const char* query;
        const char* trades;  // ids in order, "+" where the intrabar path is kept
        const char* tail;    // pagination and filters
    };
    // The side filter ignores case but is echoed as given. An unset limit becomes the number of
    // matches, and an offset past the end gives count 0. Limits and offsets up to 2^64 − 1 are
    // accepted. A trade_id filter keeps the full form and combines with side, so trade 3 (long)
    // fails "Short" while trade 4 matches. Unknown keys such as page are ignored.
    const Case cases[] = {
        {"", "1 2 3 4 ",
         R"("pagination":{"total":4,"offset":0,"limit":4,"count":4},"filters":{"side":null,"limit":null,"offset":null,"trade_id":null})"},
        {"?side=LONG", "1 3 ",
         R"("pagination":{"total":2,"offset":0,"limit":2,"count":2},"filters":{"side":"LONG","limit":null,"offset":null,"trade_id":null})"},
        {"?side=short", "2 4 ", R"("pagination":{"total":2,"offset":0,"limit":2,"count":2},"filters":{"side":"short","limit":null,"offset":null,"trade_id":null})"},
        {"?side=flat", "", R"("pagination":{"total":0,"offset":0,"limit":0,"count":0},"filters":{"side":"flat","limit":null,"offset":null,"trade_id":null})"},
        {"?limit=0", "", R"("pagination":{"total":4,"offset":0,"limit":0,"count":0},"filters":{"side":null,"limit":0,"offset":null,"trade_id":null})"},
        {"?offset=4", "", R"("pagination":{"total":4,"offset":4,"limit":4,"count":0},"filters":{"side":null,"limit":null,"offset":4,"trade_id":null})"},
        {"?offset=2&limit=5", "3 4 ", R"("pagination":{"total":4,"offset":2,"limit":5,"count":2},"filters":{"side":null,"limit":5,"offset":2,"trade_id":null})"},
        {"?offset=1&limit=18446744073709551615", "2 3 4 ",
         R"("pagination":{"total":4,"offset":1,"limit":18446744073709551615,"count":3},"filters":{"side":null,"limit":18446744073709551615,"offset":1,"trade_id":null})"},
        {"?offset=18446744073709551615&limit=18446744073709551615", "",
         R"("pagination":{"total":4,"offset":18446744073709551615,"limit":18446744073709551615,"count":0},"filters":{"side":null,"limit":18446744073709551615,"offset":18446744073709551615,"trade_id":null})"},
        {"?trade_id=3", "3+ ", R"("pagination":{"total":1,"offset":0,"limit":1,"count":1},"filters":{"side":null,"limit":null,"offset":null,"trade_id":3})"},
        {"?trade_id=3&side=Short", "", R"("pagination":{"total":0,"offset":0,"limit":0,"count":0},"filters":{"side":"Short","limit":null,"offset":null,"trade_id":3})"},
        {"?trade_id=4&side=Short", "4+ ", R"("pagination":{"total":1,"offset":0,"limit":1,"count":1},"filters":{"side":"Short","limit":null,"offset":null,"trade_id":4})"},
        {"?trade_id=999", "", R"("pagination":{"total":0,"offset":0,"limit":0,"count":0},"filters":{"side":null,"limit":null,"offset":null,"trade_id":999})"},
        {"?page=2&side=long&limit=1&offset=1", "3 ", R"("pagination":{"total":2,"offset":1,"limit":1,"count":1},"filters":{"side":"long","limit":1,"offset":1,"trade_id":null})"},
    };
    for (const Case& c : cases) {
        Response response = get(std::string("/api/trades") + c.query);
        ASSERT_EQ(response.status(), http::status::ok) << c.query;
        std::string data = data_of(response);
        EXPECT_TRUE(data.starts_with(R"({"trades":[)")) << data;
        EXPECT_EQ(ids(data), c.trades) << c.query;
        // The closing brace is that of the data object.
        std::string tail = std::string(c.tail) + "}";
        EXPECT_TRUE(data.ends_with("]," + tail)) << c.query << "\n" << data;
    }
}

TEST_F(RouterTest, RejectionsAndMissingTrades) {
    Response bad = get("/api/trades?limit=-1");
    EXPECT_EQ(bad.status(), http::status::bad_request);
    EXPECT_EQ(bad.header(http::field::content_type), "text/plain; charset=utf-8");
    // The plain-text refusal names the allowed range and echoes the value as given. The CORS
    // header is still set.
    EXPECT_EQ(bad.body(), "Invalid query string: `limit` must be a whole number from 0 to 18446744073709551615, got \"-1\"");
    EXPECT_EQ(bad.header(http::field::access_control_allow_origin), "*");
    EXPECT_EQ(get("/api/trades?limit=abc").status(), http::status::bad_request);
    // A repeated key is refused rather than resolved to one value.
    EXPECT_EQ(get("/api/trades?offset=1&offset=2").status(), http::status::bad_request);

    Response path = get("/api/trades/abc");
    EXPECT_EQ(path.status(), http::status::bad_request);
    EXPECT_EQ(path.body(), "Invalid path parameter: `trade_id` must be a whole number from -2147483648 to 2147483647, "
                           "got \"abc\"");
    // One past the largest 32-bit value is refused.
    EXPECT_EQ(get("/api/trades/2147483648").status(), http::status::bad_request);
    Response missing = get("/api/trades/999");
    EXPECT_EQ(missing.status(), http::status::not_found);
    EXPECT_EQ(missing.body(), "");
    // The escape is decoded before the id is parsed, naming trade 3.
    EXPECT_EQ(get("/api/trades/%33").status(), http::status::ok);

    // A bare OPTIONS without the preflight headers is refused like the other methods.
    for (http::verb method : {http::verb::post, http::verb::put, http::verb::delete_, http::verb::options}) {
        Response refused = get("/api/health", method);
        EXPECT_EQ(refused.status(), http::status::method_not_allowed);
        EXPECT_EQ(refused.header(http::field::allow), "GET,HEAD");
        EXPECT_EQ(refused.header(http::field::access_control_allow_origin), "*");
    }

    // With data held but the equity curve missing, that route answers 500 with an empty body,
    // unlike 404 when nothing is held.
    ApiData broken = sample_data();
    broken.equity_curve.reset();
    state->store(std::move(broken));
    Response failed = get("/api/equity-curve");
    EXPECT_EQ(failed.status(), http::status::internal_server_error);
    EXPECT_EQ(failed.body(), "");
}

TEST_F(RouterTest, PreflightIsAnsweredForApiRoutesOnly) {
    // A preflight on an API path gets 200 with no body. The requested headers are echoed back, and
    // the cache time is 86400 seconds.
    Request preflight{http::verb::options, "/api/trades?limit=1", 11};
    preflight.set(http::field::origin, "http://example.com:5173");
    preflight.set(http::field::access_control_request_method, "GET");
    preflight.set(http::field::access_control_request_headers, "content-type, x-custom");
    Response answer = handle_request(preflight, *app);
    EXPECT_EQ(answer.status(), http::status::ok);
    EXPECT_EQ(answer.header(http::field::access_control_allow_origin), "*");
    EXPECT_EQ(answer.header(http::field::access_control_allow_methods), "GET");
    EXPECT_EQ(answer.header(http::field::access_control_allow_headers), "content-type, x-custom");
    EXPECT_EQ(answer.header(http::field::access_control_max_age), "86400");
    EXPECT_EQ(answer.body_size(), 0u);

    // The same preflight on a static path is refused, without CORS headers.
    preflight.target("/app.js");
    EXPECT_EQ(handle_request(preflight, *app).status(), http::status::method_not_allowed);
    EXPECT_EQ(handle_request(preflight, *app).header(http::field::access_control_allow_origin), "");
}

TEST_F(RouterTest, ApiAnswersAreCompressedAndStaticFilesAreNot) {
    Response plain = get("/api/equity-curve");
    Response gzip = get("/api/equity-curve", http::verb::get, "gzip");
    EXPECT_EQ(gzip.header(http::field::content_encoding), "gzip");
    EXPECT_EQ(gzip.header(http::field::vary), "accept-encoding");
    EXPECT_EQ(gzip.header(http::field::access_control_allow_origin), "*");
    // The unpacked body is wrapped in a response again so data_of can check the envelope.
    EXPECT_EQ(data_of(text_response(http::status::ok, "", gunzip(gzip.body()))), *sample_data().equity_curve);
    EXPECT_EQ(plain.header(http::field::content_encoding), "");

    // Gzip is chosen over deflate from the weighted list.
    Response trades = get("/api/trades", http::verb::get, "gzip;q=0.5, deflate;q=0.1");
    EXPECT_EQ(trades.header(http::field::content_encoding), "gzip");
    EXPECT_TRUE(gunzip(trades.body()).starts_with(R"({"status":"success","data":{"trades":[)"));

    // Bodies under 32 bytes stay as they are.
    EXPECT_EQ(get("/api/trades/999", http::verb::get, "gzip").header(http::field::content_encoding), "");

    // Static files stay uncompressed and carry no CORS header, even when gzip is accepted.
    Response file = get("/app.js", http::verb::get, "gzip");
    EXPECT_EQ(file.status(), http::status::ok);
    EXPECT_EQ(file.header(http::field::content_encoding), "");
    EXPECT_EQ(file.header(http::field::access_control_allow_origin), "");
}

TEST_F(RouterTest, OtherPathsGoToTheStaticFiles) {
    EXPECT_EQ(get("/").status(), http::status::ok);
    // Unknown API paths, trailing slashes, extra segments and ../ climbs all fall back to
    // index.html with 404 and no-store.
    for (const char* path : {"/some/client/route", "/api/unknown", "/api/health/", "/api/trades/", "/api/trades/1/x",
                             "/api/../../etc/passwd"}) {
        Response page = get(path);
        EXPECT_EQ(page.status(), http::status::not_found) << path;
        EXPECT_EQ(page.body(), "<html>index</html>") << path;
        EXPECT_EQ(page.header(http::field::cache_control), "no-store") << path;
        EXPECT_EQ(page.header(http::field::access_control_allow_origin), "") << path;
    }
    // A query string on a static path is ignored.
    EXPECT_EQ(get("/app.js?v=3").status(), http::status::ok);
}

// The timestamp is passed in, so the per-second cache can be checked against fixed seconds 1000
// and 1001.
TEST(ApiBodies, OneBodyPerSecondAndCoding) {
    DashboardState state;
    state.store(sample_data());
    RouteMatch route{ApiRoute::DashboardData, {}};
    auto at = [](int64_t second) { return std::chrono::system_clock::time_point(std::chrono::seconds(second)); };
    Response first = answer_api(route, "", state, Coding::Identity, at(1000));
    Response again = answer_api(route, "", state, Coding::Identity, at(1000));
    // Equal pointers show that the second call reused the stored body instead of building a new
    // one.
    EXPECT_EQ(first.text.get(), again.text.get()) << "the second answer in a second is the cached one";
    EXPECT_EQ(first.body(), envelope(sample_data().dashboard_data, 1000));
    Response later = answer_api(route, "", state, Coding::Identity, at(1001));
    EXPECT_EQ(later.body(), envelope(sample_data().dashboard_data, 1001));
    // A different coding in the same second gets its own body, compressed from the same envelope.
    Response coded = answer_api(route, "", state, Coding::Gzip, at(1001));
    EXPECT_EQ(gunzip(coded.body()), later.body());
    EXPECT_EQ(coded.header(http::field::content_encoding), "gzip");
}

TEST(ApiBodies, ConcurrentRequestsShareOneBuild) {
    // Eight threads ask for the same route, coding and second at once, and a 50 ms build gives the
    // later callers time to arrive while the first is still building.
    BodyCache cache;
    std::atomic<int> builds{0};
    auto slow = [&] {
        builds.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::string("body");
    };
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<const std::string>> bodies(8);
    for (size_t i = 0; i < bodies.size(); ++i) {
        threads.emplace_back([&, i] { bodies[i] = cache.get(CachedRoute::DashboardData, Coding::Brotli, 7, slow); });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(builds.load(), 1) << "the first body is built once and waited for";
    for (const auto& body : bodies) EXPECT_EQ(body.get(), bodies[0].get());
    // A new second rebuilds once; a failing build leaves the old body in place.
    EXPECT_THROW(cache.get(CachedRoute::DashboardData, Coding::Brotli, 8, []() -> std::string { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // After the failed build for second 8, second 7 still returns the old body without rebuilding.
    EXPECT_EQ(cache.get(CachedRoute::DashboardData, Coding::Brotli, 7, slow).get(), bodies[0].get());
    // This build for second 8 does not touch the counter, so it stays at 1.
    EXPECT_EQ(*cache.get(CachedRoute::DashboardData, Coding::Brotli, 8, [] { return std::string("new"); }), "new");
    EXPECT_EQ(builds.load(), 1);
}
