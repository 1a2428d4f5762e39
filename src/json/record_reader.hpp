// Typed value readers and the record rules (object or array form) on top of the streaming reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/record_fields.hpp"
#include "json/reader.hpp"

namespace zentho::json {

// Non-owning reference to a callable; the referenced callable must outlive the call it is passed to.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
    FunctionRef(F&& f) noexcept  // NOLINT(google-explicit-constructor)
        : object_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
          }) {}
    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

// Every reader below reads exactly one value where the reader stands (whitespace first), or throws a
// ParseError positioned as described in reader.hpp: syntax errors where reading stopped, type and
// range errors right after the offending scalar (before it for a map or sequence).
// Number types are named "f64", "i64", "u64" and "i32" in the messages, e.g.
// "invalid type: floating point `1.5`, expected i64", "invalid value: integer `-1`, expected u64".

// What a float field does with null: refuse it ("invalid type: null, expected f64") or read NaN.
enum class NullNumber : uint8_t { Refuse, AsNaN };

// Any JSON number; integers are converted.
double read_f64(Reader& r, NullNumber null = NullNumber::Refuse);
// JSON integers only; a fraction or exponent is "invalid type", out of range is "invalid value".
int64_t read_i64(Reader& r);
uint64_t read_u64(Reader& r);
int32_t read_i32(Reader& r);
bool read_bool(Reader& r);
// Any JSON string ("a string").
std::string read_string(Reader& r);

// Consumes a null when one stands next and returns true; otherwise consumes only whitespace.
// Fails at the end of the text with "EOF while parsing a value" and on a broken literal such as `nul`.
bool read_null(Reader& r);

// null or absent-as-null: `std::optional` of the given reader's value.
template <class F>
auto read_optional(Reader& r, F&& read) -> std::optional<decltype(read(r))> {
    if (read_null(r)) return std::nullopt;
    return read(r);
}
inline std::optional<double> read_optional_f64(Reader& r) { return read_optional(r, [](Reader& x) { return read_f64(x); }); }
inline std::optional<uint64_t> read_optional_u64(Reader& r) { return read_optional(r, read_u64); }
inline std::optional<int32_t> read_optional_i32(Reader& r) { return read_optional(r, read_i32); }
inline std::optional<std::string> read_optional_string(Reader& r) { return read_optional(r, read_string); }

// A JSON array ("a sequence"): calls `element` once per element with the reader at the element's
// value; `element` must read exactly that value.
void read_list(Reader& r, FunctionRef<void()> element);

// A JSON object ("a map"): calls `entry(key)` once per member, in text order, with the reader at the
// member's value; `entry` must read exactly that value. The key view is valid during the call only.
// A repeated key is passed again: storing with assignment keeps the later value.
void read_map(Reader& r, FunctionRef<void(std::string_view key)> entry);

// An enumeration given by member name: a JSON string equal to one of `names`, or an object whose only
// key is such a name and whose value is null. Returns the index into `names`. Unknown names fail with
// "unknown variant `x`, expected one of `A`, `B`, ..." (serde-style list: "expected `A`" for one name,
// "expected `A` or `B`" for two). Any other kind of value fails with "expected value".
size_t read_variant(Reader& r, std::span<const std::string_view> names);

// One field of a record: its JSON key and whether the object form may leave it out.
struct RecordField {
    std::string_view name;
    bool optional = false;
};

// A record, as a JSON object or a JSON array; `expected` names it in messages, e.g. "struct TradeResult".
// - Object: keys are matched exactly; for each field key `field(index)` is called with the reader at the
//   value (`field` must read exactly that value); other keys are skipped whatever their (valid) value,
//   and may repeat. A field key given twice fails with "duplicate field `x`" right after that key; when
//   the object ends, the first absent non-optional field in field order fails with "missing field `x`"
//   after the closing brace. Absent optional fields are left as the caller initialised them.
// - Array: must hold every field's value in field order (optional ones included); `field(index)` is
//   called for each. Fewer or more elements fail after the closing bracket with
//   "invalid length N, expected {expected} with M elements", N being the number of elements given.
// - Anything else: "invalid type: ..., expected {expected}".
// Returns the set of fields given (bit i for field i). At most 64 fields.
uint64_t read_record(Reader& r, std::string_view expected, std::span<const RecordField> fields,
                     FunctionRef<void(size_t index)> field);

// The record-level errors, for hand-written readers with their own rules (e.g. a tagged node), called
// while the reader is still inside the record. Each first leaves the container quietly (see
// Reader::leave_object_quietly) and then throws there. `fail_invalid_length` takes the whole
// expectation, e.g. "struct EntryRule with 3 elements".
[[noreturn]] void fail_missing_field(Reader& r, std::string_view name);
[[noreturn]] void fail_duplicate_field(Reader& r, std::string_view name);
[[noreturn]] void fail_invalid_length(Reader& r, size_t count, std::string_view expected);
// "unknown variant `x`, expected ..." at the current offset (right after the name was read).
[[noreturn]] void fail_unknown_variant(const Reader& r, std::string_view found,
                                       std::span<const std::string_view> names);

template <class T>
inline constexpr bool is_optional_field = false;
template <class T>
inline constexpr bool is_optional_field<std::optional<T>> = true;

// A record with a field table, by read_record's rules ("struct " and the table's name in messages;
// std::optional fields may be left out of the object form). `read_value(field_reference)` reads
// one field's value where the reader stands.
template <HasFieldTable Record, class ReadValue>
uint64_t read_fields(Reader& r, Record& out, ReadValue&& read_value) {
    static constexpr auto fields = [] {
        std::array<RecordField, field_count<Record>> table{};
        size_t i = 0;
        for_each_field<Record>([&](const auto& definition) {
            using Type = typename std::remove_cvref_t<decltype(definition)>::value_type;
            table[i++] = {definition.name, is_optional_field<Type>};
        });
        return table;
    }();
    static const std::string expected = std::string("struct ") + RecordFields<Record>::name;
    return read_record(r, expected, fields, [&](size_t index) {
        visit_field<Record>(index, [&](const auto& definition) { read_value(out.*(definition.member)); });
    });
}

// Reads a whole text as one value with `read`, then requires that only whitespace follows.
template <class F>
auto read_document(std::string_view text, F&& read) {
    Reader r(text);
    auto value = read(r);
    r.finish();
    return value;
}

}  // namespace zentho::json
