// JSON pieces of the held result.
#include "server/api_data.hpp"

#include <exception>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "server/trades_query.hpp"

namespace zentho::server {
namespace {

// Serializes one record with dashboard::write_json into compact text. The writer polls the
// interrupt during the write, so a stop can end a large record part-way.
template <class Record>
std::string compact(const Record& record, Interrupt& interrupt) {
    std::string out;
    json::Writer w(out);
    w.set_interrupt(&interrupt);
    dashboard::write_json(w, record);
    return out;
}

// The generic form of a payload; absent when it cannot be made (the route then answers 500).
template <class Payload>
std::optional<std::string> generic(const Payload& payload, Interrupt& interrupt) {
    // Payloads that have size() are written one element at a time, ticking the interrupt per
    // element. Other payloads go through one generic value.
    try {
        if constexpr (requires { payload.size(); }) {
            // Element by element, without the whole list as one generic tree.
            std::string out;
            json::Writer w(out);
            w.begin_array();
            for (const auto& element : payload) {
                json::write(w, dashboard::to_value(element));
                interrupt.tick();
            }
            w.end_array();
            return out;
        } else {
            return json::to_compact(dashboard::to_value(payload));
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const ServerStopping&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

ApiData make_api_data(const dashboard::DashboardResult& result, Interrupt& interrupt) {
    ApiData data;
    // The whole result has no fallback: a failure here propagates out of make_api_data.
    data.dashboard_data = compact(result, interrupt);
    data.performance_metrics = generic(result.performance_metrics, interrupt);
    data.equity_curve = generic(result.equity_curve, interrupt);
    data.drawdown_curve = generic(result.drawdown_curve, interrupt);
    data.monthly_returns = generic(result.monthly_returns, interrupt);
    data.trades.reserve(result.extended_trades.size());
    for (const dashboard::ExtendedTradeInfo& trade : result.extended_trades) {
        interrupt.tick();
        TradeJson entry;
        entry.trade_id = trade.trade_id;
        // Stored lowercased so that select_trades can find the trade by the lowercased query side.
        entry.side_lower = ascii_lower(trade.side);
        entry.full = compact(trade, interrupt);
        if (trade.intrabar_data) {
            // The listed form is a copy with intrabar_data cleared. Trades without intrabar data
            // share one text for both forms.
            dashboard::ExtendedTradeInfo listed = trade;
            listed.intrabar_data.reset();
            entry.listed = compact(listed, interrupt);
        } else {
            entry.listed = entry.full;
        }
        data.trades.push_back(std::move(entry));
    }
    return data;
}

}  // namespace zentho::server
