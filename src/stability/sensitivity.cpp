// Parameter importance from the spread of performance figures.
#include "stability/sensitivity.hpp"

#include <cmath>

namespace zentho::stability {

ImportanceTally::ImportanceTally(double base_performance, size_t parameters) : base_performance_(base_performance) {
    result_.performance_variance.reserve(parameters);
}

void ImportanceTally::add(std::string name, std::span<const double> figures) {
    double deviation = 0.0;
    if (!figures.empty()) {
        double sum = 0.0;
        for (double x : figures) sum += std::fabs(x - base_performance_);
        deviation = sum / static_cast<double>(figures.size());
    }
    // A name given again (two keys of one text) replaces its earlier figures, as in a map.
    result_.performance_variance.insert_or_assign(std::move(name), deviation);
}

SensitivityResult ImportanceTally::finish(Interrupt& interrupt) && {
    // Summed from the deviations that stand: a replaced NaN or huge figure leaves no trace.
    double total = 0.0;
    for (const auto& entry : result_.performance_variance) {
        interrupt.tick(4);
        total += entry.second;
    }
    result_.importance_scores.reserve(result_.performance_variance.size());
    for (const auto& [name, deviation] : result_.performance_variance) {
        interrupt.tick(16);  // an entry in a map
        result_.importance_scores.emplace(name, total > 0.0 ? deviation / total * 100.0 : 0.0);
    }
    return std::move(result_);
}

SensitivityResult SensitivityEngine::analyze_importance(double base_performance, const Variations& variations,
                                                         Interrupt& interrupt) const {
    ImportanceTally tally(base_performance, variations.size());
    for (const auto& [name, figures] : variations) {
        interrupt.tick(16 + figures.size() / 4);  // an entry in a map, a nanosecond or so a figure
        tally.add(name, figures);
    }
    return std::move(tally).finish(interrupt);
}

}  // namespace zentho::stability
