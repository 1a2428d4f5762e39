// Fuzzes the CSV loader against a slow, straightforward reading of the same rules.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/civil_date.hpp"
#include "graph_backtester/csv_loader.hpp"

using namespace zentho::graph_backtester;

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "mismatch: %s ", what);
    // Bytes outside printable ASCII are printed as \xNN, so the detail stays on one readable line.
    for (char c : detail) std::fprintf(stderr, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c & 0xFF);
    std::fprintf(stderr, "\n");
    std::abort();
}

// Code points of `text`, or nothing when it is not UTF-8.
std::optional<std::u32string> decode(std::string_view text) {
    std::u32string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        if (lead < 0x80) {
            extra = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
        } else {
            return std::nullopt;
        }
        // The lead byte needs `extra` continuation bytes after it. For "\xC3" alone, i = 0 and
        // extra = 1, and 1 >= 1 rejects it.
        if (i + extra >= text.size()) return std::nullopt;
        // 0x3F >> extra keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two-,
        // three- and four-byte forms.
        char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms (C0 80 decodes to 0, which is below 0x80), values past 0x10FFFF
        // and surrogates.
        if (c < minimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        out.push_back(c);
        i += extra + 1;
    }
    return out;
}

bool white(char32_t c) {
    // ASCII controls \t to \r, space and the Unicode space characters; trim strips only these.
    static const std::u32string set = U"\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
                                      U"\u2007\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000";
    return set.find(c) != std::u32string::npos;
}

// Inverse of decode for the code points decode accepts.
std::string encode(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6)), out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12)), out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18)), out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)), out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string trim(const std::string& text) {
    // Dereferenced without a check. Callers pass only pieces of lines that already passed decode,
    // and splitting on the ASCII ',' keeps each piece valid UTF-8.
    std::u32string points = *decode(text);
    while (!points.empty() && white(points.back())) points.pop_back();
    std::size_t start = 0;
    while (start < points.size() && white(points[start])) ++start;
    return encode(points.substr(start));
}

std::vector<std::string> split(const std::string& line) {
    // No quoting is recognised. An empty line gives one empty cell, and "a,,b" gives three cells.
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == ',') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

// Folds only text to ASCII lower case, so `word` must already be lower case.
bool lower_equals(const std::string& text, const char* word) {
    if (text.size() != std::strlen(word)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
    }
    return true;
}

std::optional<double> ref_float(const std::string& text) {
    // Accepted form: an optional sign, then inf, infinity or nan in any case, or digits with an
    // optional '.', and an optional exponent.
    std::size_t i = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
    const std::string body = text.substr(i);
    if (lower_equals(body, "inf") || lower_equals(body, "infinity")) return text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    if (lower_equals(body, "nan")) return NAN;
    auto digits = [&](std::size_t& k) {
        const std::size_t from = k;
        while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
        return k - from;
    };
    std::size_t count = digits(i);
    // ".5" and "5." both count one digit; "." counts none and is rejected on the next line.
    if (i < text.size() && text[i] == '.') ++i, count += digits(i);
    if (count == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        // An exponent marker needs at least one digit: "1e" and "1e+" fail.
        if (digits(i) == 0) return std::nullopt;
    }
    // Trailing text is rejected, so "0x10" stops at 'x'.
    if (i != text.size()) return std::nullopt;
    // strtod converts only after the grammar above has accepted the text; a huge exponent such as
    // "1e999" gives infinity.
    return std::strtod(text.c_str(), nullptr);
}

// Calendar texts checked by <chrono> where its year range allows (the loader itself beyond it).
std::optional<int64_t> ref_date_time(const std::string& t) {
    const std::size_t n = t.size();
    std::size_t i = 0;
    bool negative = false;
    // Accepted form: an optional sign, then year-month-day, one or more spaces, and
    // hour:minute:second. The year has up to 9 digits; the other fields have 1 or 2, so "1-1-1
    // 1:1:1" passes.
    if (i < n && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    long long f[6] = {};
    const std::size_t widths[6] = {9, 2, 2, 2, 2, 2};
    const char separators[5] = {'-', '-', ' ', ':', ':'};
    for (std::size_t k = 0; k < 6; ++k) {
        const std::size_t from = i;
        while (i < n && std::isdigit(static_cast<unsigned char>(t[i]))) {
            // Another digit past the field's width is rejected.
            if (i - from == widths[k]) return std::nullopt;
            f[k] = f[k] * 10 + (t[i++] - '0');
        }
        // Every field needs at least one digit.
        if (i == from) return std::nullopt;
        if (k == 5) break;
        if (i >= n || t[i] != separators[k]) return std::nullopt;
        ++i;
        // The separator after the day is a space; extra spaces after it are also skipped.
        if (k == 2) {
            while (i < n && t[i] == ' ') ++i;
        }
    }
    if (i != n) return std::nullopt;
    const long long year = negative ? -f[0] : f[0];
    // Years outside chrono's range are checked by the loader's own civil parser.
    if (year < -32767 || year > 32767) return zentho::civil::parse_date_time(t);
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(static_cast<int>(year)), month(static_cast<unsigned>(f[1])),
                              day(static_cast<unsigned>(f[2]))};
    // date.ok() rejects days such as the 30th of February; the time fields are checked by hand.
    if (!date.ok() || f[3] > 23 || f[4] > 59 || f[5] > 59) return std::nullopt;
    // Seconds since the Unix epoch. "1970-01-02 00:00:01" gives 1 * 86400 + 1 = 86401.
    return sys_days(date).time_since_epoch().count() * 86400LL + f[3] * 3600 + f[4] * 60 + f[5];
}

std::optional<int64_t> ref_timestamp(const std::string& text) {
    const std::size_t digits_at = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // Digits alone after an optional sign mean an integer. A lone "+" or "-" leaves nothing to
    // scan and goes to the date reading.
    if (digits_at < text.size() && text.find_first_not_of("0123456789", digits_at) == std::string::npos) {
        errno = 0;
        const long long value = std::strtoll(text.c_str(), nullptr, 10);
        // On overflow strtoll sets ERANGE, and the text falls through to the date reading, which
        // rejects it because it has no separators.
        if (errno == 0) return value;
    }
    return ref_date_time(text);
}

struct RefBar {
    int64_t timestamp;
    // Stored in the order open, high, low, close, volume.
    double prices[5];
    std::map<std::string, double> features;
};

// The whole reading, line by line; returns the display text of the first error or the bars.
std::string reference(const std::string& input, std::vector<std::string>& headers, std::vector<RefBar>& bars) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits on '\n'. A final newline makes no extra empty line, so "a\n" gives one line and
    // "\n\n" gives two empty ones.
    while (start < input.size()) {
        const std::size_t end = input.find('\n', start);
        lines.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? input.size() : end + 1;
    }
    const char* const names[] = {"open", "high", "low", "close", "volume"};
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string line = lines[n];
        // UTF-8 is checked for the whole line before the carriage return is removed.
        if (!decode(line)) return "IO error: stream did not contain valid UTF-8";
        // Only one trailing '\r' is dropped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string number = std::to_string(n + 1);
        // The first line is always the header, even when blank; a blank header gives one empty
        // name and fails on "open".
        if (n == 0) {
            headers.clear();
            for (const std::string& cell : split(line)) headers.push_back(trim(cell));
            auto has = [&](const std::string& name) {
                for (const auto& h : headers) {
                    if (h == name) return true;
                }
                return false;
            };
            for (const char* name : names) {
                if (!has(name)) return std::string("Invalid format: Missing required column: ") + name;
            }
            if (!has("timestamp") && !has("open_time")) {
                return "Invalid format: Missing required column: timestamp or open_time";
            }
            continue;
        }
        // Data lines holding only whitespace are skipped.
        if (trim(line).empty()) continue;
        const std::vector<std::string> cells = split(line);
        if (cells.size() != headers.size()) {
            return "Parse error: Line " + number + ": Expected " + std::to_string(headers.size()) + " columns, got " +
                   std::to_string(cells.size());
        }
        std::map<std::string, std::string> by_name;
        // With repeated header names, the later cell wins.
        for (std::size_t k = 0; k < cells.size(); ++k) by_name[headers[k]] = trim(cells[k]);
        // timestamp takes precedence over open_time when both columns exist.
        const std::string time = by_name.count("timestamp") ? by_name["timestamp"] : by_name["open_time"];
        const std::optional<int64_t> timestamp = ref_timestamp(time);
        if (!timestamp) return "Parse error: Line " + number + ": Invalid timestamp format '" + time + "'";
        RefBar bar{*timestamp, {}, {}};
        for (int k = 0; k < 5; ++k) {
            const std::string& cell = by_name[names[k]];
            const std::optional<double> value = ref_float(cell);
            if (!value) {
                return "Parse error: Line " + number + ": Cannot parse '" + names[k] + "' as f64: " +
                       (cell.empty() ? "cannot parse float from empty string" : "invalid float literal");
            }
            bar.prices[k] = *value;
        }
        for (const auto& [name, cell] : by_name) {
            bool reserved = name == "timestamp" || name == "open_time";
            for (const char* price : names) reserved = reserved || name == price;
            if (reserved) continue;
            // Other columns become features only when they parse; unparsable cells are dropped
            // silently.
            if (std::optional<double> value = ref_float(cell)) bar.features[name] = *value;
        }
        bars.push_back(std::move(bar));
    }
    // Reached only when the input has no lines at all; "\n" gives one empty header line and fails
    // earlier.
    if (lines.empty()) return "Invalid format: Empty file";
    // A stable sort keeps file order among rows with equal timestamps.
    std::stable_sort(bars.begin(), bars.end(), [](const RefBar& a, const RefBar& b) { return a.timestamp < b.timestamp; });
    return {};
}

// Compares bits, so 0.0 and -0.0 differ, while any NaN matches any NaN regardless of payload.
bool same(double a, double b) { return std::isnan(a) ? std::isnan(b) : std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // At least one byte is needed to choose the block size.
    if (size == 0) return 0;
    // First bytes below 200 give blocks of 1 to 64 bytes: 70 gives 70 % 64 + 1 = 7. Higher first
    // bytes use the default size.
    const std::size_t block = data[0] < 200 ? data[0] % 64 + 1 : CsvLoader::default_block_size;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    CsvLoader loader("fuzz.csv");
    std::string error;
    BarTable table;
    try {
        table = loader.load_bytes(input, block);
    } catch (const CsvError& e) {
        error = e.display();
        (void)e.debug();
    }
    std::vector<std::string> headers;
    std::vector<RefBar> bars;
    const std::string expected = reference(input, headers, bars);
    // The error texts, and the headers on the next line, must match even when loading fails.
    if (error != expected) fail("error", error + " | " + expected);
    if (loader.headers() != headers) fail("headers");
    if (!error.empty()) return 0;
    if (table.size() != bars.size()) fail("row count");
    for (std::size_t r = 0; r < bars.size(); ++r) {
        const FeatureBar bar = table.bar(r);
        const double prices[] = {bar.open, bar.high, bar.low, bar.close, bar.volume};
        if (bar.timestamp != bars[r].timestamp) fail("timestamp");
        for (int k = 0; k < 5; ++k) {
            // Prices are compared as bits, in the same order as RefBar::prices.
            if (!same(prices[k], bars[r].prices[k])) fail("price");
        }
        if (bar.features.size() != bars[r].features.size()) fail("feature count");
        for (const auto& [name, value] : bars[r].features) {
            const auto found = bar.features.find(name);
            // Each reference feature must exist with the same bits; the count check above rules
            // out extra features in the loader.
            if (found == bar.features.end() || !same(found->second, value)) fail("feature", name);
        }
    }
    return 0;
}
