// Reads a CSV price file with feature columns into bars sorted by time, stored column by column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zentho::graph_backtester {

enum class CsvErrorKind : uint8_t { IoError, ParseError, InvalidFormat };

// "IoError", "ParseError" or "InvalidFormat".
std::string_view csv_error_kind_name(CsvErrorKind kind) noexcept;

// The loader's error. `what()` is the display form ("Parse error: Line 3: ..."), cut at a NUL byte
// of a quoted cell; `display()` is the whole text.
class CsvError : public std::runtime_error {
public:
    // An operating-system failure with its errno value: "No such file or directory (os error 2)".
    static CsvError os(int code);
    // Bytes that are not UTF-8: "stream did not contain valid UTF-8".
    static CsvError invalid_utf8();
    static CsvError parse(std::string message);
    static CsvError invalid_format(std::string message);

    CsvErrorKind kind() const noexcept { return kind_; }
    // The message after the display prefix: the line or header message, or the I/O error's text.
    const std::string& detail() const noexcept { return detail_; }
    // The errno value of an operating-system failure, 0 for every other error.
    int os_code() const noexcept { return os_code_; }
    std::string display() const;
    // `InvalidFormat("Empty file")`; an I/O error shows its structure:
    // `IoError(Os { code: 2, kind: NotFound, message: "No such file or directory" })`.
    std::string debug() const;

private:
    CsvError(CsvErrorKind kind, std::string detail, int os_code);
    CsvErrorKind kind_;
    std::string detail_;
    int os_code_;
};

// One bar with its features by name; `BarTable::bar` builds it for callers that want a map.
struct FeatureBar {
    int64_t timestamp = 0;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;
    std::unordered_map<std::string, double> features;
};

struct BarPrices {
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;
};

// The bars of one file in ascending time order (equal times in file order). A feature is a column
// slot: one per distinct feature name; a bar either has a value in a slot or lacks it (its cell did
// not read as a number). Values and presence bits are flat arrays, so a million bars cost about
// (56 + 8 * slots) bytes each.
class BarTable {
public:
    std::size_t size() const noexcept { return timestamps_.size(); }
    bool empty() const noexcept { return timestamps_.empty(); }

    std::span<const int64_t> timestamps() const noexcept { return timestamps_; }
    int64_t timestamp(std::size_t row) const { return timestamps_.at(row); }
    const BarPrices& prices(std::size_t row) const { return prices_.at(row); }

    // Distinct feature names, one per slot, in order of first appearance in the header.
    const std::vector<std::string>& feature_names() const noexcept { return feature_names_; }
    std::size_t feature_count() const noexcept { return feature_names_.size(); }
    // Whether the bar at `row` has a value in `slot`. Out-of-range arguments give false.
    bool has_feature(std::size_t row, std::size_t slot) const noexcept;
    // The value in `slot`, or nothing when the bar lacks it or the arguments are out of range.
    std::optional<double> feature(std::size_t row, std::size_t slot) const noexcept;
    // The number of (bar, slot) pairs that hold a value.
    std::size_t present_feature_values() const noexcept;

    // The bar at `row` with its present features by name. Throws std::out_of_range past the end.
    FeatureBar bar(std::size_t row) const;

private:
    friend class CsvParser;
    void set_feature_slots(std::vector<std::string> names);
    void reserve(std::size_t rows);
    // Appends a bar whose features are all absent and returns a pointer to its feature values.
    double* append(int64_t timestamp, const BarPrices& prices);
    void mark_present(std::size_t row, std::size_t slot) noexcept;
    void sort_by_time();
    void move_row(std::size_t to, std::size_t from) noexcept;

    std::vector<int64_t> timestamps_;
    std::vector<BarPrices> prices_;
    std::vector<std::string> feature_names_;
    std::vector<double> feature_values_;  // row-major, feature_count() per row
    std::vector<uint64_t> feature_bits_;   // bit row * feature_count() + slot: the value is present
};

// Reads a CSV price file. The first error ends a load; the header names read before it are kept.
class CsvLoader {
public:
    explicit CsvLoader(std::string path) : path_(std::move(path)) {}

    // Bytes read from the file per system call (lines may span blocks).
    static constexpr std::size_t default_block_size = std::size_t{1} << 20;

    const std::string& path() const noexcept { return path_; }
    // The header names of the last load (trimmed, in file order, duplicates and empty names kept).
    const std::vector<std::string>& headers() const noexcept { return headers_; }
    // The header names other than the timestamp, price and volume names, in header order,
    // duplicates kept; it lists names only and does not look at cells.
    std::vector<std::string> feature_columns() const;

    // Reads the whole file. Throws CsvError.
    BarTable load();
    // Reads `bytes` as the content of a file, `block_size` bytes at a time. Throws CsvError.
    BarTable load_bytes(std::string_view bytes, std::size_t block_size = default_block_size);

    // The cell named `column` among a line's (name, trimmed cell) pairs read as a float. Throws
    // CsvError (ParseError) naming `line_number` when the column is absent or the cell is no number.
    static double parse_field(const std::unordered_map<std::string_view, std::string_view>& cells,
                              std::string_view column, uint64_t line_number);

private:
    std::string path_;
    std::vector<std::string> headers_;
};

// A timestamp cell (already trimmed): a signed 64-bit decimal integer with an optional sign, else a
// UTC date and time "YYYY-MM-DD HH:MM:SS" as Unix seconds; nothing when it is neither.
std::optional<int64_t> parse_timestamp(std::string_view cell) noexcept;

}  // namespace zentho::graph_backtester
