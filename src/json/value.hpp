// Generic JSON value for documents assembled in memory before writing (objects keep keys sorted).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace zentho::json {

class Value;
using Array = std::vector<Value>;
// Keys in ascending byte order, whatever the order of insertion.
using Object = std::map<std::string, Value, std::less<>>;

// null, bool, integer (signed or unsigned 64-bit, kept apart from floats), float, string, array or
// object. A plain value type: copies are deep.
class Value {
public:
    using Storage = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object>;

    Value() noexcept : v_(nullptr) {}
    Value(std::nullptr_t) noexcept : v_(nullptr) {}
    Value(bool b) noexcept : v_(b) {}
    Value(int v) noexcept : v_(int64_t{v}) {}
    Value(int64_t v) noexcept : v_(v) {}
    Value(uint64_t v) noexcept : v_(v) {}
    Value(double v) noexcept : v_(v) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(std::string s) noexcept : v_(std::move(s)) {}
    Value(Array a) noexcept : v_(std::move(a)) {}
    Value(Object o) noexcept : v_(std::move(o)) {}

    bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(v_); }
    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(v_); }
    // Access to the held alternative; throws std::bad_variant_access for another one.
    template <class T>
    const T& as() const { return std::get<T>(v_); }
    template <class T>
    T& as() { return std::get<T>(v_); }

    const Storage& storage() const noexcept { return v_; }

    friend bool operator==(const Value&, const Value&) = default;

private:
    Storage v_;
};

// Writes `value` with the writer (either layout); floats follow the writer's number form, NaN and the
// infinities become null.
void write(Writer& w, const Value& value);
std::string to_compact(const Value& value);
std::string to_indented(const Value& value);

// Reads one value where the reader stands: integers become int64_t (negative) or uint64_t, other
// numbers double; a key given twice keeps the later value. Nesting is bounded by the reader's limit.
Value read_value(Reader& r);
// Reads a whole text as one value (only whitespace may follow).
Value parse(std::string_view text);

}  // namespace zentho::json
