// Writing values and records with a field table (base/record_fields.hpp) as JSON: an object whose
// keys are the field names in table order.
#pragma once

#include <cstdint>
#include <optional>
#include <ranges>
#include <string_view>
#include <type_traits>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/record_fields.hpp"
#include "json/writer.hpp"

namespace zentho::json {

// Numbers, text, optionals (null when absent), lists (the writer's interrupt ticked once per
// element), maps with text keys (in the map's iteration order) and records with a field table. Any
// other type is written by a `write_json(Writer&, const T&)` found next to the type.
inline void write_value(Writer& w, double v) { w.f64(v); }
inline void write_value(Writer& w, int64_t v) { w.i64(v); }
inline void write_value(Writer& w, int32_t v) { w.i64(v); }
inline void write_value(Writer& w, uint64_t v) { w.u64(v); }
inline void write_value(Writer& w, bool v) { w.boolean(v); }
inline void write_value(Writer& w, const std::string& v) { w.string(v); }
template <class T>
void write_value(Writer& w, const std::optional<T>& v);
// A list: any range of values that is not text and not a map.
template <class Range>
concept JsonSequence = std::ranges::input_range<Range> && !std::is_convertible_v<const Range&, std::string_view> &&
                       !requires { typename Range::key_type; };

template <JsonSequence Range>
void write_value(Writer& w, const Range& values);
template <class V>
void write_value(Writer& w, const std::unordered_map<std::string, V>& map);
template <HasFieldTable Record>
void write_value(Writer& w, const Record& record);
template <class T>
    requires(!HasFieldTable<T> && !JsonSequence<T>) && requires(Writer& w, const T& v) { write_json(w, v); }
void write_value(Writer& w, const T& v) {
    write_json(w, v);
}

template <class T>
void write_value(Writer& w, const std::optional<T>& v) {
    if (v) {
        write_value(w, *v);
    } else {
        w.null();
    }
}

template <JsonSequence Range>
void write_value(Writer& w, const Range& values) {
    w.begin_array();
    for (const auto& value : values) {
        w.tick();
        write_value(w, value);
    }
    w.end_array();
}

template <class V>
void write_value(Writer& w, const std::unordered_map<std::string, V>& map) {
    w.begin_object();
    for (const auto& [key, value] : map) {
        w.key(key);
        write_value(w, value);
    }
    w.end_object();
}

template <HasFieldTable Record>
void write_value(Writer& w, const Record& record) {
    w.begin_object();
    for_each_field<Record>([&](const auto& definition) {
        w.key(definition.name);
        write_value(w, record.*(definition.member));
    });
    w.end_object();
}

}  // namespace zentho::json
