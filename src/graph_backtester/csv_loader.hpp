// Reads a CSV price file with feature columns into bars sorted by time, stored column by column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors.hpp"
#include "base/interrupt.hpp"
#include "graph_backtester/bar_table.hpp"

namespace zentho::graph_backtester {

enum class CsvErrorKind : uint8_t { IoError, ParseError, InvalidFormat };

// "IoError", "ParseError" or "InvalidFormat".
std::string_view csv_error_kind_name(CsvErrorKind kind) noexcept;

// The loader's error, shown as an IOError with its display form ("Parse error: Line 3: ..."); `text()`
// is the message after the display prefix (the line or header message, or the I/O error's text).
class CsvError : public zentho::Error {
public:
    // An operating-system failure with its errno value: "No such file or directory (os error 2)".
    static CsvError os(int code);
    // Bytes that are not UTF-8: "stream did not contain valid UTF-8".
    static CsvError invalid_utf8();
    static CsvError parse(std::string message);
    static CsvError invalid_format(std::string message);

    CsvErrorKind csv_kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return text(); }
    // The errno value of an operating-system failure, 0 for every other error.
    int os_code() const noexcept { return os_code_; }
    const std::string& display() const noexcept { return message(); }
    // `InvalidFormat("Empty file")`; an I/O error shows its structure:
    // `IoError(Os { code: 2, kind: NotFound, message: "No such file or directory" })`.
    std::string debug() const;

private:
    CsvError(CsvErrorKind kind, const std::string& detail, int os_code);
    CsvErrorKind kind_;
    int os_code_;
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

    // Reads the whole file, polling `interrupt` per block read. Throws CsvError.
    BarTable load(Interrupt& interrupt = Interrupt::none());
    // Reads `bytes` as the content of a file, `block_size` bytes at a time. Throws CsvError.
    BarTable load_bytes(std::string_view bytes, std::size_t block_size = default_block_size,
                        Interrupt& interrupt = Interrupt::none());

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
