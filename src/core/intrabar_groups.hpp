// The finer bars of each main bar of an intrabar run, all in one buffer: a group is a run of it, and
// groups may overlap (main bars whose windows overlap share bars).
#pragma once

#include "core/series.hpp"
#include "core/types.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace zentho {

class IntrabarGroups {
public:
    struct Range {
        size_t first = 0;
        size_t count = 0;
    };

    IntrabarGroups() = default;
    IntrabarGroups(SeriesVector<Bar> bars, std::vector<Range> ranges) : bars_(std::move(bars)), ranges_(std::move(ranges)) {}
    // Groups given one by one.
    explicit IntrabarGroups(const std::vector<std::vector<Bar>>& groups) {
        for (const std::vector<Bar>& group : groups) {
            ranges_.push_back({bars_.size(), group.size()});
            bars_.insert(bars_.end(), group.begin(), group.end());
        }
    }

    size_t size() const noexcept { return ranges_.size(); }
    bool empty() const noexcept { return ranges_.empty(); }
    std::span<const Bar> operator[](size_t index) const noexcept {
        const Range& range = ranges_[index];
        return {bars_.data() + range.first, range.count};
    }
    std::span<const Bar> back() const noexcept { return (*this)[size() - 1]; }
    void clear() noexcept {
        bars_ = SeriesVector<Bar>();
        ranges_.clear();
    }

private:
    SeriesVector<Bar> bars_;
    std::vector<Range> ranges_;
};

}  // namespace zentho
