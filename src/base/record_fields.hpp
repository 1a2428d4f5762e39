// One table of fields per record: the name and the member of each field, in declaration order.
// The JSON writer and reader and the Python view of a record all walk the same table, so a field's
// name is written once.
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

namespace zentho {

template <class Record, class Type>
struct FieldDef {
    using record_type = Record;
    using value_type = Type;
    const char* name;
    Type Record::*member;
};

template <class Record, class Type>
constexpr FieldDef<Record, Type> field(const char* name, Type Record::*member) noexcept {
    return {name, member};
}

// Specialise for a record: `static constexpr auto fields = std::make_tuple(field("a", &R::a), ...);`
// and `static constexpr const char* name = "R";` (the record's name in messages).
template <class Record>
struct RecordFields;

template <class Record>
concept HasFieldTable = requires { RecordFields<Record>::fields; };

template <class Record>
inline constexpr size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(RecordFields<Record>::fields)>>;

// Calls `visit(field_def)` for each field in order.
template <class Record, class Visit>
constexpr void for_each_field(Visit&& visit) {
    std::apply([&](const auto&... definitions) { (visit(definitions), ...); }, RecordFields<Record>::fields);
}

// The field names in order.
template <class Record>
constexpr auto field_names() noexcept {
    std::array<const char*, field_count<Record>> names{};
    size_t i = 0;
    for_each_field<Record>([&](const auto& definition) { names[i++] = definition.name; });
    return names;
}

// Calls `visit(field_def)` for field `index` only.
template <class Record, class Visit>
constexpr void visit_field(size_t index, Visit&& visit) {
    size_t i = 0;
    for_each_field<Record>([&](const auto& definition) {
        if (i++ == index) visit(definition);
    });
}

}  // namespace zentho
