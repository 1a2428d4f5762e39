// What the RL environments show an agent of the bars: five features per window bar relative to a
// reference close, as a flat vector or as the bar nodes of a graph.
#include "rl/window_features.hpp"

#include <cmath>

namespace zentho::rl {

BarSeries::BarSeries(std::vector<Bar> series) : bars(std::move(series)) {
    log_volume.reserve(bars.size());
    for (const Bar& b : bars) log_volume.push_back(std::log(b.volume + 1.0));
}

void GraphObservation::add_node(const std::array<double, features_per_bar>& features, NodeType type) {
    x.push_back(features);
    node_types.push_back(static_cast<int64_t>(type));
}

void GraphObservation::add_edge(size_t from, size_t to) {
    edge_index.push_back({static_cast<int64_t>(from), static_cast<int64_t>(to)});
}

void add_window_nodes(GraphObservation& graph, const BarSeries& series, size_t end, size_t window) {
    std::array<double, features_per_bar> features{};
    size_t filled = 0;
    put_window(series, end, window, [&](double value) {
        features[filled++] = value;
        if (filled == features_per_bar) {
            graph.add_node(features, NodeType::Bar);
            filled = 0;
        }
    });
}

}  // namespace zentho::rl
