// JSON writer: number form, string escapes and the two layouts.
#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace zentho::json {

namespace {

constexpr std::array<bool, 256> needs_escape = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\';
    return t;
}();

char* copy(char* out, const char* from, int count) noexcept {
    std::memcpy(out, from, static_cast<size_t>(count));
    return out + count;
}

char* fill(char* out, char c, int count) noexcept {
    std::memset(out, c, static_cast<size_t>(count));
    return out + count;
}

}  // namespace

ShortestDigits shortest_digits(double value) noexcept {
    // The shortest scientific form, e.g. "-1.2345e+02", holds exactly the digits we need.
    char text[max_f64_chars];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    ShortestDigits d{};
    const char* p = text;
    if (*p == '-') d.negative = true, ++p;
    for (; *p != 'e'; ++p) {
        if (*p != '.') d.digits[d.count++] = *p;
    }
    ++p;
    const bool negative_exponent = *p == '-';
    for (++p; p < result.ptr; ++p) d.exponent = d.exponent * 10 + (*p - '0');
    if (negative_exponent) d.exponent = -d.exponent;
    return d;
}

char* format_f64(double value, char* out) noexcept {
    if (!std::isfinite(value)) return copy(out, "null", 4);
    // Rearranges the shortest scientific form ("-d.ddde+XX") in place: no second copy of the digits.
    char* const end = std::to_chars(out, out + max_f64_chars, value, std::chars_format::scientific).ptr;
    char* const first = out + (*out == '-' ? 1 : 0);
    char* mark = end - 3;  // 'e' stands before the sign and two or three exponent digits
    while (*mark != 'e') --mark;
    int e = 0;
    for (const char* p = mark + 2; p < end; ++p) e = e * 10 + (*p - '0');
    if (mark[1] == '-') e = -e;
    const int n = first[1] == '.' ? static_cast<int>(mark - first) - 1 : 1;  // significant digits
    if (e >= -5 && e <= 15) {
        if (e < 0) {  // 0.000ddd: shift the digits right past "0." and the zeros
            const int shift = 1 - e;
            if (n > 1) std::memmove(first + shift + 1, first + 2, static_cast<size_t>(n - 1));
            first[shift] = first[0];
            first[0] = '0', first[1] = '.';
            fill(first + 2, '0', -e - 1);
            return first + shift + n;
        }
        if (n > 1) std::memmove(first + 1, first + 2, static_cast<size_t>(std::min(n - 1, e)));
        if (n <= e + 1) {  // ddd000.0
            char* p = fill(first + n, '0', e + 1 - n);
            return copy(p, ".0", 2);
        }
        first[e + 1] = '.';  // dd.ddd: the digits after the point are already in place
        return first + n + 1;
    }
    // d.ddde±x without leading zeros in the exponent.
    char* p = mark + 2;
    if (*p == '0') {
        p[0] = p[1];
        return p + 1;
    }
    return end;
}

void Writer::newline() {
    out_.push_back('\n');
    for (int i = 0; i < depth_; ++i) out_.append(indent_);
}

void Writer::open(char bracket) {
    before_value();
    out_.push_back(bracket);
    ++depth_;
    has_members_ = false;
    in_array_element_ = bracket == '[';
}

void Writer::close(char bracket) {
    --depth_;
    if (has_members_ && indented_) newline();
    out_.push_back(bracket);
    after_value();
}

void Writer::key(std::string_view name) {
    if (has_members_) out_.push_back(',');
    if (indented_) newline();
    append_quoted(name);
    if (indented_) {
        out_.append(": ", 2);
    } else {
        out_.push_back(':');
    }
    in_array_element_ = false;
}

void Writer::f64(double v) {
    before_value();
    char text[max_f64_chars];
    out_.append(text, format_f64(v, text));
    after_value();
}

void Writer::i64(int64_t v) {
    before_value();
    char text[24];
    out_.append(text, std::to_chars(text, text + sizeof text, v).ptr);
    after_value();
}

void Writer::u64(uint64_t v) {
    before_value();
    char text[24];
    out_.append(text, std::to_chars(text, text + sizeof text, v).ptr);
    after_value();
}

void Writer::append_quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out_.push_back('"');
    const char* run = text.data();
    const char* const end = text.data() + text.size();
    for (const char* p = run; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (!needs_escape[c]) continue;
        out_.append(run, p);
        run = p + 1;
        switch (c) {
            case '"': out_.append("\\\"", 2); break;
            case '\\': out_.append("\\\\", 2); break;
            case '\b': out_.append("\\b", 2); break;
            case '\t': out_.append("\\t", 2); break;
            case '\n': out_.append("\\n", 2); break;
            case '\f': out_.append("\\f", 2); break;
            case '\r': out_.append("\\r", 2); break;
            default: {
                const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out_.append(escape, 6);
            }
        }
    }
    out_.append(run, end);
    out_.push_back('"');
}

}  // namespace zentho::json
