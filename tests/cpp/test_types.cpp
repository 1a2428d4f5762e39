// Operations of the shared records.
#include "core/types.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace zentho;

struct UnrealizedCase {
    Side side;
    double entry_price, size, price, multiplier, expected;
};

// The expected values match (price - entry_price) × size × multiplier, negated for Short and 0 for
// Flat. Long at 103: 3 × 2 × 1 = 6. Long at 97 with multiplier 50: -3 × 2 × 50 = -300. direction
// is set but does not change the results.
TEST(Position, UnrealizedPnlFollowsTheSide) {
    const UnrealizedCase cases[] = {
        {Side::Long, 100.0, 2.0, 103.0, 1.0, 6.0},
        {Side::Short, 100.0, 2.0, 103.0, 1.0, -6.0},
        {Side::Long, 100.0, 2.0, 97.0, 50.0, -300.0},
        {Side::Short, 100.0, 2.0, 97.0, 50.0, 300.0},
        {Side::Flat, 100.0, 2.0, 103.0, 1.0, 0.0},
    };
    for (const auto& c : cases) {
        Position position;
        position.side = c.side;
        position.entry_price = c.entry_price;
        position.size = c.size;
        position.direction = 1;  // never consulted
        EXPECT_DOUBLE_EQ(position.unrealized_pnl(c.price, c.multiplier), c.expected) << types::side_text(c.side);
    }
}

// A default Position is flat and returns exactly 0 even when price times multiplier would
// overflow. An open Long passes NaN and infinity through.
TEST(Position, FlatAndNonFinite) {
    Position flat;
    EXPECT_FALSE(flat.is_open());
    EXPECT_EQ(flat.unrealized_pnl(1e300, 1e300), 0.0);
    Position open;
    open.side = Side::Long;
    open.size = 1.0;
    EXPECT_TRUE(open.is_open());
    EXPECT_TRUE(std::isnan(open.unrealized_pnl(NAN, 1.0)));
    EXPECT_TRUE(std::isinf(open.unrealized_pnl(INFINITY, 1.0)));
}

// Every reason from 0 to exit_reason_count - 1 maps to its name and back. Lookup is
// case-sensitive, so "takeprofit" is not found.
TEST(ExitReason, NamesRoundTrip) {
    for (int i = 0; i < types::exit_reason_count; ++i) {
        const auto reason = static_cast<ExitReason>(i);
        EXPECT_EQ(types::exit_reason_from_name(types::exit_reason_name(reason)), reason);
    }
    EXPECT_EQ(types::exit_reason_name(ExitReason::MinProfitReached), "MinProfitReached");
    EXPECT_FALSE(types::exit_reason_from_name("takeprofit").has_value());
}

// direction compares the side text exactly. Only "long" gives 1 and only "short" gives -1; any
// other case, an empty string or a padded value gives 0.
TEST(TradeResult, DirectionComparesTheSideExactly) {
    TradeResult trade;
    const std::pair<const char*, int> cases[] = {{"long", 1}, {"short", -1}, {"Long", 0}, {"", 0}, {" long", 0}};
    for (const auto& [side, direction] : cases) {
        trade.side = side;
        EXPECT_EQ(trade.direction(), direction) << side;
    }
}
