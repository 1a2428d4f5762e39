// CSV price files: block reading, line checks, header roles, cell parsing and the time-ordered table.
#include "graph_backtester/csv_loader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <utility>

#include "base/civil_date.hpp"
#include "base/number_format.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "graph_backtester/condition.hpp"

namespace zentho::graph_backtester {

namespace {

// Indexed by CsvErrorKind in declaration order; the prefix table next to it uses the same order.
constexpr std::array<std::string_view, 3> error_kind_names = {"IoError", "ParseError", "InvalidFormat"};
constexpr std::array<std::string_view, 3> error_prefixes = {"IO error: ", "Parse error: ", "Invalid format: "};
// This order fixes the price index: 0 open, 1 high, 2 low, 3 close, 4 volume. price_columns_ and
// the append call rely on it.
constexpr std::array<std::string_view, 5> price_names = {"open", "high", "low", "close", "volume"};
constexpr std::string_view invalid_utf8_text = "stream did not contain valid UTF-8";

// These names never become feature slots. Both time names are reserved even when only one of them
// serves as the time column.
bool is_reserved_name(std::string_view name) {
    return name == "timestamp" || name == "open_time" ||
           std::find(price_names.begin(), price_names.end(), name) != price_names.end();
}

// ASCII cells with no blank at either end are the common case and skip the decoding trim.
inline std::string_view trim_cell(std::string_view cell) noexcept {
    // An empty cell also goes to utf8::trim.
    if (!cell.empty()) {
        const auto first = static_cast<unsigned char>(cell.front());
        const auto last = static_cast<unsigned char>(cell.back());
        // Bytes above 0x20 and below 0x80 are non-blank ASCII, so with both ends like that there
        // is nothing to trim.
        if (first > 0x20 && first < 0x80 && last > 0x20 && last < 0x80) return cell;
    }
    return utf8::trim(cell);
}

// The ctz-divided-by-eight step gives a byte offset only when the lowest-order byte of the word is
// the first byte in memory.
static_assert(std::endian::native == std::endian::little, "the word scans read the lowest address first");

// Finds the commas of eight bytes at a time: the exact zero-byte mask of the word XOR ',' marks them.
void split_commas(std::string_view line, std::vector<std::string_view>& cells) {
    constexpr uint64_t commas = 0x2C2C2C2C2C2C2C2CULL;
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    // The cell vector is reused for every line. Clearing it keeps its capacity, so steady-state
    // lines do not allocate.
    cells.clear();
    const char* const data = line.data();
    const std::size_t size = line.size();
    std::size_t start = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        const uint64_t x = word ^ commas;
        // Per byte, (x & low7) + low7 sets the top bit when the low seven bits are nonzero, and it
        // cannot carry into the next byte. OR-ing x catches a set top bit and OR-ing low7 fills
        // the rest, so after the NOT only the top bit of a zero byte survives. A comma in byte 3
        // gives bit 31, ctz 31, offset 3.
        uint64_t found = ~(((x & low7) + low7) | x | low7);
        while (found != 0) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(found)) / 8;
            cells.emplace_back(data + start, at - start);
            start = at + 1;
            // Clears the lowest set bit, so the commas of a word are taken in address order.
            found &= found - 1;
        }
    }
    // Handles the tail of fewer than eight bytes one byte at a time.
    for (; i < size; ++i) {
        if (data[i] == ',') {
            cells.emplace_back(data + start, i - start);
            start = i + 1;
        }
    }
    // The cell after the last comma is always added, so n commas give n + 1 cells and an empty
    // line gives one empty cell. For example, "1,2,,3" gives 1, 2, an empty cell and 3.
    cells.emplace_back(data + start, size - start);
}

// Plain decimals of at most 15 digits ("101.25", "-0.5") are read exactly here: the digits form an
// integer below 2^53 and one division by an exact power of ten rounds correctly. Everything else
// goes to the full reader.
std::optional<double> read_float(std::string_view text) noexcept {
    // Every power up to 1e15 is exact in a double, and fraction_digits never exceeds 15, so the
    // index stays within the table.
    static constexpr std::array<double, 16> powers = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* p = text.data();
    const char* const end = p + text.size();
    // The sign is recorded before it is skipped; a leading '+' is accepted and dropped.
    const bool negative = p != end && *p == '-';
    if (p != end && (*p == '-' || *p == '+')) ++p;
    uint64_t mantissa = 0;
    int digits = 0;
    int fraction_digits = 0;
    bool point = false;
    for (; p != end; ++p) {
        // The unsigned subtraction turns every non-digit byte into 10 or more, so one comparison
        // spots a digit.
        const auto digit = static_cast<unsigned>(*p - '0');
        if (digit < 10) {
            mantissa = mantissa * 10 + digit;
            ++digits;
            fraction_digits += point ? 1 : 0;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            return number::parse_decimal(text);
        }
        // Leading zeros count as digits, so the 16-digit "0000000000000001" goes to the full
        // reader.
        if (digits > 15) return number::parse_decimal(text);
    }
    // "", "-" and "." have no digits, so the full reader decides whether they are numbers.
    if (digits == 0) return number::parse_decimal(text);
    // "-101.25" gives mantissa 10125 with two fraction digits: 10125 / 1e2 = 101.25, then negated.
    // "-0" yields -0.0.
    const double value = static_cast<double>(mantissa) / powers[static_cast<std::size_t>(fraction_digits)];
    return negative ? -value : value;
}

double parse_price(std::string_view cell, std::string_view column, uint64_t line_number) {
    if (std::optional<double> value = read_float(cell)) return *value;
    std::string message = "Line " + std::to_string(line_number) + ": Cannot parse '";
    message += column;
    message += "' as f64: ";
    message += cell.empty() ? "cannot parse float from empty string" : "invalid float literal";
    throw CsvError::parse(std::move(message));
}

}  // namespace

std::string_view csv_error_kind_name(CsvErrorKind kind) noexcept {
    return error_kind_names[static_cast<std::size_t>(kind)];
}

// Every CSV error reports ErrorKind::Io to the base class with the prefixed display text. os_code_
// holds the code given to os() and is 0 for the other kinds.
CsvError::CsvError(CsvErrorKind kind, const std::string& detail, int os_code)
    : Error(ErrorKind::Io, detail, std::string(error_prefixes[static_cast<std::size_t>(kind)]) + detail),
      kind_(kind),
      os_code_(os_code) {}

// The detail is the system text followed by " (os error N)".
CsvError CsvError::os(int code) {
    return {CsvErrorKind::IoError, os_error_text(code) + " (os error " + std::to_string(code) + ")", code};
}

CsvError CsvError::invalid_utf8() { return {CsvErrorKind::IoError, std::string(invalid_utf8_text), 0}; }

CsvError CsvError::parse(std::string message) { return {CsvErrorKind::ParseError, std::move(message), 0}; }

CsvError CsvError::invalid_format(std::string message) {
    return {CsvErrorKind::InvalidFormat, std::move(message), 0};
}

// Three forms: parse and format errors show the quoted detail, and OS errors an Os record with
// code, kind name and message. The UTF-8 failure, which has no OS code, shows an InvalidData
// record.
std::string CsvError::debug() const {
    std::string out(csv_error_kind_name(kind_));
    out += '(';
    if (kind_ != CsvErrorKind::IoError) {
        out += utf8::debug_quoted(detail());
    } else if (os_code_ != 0) {
        out += "Os { code: " + std::to_string(os_code_) + ", kind: ";
        out += os_error_kind_name(os_code_);
        out += ", message: " + utf8::debug_quoted(os_error_text(os_code_)) + " }";
    } else {
        out += "Error { kind: InvalidData, message: " + utf8::debug_quoted(detail()) + " }";
    }
    out += ')';
    return out;
}

// A cell holding an integer, optionally signed, is taken as is. Anything else, including an
// integer beyond int64, is handed to civil::parse_date_time.
std::optional<int64_t> parse_timestamp(std::string_view cell) noexcept {
    std::string_view digits = cell;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // A '-' is accepted only as the cell's first byte, so "+-5" skips the integer path; from_chars
    // then reads the '-' itself.
    if (!digits.empty() && (digits.front() != '-' || digits.data() == cell.data())) {
        int64_t value = 0;
        const char* end = digits.data() + digits.size();
        const auto result = std::from_chars(digits.data(), end, value);
        // Requiring ptr == end rejects trailing text, so "12abc" is not read as 12.
        if (result.ec == std::errc() && result.ptr == end) return value;
    }
    return civil::parse_date_time(cell);
}

// Turns lines into bars; fed one line at a time (without its line feed) in file order. The header
// polls `interrupt` along its columns: a file of a million columns takes seconds to set up.
class CsvParser {
public:
    CsvParser(std::vector<std::string>& headers, uint64_t total_bytes, Interrupt& interrupt)
        : headers_(headers), total_bytes_(total_bytes), interrupt_(interrupt) {}

    void line(std::string_view raw) {
        if (!utf8::is_valid(raw)) throw CsvError::invalid_utf8();
        // Drops the carriage return of a CRLF line ending.
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        // The first line is always taken as the header, even when blank.
        if (!have_header_) {
            read_header(raw);
            bytes_seen_ += raw.size() + 1;
            return;
        }
        const uint64_t line_number = data_lines_ + 2;
        ++data_lines_;
        bytes_seen_ += raw.size() + 1;
        if (trim_cell(raw).empty()) return;

        split_commas(raw, cells_);
        if (cells_.size() != headers_.size()) {
            throw CsvError::parse("Line " + std::to_string(line_number) + ": Expected " +
                                  std::to_string(headers_.size()) + " columns, got " + std::to_string(cells_.size()));
        }
        const std::string_view time_cell = trim_cell(cells_[time_column_]);
        const std::optional<int64_t> timestamp = parse_timestamp(time_cell);
        if (!timestamp) {
            std::string message = "Line " + std::to_string(line_number) + ": Invalid timestamp format '";
            message += time_cell;
            message += '\'';
            throw CsvError::parse(std::move(message));
        }
        std::array<double, 5> prices{};
        for (std::size_t k = 0; k < price_names.size(); ++k) {
            prices[k] = parse_price(trim_cell(cells_[price_columns_[k]]), price_names[k], line_number);
        }
        const std::size_t row = table_.size();
        // Returns the new row's feature values, indexed by slot in the order set by
        // set_feature_slots.
        double* values = table_.append(*timestamp, {prices[0], prices[1], prices[2], prices[3], prices[4]});
        for (std::size_t slot = 0; slot < feature_columns_.size(); ++slot) {
            // A feature cell that does not read as a number, an empty one included, is not an
            // error. Only cells that do read are marked present.
            if (std::optional<double> value = read_float(trim_cell(cells_[feature_columns_[slot]]))) {
                values[slot] = *value;
                table_.mark_present(row, slot);
            }
        }
        // The estimate runs once, when the 1024th bar arrives, so it has a sample of line lengths
        // to measure.
        if (table_.size() == reserve_after_bars) reserve_estimate();
    }

    BarTable finish() {
        // Only a file without a single line counts as empty; a header alone gives an empty table.
        if (!have_header_) throw CsvError::invalid_format("Empty file");
        // Bars are put in time order here, whatever their order in the file.
        table_.sort_by_time(interrupt_);
        return std::move(table_);
    }

private:
    static constexpr std::size_t reserve_after_bars = 1024;

    // The trimmed names go into the loader's headers_ before any role check, so they are in place
    // even when a required column is missing.
    void read_header(std::string_view raw) {
        split_commas(raw, cells_);
        std::vector<std::string> names;
        names.reserve(cells_.size());
        for (std::string_view cell : cells_) {
            interrupt_.tick();
            names.emplace_back(utf8::trim(cell));
        }
        headers_ = std::move(names);
        have_header_ = true;

        // A name used twice takes the later column's cell.
        auto last_column = [&](std::string_view name) -> std::optional<std::size_t> {
            for (std::size_t i = headers_.size(); i-- > 0;) {
                if (headers_[i] == name) return i;
            }
            return std::nullopt;
        };
        for (std::size_t k = 0; k < price_names.size(); ++k) {
            const std::optional<std::size_t> column = last_column(price_names[k]);
            if (!column) throw CsvError::invalid_format("Missing required column: " + std::string(price_names[k]));
            price_columns_[k] = *column;
        }
        // timestamp wins over open_time when both are present.
        std::optional<std::size_t> time_column = last_column("timestamp");
        if (!time_column) time_column = last_column("open_time");
        if (!time_column) throw CsvError::invalid_format("Missing required column: timestamp or open_time");
        time_column_ = *time_column;

        std::vector<std::string> slot_names;
        // The keys view headers_, which is not modified while this map exists.
        std::unordered_map<std::string_view, std::size_t> slot_of;  // views into headers_
        slot_of.reserve(headers_.size());
        for (std::size_t i = 0; i < headers_.size(); ++i) {
            interrupt_.tick(4);
            const std::string& name = headers_[i];
            if (is_reserved_name(name)) continue;
            // Slots follow the first appearance of each distinct feature name, but a repeated name
            // is rebound to its later column. With features rsi, x, rsi, the rsi slot 0 reads the
            // last rsi column and x keeps slot 1.
            const auto [known, added] = slot_of.try_emplace(name, slot_names.size());
            if (added) {
                slot_names.push_back(name);
                feature_columns_.push_back(i);
            } else {
                feature_columns_[known->second] = i;
            }
        }
        table_.set_feature_slots(std::move(slot_names));
    }

    // Sizes the columns from the bars per byte of the lines read so far, so a large file is not
    // copied while its columns grow. Only a hint: a wrong guess costs memory or a regrowth.
    void reserve_estimate() {
        // Skipped when the size is unknown (0) or already passed.
        if (total_bytes_ <= bytes_seen_) return;
        const uint64_t remaining = total_bytes_ - bytes_seen_;
        const uint64_t bars = table_.size();
        // A bar's line holds a comma per further column and at least six characters.
        const uint64_t shortest_bar_line = headers_.size() + price_names.size() + 1;
        // Worked case: 1024 bars in 40,960 bytes is 40 bytes a bar, so 4,000,000 remaining bytes
        // give 100,000 rows. Adding 1/32 makes 103,125, below the cap of 4,000,000 / 13 for a
        // 7-column header. Adding the 1024 bars held gives 104,149.
        uint64_t rows = remaining / std::max<uint64_t>(1, bytes_seen_ / bars);
        rows = std::min(rows + rows / 32, remaining / shortest_bar_line) + bars;
        const uint64_t slots = std::max<std::size_t>(1, table_.feature_count());
        // Skips a reservation whose size, rows × slots × 8 bytes, would overflow size_t.
        if (rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / slots) return;
        try {
            table_.reserve(static_cast<std::size_t>(rows));
        } catch (const std::exception&) {
            // Without the reservation the columns simply grow.
        }
    }

    // The loader's own vector, filled when the header is read.
    std::vector<std::string>& headers_;
    uint64_t total_bytes_;
    Interrupt& interrupt_;
    uint64_t bytes_seen_ = 0;
    bool have_header_ = false;
    uint64_t data_lines_ = 0;
    std::size_t time_column_ = 0;
    std::array<std::size_t, 5> price_columns_{};
    std::vector<std::size_t> feature_columns_;  // the column read into each slot
    std::vector<std::string_view> cells_;
    BarTable table_;
};

namespace {

// Reads through a buffer of at least `block_size` bytes and hands every line to `parser`;
// `read(dst, n)` returns the count read, 0 at the end.
template <class Read>
BarTable read_lines(Read&& read, std::size_t block_size, CsvParser& parser, Interrupt& interrupt) {
    // A block_size of 0 still gets a one-byte buffer.
    std::size_t capacity = std::max<std::size_t>(block_size, 1);
    auto buffer = std::make_unique<char[]>(capacity);
    std::size_t filled = 0;  // bytes in the buffer; the first of them begin an unfinished line
    for (;;) {
        // A full buffer means its content is one unfinished line, so the buffer doubles; it never
        // shrinks. For block 8 and "ab\ncdefghij\n": the first read passes "ab" and carries
        // "cdefg". The next read adds "hij" with no line feed, so the buffer grows to 16, and the
        // following read finds the feed and passes "cdefghij".
        if (filled == capacity) {  // one line longer than the buffer
            auto bigger = std::make_unique<char[]>(capacity * 2);
            std::memcpy(bigger.get(), buffer.get(), filled);
            buffer = std::move(bigger);
            capacity *= 2;
        }
        const std::size_t count = read(buffer.get() + filled, capacity - filled);
        if (count == 0) break;
        interrupt.tick(count / 16);
        std::size_t line_start = 0;
        // Only the new bytes need searching, since the carried part was already scanned.
        std::size_t search = filled;  // the carried part holds no line feed
        filled += count;
        while (const void* found = std::memchr(buffer.get() + search, '\n', filled - search)) {
            const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.get());
            // Each line is passed without its '\n'. It views the buffer, so it is valid only
            // during the call.
            parser.line({buffer.get() + line_start, end - line_start});
            line_start = search = end + 1;
        }
        if (line_start > 0) {
            // Moves the unfinished tail to the front, where the next read continues it.
            std::memmove(buffer.get(), buffer.get() + line_start, filled - line_start);
            filled -= line_start;
        }
    }
    // A last line without a trailing line feed is handed over here.
    if (filled > 0) parser.line({buffer.get(), filled});
    return parser.finish();
}

// Closes the descriptor on every path out of a load.
struct FileDescriptor {
    // Holds -1 when open failed, which the destructor skips.
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Every non-reserved name of the last header read, in column order, with duplicates kept.
std::vector<std::string> CsvLoader::feature_columns() const {
    std::vector<std::string> names;
    for (const std::string& name : headers_) {
        if (!is_reserved_name(name)) names.push_back(name);
    }
    return names;
}

BarTable CsvLoader::load(Interrupt& interrupt) {
    // open() would stop at an embedded NUL, so such a path is reported as EINVAL without opening
    // anything.
    if (path_.find('\0') != std::string::npos) throw CsvError::os(EINVAL);
    const FileDescriptor file{::open(path_.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) throw CsvError::os(errno);
    struct stat info {};
    // st_size is used only for a regular file. Otherwise the size is 0 and the reservation
    // estimate never runs.
    const uint64_t size = ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
    CsvParser parser(headers_, size, interrupt);
    auto read = [&](char* destination, std::size_t count) -> std::size_t {
        for (;;) {
            const ssize_t got = ::read(file.fd, destination, count);
            if (got >= 0) return static_cast<std::size_t>(got);
            // An interrupted read is retried; any other failure throws with its errno.
            if (errno != EINTR) throw CsvError::os(errno);
        }
    };
    return read_lines(read, default_block_size, parser, interrupt);
}

BarTable CsvLoader::load_bytes(std::string_view bytes, std::size_t block_size, Interrupt& interrupt) {
    CsvParser parser(headers_, bytes.size(), interrupt);
    std::size_t offset = 0;
    auto read = [&](char* destination, std::size_t count) -> std::size_t {
        // Each read returns at most block_size bytes, so lines may be split at any boundary. A
        // block_size of 0 makes the first read return 0, so nothing is read and finish throws
        // "Empty file".
        count = std::min({count, block_size, bytes.size() - offset});
        if (count == 0) return 0;
        std::memcpy(destination, bytes.data() + offset, count);
        offset += count;
        return count;
    };
    return read_lines(read, block_size, parser, interrupt);
}

double CsvLoader::parse_field(const std::unordered_map<std::string_view, std::string_view>& cells,
                              std::string_view column, uint64_t line_number) {
    const auto found = cells.find(column);
    if (found == cells.end()) {
        std::string message = "Line " + std::to_string(line_number) + ": Missing field '";
        message += column;
        message += '\'';
        throw CsvError::parse(std::move(message));
    }
    return parse_price(found->second, column, line_number);
}

}  // namespace zentho::graph_backtester
