// Parameter importance: deviations from the base performance and their shares.
#include "stability/sensitivity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

using namespace zentho::stability;

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();

// Copies into an ordered map so the comparison does not depend on hash order.
std::map<std::string, double> sorted(const std::unordered_map<std::string, double>& m) { return {m.begin(), m.end()}; }

}  // namespace

TEST(Sensitivity, DeviationsAndScores) {
    struct Case {
        const char* name;
        double base;
        Variations variations;
        std::map<std::string, double> variance;
        std::map<std::string, double> importance;
    };
    // Worked, "unequal shares": with base 0, fast deviates by 1 and 3 (mean 2) and slow by 6, so
    // the scores are 2/8 = 25 % and 6/8 = 75 %. Likewise a's 0.5 and 1.5 around base 1 give a mean
    // of 0.5. An empty list deviates by 0, and when every deviation is 0 all scores are 0.
    const Case cases[] = {
        {"nothing varied", 1.0, {}, {}, {}},
        {"two equal parameters", 1.0, {{"a", {0.5, 1.5}}, {"b", {1.0, 2.0}}}, {{"a", 0.5}, {"b", 0.5}},
         {{"a", 50.0}, {"b", 50.0}}},
        {"an empty list changes nothing", 1.0, {{"a", {0.5, 1.5}}, {"b", {1.0, 2.0}}, {"c", {}}},
         {{"a", 0.5}, {"b", 0.5}, {"c", 0.0}}, {{"a", 50.0}, {"b", 50.0}, {"c", 0.0}}},
        {"every figure at the base", 2.0, {{"a", {2.0, 2.0}}, {"b", {2.0}}}, {{"a", 0.0}, {"b", 0.0}},
         {{"a", 0.0}, {"b", 0.0}}},
        {"unequal shares", 0.0, {{"fast", {1.0, -3.0}}, {"slow", {-6.0}}}, {{"fast", 2.0}, {"slow", 6.0}},
         {{"fast", 25.0}, {"slow", 75.0}}},
        {"one parameter takes all", -1.0, {{"x", {-1.5, 0.0, -1.0}}}, {{"x", 0.5}}, {{"x", 100.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SensitivityResult r = SensitivityEngine{}.analyze_importance(c.base, c.variations);
        EXPECT_EQ(sorted(r.performance_variance), c.variance);
        EXPECT_EQ(sorted(r.importance_scores), c.importance);
    }
}

TEST(Sensitivity, NaNFiguresGiveNaNDeviationsAndZeroScores) {
    // One NaN figure makes a's deviation NaN, and then every score is 0, b's too, while both names
    // stay in the result. A NaN base gives the same.
    const Variations variations = {{"a", {1.0, nan_value}}, {"b", {3.0}}};
    for (double base : {0.0, nan_value}) {
        const SensitivityResult r = SensitivityEngine{}.analyze_importance(base, variations);
        EXPECT_TRUE(std::isnan(r.performance_variance.at("a")));
        EXPECT_EQ(r.importance_scores.at("a"), 0.0);
        EXPECT_EQ(r.importance_scores.at("b"), 0.0);
        EXPECT_EQ(r.importance_scores.size(), 2u);
    }
}

TEST(Sensitivity, InterruptIsPolledAlongTheParameters) {
    struct Stop {};
    // The callback throws Stop, so reaching a poll shows up as an exception; with 10,000
    // parameters the work passes through the polls.
    zentho::Interrupt stop([](void*) { throw Stop{}; }, nullptr, 1000);
    Variations variations;
    ImportanceTally tally(1.0);
    for (int i = 0; i < 10'000; ++i) {
        variations.emplace("p" + std::to_string(i), std::vector<double>{1.0, 2.0});
        tally.add("p" + std::to_string(i), std::vector<double>{1.0, 2.0});
    }
    EXPECT_THROW(SensitivityEngine{}.analyze_importance(1.0, variations, stop), Stop);
    // finish consumes the tally and polls the same interrupt while it builds the scores.
    EXPECT_THROW(std::move(tally).finish(stop), Stop);  // the scores too, for callers that tally
}
