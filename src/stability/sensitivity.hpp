// Parameter importance: how far the measured performance moves when each parameter is varied.
#pragma once

#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/interrupt.hpp"

namespace zentho::stability {

struct SensitivityResult {
    // Per parameter, its share of the summed deviations, in percent; 0 when that sum is not positive.
    std::unordered_map<std::string, double> importance_scores;
    // Per parameter, the mean absolute deviation of its figures from the base performance.
    std::unordered_map<std::string, double> performance_variance;
};

// The figures measured for each tried value of a parameter, by parameter name.
using Variations = std::unordered_map<std::string, std::vector<double>>;

// The analysis one parameter at a time, for a caller that reads the figures of each in turn: a
// million parameters held as a Variations take longer to free than to analyze.
class ImportanceTally {
public:
    // `parameters`: how many will be added, when known (their room is made at once).
    explicit ImportanceTally(double base_performance, size_t parameters = 0);
    // A name added again replaces its earlier figures.
    void add(std::string name, std::span<const double> figures);
    // The result, as SensitivityEngine::analyze_importance describes it; `interrupt` is polled
    // along the parameters.
    SensitivityResult finish(Interrupt& interrupt = Interrupt::none()) &&;

private:
    double base_performance_;
    SensitivityResult result_;
};

// Stateless.
class SensitivityEngine {
public:
    // Fails only by what `interrupt` throws (polled along the parameters): a NaN figure gives its
    // parameter a NaN deviation and every score 0.0. The total is summed in the map's iteration
    // order, so the scores' last bits may vary between maps.
    SensitivityResult analyze_importance(double base_performance, const Variations& variations,
                                         Interrupt& interrupt = Interrupt::none()) const;
};

}  // namespace zentho::stability
