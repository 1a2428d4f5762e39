// JSON of the dashboard's records, driven by their field tables.
#include "dashboard/records.hpp"

#include "core/records_json.hpp"
#include "json/record_writer.hpp"

namespace zentho::dashboard {

namespace {

// Each field type maps to one json::Value. The 32-bit integer fields are widened to int64_t first,
// so they come out as the same 64-bit integers as the int64_t fields.
json::Value field_value(int32_t v) { return int64_t{v}; }
json::Value field_value(int64_t v) { return v; }
json::Value field_value(double v) { return v; }
json::Value field_value(const std::string& v) { return v; }
// Declared ahead of the vector and optional templates so that calls made inside them can reach it
// for elements that are records themselves, such as optional<BarOHLC> or vector<IntrabarPoint> in
// ExtendedTradeInfo.
template <HasFieldTable Record>
json::Value field_value(const Record& v);
template <class T>
json::Value field_value(const std::vector<T>& values) {
    json::Array array;
    array.reserve(values.size());
    for (const T& v : values) array.push_back(field_value(v));
    return array;
}
// An absent optional becomes a default json::Value; a present one is converted as its value would
// be, so absent and present-but-zero stay distinct.
template <class T>
json::Value field_value(const std::optional<T>& v) {
    return v ? field_value(*v) : json::Value();
}
// Records become objects by walking their RecordFields table. The key order of the result is set
// by json::Object itself, not by the table order that write_json keeps.
template <HasFieldTable Record>
json::Value field_value(const Record& value) {
    json::Object object;
    for_each_field<Record>([&](const auto& f) { object.emplace(f.name, field_value(value.*f.member)); });
    return object;
}

}  // namespace

// Every direct writer forwards to json::write_value, which is driven by the RecordFields tables in
// the header. A field added to a record and its table therefore appears both here and in to_value.
void write_json(json::Writer& w, const BarOHLC& value) { json::write_value(w, value); }
void write_json(json::Writer& w, const IntrabarPoint& value) { json::write_value(w, value); }
void write_json(json::Writer& w, const ExtendedTradeInfo& value) { json::write_value(w, value); }
void write_json(json::Writer& w, const PerformanceMetrics& value) { json::write_value(w, value); }
void write_json(json::Writer& w, const EquityPoint& value) { json::write_value(w, value); }
void write_json(json::Writer& w, const DrawdownPoint& value) { json::write_value(w, value); }
void write_json(json::Writer& w, const MonthlyReturn& value) { json::write_value(w, value); }
void write_json(json::Writer& w, const TradeStatistics& value) { json::write_value(w, value); }
void write_json(json::Writer& w, const DashboardResult& value) { json::write_value(w, value); }

// The generic form goes through field_value above, so nested optionals, lists and records convert
// the same way at every depth.
json::Value to_value(const BarOHLC& value) { return field_value(value); }
json::Value to_value(const IntrabarPoint& value) { return field_value(value); }
json::Value to_value(const ExtendedTradeInfo& value) { return field_value(value); }
json::Value to_value(const PerformanceMetrics& value) { return field_value(value); }
json::Value to_value(const EquityPoint& value) { return field_value(value); }
json::Value to_value(const DrawdownPoint& value) { return field_value(value); }
json::Value to_value(const MonthlyReturn& value) { return field_value(value); }
json::Value to_value(const TradeStatistics& value) { return field_value(value); }

}  // namespace zentho::dashboard
