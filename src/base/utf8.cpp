// UTF-8: well-formedness, decoding, encoding, white space and quoting.
#include "base/utf8.hpp"

#include <cstring>

namespace zentho::utf8 {

namespace {

// Scalar value of the well-formed sequence of `length` bytes at `p`.
uint32_t scalar_of(const unsigned char* p, size_t length) noexcept {
    if (length == 1) return p[0];
    // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    uint32_t value = p[0] & (0x7Fu >> length);
    for (size_t k = 1; k < length; ++k) value = (value << 6) | (p[k] & 0x3Fu);
    return value;
}

// Drops leading zero nibbles but always keeps one digit: 0 gives "0" and 0x7F gives "7f".
void append_hex(std::string& out, uint32_t value) {
    int shift = 28;
    while (shift > 0 && (value >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out.push_back("0123456789abcdef"[(value >> shift) & 0xF]);
}

}  // namespace

// Lead bytes C0, C1, F5 to FF and lone continuation bytes give 0. The narrowed second-byte ranges
// reject overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
size_t sequence_length(const unsigned char* s, size_t available) noexcept {
    const unsigned c = s[0];
    if (c < 0x80) return 1;
    // Also checks availability, so a sequence cut off by the end of the text gives 0 instead of a
    // read past it.
    auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return i < available && s[i] >= lo && s[i] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

Decoded decode(std::string_view text, size_t i) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
    // `i` must lie inside the text, because the lead byte is read before any length check.
    const size_t length = sequence_length(p, text.size() - i);
    return {length, length == 0 ? 0 : scalar_of(p, length)};
}

bool is_valid(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        // Text is nearly always ASCII: skip eight bytes at a time while no high bit is set.
        while (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            // The mask tests the high bit of all eight bytes at once; memcpy allows reading from
            // any alignment.
            if (word & 0x8080808080808080ULL) break;
            p += 8;
        }
        // The fast loop may consume the whole text, leaving no byte for sequence_length to read.
        if (p == end) break;
        const size_t length = sequence_length(p, static_cast<size_t>(end - p));
        if (length == 0) return false;
        p += length;
    }
    return true;
}

void append(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // Example: U+20AC encodes as E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_white_space(uint32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t begin = 0;
    size_t end = text.size();
    // Stops at the first sequence that is either not well-formed or not white space.
    while (begin < end) {
        const size_t length = sequence_length(bytes + begin, end - begin);
        if (length == 0 || !is_white_space(scalar_of(bytes + begin, length))) break;
        begin += length;
    }
    while (end > begin) {
        // Walks back over at most three continuation bytes to the likely lead byte: for a trailing
        // U+3000 (E3 80 80), start ends at E3, three bytes before end.
        size_t start = end - 1;
        while (start > begin && (bytes[start] & 0xC0) == 0x80 && end - start < 4) --start;
        // The candidate must end exactly at `end`; otherwise trimming stops and the bytes are
        // kept.
        if (sequence_length(bytes + start, end - start) != end - start) break;
        if (!is_white_space(scalar_of(bytes + start, end - start))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode(text, i);
        // A byte that starts no well-formed sequence is shown alone, and decoding resumes at the
        // next byte.
        if (d.length == 0) {
            const auto byte = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out += "0123456789abcdef"[byte >> 4];
            out += "0123456789abcdef"[byte & 0xF];
            ++i;
            continue;
        }
        switch (d.scalar) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (d.scalar < 0x20 || (d.scalar >= 0x7F && d.scalar <= 0x9F)) {
                    out += "\\u{";
                    append_hex(out, d.scalar);
                    out += '}';
                } else {
                    // Printable characters are copied as their original bytes, not re-encoded.
                    out.append(text.substr(i, d.length));
                }
        }
        i += d.length;
    }
    out += '"';
    return out;
}

}  // namespace zentho::utf8
