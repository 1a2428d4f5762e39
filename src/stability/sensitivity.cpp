// Parameter importance from the spread of performance figures.
#include "stability/sensitivity.hpp"

#include <cmath>

namespace zentho::stability {

SensitivityResult SensitivityEngine::analyze_importance(double base_performance, const Variations& variations) const {
    SensitivityResult result;
    double total = 0.0;
    for (const auto& [name, figures] : variations) {
        double deviation = 0.0;
        if (!figures.empty()) {
            double sum = 0.0;
            for (double x : figures) sum += std::fabs(x - base_performance);
            deviation = sum / static_cast<double>(figures.size());
            total += deviation;
        }
        result.performance_variance.emplace(name, deviation);
    }
    for (const auto& [name, deviation] : result.performance_variance) {
        result.importance_scores.emplace(name, total > 0.0 ? deviation / total * 100.0 : 0.0);
    }
    return result;
}

}  // namespace zentho::stability
