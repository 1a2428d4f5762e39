// JSON form of the shared records.
#include "core/records_json.hpp"

#include <array>

#include "json/record_reader.hpp"

namespace zentho::types {

using json::RecordField;
using json::NullNumber;
using json::Reader;
using json::Writer;

namespace {

// The writers' null stands for a non-finite float, so a float field reads null back as NaN.
double read_number(Reader& r) { return json::read_f64(r, NullNumber::AsNaN); }

void write_metrics(Writer& w, const Metrics& metrics) {
    w.begin_object();
    for (const auto& [name, value] : metrics) w.member(name, value);
    w.end_object();
}

void read_metrics(Reader& r, Metrics& out) {
    json::read_map(r, [&](std::string_view key) {
        const double value = read_number(r);
        out.insert_or_assign(std::string(key), value);
    });
}

}  // namespace

void write_json(Writer& w, ExitReason value) { w.string(exit_reason_name(value)); }

void write_json(Writer& w, const DailyReturn& value) {
    w.begin_object();
    w.member("date", std::string_view(value.date));
    w.member("return_pct", value.return_pct);
    w.end_object();
}

void write_json(Writer& w, const DrawdownPoint& value) {
    w.begin_object();
    w.member("timestamp", value.timestamp);
    w.member("drawdown", value.drawdown);
    w.end_object();
}

void write_json(Writer& w, const TradeResult& value) {
    w.begin_object();
    w.member("entry_time", value.entry_time);
    w.member("exit_time", value.exit_time);
    w.member("entry_price", value.entry_price);
    w.member("exit_price", value.exit_price);
    w.member("side", std::string_view(value.side));
    w.member("pnl", value.pnl);
    w.member("returns", value.returns);
    w.key("exit_reason");
    write_json(w, value.exit_reason);
    w.member("contract_size", value.contract_size);
    w.member("quantity", value.quantity);
    w.member("commission_amount", value.commission_amount);
    w.key("take_profit");
    w.optional_f64(value.take_profit);
    w.key("stop_loss");
    w.optional_f64(value.stop_loss);
    w.end_object();
}

void write_json(Writer& w, const BacktestResult& value) {
    w.begin_object();
    w.member("initial_capital", value.initial_capital);
    w.member("final_capital", value.final_capital);
    w.member("total_return", value.total_return);
    w.member("total_trades", value.total_trades);
    w.member("winning_trades", value.winning_trades);
    w.member("losing_trades", value.losing_trades);
    w.key("equity_curve");
    w.begin_array();
    for (const double point : value.equity_curve) w.f64(point);
    w.end_array();
    w.key("equity_curve_timestamps");
    w.begin_array();
    for (const int64_t timestamp : value.equity_curve_timestamps) w.i64(timestamp);
    w.end_array();
    w.key("trades");
    w.begin_array();
    for (const TradeResult& trade : value.trades) write_json(w, trade);
    w.end_array();
    w.key("metrics");
    write_metrics(w, value.metrics);
    w.key("trade_analysis");
    write_metrics(w, value.trade_analysis);
    w.member("total_commission", value.total_commission);
    w.key("drawdown_series");
    w.begin_array();
    for (const DrawdownPoint& point : value.drawdown_series) write_json(w, point);
    w.end_array();
    w.key("daily_returns");
    w.begin_array();
    for (const DailyReturn& day : value.daily_returns) write_json(w, day);
    w.end_array();
    w.end_object();
}

void read_json(Reader& r, ExitReason& out) {
    out = static_cast<ExitReason>(json::read_variant(r, exit_reason_names));
}

void read_json(Reader& r, DailyReturn& out) {
    static constexpr RecordField fields[] = {{"date"}, {"return_pct"}};
    out = DailyReturn{};
    json::read_record(r, "struct DailyReturn", fields, [&](size_t i) {
        if (i == 0) out.date = json::read_string(r);
        else out.return_pct = read_number(r);
    });
}

void read_json(Reader& r, DrawdownPoint& out) {
    static constexpr RecordField fields[] = {{"timestamp"}, {"drawdown"}};
    out = DrawdownPoint{};
    json::read_record(r, "struct DrawdownPoint", fields, [&](size_t i) {
        if (i == 0) out.timestamp = json::read_i64(r);
        else out.drawdown = read_number(r);
    });
}

void read_json(Reader& r, TradeResult& out) {
    static constexpr RecordField fields[] = {
        {"entry_time"}, {"exit_time"},     {"entry_price"},       {"exit_price"},        {"side"},
        {"pnl"},        {"returns"},       {"exit_reason"},       {"contract_size"},     {"quantity"},
        {"commission_amount"}, {"take_profit", true}, {"stop_loss", true},
    };
    out = TradeResult{};
    json::read_record(r, "struct TradeResult", fields, [&](size_t i) {
        switch (i) {
            case 0: out.entry_time = json::read_i64(r); break;
            case 1: out.exit_time = json::read_i64(r); break;
            case 2: out.entry_price = read_number(r); break;
            case 3: out.exit_price = read_number(r); break;
            case 4: out.side = json::read_string(r); break;
            case 5: out.pnl = read_number(r); break;
            case 6: out.returns = read_number(r); break;
            case 7: read_json(r, out.exit_reason); break;
            case 8: out.contract_size = read_number(r); break;
            case 9: out.quantity = read_number(r); break;
            case 10: out.commission_amount = read_number(r); break;
            case 11: out.take_profit = json::read_optional_f64(r); break;
            default: out.stop_loss = json::read_optional_f64(r); break;
        }
    });
}

void read_json(Reader& r, BacktestResult& out) {
    static constexpr RecordField fields[] = {
        {"initial_capital"}, {"final_capital"},   {"total_return"},  {"total_trades"},
        {"winning_trades"},  {"losing_trades"},   {"equity_curve"},  {"equity_curve_timestamps"},
        {"trades"},          {"metrics"},         {"trade_analysis"}, {"total_commission"},
        {"drawdown_series"}, {"daily_returns"},
    };
    out = BacktestResult{};
    json::read_record(r, "struct BacktestResult", fields, [&](size_t i) {
        switch (i) {
            case 0: out.initial_capital = read_number(r); break;
            case 1: out.final_capital = read_number(r); break;
            case 2: out.total_return = read_number(r); break;
            case 3: out.total_trades = json::read_u64(r); break;
            case 4: out.winning_trades = json::read_u64(r); break;
            case 5: out.losing_trades = json::read_u64(r); break;
            case 6: json::read_list(r, [&] { out.equity_curve.push_back(read_number(r)); }); break;
            case 7: json::read_list(r, [&] { out.equity_curve_timestamps.push_back(json::read_i64(r)); }); break;
            case 8: json::read_list(r, [&] { read_json(r, out.trades.emplace_back()); }); break;
            case 9: read_metrics(r, out.metrics); break;
            case 10: read_metrics(r, out.trade_analysis); break;
            case 11: out.total_commission = read_number(r); break;
            case 12: json::read_list(r, [&] { read_json(r, out.drawdown_series.emplace_back()); }); break;
            default: json::read_list(r, [&] { read_json(r, out.daily_returns.emplace_back()); }); break;
        }
    });
}

template <class T>
T deserialize(std::string_view text) {
    Reader r(text);
    T out{};
    read_json(r, out);
    r.finish();
    return out;
}

template BacktestResult deserialize<BacktestResult>(std::string_view);
template TradeResult deserialize<TradeResult>(std::string_view);
template DailyReturn deserialize<DailyReturn>(std::string_view);
template DrawdownPoint deserialize<DrawdownPoint>(std::string_view);
template ExitReason deserialize<ExitReason>(std::string_view);

}  // namespace zentho::types
