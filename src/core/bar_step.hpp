// One bar of trading on an engine, in the pieces every driver shares (the bar loop, the intrabar run,
// the RL environments): the exit controller's counters are kept here, so no driver keeps them.
#pragma once

#include "core/base_engine.hpp"
#include "core/types.hpp"

#include <cstdint>

namespace zentho {

// Whether a close on a changed signal is counted in the engine's exit counters. Exits decided by the
// exit check are always counted.
enum class SignalCloseCounting : bool { Uncounted = false, Counted = true };

namespace bar_step {

// Before an open position's exit check: it has been held one more bar.
inline void count_held_bar(BaseTradingEngine& engine) noexcept {
    if (engine.position.side != Side::Flat && engine.exit_controller) ++engine.exit_controller->bars_held;
}

// The exit check of an open position on `bar`: a decided exit is counted and closes the position at
// the bar's time (the trade recorded). True when it closed.
inline bool exit_if_due(BaseTradingEngine& engine, const Bar& bar) {
    if (engine.position.side == Side::Flat) return false;
    const auto exit = engine.check_exit(bar);
    if (!exit) return false;
    engine.exit_stats.record_exit(exit->reason);
    engine.close_and_record(bar.timestamp, exit->reason, exit->price);
    return true;
}

// Whether `signal` asks to leave the open position: anything but the position's own direction.
inline bool signal_leaves(Side side, int32_t signal) noexcept {
    return side != Side::Flat && static_cast<int32_t>(side) != signal;
}

// Closes the open position for a changed signal at `price` (reason Signal), counted when asked.
inline void close_for_signal(BaseTradingEngine& engine, int64_t time, double price, SignalCloseCounting counting) {
    if (counting == SignalCloseCounting::Counted) engine.exit_stats.record_exit(ExitReason::Signal);
    engine.close_and_record(time, ExitReason::Signal, price);
}

// The opening step, for a non-zero signal while flat: opens on signal 1 or -1 at `bar` (entry at its
// close and time) and restarts the controller's counters, also for a signal value that opens nothing.
inline void open(BaseTradingEngine& engine, const EnhancedSignal& signal, const Bar& bar) {
    engine.open_position(signal, bar);
    if (engine.exit_controller) {
        engine.exit_controller->bars_held = 0;
        engine.exit_controller->entry_time = bar.timestamp;
    }
}

// The trading of a bar of a signal-following run: the held-bar count, the exit check, the close on a
// changed signal at the close, and the opening step for a non-zero signal when flat afterwards. The
// bar's equity point is the caller's.
inline void trade_on_signal(BaseTradingEngine& engine, const Bar& bar, const EnhancedSignal& signal,
                            SignalCloseCounting counting) {
    count_held_bar(engine);
    exit_if_due(engine, bar);
    const Side side = engine.position.side;
    const bool leaves = signal_leaves(side, signal.signal);
    if (leaves) close_for_signal(engine, bar.timestamp, bar.close, counting);
    if ((side == Side::Flat || leaves) && signal.signal != 0) open(engine, signal, bar);
}

// An open position closed at the end of the data at `time` and `price` (reason EndOfData; counted
// when asked), after which the capital is the flat account's value.
inline void close_at_end(BaseTradingEngine& engine, int64_t time, double price, SignalCloseCounting counting) {
    if (engine.position.side == Side::Flat) return;
    if (counting == SignalCloseCounting::Counted) engine.exit_stats.record_exit(ExitReason::EndOfData);
    engine.close_and_record(time, ExitReason::EndOfData, price);
    engine.capital = engine.initial_capital + engine.realized_pnl;
}

}  // namespace bar_step

}  // namespace zentho
