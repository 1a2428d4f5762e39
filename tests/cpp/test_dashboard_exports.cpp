// JSON and CSV exports: exact texts, the success lines, and files replaced whole (a failed write
// leaves the previous file as it was).
#include "dashboard/exports.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.hpp"

using namespace zentho;
using namespace zentho::dashboard;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes through a temporary stream that closes at the end of the statement, so the file is
// complete before the next line reads or replaces it.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A folder of its own for each test, removed afterwards.
class DashboardExports : public testing::Test {
protected:
    // The folder name joins the process id and the test name, so concurrent runs and different
    // tests never share a folder; removing it first clears anything left by an earlier run that
    // stopped before TearDown.
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("zentho-exports-" + std::to_string(::getpid()) + "-" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Counts the folder's direct entries; the tests expect 1 to show that no temporary file stayed
    // beside the exported one.
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(folder_), {})); }

    fs::path folder_;
};

// Each value hits a formatting edge case: negative times and bar count, a huge and a tiny number,
// negative zero, NaN and both infinities.
ExtendedTradeInfo sample_trade() {
    ExtendedTradeInfo t;
    t.trade_id = 1;
    t.open_time = 3600;
    t.close_time = -7200;
    t.entry_price = 100.0;
    t.exit_price = 1e21;
    t.side = "long";
    t.profit = -12.5;
    t.returns = 1e-7;
    t.exit_reason = "StopLoss";
    t.duration_bars = -2;
    t.price_change = -0.0;
    t.price_change_pct = std::numeric_limits<double>::quiet_NaN();
    t.contract_size = 1.0;
    t.quantity = 0.5;
    t.max_favorable_excursion = std::numeric_limits<double>::infinity();
    t.max_adverse_excursion_signed = -std::numeric_limits<double>::infinity();
    t.take_profit = 5.0;
    // The intrabar path has no CSV column; in JSON it becomes an array of objects.
    t.intrabar_data = std::vector<IntrabarPoint>{{1, 2, 3, 4, 5}};
    return t;
}

}  // namespace

TEST_F(DashboardExports, CsvText) {
    const std::string header =
        "trade_id,open_time,close_time,entry_price,exit_price,side,profit,returns,exit_reason,duration_bars,"
        "price_change,price_change_pct,contract_size,quantity,max_favorable_excursion,max_adverse_excursion,"
        "max_favorable_excursion_signed,max_adverse_excursion_signed\n";
    // With no trades, only the header line is produced.
    EXPECT_EQ(trades_csv({}), header);
    const std::vector<ExtendedTradeInfo> trades = {sample_trade()};
    // Whole numbers print without decimals (100, 1), 1e21 and 1e-7 print in full digits, -0.0
    // keeps its sign, and the fields left unset print as 0.
    EXPECT_EQ(trades_csv(trades),
              header + "1,3600,-7200,100,1000000000000000000000,long,-12.5,0.0000001,StopLoss,-2,-0,NaN,1,0.5,inf,0,0,-inf\n");

    // The console is captured so the success line can be compared exactly.
    testing::internal::CaptureStdout();
    export_trades_to_csv(trades, (folder_ / "trades.csv").string());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "✅ Торги экспортированы в " + (folder_ / "trades.csv").string() + "\n");
    EXPECT_EQ(read(folder_ / "trades.csv"), trades_csv(trades));
}

TEST_F(DashboardExports, JsonFile) {
    DashboardResult r;
    r.backtest_result.initial_capital = 100000.0;
    r.extended_trades = {sample_trade()};
    r.performance_metrics.sharpe_ratio = std::numeric_limits<double>::quiet_NaN();
    const std::string text = dashboard_json(r);
    // The JSON indents by two spaces per level and keeps ".0" on whole numbers (100000.0), unlike
    // the CSV's "100".
    EXPECT_TRUE(text.starts_with("{\n  \"backtest_result\": {\n    \"initial_capital\": 100000.0,\n"));
    EXPECT_TRUE(text.ends_with("\n  }\n}"));  // no line feed after the closing brace
    EXPECT_NE(text.find("\n      \"price_change_pct\": null,\n"), std::string::npos);
    EXPECT_NE(text.find("\n      \"intrabar_data\": [\n        {\n          \"timestamp\": 1,\n"), std::string::npos);
    // A NaN metric becomes null rather than an unquoted NaN.
    EXPECT_NE(text.find("\n    \"sharpe_ratio\": null,\n"), std::string::npos);

    const fs::path file = folder_ / "dashboard.json";
    testing::internal::CaptureStdout();
    export_to_json(r, file.string());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "✅ Дашборд экспортирован в " + file.string() + "\n");
    EXPECT_EQ(read(file), text);
    // A second export leaves only the second content, and no temporary file.
    r.extended_trades.clear();
    testing::internal::CaptureStdout();
    export_to_json(r, file.string());
    // The second success line is only kept out of the test log, not checked.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read(file), dashboard_json(r));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(DashboardExports, FailuresRaiseTheSystemText) {
    const std::string missing = (folder_ / "no such folder" / "x.json").string();
    // One capture spans all three failures, so the final check proves that none of them printed a
    // success line.
    testing::internal::CaptureStdout();
    try {
        export_to_json(DashboardResult{}, missing);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_EQ(e.message(), "File write error: No such file or directory");
    }
    try {
        replace_file(folder_.string(), "x");  // a folder is not written over
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "File write error: Is a directory");
    }
    try {
        // The explicit length of 3 keeps the null byte inside the path; such a name fails with its
        // own text rather than a system one.
        replace_file(std::string("a\0b", 3), "x");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "File write error: embedded null byte");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing printed on failure
}

TEST_F(DashboardExports, AFailedWriteKeepsThePreviousFile) {
    // A file size limit makes the write fail half way (EFBIG, as a full disk would).
    const fs::path file = folder_ / "dashboard.json";
    write(file, "previous good export");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, going over the size limit makes the write fail with EFBIG instead of
    // ending the process.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // A 1000-byte limit against 5000 bytes of content makes the write stop part way through.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        replace_file(file.string(), std::string(5000, 'x'));
    } catch (const Error& e) {
        message = e.message();
    }
    // The limit and the handler are restored before any expectation, so later tests write
    // normally.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(message, "File write error: File too large");
    // The old content surviving shows that the new text went to another file and never replaced
    // the target.
    EXPECT_EQ(read(file), "previous good export");
    EXPECT_EQ(entries(), 1u);  // the temporary file is gone
}

TEST_F(DashboardExports, ReplacingKeepsModeAndLinks) {
    const fs::path file = folder_ / "trades.csv";
    write(file, "old");
    // The unusual mode 0640 lets the check tell a kept mode from a freshly created file's default
    // mode.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    replace_file(file.string(), "new");
    EXPECT_EQ(read(file), "new");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Through a symbolic link the target is replaced and the link stays a link.
    const fs::path link = folder_ / "link.csv";
    // The link points at the file, so the replacement must reach the file while link.csv itself
    // stays a symbolic link.
    fs::create_symlink(file, link);
    replace_file(link.string(), "through the link");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read(file), "through the link");

    // A target that is not a regular file is written directly.
    EXPECT_NO_THROW(replace_file("/dev/null", "discarded"));

    // A relative name lands in the working directory.
    const fs::path here = fs::current_path();
    // This changes the working directory for the whole process; it is restored before the check.
    fs::current_path(folder_);
    replace_file("relative.json", "{}");
    fs::current_path(here);
    EXPECT_EQ(read(folder_ / "relative.json"), "{}");
}

TEST_F(DashboardExports, AnInterruptStopsTheTextsAndAStoppedWriteKeepsThePreviousFile) {
    struct Stop {};
    // The callback throws on its first call, so each text generation stops at its first poll.
    Interrupt stop_at_first([](void*) { throw Stop{}; }, nullptr, 1000);
    DashboardResult r;
    // Many equity points and many trades give the generation enough work to reach a poll.
    r.equity_curve.resize(10'000);
    EXPECT_THROW(dashboard_json(r, stop_at_first), Stop);
    EXPECT_THROW(trades_csv(std::vector<ExtendedTradeInfo>(10'000, sample_trade()), stop_at_first), Stop);

    // The polls of a whole write, counted; then a stop at the first, a middle and the last of them.
    const fs::path file = folder_ / "dashboard.json";
    // 8 << 20 is 8,388,608 bytes, large enough that the write goes in several chunks, each with a
    // poll.
    const std::string content(8 << 20, 'x');
    // The callback reaches this state through the void pointer. A stop_at of 0 never matches,
    // because count is at least 1 after the increment, so the first run only counts.
    struct Polls {
        int count = 0;
        int stop_at = 0;
    } polls;
    Interrupt interrupt(
        [](void* state) {
            auto& p = *static_cast<Polls*>(state);
            if (++p.count == p.stop_at) throw Stop{};
        },
        &polls);
    // A full write with no stop, which measures the number of polls in total.
    replace_file(file.string(), content, interrupt);
    const int total = polls.count;
    ASSERT_GE(total, 3);  // the text goes in chunks
    // For example, a total of 9 stops at polls 1, 4 and 9; stopping even at the last poll leaves
    // the old file, so every poll comes before the file is replaced.
    for (const int stop_at : {1, total / 2, total}) {
        write(file, "previous good export");
        // The count restarts for each round, so stop_at refers to the polls of this write alone.
        polls = {0, stop_at};
        EXPECT_THROW(replace_file(file.string(), content, interrupt), Stop) << stop_at;
        EXPECT_EQ(read(file), "previous good export") << stop_at;
        EXPECT_EQ(entries(), 1u) << stop_at;  // no temporary file left
    }
}
