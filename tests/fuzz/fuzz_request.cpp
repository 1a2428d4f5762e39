// Fuzzes what the server reads from a request target: percent-decoding against a plain reading, the
// trades query (what it accepts writes back and reads again alike), trade ids, the static-file
// paths (never outside the folder) and the whole routing of the target as a GET.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "json/value.hpp"
#include "server/router.hpp"
#include "server/trades_query.hpp"

using namespace zentho::server;
namespace fs = std::filesystem;

namespace {

// Prints the label of the failed check and aborts so the fuzzer records it.
void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
}

// A front-end folder with a file, a subfolder and a link to a file beside the folder, made once.
struct Site {
    fs::path base;
    fs::path root;
    fs::path secret;
    Application app;

    static fs::path make_base() {
        // mkdtemp replaces the XXXXXX in place, giving a fresh folder for each process.
        std::string name = (fs::temp_directory_path() / "zentho_fuzz_request_XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) std::abort();
        fs::path base = name;
        fs::create_directories(base / "dist" / "assets");
        std::ofstream(base / "dist" / "index.html") << "<html></html>";
        std::ofstream(base / "dist" / "assets" / "app.js") << "let a;";
        std::ofstream(base / "secret.txt") << "secret";
        // A link inside the folder pointing to a file outside it; resolve must never return its
        // target.
        fs::create_symlink(base / "secret.txt", base / "dist" / "link");
        return base;
    }

    static std::shared_ptr<DashboardState> make_state() {
        ApiData data;
        data.dashboard_data = "{}";
        data.performance_metrics = data.equity_curve = data.drawdown_curve = data.monthly_returns = "[]";
        // Two trades, including a negative id, so lookups by trade id have something to match.
        data.trades.push_back({1, "long", R"({"trade_id":1,"intrabar_data":null})", R"({"trade_id":1,"intrabar_data":[]})"});
        data.trades.push_back({-7, "short", R"({"trade_id":-7,"intrabar_data":null})", R"({"trade_id":-7,"intrabar_data":[]})"});
        auto state = std::make_shared<DashboardState>();
        state->store(std::move(data));
        return state;
    }

    // Members are initialised in declaration order, and base comes first because the others are
    // built from it. root and secret are canonical so they compare equal to resolved paths even
    // when the temporary folder is reached through links.
    Site()
        : base(make_base()),
          root(fs::canonical(base / "dist")),
          secret(fs::canonical(base / "secret.txt")),
          app{make_state(), StaticFiles(base / "dist")} {}
    ~Site() {
        // The error_code form keeps the destructor from throwing.
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
};

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string plain_decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only '%' followed by two hex digits is decoded; a lone or malformed '%' stays literal.
        // "%41" gives "A", and "%4" stays "%4".
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += plus_is_blank && text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

std::string encode_every_byte(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Uppercase %XX for every byte, so percent_decode of the result must give back the input
        // exactly.
        out += '%', out += digits[byte >> 4], out += digits[byte & 15];
    }
    return out;
}

// A decimal with at most one leading sign, within 32 bits.
std::optional<int32_t> plain_trade_id(std::string_view text) {
    bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Stops as soon as the value passes 2^31, so long digit strings cannot overflow. 2^31
        // itself is still allowed so that -2147483648 can pass the range check below.
        if (value > int64_t{1} << 31) return std::nullopt;
    }
    value = negative ? -value : value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

void fuzz_query(std::string_view query) {
    TradesQuery q;
    try {
        q = parse_trades_query(query);
    } catch (const zentho::Error& error) {
        // Rejected queries must fail with a Value error whose text starts with the fixed prefix.
        check(error.kind() == zentho::ErrorKind::Value, "error kind");
        check(error.text().starts_with("Invalid query string: "), "error text");
        return;
    }
    std::string again;
    // Rebuilds the query with every side byte escaped and numbers in plain decimal; a trailing '&'
    // is left when trade_id is absent.
    if (q.side) again += "side=" + encode_every_byte(*q.side) + "&";
    if (q.limit) again += "limit=" + std::to_string(*q.limit) + "&";
    if (q.offset) again += "offset=" + std::to_string(*q.offset) + "&";
    if (q.trade_id) again += "trade_id=" + std::to_string(*q.trade_id);
    check(parse_trades_query(again) == q, "query written back");
    // The filters echo the side as sent, whatever bytes it holds.
    std::string json;
    zentho::json::Writer w(json);
    write_json(w, q);
    // at() requires the written filters to always hold a "side" member, null or not.
    const zentho::json::Value side = zentho::json::parse(json).as<zentho::json::Object>().at("side");
    check(q.side ? side == zentho::json::Value(*q.side) : side.is_null(), "filters JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built once per process and reused by every input.
    static Site site;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Checked both with and without '+' read as a space.
    for (bool plus : {false, true}) check(percent_decode(text, plus) == plain_decode(text, plus), "decoding");
    check(percent_decode(encode_every_byte(text), false) == text, "every byte escaped");
    check(parse_trade_id(text) == plain_trade_id(text), "trade id");
    fuzz_query(text);

    if (std::optional<fs::path> file = site.app.files.resolve(text)) {
        // root_end reaching root.end() means every component of root is a leading component of the
        // resolved path.
        auto [root_end, _] = std::mismatch(site.root.begin(), site.root.end(), file->begin(), file->end());
        check(root_end == site.root.end(), "a file outside the folder");
        check(*file != site.secret && fs::is_regular_file(*file), "not a file of the folder");
    }

    // Version 11 is HTTP/1.1; the raw input is the request target.
    Request request{http::verb::get, boost::beast::string_view(text.data(), text.size()), 11};
    const http::status status = handle_request(request, site.app).status();
    // Any target may produce only 200, 400 or 404.
    check(status == http::status::ok || status == http::status::bad_request || status == http::status::not_found,
          "status");
    return 0;
}
