// Generic JSON value: writing with the shared writer and reading with the streaming reader.
#include "json/value.hpp"

#include <type_traits>

namespace zentho::json {

// std::visit picks the branch for the held alternative at compile time. The final else is the
// Object alternative, written in the map's ascending key order. Arrays and objects recurse.
void write(Writer& w, const Value& value) {
    std::visit(
        [&w](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                w.null();
            } else if constexpr (std::is_same_v<T, bool>) {
                w.boolean(v);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                w.i64(v);
            } else if constexpr (std::is_same_v<T, uint64_t>) {
                w.u64(v);
            } else if constexpr (std::is_same_v<T, double>) {
                w.f64(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                w.string(v);
            } else if constexpr (std::is_same_v<T, Array>) {
                w.begin_array();
                for (const Value& element : v) write(w, element);
                w.end_array();
            } else {
                w.begin_object();
                for (const auto& [key, member] : v) {
                    w.key(key);
                    write(w, member);
                }
                w.end_object();
            }
        },
        value.storage());
}

std::string to_compact(const Value& value) {
    std::string out;
    // The writer fills out, which is returned once the value has been written.
    Writer w(out);
    write(w, value);
    return out;
}

std::string to_indented(const Value& value) {
    std::string out;
    Writer w(out, Writer::Layout::Indented);
    write(w, value);
    return out;
}

Value read_value(Reader& r) {
    const int c = r.peek();
    switch (c) {
        case -1:
            throw r.peek_error("EOF while parsing a value");
        case 'n':
            r.read_literal();
            return nullptr;
        case 't':
        case 'f':
            // The result of read_literal becomes a Value(bool): true for 't', false for 'f'.
            return r.read_literal();
        case '"': {
            std::string out;
            const std::string_view text = r.read_string(out);
            // Copies only when the view points into the text; an unescaped string is already in
            // out.
            if (text.data() != out.data()) out.assign(text);
            return out;
        }
        case '[': {
            r.enter_array();
            Array array;
            // Recurses once per nesting level, and the check in enter_array bounds the depth at
            // 127 levels.
            for (bool first = true; r.next_element(first);) array.push_back(read_value(r));
            r.end_array();
            return array;
        }
        case '{': {
            r.enter_object();
            Object object;
            std::string scratch;
            for (bool first = true; r.next_key(first);) {
                // Copied into an owned key for the map, because the next key's read_string may
                // overwrite the view.
                std::string key(r.read_string(scratch));
                r.colon();
                // insert_or_assign keeps the later value for a repeated key, so {"a":1,"a":2}
                // gives a = 2.
                object.insert_or_assign(std::move(key), read_value(r));
            }
            r.end_object();
            return object;
        }
        default:
            break;
    }
    // Any other byte fails one byte past the offset.
    if (c != '-' && (c < '0' || c > '9')) throw r.peek_error("expected value");
    const Number n = r.read_number();
    switch (n.kind) {
        // Integers keep their exact type: 5 becomes uint64_t and -5 becomes int64_t. -0 and 1e3
        // are Floats and become double.
        case Number::Kind::Unsigned: return n.u;
        case Number::Kind::Negative: return n.i;
        case Number::Kind::Float: break;
    }
    return n.f;
}

Value parse(std::string_view text) {
    Reader r(text);
    Value value = read_value(r);
    // finish rejects anything but whitespace after the value; for example, "1 2" fails with
    // "trailing characters".
    r.finish();
    return value;
}

}  // namespace zentho::json
