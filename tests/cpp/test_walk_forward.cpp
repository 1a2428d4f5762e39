// Walk-forward windows in both modes, their edges and limits, and walk-forward efficiency.
#include "stability/walk_forward.hpp"

#include "base/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace zentho;
using namespace zentho::stability;

namespace {

constexpr uint64_t top = std::numeric_limits<uint64_t>::max();

}  // namespace

// Each expected window lists where training starts and ends, then where testing starts and ends,
// and testing begins where training ends. Rolling mode moves the training start by step, while
// anchored mode keeps it at 0 and lets training grow. A window is kept only while its test end
// stays within total. With step 15, a fourth window at start 45 would end at 105, so three remain.
// Ranges near 2^64 must not wrap: in "near the top", the next start of 15 would end past top, so
// three windows remain.
TEST(WalkForward, Windows) {
    struct Case {
        const char* name;
        uint64_t total, train, test, step;
        bool anchored;
        std::vector<WfaWindow> windows;
    };
    const Case cases[] = {
        {"rolling", 100, 50, 10, 10, false,
         {{0, 50, 50, 60}, {10, 60, 60, 70}, {20, 70, 70, 80}, {30, 80, 80, 90}, {40, 90, 90, 100}}},
        {"anchored", 100, 50, 10, 10, true,
         {{0, 50, 50, 60}, {0, 60, 60, 70}, {0, 70, 70, 80}, {0, 80, 80, 90}, {0, 90, 90, 100}}},
        {"rolling, a step that leaves a remainder", 100, 50, 10, 15, false,
         {{0, 50, 50, 60}, {15, 65, 65, 75}, {30, 80, 80, 90}}},
        {"anchored, a step that leaves a remainder", 100, 50, 10, 15, true,
         {{0, 50, 50, 60}, {0, 65, 65, 75}, {0, 80, 80, 90}}},
        {"exact fit, rolling", 60, 50, 10, 1, false, {{0, 50, 50, 60}}},
        {"exact fit, anchored", 60, 50, 10, 1, true, {{0, 50, 50, 60}}},
        {"one too long, rolling", 59, 50, 10, 1, false, {}},
        {"one too long, anchored", 59, 50, 10, 1, true, {}},
        {"a step past what is left", 100, 50, 10, 41, false, {{0, 50, 50, 60}}},
        {"a step past what is left, anchored", 100, 50, 10, 41, true, {{0, 50, 50, 60}}},
        {"no training range", 3, 0, 1, 1, false, {{0, 0, 0, 1}, {1, 1, 1, 2}, {2, 2, 2, 3}}},
        {"no test range", 3, 2, 0, 1, true, {{0, 2, 2, 2}, {0, 3, 3, 3}}},
        {"empty series", 0, 0, 0, 1, false, {{0, 0, 0, 0}}},
        {"a zero step is never taken when nothing fits", 10, 6, 5, 0, false, {}},
        {"a sum past 2^64", top, top, 1, 1, false, {}},
        {"near the top", top, top - 11, 1, 5, false,
         {{0, top - 11, top - 11, top - 10}, {5, top - 6, top - 6, top - 5}, {10, top - 1, top - 1, top}}},
        {"near the top, anchored", top, top - 11, 1, 5, true,
         {{0, top - 11, top - 11, top - 10}, {0, top - 6, top - 6, top - 5}, {0, top - 1, top - 1, top}}},
        {"a step of 2^64 - 1", top, 1, 1, top, true, {{0, 1, 1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WalkForwardAnalyzer{}.get_windows(c.total, c.train, c.test, c.step, c.anchored), c.windows);
    }
}

// A zero step is refused only when at least one window fits; the "nothing fits" case above returns
// empty instead. With total max_windows + 7, a window length of 3 + 4 = 7 and step 1, starts run
// from 0 to max_windows. That is max_windows + 1 windows, one over the limit. total top with empty
// ranges would give 2^64 windows.
TEST(WalkForward, RefusedWindowRequests) {
    struct Case {
        uint64_t total, train, test, step;
        const char* message;
    };
    const Case cases[] = {
        {100, 50, 10, 0, "step_size must be at least 1"},
        {60, 50, 10, 0, "step_size must be at least 1"},
        {top, 0, 0, 1, "get_windows would return more than 100000000 windows"},
        // room for exactly one window more than the limit
        {WalkForwardAnalyzer::max_windows + 7, 3, 4, 1, "get_windows would return more than 100000000 windows"},
    };
    for (const Case& c : cases) {
        for (bool anchored : {false, true}) {
            try {
                WalkForwardAnalyzer{}.get_windows(c.total, c.train, c.test, c.step, anchored);
                ADD_FAILURE() << "no error for " << c.message;
            } catch (const Error& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Value);
                EXPECT_EQ(e.message(), c.message);
            }
        }
    }
}

// The expected values equal the out-of-sample return divided by the in-sample return: 0.1 / 0.2 =
// 0.5, and the sign follows the quotient. An in-sample return of 0 or -0 yields 0 rather than a
// division result, and NaN in either argument yields NaN.
TEST(WalkForward, Efficiency) {
    struct Case {
        double is_return, oos_return, wfe;
    };
    const Case cases[] = {
        {0.0, 0.3, 0.0}, {-0.0, 0.3, 0.0}, {0.2, 0.1, 0.5}, {-0.2, 0.1, -0.5}, {0.5, -0.25, -0.5},
    };
    for (const Case& c : cases) EXPECT_EQ(WalkForwardAnalyzer{}.calculate_wfe(c.is_return, c.oos_return), c.wfe);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(WalkForwardAnalyzer{}.calculate_wfe(nan, 0.1)));
    EXPECT_TRUE(std::isnan(WalkForwardAnalyzer{}.calculate_wfe(0.1, nan)));
}
