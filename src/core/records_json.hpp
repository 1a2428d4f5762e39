// JSON form of the shared records: compact and indented writers, and the reader of a BacktestResult.
#pragma once

#include <string>
#include <string_view>

#include "base/interrupt.hpp"
#include "core/types.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace zentho::types {

// Writes the record as one JSON value with the writer's layout and depth (keys in field order; the two
// metric maps in the maps' iteration order; non-finite floats and absent levels as null).
void write_json(json::Writer& w, const BacktestResult& value);
void write_json(json::Writer& w, const TradeResult& value);
void write_json(json::Writer& w, const DailyReturn& value);
void write_json(json::Writer& w, const DrawdownPoint& value);
void write_json(json::Writer& w, const DrawdownSeries& value);
void write_json(json::Writer& w, ExitReason value);

// Appends the record's JSON to `out`: compact, or indented continuing `depth` with `indent` per level.
template <class T>
void serialize_compact(const T& value, std::string& out) {
    json::Writer w(out);
    write_json(w, value);
}
template <class T>
void serialize_pretty(const T& value, std::string& out, int depth = 0, std::string_view indent = "  ") {
    json::Writer w(out, json::Writer::Layout::Indented, depth, indent);
    write_json(w, value);
}

// Reads one record where the reader stands (object or array form; see json/record_reader.hpp).
// A null in a float field, an equity point or a map value reads as NaN (the writers' form of a
// non-finite float); integer fields refuse null; "take_profit"/"stop_loss" read null as no level.
// `interrupt` is ticked once per list element.
void read_json(json::Reader& r, BacktestResult& out, Interrupt& interrupt = Interrupt::none());
void read_json(json::Reader& r, TradeResult& out, Interrupt& interrupt = Interrupt::none());
void read_json(json::Reader& r, DailyReturn& out, Interrupt& interrupt = Interrupt::none());
void read_json(json::Reader& r, DrawdownPoint& out, Interrupt& interrupt = Interrupt::none());
void read_json(json::Reader& r, ExitReason& out);

// Reads a whole text holding one record; throws json::ParseError. Instantiated for the five types above.
template <class T>
T deserialize(std::string_view text, Interrupt& interrupt = Interrupt::none());

}  // namespace zentho::types
