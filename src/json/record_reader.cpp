// Typed value readers and the record rules on top of the streaming reader.
#include "json/record_reader.hpp"

#include <limits>

namespace zentho::json {

namespace {

// Takes the int from peek(), so the -1 it returns at the end of the text is never taken as the
// start of a number.
bool starts_number(int c) noexcept { return c == '-' || (c >= '0' && c <= '9'); }

// Every typed reader reports the end of the text this way, one byte past the offset and clamped to
// the end. The byte itself is not consumed.
int peek_value(Reader& r) {
    const int c = r.peek();
    if (c < 0) throw r.peek_error("EOF while parsing a value");
    return c;
}

// Builds a serde-style name list. {A} gives `A`, {A, B} gives `A` or `B`, and {A, B, C} gives one
// of `A`, `B`, `C`. An empty list gives an empty string.
std::string one_of(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    if (names.size() > 2) out = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += "`", out += names[i], out += "`";
    }
    return out;
}

// Returns the first index whose name equals the unescaped string. An unknown name fails after the
// string, because reading it has already moved the offset.
size_t variant_by_name(Reader& r, std::span<const std::string_view> names) {
    std::string scratch;
    const std::string_view name = r.read_string(scratch);
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    fail_unknown_variant(r, name, names);
}

}  // namespace

double read_f64(Reader& r, NullNumber null) {
    const int c = peek_value(r);
    if (starts_number(c)) {
        const Number n = r.read_number();
        switch (n.kind) {
            case Number::Kind::Unsigned: return static_cast<double>(n.u);
            case Number::Kind::Negative: return static_cast<double>(n.i);
            case Number::Kind::Float: return n.f;
        }
    }
    // With Refuse, a null falls through to "invalid type: null, expected f64".
    if (c == 'n' && null == NullNumber::AsNaN) {
        r.read_literal();
        return std::numeric_limits<double>::quiet_NaN();
    }
    r.fail_invalid_type("f64");
}

int64_t read_i64(Reader& r) {
    if (!starts_number(peek_value(r))) r.fail_invalid_type("i64");
    const Number n = r.read_number();
    if (n.kind == Number::Kind::Float) r.fail_invalid_type(n, "i64");
    if (n.kind == Number::Kind::Negative) return n.i;
    // A Negative always fits int64_t, so only an unsigned value above 9223372036854775807 is out
    // of range.
    if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) r.fail_invalid_value(n, "i64");
    return static_cast<int64_t>(n.u);
}

uint64_t read_u64(Reader& r) {
    if (!starts_number(peek_value(r))) r.fail_invalid_type("u64");
    const Number n = r.read_number();
    if (n.kind == Number::Kind::Float) r.fail_invalid_type(n, "u64");
    // For example, -1 gives "invalid value: integer `-1`, expected u64". -0 is a Float, so it has
    // already failed above as an invalid type.
    if (n.kind == Number::Kind::Negative) r.fail_invalid_value(n, "u64");
    return n.u;
}

int32_t read_i32(Reader& r) {
    if (!starts_number(peek_value(r))) r.fail_invalid_type("i32");
    const Number n = r.read_number();
    if (n.kind == Number::Kind::Float) r.fail_invalid_type(n, "i32");
    if (n.kind == Number::Kind::Negative) {
        if (n.i < std::numeric_limits<int32_t>::min()) r.fail_invalid_value(n, "i32");
        return static_cast<int32_t>(n.i);
    }
    if (n.u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) r.fail_invalid_value(n, "i32");
    return static_cast<int32_t>(n.u);
}

bool read_bool(Reader& r) {
    const int c = peek_value(r);
    if (c != 't' && c != 'f') r.fail_invalid_type("a boolean");
    return r.read_literal();
}

std::string read_string(Reader& r) {
    if (peek_value(r) != '"') r.fail_invalid_type("a string");
    std::string out;
    const std::string_view text = r.read_string(out);
    // When the string had escapes, the view points into out and out already holds the text.
    // Otherwise the view points into the text and must be copied.
    if (text.data() != out.data()) out.assign(text);
    return out;
}

bool read_null(Reader& r) {
    if (peek_value(r) != 'n') return false;
    r.read_literal();
    return true;
}

void read_list(Reader& r, FunctionRef<void()> element) {
    if (peek_value(r) != '[') r.fail_invalid_type("a sequence");
    r.enter_array();
    for (bool first = true; r.next_element(first);) element();
    r.end_array();
}

void read_map(Reader& r, FunctionRef<void(std::string_view key)> entry) {
    if (peek_value(r) != '{') r.fail_invalid_type("a map");
    r.enter_object();
    // One scratch buffer serves every key, so each read_string may overwrite the text of the
    // previous key.
    std::string scratch;
    for (bool first = true; r.next_key(first);) {
        const std::string_view key = r.read_string(scratch);
        r.colon();
        entry(key);
    }
    r.end_object();
}

size_t read_variant(Reader& r, std::span<const std::string_view> names) {
    const int c = peek_value(r);
    if (c == '"') return variant_by_name(r, names);
    if (c != '{') throw r.peek_error("expected value");
    // {"Name": null}
    r.enter_object();
    // Only the first member is examined. {} fails here with "expected value", because '}' starts
    // no value.
    const int k = peek_value(r);
    if (k != '"') r.fail_invalid_type("variant identifier");
    const size_t index = variant_by_name(r, names);
    r.colon();
    if (peek_value(r) != 'n') r.fail_invalid_type("unit");
    r.read_literal();
    const int end = r.peek();
    // Here '}' is known to be next, so leave_object_quietly consumes it. A second member, as in
    // {"A": null, "B": null}, instead reaches the error below, at the comma.
    if (end == '}') {
        r.leave_object_quietly();
        return index;
    }
    // The error stands at the offending byte, because peek has already skipped the whitespace
    // before it.
    throw r.error(end < 0 ? "EOF while parsing an object" : "expected value");
}

uint64_t read_record(Reader& r, std::string_view expected, std::span<const RecordField> fields,
                     FunctionRef<void(size_t index)> field) {
    if (fields.size() > 64) throw InvariantError("a record reader takes at most 64 fields");
    const auto with_length = [&] {
        return std::string(expected) + " with " + std::to_string(fields.size()) + " elements";
    };
    const int c = peek_value(r);
    if (c == '[') {
        r.enter_array();
        bool first = true;
        for (size_t i = 0; i < fields.size(); ++i) {
            // Too few elements: i counts those read so far. For example, [1,2] with 3 fields gives
            // "invalid length 2".
            if (!r.next_element(first)) fail_invalid_length(r, i, with_length());
            field(i);
        }
        // Too many elements: the extras are skipped but counted, so the error comes after ']'. For
        // example, [1,2,3,4,5] with 3 fields gives "invalid length 5".
        if (r.next_element(first)) {
            size_t count = fields.size();
            do {
                r.skip_value();
                ++count;
            } while (r.next_element(first));
            fail_invalid_length(r, count, with_length());
        }
        r.end_array();
        // Every field is given. Shifting 1 by 64 is undefined, hence the all-ones case; 3 fields
        // give 0b111 = 7.
        return fields.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << fields.size()) - 1;
    }
    if (c != '{') r.fail_invalid_type(expected);
    r.enter_object();
    uint64_t given = 0;
    std::string scratch;
    for (bool first = true; r.next_key(first);) {
        const std::string_view key = r.read_string(scratch);
        size_t index = 0;
        while (index < fields.size() && fields[index].name != key) ++index;
        if (index == fields.size()) {
            r.colon();
            r.skip_value();
            continue;
        }
        const uint64_t bit = uint64_t{1} << index;
        // This is checked before colon(), so the duplicate error stands right after the second
        // key.
        if (given & bit) fail_duplicate_field(r, fields[index].name);
        given |= bit;
        r.colon();
        field(index);
    }
    r.end_object();
    // After end_object the offset is past '}', so a missing field is reported there. The loop
    // reports the first absent required field in field order.
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!(given & (uint64_t{1} << i)) && !fields[i].optional) {
            throw r.error("missing field `" + std::string(fields[i].name) + "`");
        }
    }
    return given;
}

void fail_missing_field(Reader& r, std::string_view name) {
    r.leave_object_quietly();
    throw r.error("missing field `" + std::string(name) + "`");
}

void fail_duplicate_field(Reader& r, std::string_view name) {
    r.leave_object_quietly();
    throw r.error("duplicate field `" + std::string(name) + "`");
}

void fail_invalid_length(Reader& r, size_t count, std::string_view expected) {
    r.leave_array_quietly();
    throw r.error("invalid length " + std::to_string(count) + ", expected " + std::string(expected));
}

void fail_unknown_variant(const Reader& r, std::string_view found, std::span<const std::string_view> names) {
    if (names.empty()) throw r.error("unknown variant `" + std::string(found) + "`, there are no variants");
    throw r.error("unknown variant `" + std::string(found) + "`, expected " + one_of(names));
}

}  // namespace zentho::json
