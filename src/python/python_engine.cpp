// The Python class `TradingEngine`: one backtest engine and its run methods.
#include "python/python_engine.hpp"

#include "python/data_converter.hpp"
#include "python/exit_controller.hpp"
#include "python/py_interrupt.hpp"
#include "python/types.hpp"

#include "core/backtest_runner.hpp"
#include "core/intrabar_runner.hpp"
#include "core/portfolio.hpp"

namespace zentho::py {

namespace {

// Every run starts from a reset engine, and a run that fails or is interrupted leaves it reset, so
// nothing of a failed run remains.
template <class Run>
BacktestResult reset_on_failure(BaseTradingEngine& engine, Run&& run) {
    engine.reset();
    try {
        return run();
    } catch (...) {
        engine.reset();
        throw;
    }
}

// The bars are copied before the strategy runs: its Python code may change the caller's arrays.
BacktestResult strategy_backtest(BaseTradingEngine& engine, PyObject* strategy, PyObject* data) {
    return reset_on_failure(engine, [&] {
        Interrupt interrupt = python_interrupt();
        const BarColumns columns(data);
        const BarColumnsCopy bars(columns.view(), interrupt);
        const StrategySignals signals = collect_strategy_signals(strategy, columns, interrupt);
        if (signals.plain) return zentho::execute_backtest(engine, bars.view(), *signals.plain, interrupt);
        return zentho::execute_backtest(engine, bars.view(), signals.enhanced, interrupt);
    });
}

BacktestResult execute_backtest(BaseTradingEngine& engine, const Args& args) {
    return strategy_backtest(engine, args.object(0), args.object(1));
}

// The columns are read where they lie: between reading and using them no Python code runs but the
// signal handlers of a Ctrl+C poll, which would have to change the caller's arrays on purpose.
BacktestResult run_with_signals(BaseTradingEngine& engine, const Args& args) {
    const std::string column = args.get<std::string>(1);
    return reset_on_failure(engine, [&] {
        Interrupt interrupt = python_interrupt();
        const BarColumns bars(args.object(0));
        const SignalValues signals(args.object(0), column, interrupt);
        return zentho::run_with_signals(engine, bars.view(), signals.column(), interrupt);
    });
}

BacktestResult run_intrabar_backtest(BaseTradingEngine& engine, const Args& args) {
    return reset_on_failure(engine, [&] {
        Interrupt interrupt = python_interrupt();
        const BarColumns main_columns(args.object(1));
        const std::vector<Bar> main_bars = main_columns.to_bars(interrupt);
        IntrabarGroups groups;
        if (args.given(2) && args.object(2) != Py_None) {
            const BarColumns intrabar_columns(args.object(2));
            groups = group_intrabar_bars(main_bars, intrabar_columns.view(), interrupt);
        }
        const std::vector<EnhancedSignal> signals =
            collect_strategy_signals(args.object(0), main_columns, interrupt).take_records(interrupt);
        return zentho::run_intrabar_backtest(engine, main_bars, signals, std::move(groups), interrupt);
    });
}

// Holds the engine exclusively like every run, but only reads it: each strategy runs on an engine
// of its own, so a failing strategy leaves this one as it was.
MultiStrategyResult run_multi_strategy(BaseTradingEngine& engine, const Args& args) {
    PyObject* list = args.object(0);
    if (!PyList_Check(list)) raise_wrong_type(args.context(0), "list", list);
    // The strategies as the list held them at the call: a strategy may change the list meanwhile.
    std::vector<PyRef> strategies;
    strategies.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        strategies.push_back(PyRef::borrow(PyList_GET_ITEM(list, i)));
    }
    PyObject* data = args.object(1);
    auto names = args.get<std::optional<std::vector<std::string>>>(2);
    auto weights = args.get<std::optional<std::vector<double>>>(3);

    BarColumns{data};  // refuses bad data before any strategy is asked for signals
    const PortfolioPlan plan = plan_portfolio(strategies.size(), std::move(names), std::move(weights));
    return run_portfolio(engine, plan, [&](size_t index, BaseTradingEngine& allocated) {
        return strategy_backtest(allocated, strategies[index].get(), data);
    });
}

void reset(BaseTradingEngine& engine, const Args&) { engine.reset(); }

BacktestResult generate_result(const BaseTradingEngine& engine, const Args&) { return engine.generate_result(); }

void set_exit_controller(BaseTradingEngine& engine, const Args& args) {
    engine.exit_controller = args.get<ExitController>(0);
}

void remove_exit_controller(BaseTradingEngine& engine, const Args&) { engine.exit_controller.reset(); }

bool has_exit_controller(const BaseTradingEngine& engine, const Args&) { return engine.exit_controller.has_value(); }

ExitStatistics get_exit_statistics(const BaseTradingEngine& engine, const Args&) { return engine.exit_stats; }

void reset_exit_statistics(BaseTradingEngine& engine, const Args&) { engine.exit_stats = ExitStatistics{}; }

}  // namespace

void PythonClass<BaseTradingEngine>::define(ClassDef<BaseTradingEngine>& definition) {
    definition
        .doc("🐍 Python Trading Engine - CPython API Wrapper\n"
             "This struct wraps the base engine and provides Python-compatible methods")
        .constructor("(initial_capital=100000.0, commission=0.0, slippage=0.0, contract_size=1.0, "
                     "enable_dynamic_tp_sl=True, exit_controller=None)",
                     [](const Args& args) {
                         const double initial_capital = args.get<double>(0);
                         const double commission = args.get<double>(1);
                         const double slippage = args.get<double>(2);
                         const double contract_size = args.get<double>(3);
                         const bool dynamic_levels = args.get<bool>(4);
                         std::optional<ExitController> controller = args.get<std::optional<ExitController>>(5);
                         return BaseTradingEngine(initial_capital, commission, slippage, contract_size, dynamic_levels,
                                                  std::move(controller));
                     })
        .method<&execute_backtest>("execute_backtest", "($self, strategy, data)",
                                   "🔥 Main Backtesting Method - Complete Strategy Execution")
        .method<&run_with_signals>("run_with_signals", "($self, data, signal_column=\"signal\")",
                                   "🔥 Run with Pre-Generated Signals (Simple OHLC-based simulation)\n"
                                   "Uses basic TP/SL logic based on bar High/Low without real intrabar data")
        .method<&run_intrabar_backtest>("run_intrabar_backtest", "($self, strategy, main_data, intrabar_data=None)",
                                        "🔥 Intrabar Backtesting with High-Precision Execution\n"
                                        "Uses real minute-level data for accurate TP/SL execution within bars")
        .method<&run_multi_strategy>("run_multi_strategy",
                                     "($self, strategies, data, strategy_names=None, allocation_weights=None)",
                                     "🔥 Multi-Strategy Portfolio Backtesting")
        .method<&reset>("reset", "($self)", "Reset engine state")
        .method<&generate_result>("generate_result", "($self)", "Generate basic result (for legacy compatibility)")
        .method<&set_exit_controller>("set_exit_controller", "($self, exit_controller)",
                                      "Устанавливает ExitController для управления выходами из позиций")
        .method<&remove_exit_controller>("remove_exit_controller", "($self)",
                                         "Удаляет ExitController (возвращается к стандартной логике выходов)")
        .method<&has_exit_controller>("has_exit_controller", "($self)", "Проверяет, установлен ли ExitController")
        .method<&get_exit_statistics>("get_exit_statistics", "($self)", "Получает статистику выходов")
        .method<&reset_exit_statistics>("reset_exit_statistics", "($self)", "Сбрасывает статистику выходов");
}

}  // namespace zentho::py
