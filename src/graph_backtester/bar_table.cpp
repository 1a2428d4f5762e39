// The bars of a CSV price file in time order.
#include "graph_backtester/bar_table.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <utility>

namespace zentho::graph_backtester {

namespace {

// The bit index splits into a word and a bit: index 70 is word 1, bit 6. The word must already
// exist.
void set_bit(std::vector<uint64_t>& bits, std::size_t index, bool value) noexcept {
    const uint64_t mask = uint64_t{1} << (index % 64);
    if (value) {
        bits[index / 64] |= mask;
    } else {
        bits[index / 64] &= ~mask;
    }
}

bool get_bit(const std::vector<uint64_t>& bits, std::size_t index) noexcept {
    return (bits[index / 64] >> (index % 64)) & 1U;
}

// The rows in time order, equal times in file order, as (key, row) pairs: a least-significant-digit
// radix sort, stable by nature, 11 bits a pass, skipping the digits all times share (the high bits of
// times close together). Each pass polls along the rows, where a comparison sort would not poll at all.
std::vector<std::pair<uint64_t, std::size_t>> rows_by_time(std::span<const int64_t> times, Interrupt& interrupt) {
    // Six passes of 11 bits cover all 64 bits; the last pass, at shift 55, sees only 9 of them.
    constexpr int digit_bits = 11;
    constexpr uint64_t digit_mask = (uint64_t{1} << digit_bits) - 1;
    // The interrupt is ticked once per 65536 rows rather than once per row.
    constexpr std::size_t chunk = std::size_t{1} << 16;
    const std::size_t rows = times.size();
    std::vector<std::pair<uint64_t, std::size_t>> order(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        // Flipping the top bit maps -1 to 0x7FFF… and 0 to 0x8000…, so negatives sort first.
        order[row] = {static_cast<uint64_t>(times[row]) ^ (uint64_t{1} << 63), row};  // unsigned order = signed order
    }
    std::vector<std::pair<uint64_t, std::size_t>> moved(rows);
    for (int shift = 0; shift < 64; shift += digit_bits) {
        std::array<std::size_t, digit_mask + 1> next{};  // counts of each digit, then where its next row goes
        for (std::size_t first = 0; first < rows; first += chunk) {
            const std::size_t end = std::min(first + chunk, rows);
            for (std::size_t i = first; i < end; ++i) ++next[(order[i].first >> shift) & digit_mask];
            interrupt.tick(end - first);
        }
        // When one digit holds every row, the pass would not change the order, so it is skipped.
        // With no rows, 0 is found at once, so every pass is skipped.
        if (std::find(next.begin(), next.end(), rows) != next.end()) continue;
        std::size_t placed = 0;
        // An exclusive prefix sum turns counts into start positions: counts {3, 0, 2} become {0,
        // 3, 3}.
        for (std::size_t& place : next) placed += std::exchange(place, placed);
        for (std::size_t first = 0; first < rows; first += chunk) {
            const std::size_t end = std::min(first + chunk, rows);
            // Rows are scattered in their current order, and each digit's place only moves
            // forward, so equal digits keep their relative order.
            for (std::size_t i = first; i < end; ++i) moved[next[(order[i].first >> shift) & digit_mask]++] = order[i];
            interrupt.tick(4 * (end - first));
        }
        // After the swap, `moved` holds stale pairs that the next pass overwrites.
        order.swap(moved);
    }
    return order;
}

}  // namespace


// The bounds are checked before the bit is read, so out-of-range arguments never index the bit
// array.
bool BarTable::has_feature(std::size_t row, std::size_t slot) const noexcept {
    const std::size_t slots = feature_names_.size();
    return row < size() && slot < slots && get_bit(feature_bits_, row * slots + slot);
}

std::size_t BarTable::present_feature_values() const noexcept {
    std::size_t total = 0;  // bits past the last row are always 0
    for (const uint64_t word : feature_bits_) total += static_cast<std::size_t>(std::popcount(word));
    return total;
}

std::optional<double> BarTable::feature(std::size_t row, std::size_t slot) const noexcept {
    if (!has_feature(row, slot)) return std::nullopt;
    return feature_values_[row * feature_names_.size() + slot];
}

// prices_.at throws past the end, so the plain timestamps_ index that follows is in range.
FeatureBar BarTable::bar(std::size_t row) const {
    const BarPrices& p = prices_.at(row);
    FeatureBar out{timestamps_[row], p.open, p.high, p.low, p.close, p.volume, {}};
    for (std::size_t slot = 0; slot < feature_names_.size(); ++slot) {
        if (std::optional<double> value = feature(row, slot)) out.features.emplace(feature_names_[slot], *value);
    }
    return out;
}

void BarTable::set_feature_slots(std::vector<std::string> names) { feature_names_ = std::move(names); }

void BarTable::reserve(std::size_t rows) {
    timestamps_.reserve(rows);
    prices_.reserve(rows);
    feature_values_.reserve(rows * feature_names_.size());
    feature_bits_.reserve(rows * feature_names_.size() / 64 + 1);
}

// The returned pointer lasts only until the next append, since the resize may reallocate
// feature_values_.
double* BarTable::append(int64_t timestamp, const BarPrices& prices) {
    const std::size_t slots = feature_names_.size();
    timestamps_.push_back(timestamp);
    prices_.push_back(prices);
    feature_values_.resize(feature_values_.size() + slots, std::numeric_limits<double>::quiet_NaN());
    // Rounds up to whole words: 3 rows of 5 slots need 15 bits, which is 1 word; 13 rows need 65
    // bits, which is 2 words.
    const std::size_t bits_needed = (timestamps_.size() * slots + 63) / 64;
    if (feature_bits_.size() < bits_needed) feature_bits_.resize(bits_needed, 0);
    return feature_values_.data() + (timestamps_.size() - 1) * slots;
}

void BarTable::mark_present(std::size_t row, std::size_t slot) noexcept {
    set_bit(feature_bits_, row * feature_names_.size() + slot, true);
}

// Copies row `from` over row `to` and leaves `from` unchanged. The bits go one by one because a
// row's bits need not start on a word boundary.
void BarTable::move_row(std::size_t to, std::size_t from) noexcept {
    const std::size_t slots = feature_names_.size();
    timestamps_[to] = timestamps_[from];
    prices_[to] = prices_[from];
    std::copy_n(feature_values_.begin() + static_cast<std::ptrdiff_t>(from * slots), slots,
                feature_values_.begin() + static_cast<std::ptrdiff_t>(to * slots));
    for (std::size_t slot = 0; slot < slots; ++slot) {
        set_bit(feature_bits_, to * slots + slot, get_bit(feature_bits_, from * slots + slot));
    }
}

void BarTable::sort_by_time(Interrupt& interrupt) {
    // Already-sorted data returns before any allocation or polling.
    if (std::is_sorted(timestamps_.begin(), timestamps_.end())) return;
    const std::size_t rows = size();
    const std::size_t slots = feature_names_.size();
    // order[i].second is the old row that belongs at position i.
    const std::vector<std::pair<uint64_t, std::size_t>> order = rows_by_time(timestamps_, interrupt);

    // Apply the permutation in place, cycle by cycle, holding one row aside.
    std::vector<bool> placed(rows, false);
    std::vector<double> held_values(slots);
    std::vector<bool> held_bits(slots);
    for (std::size_t start = 0; start < rows; ++start) {
        interrupt.tick();
        // Rows already moved by an earlier cycle, and rows already in place, are skipped.
        if (placed[start] || order[start].second == start) continue;
        const int64_t held_time = timestamps_[start];
        const BarPrices held_prices = prices_[start];
        for (std::size_t slot = 0; slot < slots; ++slot) {
            held_values[slot] = feature_values_[start * slots + slot];
            held_bits[slot] = get_bit(feature_bits_, start * slots + slot);
        }
        std::size_t to = start;
        // Follows a cycle. With sources [2, 0, 1] and start 0, row 0 is held, row 2 moves to 0,
        // row 1 moves to 2, and the loop stops when the next source is 0.
        for (;;) {
            placed[to] = true;
            const std::size_t from = order[to].second;
            if (from == start) break;
            interrupt.tick(8 + slots);  // a row read from afar, a few ns a slot
            move_row(to, from);
            to = from;
        }
        // The held start row fills the cycle's last position, which is 1 in the example above.
        timestamps_[to] = held_time;
        prices_[to] = held_prices;
        for (std::size_t slot = 0; slot < slots; ++slot) {
            feature_values_[to * slots + slot] = held_values[slot];
            set_bit(feature_bits_, to * slots + slot, held_bits[slot]);
        }
    }
}

}  // namespace zentho::graph_backtester
