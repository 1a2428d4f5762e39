// The bars of a CSV price file in time order, stored column by column with a presence bit per
// feature cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/interrupt.hpp"

namespace zentho::graph_backtester {

// One bar with its features by name; `BarTable::bar` builds it for callers that want a map.
struct FeatureBar {
    int64_t timestamp = 0;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;
    std::unordered_map<std::string, double> features;
};

struct BarPrices {
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;
};

// The bars of one file in ascending time order (equal times in file order). A feature is a column
// slot: one per distinct feature name; a bar either has a value in a slot or lacks it (its cell did
// not read as a number). Values and presence bits are flat arrays, so a million bars cost about
// (56 + 8 * slots) bytes each.
class BarTable {
public:
    std::size_t size() const noexcept { return timestamps_.size(); }
    bool empty() const noexcept { return timestamps_.empty(); }

    std::span<const int64_t> timestamps() const noexcept { return timestamps_; }
    int64_t timestamp(std::size_t row) const { return timestamps_.at(row); }
    const BarPrices& prices(std::size_t row) const { return prices_.at(row); }

    // Distinct feature names, one per slot, in order of first appearance in the header.
    const std::vector<std::string>& feature_names() const noexcept { return feature_names_; }
    std::size_t feature_count() const noexcept { return feature_names_.size(); }
    // Whether the bar at `row` has a value in `slot`. Out-of-range arguments give false.
    bool has_feature(std::size_t row, std::size_t slot) const noexcept;
    // The value in `slot`, or nothing when the bar lacks it or the arguments are out of range.
    std::optional<double> feature(std::size_t row, std::size_t slot) const noexcept;
    // The number of (bar, slot) pairs that hold a value.
    std::size_t present_feature_values() const noexcept;

    // The bar at `row` with its present features by name. Throws std::out_of_range past the end.
    FeatureBar bar(std::size_t row) const;

private:
    friend class CsvParser;
    void set_feature_slots(std::vector<std::string> names);
    void reserve(std::size_t rows);
    // Appends a bar whose features are all absent and returns a pointer to its feature values.
    double* append(int64_t timestamp, const BarPrices& prices);
    void mark_present(std::size_t row, std::size_t slot) noexcept;
    // Polls `interrupt` as it sorts and as it moves the rows.
    void sort_by_time(Interrupt& interrupt);
    void move_row(std::size_t to, std::size_t from) noexcept;

    std::vector<int64_t> timestamps_;
    std::vector<BarPrices> prices_;
    std::vector<std::string> feature_names_;
    std::vector<double> feature_values_;  // row-major, feature_count() per row
    std::vector<uint64_t> feature_bits_;   // bit row * feature_count() + slot: the value is present
};

}  // namespace zentho::graph_backtester
