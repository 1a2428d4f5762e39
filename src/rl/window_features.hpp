// What the RL environments show an agent of the bars: five features per window bar relative to a
// reference close, as a flat vector or as the bar nodes of a graph.
#pragma once

#include "core/types.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentho::rl {

inline constexpr size_t features_per_bar = 5;

// Capital in observations is divided by this constant, whatever the initial capital.
inline constexpr double capital_scale = 100000.0;

// A bar series with ln(volume + 1) of every bar, taken once at loading instead of at every step.
struct BarSeries {
    std::vector<Bar> bars;
    std::vector<double> log_volume;

    BarSeries() = default;
    explicit BarSeries(std::vector<Bar> series);
    size_t size() const noexcept { return bars.size(); }
};

// Features are taken relative to close c, or to 1.0 when c is exactly 0.0.
inline double reference_divisor(double close) noexcept { return close == 0.0 ? 1.0 : close; }

// Calls put(value) with open, high, low and close over d, less 1, and then
// put_log_volume(bar index, ln(volume + 1)) for each of bars [end - window, end) in bar order, d
// being the reference divisor of bar end - 1's close. The log volume of a bar never changes, so a
// caller may keep what it made of it while the bar stays in the window.
// Requires 1 <= window <= end <= series.size().
template <class Put, class PutLogVolume>
void put_window(const BarSeries& series, size_t end, size_t window, Put&& put, PutLogVolume&& put_log_volume) {
    // The divisions of a block of bars are done before any of its values is put, so that they
    // overlap instead of each one's latency stalling the put that needs it.
    constexpr size_t block = 8;
    double features[block][4];
    const double d = reference_divisor(series.bars[end - 1].close);
    for (size_t first = end - window; first < end; first += block) {
        const size_t count = end - first < block ? end - first : block;
        for (size_t j = 0; j < count; ++j) {
            const Bar& b = series.bars[first + j];
            features[j][0] = b.open / d - 1.0;
            features[j][1] = b.high / d - 1.0;
            features[j][2] = b.low / d - 1.0;
            features[j][3] = b.close / d - 1.0;
        }
        for (size_t j = 0; j < count; ++j) {
            for (const double value : features[j]) put(value);
            put_log_volume(first + j, series.log_volume[first + j]);
        }
    }
}

template <class Put>
void put_window(const BarSeries& series, size_t end, size_t window, Put&& put) {
    put_window(series, end, window, put, [&](size_t, double value) { put(value); });
}

enum class NodeType : int64_t { Bar = 0, Portfolio = 1 };

// Node features, edges [from, to] and node types of a graph observation.
struct GraphObservation {
    std::vector<std::array<double, features_per_bar>> x;
    std::vector<std::array<int64_t, 2>> edge_index;
    std::vector<int64_t> node_types;

    void add_node(const std::array<double, features_per_bar>& features, NodeType type);
    void add_edge(size_t from, size_t to);
};

// One bar node per bar of the window that put_window describes, with its five features; no edges.
void add_window_nodes(GraphObservation& graph, const BarSeries& series, size_t end, size_t window);

}  // namespace zentho::rl
