// JSON form of the shared records.
#include "core/records_json.hpp"

#include <array>

#include "json/record_reader.hpp"
#include "json/record_writer.hpp"

namespace zentho::types {

using json::NullNumber;
using json::Reader;
using json::Writer;

namespace {

// The writers' null stands for a non-finite float, so a float field reads null back as NaN; integer
// fields refuse null; an absent level is null.
struct ValueReader {
    Reader& r;
    Interrupt& interrupt;  // ticked once per list element: a long result takes a while to read

    void operator()(double& out) const { out = json::read_f64(r, NullNumber::AsNaN); }
    void operator()(int64_t& out) const { out = json::read_i64(r); }
    void operator()(uint64_t& out) const { out = json::read_u64(r); }
    void operator()(std::string& out) const { out = json::read_string(r); }
    void operator()(std::optional<double>& out) const { out = json::read_optional_f64(r); }
    void operator()(ExitReason& out) const { read_json(r, out); }
    // Each key's value is read as a float with null read as NaN; insert_or_assign means a key
    // repeated in the text keeps its last value.
    void operator()(Metrics& out) const {
        json::read_map(r, [&](std::string_view key) {
            const double value = json::read_f64(r, NullNumber::AsNaN);
            out.insert_or_assign(std::string(key), value);
        });
    }
    // Elements are appended to whatever `out` already holds; lists inside a record start empty
    // only because the record overload resets the whole record first.
    template <class T>
    void operator()(std::vector<T>& out) const {
        json::read_list(r, [&] {
            interrupt.tick();
            (*this)(out.emplace_back());
        });
    }
    // Elements are gathered in a local SeriesVector and wrapped once at the end, since a Series
    // cannot grow after it is built.
    template <class T>
    void operator()(Series<T>& out) const {
        SeriesVector<T> values;
        json::read_list(r, [&] {
            interrupt.tick();
            (*this)(values.emplace_back());
        });
        out = Series<T>(std::move(values));
    }
    // The text holds a list of point objects, the same form write_json gives them; each point is
    // split into two parallel series of equal length.
    void operator()(DrawdownSeries& out) const {
        SeriesVector<int64_t> timestamps;
        SeriesVector<double> drawdowns;
        json::read_list(r, [&] {
            interrupt.tick();
            DrawdownPoint point;
            (*this)(point);
            timestamps.push_back(point.timestamp);
            drawdowns.push_back(point.drawdown);
        });
        out = DrawdownSeries(Series<int64_t>(std::move(timestamps)), Series<double>(std::move(drawdowns)));
    }
    // Resetting to a default record first means fields absent from the text keep their defaults.
    // read_fields then hands each field back to this visitor.
    template <HasFieldTable Record>
    void operator()(Record& out) const {
        out = Record{};
        json::read_fields(r, out, *this);
    }
};

}  // namespace

void write_json(Writer& w, ExitReason value) { w.string(exit_reason_name(value)); }
void write_json(Writer& w, const DailyReturn& value) { json::write_value(w, value); }
void write_json(Writer& w, const DrawdownPoint& value) { json::write_value(w, value); }
// Written as one array of point objects rather than two arrays, ticking the writer once per point.
void write_json(Writer& w, const DrawdownSeries& value) {
    w.begin_array();
    for (const DrawdownPoint point : value) {
        w.tick();
        json::write_value(w, point);
    }
    w.end_array();
}
void write_json(Writer& w, const TradeResult& value) { json::write_value(w, value); }
void write_json(Writer& w, const BacktestResult& value) { json::write_value(w, value); }

void read_json(Reader& r, ExitReason& out) {
    // The index found in exit_reason_names is cast straight to the enum, so that table must list
    // the names in the enum's order.
    out = static_cast<ExitReason>(json::read_variant(r, exit_reason_names));
}
void read_json(Reader& r, DailyReturn& out, Interrupt& interrupt) { ValueReader{r, interrupt}(out); }
void read_json(Reader& r, DrawdownPoint& out, Interrupt& interrupt) { ValueReader{r, interrupt}(out); }
void read_json(Reader& r, TradeResult& out, Interrupt& interrupt) { ValueReader{r, interrupt}(out); }
void read_json(Reader& r, BacktestResult& out, Interrupt& interrupt) { ValueReader{r, interrupt}(out); }

template <class T>
T deserialize(std::string_view text, Interrupt& interrupt) {
    Reader r(text);
    T out{};
    // ExitReason has no read_json taking an interrupt, hence the compile-time branch.
    if constexpr (std::is_same_v<T, ExitReason>) {
        read_json(r, out);
    } else {
        read_json(r, out, interrupt);
    }
    // Called after the one record, because the whole text must hold just that record.
    r.finish();
    return out;
}

// The template is defined only in this file, so only these five types can be deserialized; any
// other T fails at link time.
template BacktestResult deserialize<BacktestResult>(std::string_view, Interrupt&);
template TradeResult deserialize<TradeResult>(std::string_view, Interrupt&);
template DailyReturn deserialize<DailyReturn>(std::string_view, Interrupt&);
template DrawdownPoint deserialize<DrawdownPoint>(std::string_view, Interrupt&);
template ExitReason deserialize<ExitReason>(std::string_view, Interrupt&);

}  // namespace zentho::types
