// DashboardState: what every request handler shares. The held result is kept as JSON pieces written
// once when the server stores it (the result never changes while it is served), beside the instant
// the state was made and a cache of whole answer bodies per route and coding.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/errors.hpp"
#include "base/interrupt.hpp"
#include "server/compression.hpp"

namespace zentho::server {

// What long work for the server (storing the result, compressing an answer) throws once the server
// stops, so that no thread keeps the stop waiting.
class ServerStopping : public Error {
public:
    ServerStopping() : Error(ErrorKind::Runtime, "The server is stopping") {}
};

// One trade as the trade routes write it.
struct TradeJson {
    int32_t trade_id = 0;
    std::string side_lower;  // the side, ASCII letters lower-cased, for the side filter
    std::string listed;      // the record with "intrabar_data":null
    std::string full;        // the record as held
};

// The payloads of the held result, as JSON texts.
struct ApiData {
    std::string dashboard_data;  // the whole result, keys in declaration order
    // Generic-document payloads (keys sorted); absent when the conversion failed (answered with 500).
    std::optional<std::string> performance_metrics;
    std::optional<std::string> equity_curve;
    std::optional<std::string> drawdown_curve;
    std::optional<std::string> monthly_returns;
    std::vector<TradeJson> trades;  // in stored order
};

// The answers whose body changes only with the envelope's timestamp.
enum class CachedRoute : uint8_t {
    Endpoints, DashboardData, PerformanceMetrics, EquityCurve, DrawdownCurve, MonthlyReturns
};
inline constexpr size_t cached_route_count = 6;

// The held data with its look-up tables; immutable once made, but for the compressed prefixes of
// the cached answers, each made once on first need.
struct HeldData {
    explicit HeldData(ApiData data);

    // The coded prefix (everything before the envelope's timestamp) of a cached answer, made from
    // `parts` on first need, polling `interrupt`; the coding must be one CompressedPrefix supports.
    // Thread-safe.
    const CompressedPrefix& prefix(CachedRoute route, Coding coding, std::initializer_list<std::string_view> parts,
                                   Interrupt& interrupt) const;

    ApiData data;
    std::unordered_map<std::string, std::vector<uint32_t>> by_side;  // lower-cased side -> trade indexes
    std::unordered_map<int32_t, std::vector<uint32_t>> by_id;        // trade_id -> trade indexes

private:
    mutable std::array<std::once_flag, cached_route_count * coding_count> prefix_made_;
    mutable std::array<std::unique_ptr<const CompressedPrefix>, cached_route_count * coding_count> prefixes_;
};

// Whole bodies (envelope included, in each coding) kept for the second they were built in. A body of
// an earlier second is rebuilt by the first request that needs it; requests that arrive while that
// rebuild runs get the earlier body instead of waiting (only the very first build is waited for).
// Thread-safe.
class BodyCache {
public:
    using Builder = std::function<std::string()>;

    // The body for (route, coding) built in `second`, building it with `build` when needed. What
    // `build` throws passes through and leaves the entry as it was.
    std::shared_ptr<const std::string> get(CachedRoute route, Coding coding, int64_t second, const Builder& build);
    void clear();

private:
    struct Entry {
        std::mutex mutex;
        int64_t second = INT64_MIN;
        std::shared_ptr<const std::string> body;
        bool building = false;
        std::condition_variable built;
    };
    std::array<Entry, cached_route_count * coding_count> entries_;
};

class DashboardState {
public:
    using Clock = std::chrono::steady_clock;

    explicit DashboardState(Clock::time_point created = Clock::now()) : created_(created) {}

    // Stores the result to serve (once, before the server accepts connections).
    void store(ApiData data);
    // The held data, or null while none is stored. Takes the lock only to copy the pointer.
    std::shared_ptr<const HeldData> held() const;
    Clock::time_point created() const noexcept { return created_; }
    BodyCache& cache() const noexcept { return cache_; }

    // From now on, the long work of every call on this state throws ServerStopping at its next poll.
    void stop() noexcept { stopping_.store(true, std::memory_order_relaxed); }
    // A checker for one call's long work: it throws ServerStopping once stop() has been called.
    Interrupt interrupt() const noexcept;

private:
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::shared_ptr<const HeldData> held_;
    Clock::time_point created_;
    mutable BodyCache cache_;
};

}  // namespace zentho::server
