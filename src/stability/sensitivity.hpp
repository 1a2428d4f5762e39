// Parameter importance: how far the measured performance moves when each parameter is varied.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace zentho::stability {

struct SensitivityResult {
    // Per parameter, its share of the summed deviations, in percent; 0 when that sum is not positive.
    std::unordered_map<std::string, double> importance_scores;
    // Per parameter, the mean absolute deviation of its figures from the base performance.
    std::unordered_map<std::string, double> performance_variance;
};

// The figures measured for each tried value of a parameter, by parameter name.
using Variations = std::unordered_map<std::string, std::vector<double>>;

// Stateless.
class SensitivityEngine {
public:
    // Never fails: a NaN figure gives its parameter a NaN deviation and every score 0.0. The total
    // is summed in the map's iteration order, so the scores' last bits may vary between maps.
    SensitivityResult analyze_importance(double base_performance, const Variations& variations) const;
};

}  // namespace zentho::stability
