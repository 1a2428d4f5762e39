// DashboardState and its body cache.
#include "server/state.hpp"

namespace zentho::server {

// Indexes keep stored order, and repeated keys keep every match: trade ids 7, 9, 7 give by_id[7] =
// {0, 2}.
HeldData::HeldData(ApiData held) : data(std::move(held)) {
    for (uint32_t i = 0; i < data.trades.size(); ++i) {
        by_side[data.trades[i].side_lower].push_back(i);
        by_id[data.trades[i].trade_id].push_back(i);
    }
}

const CompressedPrefix& HeldData::prefix(CachedRoute route, Coding coding, std::initializer_list<std::string_view> parts,
                                         Interrupt& interrupt) const {
    // Each (route, coding) pair has its own slot, laid out route-major, the same layout BodyCache
    // uses for its entries.
    const size_t slot = static_cast<size_t>(route) * coding_count + static_cast<size_t>(coding);
    // A failed making (it throws) leaves the flag unset, so the next request tries again.
    std::call_once(prefix_made_[slot],
                   [&] { prefixes_[slot] = std::make_unique<const CompressedPrefix>(coding, parts, interrupt); });
    // Concurrent callers for one slot wait inside call_once, so once it returns normally the
    // pointer is set.
    return *prefixes_[slot];
}

Interrupt DashboardState::interrupt() const noexcept {
    return Interrupt(
        [](void* state) {
            if (static_cast<const DashboardState*>(state)->stopping_.load(std::memory_order_relaxed)) {
                throw ServerStopping();
            }
        },
        const_cast<DashboardState*>(this));
}

void DashboardState::store(ApiData data) {
    // Built before the lock is taken, so the lock covers only the pointer swap; clearing the cache
    // drops bodies made from the earlier data.
    auto held = std::make_shared<const HeldData>(std::move(data));
    std::lock_guard lock(mutex_);
    held_ = std::move(held);
    cache_.clear();
}

std::shared_ptr<const HeldData> DashboardState::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::shared_ptr<const std::string> BodyCache::get(CachedRoute route, Coding coding, int64_t second,
                                                  const Builder& build) {
    Entry& entry = entries_[static_cast<size_t>(route) * coding_count + static_cast<size_t>(coding)];
    {
        std::unique_lock lock(entry.mutex);
        // The very first body: one request builds it and the others wait, rather than all
        // compressing the same large body at once.
        entry.built.wait(lock, [&] { return !entry.building || entry.body; });
        // Returned when fresh, or when another request is already rebuilding: with a body from
        // second 100 and requests for 101, the first rebuilds and the rest get the 100 body.
        if (entry.body && (entry.second >= second || entry.building)) return entry.body;
        entry.building = true;
    }
    std::shared_ptr<const std::string> body;
    try {
        // Runs without the lock so readers can take the stale body meanwhile.
        body = std::make_shared<const std::string>(build());
    } catch (...) {
        std::lock_guard lock(entry.mutex);
        entry.building = false;
        entry.built.notify_all();
        throw;
    }
    std::lock_guard lock(entry.mutex);
    entry.building = false;
    // A body for an earlier second than the stored one is still returned to its caller but not
    // kept.
    if (second >= entry.second) entry.body = body, entry.second = second;
    entry.built.notify_all();
    return body;
}

void BodyCache::clear() {
    for (Entry& entry : entries_) {
        std::lock_guard lock(entry.mutex);
        entry.body.reset();
        // INT64_MIN makes any requested second count as newer, so the next get rebuilds.
        entry.second = INT64_MIN;
    }
}

}  // namespace zentho::server
