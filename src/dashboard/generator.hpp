// Dashboard generation: a finished backtest and the bars it ran on become a DashboardResult.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/interrupt.hpp"
#include "core/bar_columns.hpp"
#include "core/types.hpp"
#include "dashboard/records.hpp"

namespace zentho::dashboard {

// The generator's settings, fixed at construction.
struct DashboardGenerator {
    double initial_capital = 100000.0;  // start of the equity and drawdown curves
    double commission = 0.0;            // kept; no computation reads it
    double slippage = 0.0;              // kept; no computation reads it
    bool use_intrabar_resolution = false;
    double contract_size = 1.0;  // multiplies open profit in the curve and the intrabar paths
};

// Supplies the intrabar bars, or nothing (null); called once, after the order warnings are printed
// and after the last read of the main bars. The columns stay alive until generation ends.
using IntrabarReader = std::function<std::shared_ptr<const BarColumnsView>()>;

// The dashboard of `backtest` over `main_bars`: prints the order warnings, reads the intrabar bars
// (whose failure passes through), builds the extended trades, both curves, the metrics, the monthly
// returns and the trade statistics, and prints the self-check's warnings. Bars are used in the order
// given; intrabar bars are taken to be in ascending time order. `interrupt` is ticked about once
// per bar's worth of work and may throw; nothing is kept between calls.
DashboardResult generate_dashboard(const DashboardGenerator& generator, BacktestResult backtest,
                                   const BarColumnsView& main_bars, const IntrabarReader& read_intrabar,
                                   Interrupt& interrupt = Interrupt::none());

// The same over bars at hand; `intrabar_bars` null for none.
DashboardResult generate_dashboard(const DashboardGenerator& generator, BacktestResult backtest,
                                   std::span<const Bar> main_bars, const std::vector<Bar>* intrabar_bars = nullptr,
                                   Interrupt& interrupt = Interrupt::none());

}  // namespace zentho::dashboard
