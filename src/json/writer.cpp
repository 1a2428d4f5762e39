// JSON writer: number form, string escapes and the two layouts.
#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace zentho::json {

namespace {

// A compile-time table of the bytes to escape: those below 0x20, the quote and the backslash.
// Bytes from 0x80 up, such as UTF-8, are copied unchanged.
constexpr std::array<bool, 256> needs_escape = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\';
    return t;
}();

}  // namespace

void Writer::newline() {
    out_.push_back('\n');
    // Writes one indent_ for each open container level.
    for (int i = 0; i < depth_; ++i) out_.append(indent_);
}

void Writer::open(char bracket) {
    before_value();
    out_.push_back(bracket);
    ++depth_;
    // has_members_ starts over for the new container, so its first member gets no comma.
    has_members_ = false;
    in_array_element_ = bracket == '[';
}

void Writer::close(char bracket) {
    // depth_ drops before the newline, so the closing bracket takes the indent of its opening
    // line. An empty container stays [] or {}, with no newline.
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
    char text[number::max_f64_chars];
    out_.append(text, number::format_f64(v, text));
    after_value();
}

void Writer::i64(int64_t v) {
    before_value();
    // 24 bytes cover the 20 characters of -9223372036854775808, and the end pointer from to_chars
    // bounds the append.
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
        // Flushes the run of plain bytes before the escaped one, so plain text is appended in
        // chunks.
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
    // Flushes the plain bytes after the last escape, or the whole text when nothing needed
    // escaping.
    out_.append(run, end);
    out_.push_back('"');
}

}  // namespace zentho::json
