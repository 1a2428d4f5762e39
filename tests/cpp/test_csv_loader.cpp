// CSV price files: error texts and line numbers, header rules, timestamps, cells, sorting, I/O.
#include "graph_backtester/csv_loader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

using namespace zentho::graph_backtester;
using namespace std::string_literals;

namespace {

// The six required column names in their usual order.
constexpr const char* header = "timestamp,open,high,low,close,volume";

// Each call uses a fresh loader; block_size lets tests vary the read size.
BarTable load(const std::string& text, std::size_t block_size = CsvLoader::default_block_size) {
    CsvLoader loader("memory.csv");
    return loader.load_bytes(text, block_size);
}

// The error a load of `text` ends with, as (display, debug); empty texts when it succeeds.
std::pair<std::string, std::string> failure(const std::string& text) {
    // A successful load returns two empty texts, and exceptions other than CsvError escape and
    // fail the test.
    try {
        load(text);
    } catch (const CsvError& error) {
        return {error.display(), error.debug()};
    }
    return {};
}

// high 2, low 0.5, close 1.5 and volume 10 are fixed; `extra` must begin with a comma to add
// feature cells.
std::string row(const std::string& time, const std::string& price = "1", const std::string& extra = "") {
    return time + "," + price + ",2,0.5,1.5,10" + extra + "\n";
}

// A temporary file removed when the test ends.
struct TempFile {
    std::filesystem::path path;
    explicit TempFile(const std::string& content) {
        // The process id and a counter keep names distinct across parallel test processes and
        // among files in one test.
        path = std::filesystem::temp_directory_path() /
               ("csv_loader_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++) + ".csv");
        // Binary mode writes CR LF pairs exactly as given.
        std::ofstream(path, std::ios::binary) << content;
    }
    ~TempFile() { std::filesystem::remove(path); }
    static int& counter() {
        // A function-local static gives the counter without a definition outside the struct.
        static int value = 0;
        return value;
    }
};

}  // namespace

TEST(CsvLoaderErrors, DisplayAndDebugFormsWithLineNumbers) {
    const std::string h = std::string(header) + "\n";
    struct Case {
        std::string text, display, debug;
    };
    const Case cases[] = {
        {"", "Invalid format: Empty file", R"(InvalidFormat("Empty file"))"},
        {"timestamp,open,high,low,close\n", "Invalid format: Missing required column: volume",
         R"(InvalidFormat("Missing required column: volume"))"},
        // Required names are tested in order; letter case is not folded.
        {"timestamp,Open,High\n", "Invalid format: Missing required column: open",
         R"(InvalidFormat("Missing required column: open"))"},
        {"time,open,high,low,close,volume\n", "Invalid format: Missing required column: timestamp or open_time",
         R"(InvalidFormat("Missing required column: timestamp or open_time"))"},
        // A byte-order mark is not white space: it stays part of the first name.
        {"\xEF\xBB\xBFtimestamp,open,high,low,close,volume\n1,1,1,1,1,1\n",
         "Invalid format: Missing required column: timestamp or open_time",
         R"(InvalidFormat("Missing required column: timestamp or open_time"))"},
        {h + "1,1,2,0.5,1.5,10,\n", "Parse error: Line 2: Expected 6 columns, got 7",
         R"(ParseError("Line 2: Expected 6 columns, got 7"))"},
        // Blank and white-space lines are skipped but counted.
        {h + "\n \t\r\n" + row("1") + "5,1,2\n", "Parse error: Line 5: Expected 6 columns, got 3",
         R"(ParseError("Line 5: Expected 6 columns, got 3"))"},
        {"timestamp,open,high,low,close,volume\r\n\r\n1,1,2\r\n", "Parse error: Line 3: Expected 6 columns, got 3",
         R"(ParseError("Line 3: Expected 6 columns, got 3"))"},
        {h + row("2024-01-02T03:04:05"), "Parse error: Line 2: Invalid timestamp format '2024-01-02T03:04:05'",
         R"(ParseError("Line 2: Invalid timestamp format '2024-01-02T03:04:05'"))"},
        // The message holds the trimmed cell; the debug form escapes quotes, backslashes and controls.
        {h + row(" a\"b\\c\td\x01 "), "Parse error: Line 2: Invalid timestamp format 'a\"b\\c\td\x01'",
         R"(ParseError("Line 2: Invalid timestamp format 'a\"b\\c\td\u{1}'"))"},
        // A NUL byte stays in the display text and shows as \0 in the debug form.
        {h + "-2\0x,1,2,0.5,1.5,10\n"s, "Parse error: Line 2: Invalid timestamp format '-2\0x'"s,
         R"(ParseError("Line 2: Invalid timestamp format '-2\0x'"))"},
        {h + "1,1,2,0.5,1.5,\n", "Parse error: Line 2: Cannot parse 'volume' as f64: cannot parse float from empty string",
         R"(ParseError("Line 2: Cannot parse 'volume' as f64: cannot parse float from empty string"))"},
        {h + "1,x,2,0.5,1.5,10\n", "Parse error: Line 2: Cannot parse 'open' as f64: invalid float literal",
         R"(ParseError("Line 2: Cannot parse 'open' as f64: invalid float literal"))"},
        // The first fault of a line wins: timestamp, then the prices in column order.
        {h + "x,y,z,0.5,1.5,10\n", "Parse error: Line 2: Invalid timestamp format 'x'",
         R"(ParseError("Line 2: Invalid timestamp format 'x'"))"},
        {"volume,close,low,high,open,timestamp\n,,,z,y,1\n",
         "Parse error: Line 2: Cannot parse 'open' as f64: invalid float literal",
         R"(ParseError("Line 2: Cannot parse 'open' as f64: invalid float literal"))"},
        // The first bad line of the file wins, whatever its fault.
        {h + row("x") + "1,\xFF\n", "Parse error: Line 2: Invalid timestamp format 'x'",
         R"(ParseError("Line 2: Invalid timestamp format 'x'"))"},
        {h + "1,\xFF\n" + row("x"), "IO error: stream did not contain valid UTF-8",
         R"(IoError(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }))"},
        {"timestamp,open\xC0\x80\n", "IO error: stream did not contain valid UTF-8",
         R"(IoError(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }))"},
        {h + row("1", "1", "") + "2,1,2,0.5,1.5,\xED\xA0\x80\n", "IO error: stream did not contain valid UTF-8",
         R"(IoError(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }))"},
    };
    // Both the display and the debug form must match, and a mismatch prints the input.
    for (const Case& c : cases) {
        const auto [display, debug] = failure(c.text);
        EXPECT_EQ(display, c.display) << c.text;
        EXPECT_EQ(debug, c.debug) << c.text;
    }
}

TEST(CsvLoaderErrors, OperatingSystemErrors) {
    const auto directory = std::filesystem::temp_directory_path();
    struct Case {
        std::string path, display, debug;
    };
    // A missing path and a directory give different OS error kinds, each with its errno in both
    // forms.
    const Case cases[] = {
        {(directory / "csv_loader_no_such_file.csv").string(), "IO error: No such file or directory (os error 2)",
         R"(IoError(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"},
        {directory.string(), "IO error: Is a directory (os error 21)",
         R"(IoError(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))"},
    };
    for (const Case& c : cases) {
        // Constructing the loader opens nothing; the error only comes from load().
        CsvLoader loader(c.path);
        try {
            loader.load();
            ADD_FAILURE() << c.path << " loaded";
        } catch (const CsvError& error) {
            EXPECT_EQ(error.csv_kind(), CsvErrorKind::IoError);
            EXPECT_EQ(error.display(), c.display);
            EXPECT_EQ(error.debug(), c.debug);
            // what() returns the same text as display().
            EXPECT_STREQ(error.what(), c.display.c_str());
        }
    }
}

TEST(CsvLoaderErrors, HeaderListSurvivesALaterFailure) {
    CsvLoader loader("memory.csv");
    // The header is recorded before rows are parsed, so headers and feature columns stay readable
    // after row 2 fails on "x".
    EXPECT_THROW(loader.load_bytes(std::string(header) + ",rsi\n" + row("x", "1", ",1")), CsvError);
    EXPECT_EQ(loader.headers(), (std::vector<std::string>{"timestamp", "open", "high", "low", "close", "volume", "rsi"}));
    EXPECT_EQ(loader.feature_columns(), std::vector<std::string>{"rsi"});
}

TEST(CsvLoaderHeader, NamesAreTrimmedAndDuplicatesTakeTheLaterCell) {
    // U+00A0 and U+3000 are white space; the trailing comma gives an empty last name.
    const std::string text =
        " open_time ,\xC2\xA0open\t, high,low,close\xE3\x80\x80,volume,rsi,close,timestamp,rsi,open_time,\n"
        "1,1,2,0.5,9,10,x,1.5,77,0.25,5,3\n";
    CsvLoader loader("memory.csv");
    // A later cell overrides an earlier one of the same name, for prices and features alike.
    // "timestamp" beats "open_time" whichever column comes first.
    const BarTable table = loader.load_bytes(text);
    EXPECT_EQ(loader.headers(), (std::vector<std::string>{"open_time", "open", "high", "low", "close", "volume", "rsi",
                                                          "close", "timestamp", "rsi", "open_time", ""}));
    // Feature columns are every name outside the required set and its alias, duplicates included,
    // while the table lists each feature name once.
    EXPECT_EQ(loader.feature_columns(), (std::vector<std::string>{"rsi", "rsi", ""}));
    ASSERT_EQ(table.size(), 1u);
    const FeatureBar bar = table.bar(0);
    EXPECT_EQ(bar.timestamp, 77);  // "timestamp" wins over "open_time"
    EXPECT_EQ(bar.close, 1.5);     // the later "close"
    EXPECT_EQ(bar.features, (std::unordered_map<std::string, double>{{"rsi", 0.25}, {"", 3.0}}));
    EXPECT_EQ(table.feature_names(), (std::vector<std::string>{"rsi", ""}));
}

TEST(CsvLoaderHeader, AHeaderOfManyColumnsPollsTheInterrupt) {
    // 100,000 columns: reading their 800 kB ticks 50,000 units, setting them up ten times as many.
    struct Stop {};
    // Throwing Stop tells an interrupt apart from a CsvError. Reading alone ticks 50,000, below
    // the 200,000 given here, so the throw shows that column setup also polls.
    zentho::Interrupt stop([](void*) { throw Stop{}; }, nullptr, 200'000);
    std::string text = header;
    // Each name such as ",f100000" is 8 bytes, so 100,000 columns make the 800 kB header.
    for (int i = 0; i < 100'000; ++i) text += ",f" + std::to_string(100'000 + i);
    CsvLoader loader("memory.csv");
    EXPECT_THROW(loader.load_bytes(text + "\n", CsvLoader::default_block_size, stop), Stop);
}

TEST(CsvLoaderHeader, LaterDuplicateFeatureCellWinsEvenWhenItIsNoNumber) {
    // Row 1 ends its "f" cells with x, so the earlier 2 is dropped with it; row 2 ends with 3,
    // which replaces the earlier x.
    const BarTable table = load(std::string(header) + ",f,f\n" + row("1", "1", ",2,x") + row("2", "1", ",x,3"));
    ASSERT_EQ(table.size(), 2u);
    EXPECT_TRUE(table.bar(0).features.empty());
    EXPECT_EQ(table.bar(1).features, (std::unordered_map<std::string, double>{{"f", 3.0}}));
}

TEST(CsvLoaderHeader, HeaderOnlyAndBlankLinesGiveNoBars) {
    // The header alone is accepted with no line end, with LF, or with trailing blank and
    // white-space lines.
    for (const std::string& text : {std::string(header), std::string(header) + "\n", std::string(header) + "\r\n\n  \n"}) {
        CsvLoader loader("memory.csv");
        EXPECT_TRUE(loader.load_bytes(text).empty()) << text;
        // The header is still read although no rows follow.
        EXPECT_EQ(loader.headers().size(), 6u);
    }
}

TEST(CsvTimestamp, IntegersAndCalendarDateTimes) {
    struct Case {
        const char* text;
        std::optional<int64_t> expected;
    };
    // Integers take one optional sign and leading zeros and stay as written over the full int64
    // range; one past either end fails. Dates take one- or two-digit month, day and time fields
    // and any run of spaces before the time. Leap years are checked: 2000 is valid, 1900 is not.
    // T, fractions and zones are refused. Example: 2024-01-01 is 1,704,067,200, plus 86,400 and
    // 3·3600 + 4·60 + 5 gives 1,704,164,645.
    const Case cases[] = {
        {"17", 17},
        {"+17", 17},
        {"-17", -17},
        {"0017", 17},
        {"1700000000000", 1700000000000},  // milliseconds stay as written
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"+-1", std::nullopt},
        {"-+1", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"2024-01-02 03:04:05", 1704164645},
        {"2024-1-2 3:4:5", 1704164645},
        {"2024-01-02  03:04:05", 1704164645},
        {"1970-01-01 00:00:00", 0},
        {"1969-12-31 23:59:59", -1},
        {"2024-02-29 00:00:00", 1709164800},
        {"2000-02-29 12:00:00", 951825600},
        {"2023-02-29 00:00:00", std::nullopt},
        {"2023-02-30 00:00:00", std::nullopt},
        {"1900-02-29 00:00:00", std::nullopt},
        {"2024-04-31 00:00:00", std::nullopt},
        {"2024-13-01 00:00:00", std::nullopt},
        {"2024-00-01 00:00:00", std::nullopt},
        {"2024-01-00 00:00:00", std::nullopt},
        {"2024-01-02 24:00:00", std::nullopt},
        {"2024-01-02 23:60:00", std::nullopt},
        {"2024-01-02 23:59:60", std::nullopt},
        {"2024-01-02T03:04:05", std::nullopt},
        {"2024-01-02 03:04:05.5", std::nullopt},
        {"2024-01-02 03:04:05Z", std::nullopt},
        {"2024-01-02 03:04:05 +00:00", std::nullopt},
        {"2024-01-02", std::nullopt},
        {"2024-01-02 03:04", std::nullopt},
        {"2024-001-02 03:04:05", std::nullopt},
        {"0001-01-01 00:00:00", -62135596800},
        {"0-01-01 00:00:00", -62167219200},
        {"9999-12-31 23:59:59", 253402300799},
        {"10000-01-01 00:00:00", 253402300800},
        {"1000000000-01-01 00:00:00", std::nullopt},
    };
    // parse_timestamp returns nullopt for any text it refuses.
    for (const Case& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.expected) << c.text;
}

TEST(CsvLoaderCells, FloatSyntaxAndReasons) {
    struct Case {
        const char* cell;
        double expected;  // NaN: a NaN of either sign
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The open cell is varied: it is trimmed, and sign, partial digits, exponent, any-case inf or
    // infinity, overflow and NaN of either sign are all accepted.
    const Case accepted[] = {
        {"1.5", 1.5},   {"+1.5", 1.5}, {"-1.5", -1.5}, {"1e5", 1e5},    {"1E-3", 1e-3},   {".5", 0.5},
        {"5.", 5.0},    {"5.e1", 50},  {" 2.5\t", 2.5}, {"007", 7.0},   {"inf", inf},     {"-Infinity", -inf},
        {"+INF", inf},  {"1e400", inf}, {"-1e400", -inf}, {"1e-400", 0.0}, {"NaN", NAN},   {"-nan", NAN},
    };
    for (const Case& c : accepted) {
        const BarTable table = load(std::string(header) + "\n1," + c.cell + ",2,0.5,1.5,10\n");
        const double open = table.prices(0).open;
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(open)) << c.cell;
        } else {
            EXPECT_EQ(open, c.expected) << c.cell;
        }
    }
    // Every refused form gets the same "invalid float literal" reason, inner spaces and NaN
    // payloads included.
    for (const char* cell : {"abc", "0x10", "1e", "1e+", ".", "+", "-", "1_000", "nan(1)", "1.5.2", "- 1", "1 5", "infinit",
                             "+-1", "e5", ".e5"}) {
        EXPECT_EQ(failure(std::string(header) + "\n1," + cell + ",2,0.5,1.5,10\n").first,
                  "Parse error: Line 2: Cannot parse 'open' as f64: invalid float literal")
            << cell;
    }
    // A cell of only white space trims to empty and gets the empty-string reason instead.
    EXPECT_EQ(failure(std::string(header) + "\n1, \t,2,0.5,1.5,10\n").first,
              "Parse error: Line 2: Cannot parse 'open' as f64: cannot parse float from empty string");
}

TEST(CsvLoaderCells, ParseFieldNamesTheColumn) {
    const std::unordered_map<std::string_view, std::string_view> cells = {{"close", "2.5"}, {"volume", ""}, {"open", "x"}};
    // parse_field finds the cell by column name and uses the given line number only for messages.
    EXPECT_EQ(CsvLoader::parse_field(cells, "close", 7), 2.5);
    const std::pair<const char*, const char*> failures[] = {
        {"high", "Parse error: Line 7: Missing field 'high'"},
        {"volume", "Parse error: Line 7: Cannot parse 'volume' as f64: cannot parse float from empty string"},
        {"open", "Parse error: Line 7: Cannot parse 'open' as f64: invalid float literal"},
    };
    for (const auto& [column, display] : failures) {
        try {
            CsvLoader::parse_field(cells, column, 7);
            ADD_FAILURE() << column;
        } catch (const CsvError& error) {
            EXPECT_EQ(error.csv_kind(), CsvErrorKind::ParseError);
            EXPECT_EQ(error.display(), display);
        }
    }
}

TEST(CsvLoaderCells, FeatureCellsThatAreNoNumbersAreDropped) {
    // The feature cells per row are: rsi 30, " nan " and x; words a, b and c; ma empty, 1e2 and
    // -2.
    const std::string text = std::string(header) + ",rsi,words,ma\n" + row("1", "1", ",30,a,") + row("2", "1", ", nan ,b,1e2") +
                             row("3", "1", ",x,c,-2");
    CsvLoader loader("memory.csv");
    const BarTable table = loader.load_bytes(text);
    EXPECT_EQ(loader.feature_columns(), (std::vector<std::string>{"rsi", "words", "ma"}));
    ASSERT_EQ(table.feature_names(), (std::vector<std::string>{"rsi", "words", "ma"}));
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table.feature(0, 0), 30.0);
    // feature(row, slot) is nullopt whenever the cell was empty or no number; presence is kept
    // apart from the value.
    EXPECT_EQ(table.feature(0, 2), std::nullopt);  // empty cell
    EXPECT_TRUE(table.has_feature(1, 0));           // a present NaN is not an absent value
    EXPECT_TRUE(std::isnan(*table.feature(1, 0)));
    EXPECT_EQ(table.feature(1, 2), 100.0);
    EXPECT_FALSE(table.has_feature(2, 0));
    EXPECT_EQ(table.feature(2, 2), -2.0);
    // words never parses, yet it remains a named feature slot that is absent in every row.
    for (std::size_t r = 0; r < 3; ++r) EXPECT_FALSE(table.has_feature(r, 1)) << r;
    EXPECT_EQ(table.bar(2).features, (std::unordered_map<std::string, double>{{"ma", -2.0}}));
    EXPECT_EQ(table.present_feature_values(), 4u);  // 30, NaN, 100 and -2
    // Rows or slots out of range read as absent rather than throwing, while bar(3) throws.
    EXPECT_FALSE(table.has_feature(3, 0));
    EXPECT_FALSE(table.has_feature(0, 3));
    EXPECT_THROW(table.bar(3), std::out_of_range);
}

TEST(CsvLoaderSort, StableByTimeWithFeaturesFollowingTheirRows) {
    // The open price records the file position; the feature is present on every third position.
    // Enough rows with few distinct times that an unstable sort would reorder ties; times that differ
    // only in their high bits, and the extremes.
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min(), highest = std::numeric_limits<int64_t>::max();
    std::vector<int64_t> times = {5, 3, 5, -1, 3, 9, 5, 0, highest, lowest, int64_t{1} << 62, -(int64_t{1} << 62) + 5,
                                  lowest, 1'700'000'000, -1'700'000'000, highest, int64_t{3} << 40};
    // (i * 7919) % 13 - 6 gives only the 13 values -6 to 6 over 300 rows, so ties abound.
    for (int i = 0; i < 300; ++i) times.push_back((i * 7919) % 13 - 6);
    std::string text = std::string(header) + ",f\n";
    for (std::size_t i = 0; i < times.size(); ++i) {
        // The open price is the file position i; every third row carries i·10 in f, and the rest
        // carry "-", which parses as no number.
        text += row(std::to_string(times[i]), std::to_string(i), i % 3 == 0 ? "," + std::to_string(i * 10) : ",-");
    }
    const BarTable table = load(text);

    std::vector<std::size_t> positions(times.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    // The stable sort of positions by time is the expected order, so ties keep file order and each
    // row's price and feature move with it.
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
    ASSERT_EQ(table.size(), times.size());
    for (std::size_t r = 0; r < table.size(); ++r) {
        const std::size_t position = positions[r];
        ASSERT_EQ(table.timestamp(r), times[position]) << r;
        ASSERT_EQ(table.prices(r).open, static_cast<double>(position)) << r;
        ASSERT_EQ(table.feature(r, 0), position % 3 == 0 ? std::optional<double>(position * 10.0) : std::nullopt) << r;
    }
}

TEST(CsvLoaderRead, BlockBoundariesLineEndsAndFilesAgree) {
    // 70 feature slots so presence bits span words; CRLF and LF mixed; no final line feed.
    std::string text = std::string(header);
    for (int f = 0; f < 70; ++f) text += ",f" + std::to_string(f);
    text += "\r\n";
    for (int i = 0; i < 40; ++i) {
        std::string features;
        // A cell is empty when (f + i) % 3 is 0, so every row has missing values spread across the
        // slots.
        for (int f = 0; f < 70; ++f) features += (f + i) % 3 ? "," + std::to_string(f * 100 + i) : ",";
        text += std::to_string((i * 7) % 11) + "," + std::to_string(i) + ",2,0.5,1.5,10" + features + (i % 2 ? "\r\n" : "\n");
        // White-space lines follow rows 0, 9, 18, 27 and 36.
        if (i % 9 == 0) text += " \r\n";
    }
    // Row 39 is odd and ends in CR LF with no blank line after it, so removing two characters
    // leaves no final line end.
    text.resize(text.size() - 2);

    const BarTable reference = load(text);
    ASSERT_EQ(reference.size(), 40u);
    auto same = [&](const BarTable& table, const std::string& label) {
        ASSERT_EQ(table.size(), reference.size()) << label;
        for (std::size_t r = 0; r < table.size(); ++r) {
            const FeatureBar a = table.bar(r), b = reference.bar(r);
            EXPECT_EQ(a.timestamp, b.timestamp) << label;
            EXPECT_EQ(a.open, b.open) << label;
            EXPECT_EQ(a.features, b.features) << label << " row " << r;
        }
    };
    // Block sizes from a single byte split lines, CR LF pairs and cells at every point, and each
    // must equal the default-block load; the file path must agree too.
    for (std::size_t block : {1, 2, 3, 17, 64}) same(load(text, block), "block " + std::to_string(block));
    const TempFile file(text);
    CsvLoader loader(file.path.string());
    same(loader.load(), "file");
    EXPECT_EQ(reference.bar(0).features.size(), 46u);  // 70 slots less the 24 empty cells of row 0
}

TEST(CsvLoaderRead, ColumnsSizedFromTheFirstBarsStillTakeEveryLaterBar) {
    // Short lines first and long ones later make the early size estimate far too small.
    std::string text = std::string(header) + ",f\n";
    const std::size_t rows = 5000;
    for (std::size_t i = 0; i < rows; ++i) {
        // The first 1,100 rows are short and each is followed by a blank line; later opens gain 40
        // leading zeros, which parse to the same number.
        const std::string padding(i < 1100 ? 0 : 40, '0');
        // Odd rows carry feature value 1 and even rows an empty cell.
        text += std::to_string(i) + "," + padding + std::to_string(i) + ",2,0.5,1.5,10," + (i % 2 ? "1" : "") + "\n";
        if (i < 1100) text += "\n";
    }
    const BarTable table = load(text);
    ASSERT_EQ(table.size(), rows);
    // Every 499th row is sampled across both the short and the long region.
    for (std::size_t i = 0; i < rows; i += 499) {
        EXPECT_EQ(table.prices(i).open, static_cast<double>(i));
        EXPECT_EQ(table.has_feature(i, 0), i % 2 == 1);
    }
}
