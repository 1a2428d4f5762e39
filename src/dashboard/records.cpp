// JSON of the dashboard's records, driven by their field lists.
#include "dashboard/records.hpp"

#include "core/records_json.hpp"

namespace zentho::dashboard {

namespace {

using json::Writer;

void write_field(Writer& w, int32_t v) { w.i64(v); }
void write_field(Writer& w, int64_t v) { w.i64(v); }
void write_field(Writer& w, double v) { w.f64(v); }
void write_field(Writer& w, const std::string& v) { w.string(v); }
void write_field(Writer& w, const BacktestResult& v) { types::write_json(w, v); }
template <class Record>
    requires requires { RecordFields<Record>::fields; }
void write_field(Writer& w, const Record& v) {
    write_json(w, v);
}
template <class T>
void write_field(Writer& w, const std::vector<T>& values) {
    w.begin_array();
    for (const T& v : values) write_field(w, v);
    w.end_array();
}
template <class T>
void write_field(Writer& w, const std::optional<T>& v) {
    if (v) {
        write_field(w, *v);
    } else {
        w.null();
    }
}

template <class Record>
void write_record(Writer& w, const Record& value) {
    w.begin_object();
    for_each_field<Record>([&](const auto& f) {
        w.key(f.name);
        write_field(w, value.*f.member);
    });
    w.end_object();
}

json::Value field_value(int32_t v) { return int64_t{v}; }
json::Value field_value(int64_t v) { return v; }
json::Value field_value(double v) { return v; }
json::Value field_value(const std::string& v) { return v; }
template <class Record>
    requires requires { RecordFields<Record>::fields; }
json::Value field_value(const Record& v) {
    return to_value(v);
}
template <class T>
json::Value field_value(const std::vector<T>& values) {
    json::Array array;
    array.reserve(values.size());
    for (const T& v : values) array.push_back(field_value(v));
    return array;
}
template <class T>
json::Value field_value(const std::optional<T>& v) {
    return v ? field_value(*v) : json::Value();
}

template <class Record>
json::Value record_value(const Record& value) {
    json::Object object;
    for_each_field<Record>([&](const auto& f) { object.emplace(f.name, field_value(value.*f.member)); });
    return object;
}

}  // namespace

void write_json(Writer& w, const BarOHLC& value) { write_record(w, value); }
void write_json(Writer& w, const IntrabarPoint& value) { write_record(w, value); }
void write_json(Writer& w, const ExtendedTradeInfo& value) { write_record(w, value); }
void write_json(Writer& w, const PerformanceMetrics& value) { write_record(w, value); }
void write_json(Writer& w, const EquityPoint& value) { write_record(w, value); }
void write_json(Writer& w, const DrawdownPoint& value) { write_record(w, value); }
void write_json(Writer& w, const MonthlyReturn& value) { write_record(w, value); }
void write_json(Writer& w, const TradeStatistics& value) { write_record(w, value); }
void write_json(Writer& w, const DashboardResult& value) { write_record(w, value); }

json::Value to_value(const BarOHLC& value) { return record_value(value); }
json::Value to_value(const IntrabarPoint& value) { return record_value(value); }
json::Value to_value(const ExtendedTradeInfo& value) { return record_value(value); }
json::Value to_value(const PerformanceMetrics& value) { return record_value(value); }
json::Value to_value(const EquityPoint& value) { return record_value(value); }
json::Value to_value(const DrawdownPoint& value) { return record_value(value); }
json::Value to_value(const MonthlyReturn& value) { return record_value(value); }
json::Value to_value(const TradeStatistics& value) { return record_value(value); }

}  // namespace zentho::dashboard
