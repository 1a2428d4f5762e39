// Fuzzes the record reader and the generic value reader: no crash, and what reads writes back the same.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "core/records_json.hpp"
#include "json/value.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The compact text of a result with its two hash maps in key order (their own order is not fixed).
std::string canonical(zentho::BacktestResult result) {
    std::string out;
    for (auto* metrics : {&result.metrics, &result.trade_analysis}) {
        const std::map<std::string, double> sorted(metrics->begin(), metrics->end());
        metrics->clear();
        zentho::json::Writer w(out);
        w.begin_object();
        for (const auto& [key, value] : sorted) w.member(key, value);
        w.end_object();
    }
    zentho::types::serialize_compact(result, out);
    return out;
}

void fuzz_records(std::string_view text) {
    using zentho::BacktestResult;
    BacktestResult result;
    try {
        result = zentho::types::deserialize<BacktestResult>(text);
    } catch (const zentho::json::ParseError&) {
        return;
    }
    std::string compact, indented;
    zentho::types::serialize_compact(result, compact);
    zentho::types::serialize_pretty(result, indented);
    // What the writers produced reads back to the same result.
    const std::string expected = canonical(result);
    check(canonical(zentho::types::deserialize<BacktestResult>(compact)) == expected);
    check(canonical(zentho::types::deserialize<BacktestResult>(indented)) == expected);
}

void fuzz_value(std::string_view text) {
    namespace json = zentho::json;
    json::Value value;
    bool parsed = true;
    try {
        value = json::parse(text);
    } catch (const json::ParseError&) {
        parsed = false;
    }
    // Skipping accepts everything that reads, and stops at the same place.
    bool skipped = true;
    size_t skipped_to = 0;
    try {
        json::Reader r(text);
        r.skip_value();
        skipped_to = r.offset();
        r.finish();
    } catch (const json::ParseError& e) {
        skipped = false;
        check(e.line() >= 1 && e.column() <= text.size());
    }
    if (!parsed) return;
    check(skipped);
    json::Reader r(text);
    json::read_value(r);
    check(r.offset() == skipped_to);
    check(json::parse(json::to_compact(value)) == value);
    check(json::parse(json::to_indented(value)) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzz_records(text);
    fuzz_value(text);
    return 0;
}
