// Operations of the shared records.
#include "core/types.hpp"

#include <array>

namespace zentho::types {

// Shorts gain as the price falls: entry 100, price 95, size 2 and multiplier 10 give 100 for Short
// and −100 for Long.
double Position::unrealized_pnl(double price, double multiplier) const noexcept {
    switch (side) {
        case Side::Short: return ((entry_price - price) * size) * multiplier;
        case Side::Long: return ((price - entry_price) * size) * multiplier;
        case Side::Flat: break;
    }
    // Flat gives 0, and so does any side value outside the three enumerators.
    return 0.0;
}

std::string_view exit_reason_name(ExitReason reason) noexcept {
    const auto index = static_cast<size_t>(reason);
    // A value past the table, such as one cast from an out-of-range integer, gives an empty view.
    return index < exit_reason_names.size() ? exit_reason_names[index] : std::string_view{};
}

std::optional<ExitReason> exit_reason_from_name(std::string_view name) noexcept {
    for (size_t i = 0; i < exit_reason_names.size(); ++i) {
        // The match is exact and case-sensitive; the table index is the enumerator's value because
        // the names are listed in value order.
        if (exit_reason_names[i] == name) return static_cast<ExitReason>(i);
    }
    return std::nullopt;
}

DrawdownSeries::DrawdownSeries(std::initializer_list<DrawdownPoint> points) {
    SeriesVector<int64_t> times;
    SeriesVector<double> values;
    times.reserve(points.size());
    values.reserve(points.size());
    for (const DrawdownPoint& point : points) {
        // Index i of both columns holds the i-th point.
        times.push_back(point.timestamp);
        values.push_back(point.drawdown);
    }
    timestamps = Series<int64_t>(std::move(times));
    drawdowns = Series<double>(std::move(values));
}

int32_t TradeResult::direction() const noexcept {
    if (side == "long") return 1;
    if (side == "short") return -1;
    return 0;
}

}  // namespace zentho::types
