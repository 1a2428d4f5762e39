// The floor under the engine's signal run: the single fused pass a C++ expert would write for the
// same outputs (equity curve and timestamps, drawdown series and maximum, daily returns, trades with
// every field, trade statistics), with no engine, no records and no Python. Fresh output arrays per
// call (from malloc, and from fresh mappings on 4 KiB and on huge pages), and reused arrays for the
// arithmetic alone.
//
// The data is the seeded minute bars of bench/engine_bench.py, generated here by the same formulas
// (splitmix64 streams, products in order), so the counters "trades" and "final_capital" must equal
// the engine's on the same data.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <vector>

namespace {

constexpr double initial_capital = 1'000'000.0;
constexpr double commission = 0.05;  // percent of notional per side
constexpr double slippage = 0.01;
constexpr double contract_size = 1.0;

// ---------------------------------------------------------------------------------------------
// Seeded data, identical to engine_bench.py's.

constexpr uint64_t golden = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t step_stream = 0x5EED0001, high_stream = 0x5EED0002, low_stream = 0x5EED0003,
                   length_stream = 0x5EED0004, turn_stream = 0x5EED0005;

// Output `index` of the splitmix64 stream started at `seed`.
uint64_t splitmix64(uint64_t seed, uint64_t index) noexcept {
    uint64_t z = seed + (index + 1) * golden;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

double uniform(uint64_t seed, uint64_t index) noexcept {
    return static_cast<double>(splitmix64(seed, index) >> 11) * 0x1.0p-53;
}

struct Columns {
    std::vector<int64_t> timestamp;
    std::vector<double> high, low, close;
    std::vector<int64_t> signal;
};

// Minute bars of a multiplicative random walk; the wanted position changes every 10 to 30 bars
// among long, short and flat.
Columns make_columns(size_t count) {
    Columns d;
    d.timestamp.resize(count);
    d.high.resize(count);
    d.low.resize(count);
    d.close.resize(count);
    d.signal.resize(count);
    double product = 1.0;
    double previous_close = 100.0;
    for (size_t i = 0; i < count; ++i) {
        const double step = (uniform(step_stream, i) - 0.5) * 0.002;
        product *= 1.0 + step;
        const double close = 100.0 * product;
        const double open = i == 0 ? 100.0 : previous_close;
        d.timestamp[i] = 1'600'000'000 + 60 * static_cast<int64_t>(i);
        d.close[i] = close;
        d.high[i] = std::max(open, close) + close * 0.0005 * uniform(high_stream, i);
        d.low[i] = std::min(open, close) - close * 0.0005 * uniform(low_stream, i);
        previous_close = close;
    }
    uint64_t turns = 0;
    for (size_t run = 0, i = 0; i < count; ++run) {
        const uint64_t length = 10 + splitmix64(length_stream, run) % 21;
        turns += 1 + splitmix64(turn_stream, run) % 2;
        const int64_t value = static_cast<int64_t>((2 + turns) % 3) - 1;
        for (uint64_t j = 0; j < length && i < count; ++j) d.signal[i++] = value;
    }
    return d;
}

const Columns& columns_of(size_t count) {
    static std::map<size_t, Columns> cache;
    auto it = cache.find(count);
    if (it == cache.end()) it = cache.emplace(count, make_columns(count)).first;
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// Output memory. Malloc is what std::vector would get: glibc recycles freed blocks below its mmap
// threshold (which grows up to 32 MiB), so small arrays may land on pages already touched. Small and
// Huge are anonymous mappings of their own, so a fresh array costs what fresh memory costs (page
// faults and zeroing on first touch) on the page size asked for.

enum class Pages { Malloc, Small, Huge };

constexpr size_t huge_page = size_t{2} << 20;

class Block {
public:
    Block(size_t bytes, Pages pages) : pages_(pages) {
        if (pages == Pages::Malloc) {
            data_ = base_ = std::malloc(bytes == 0 ? 1 : bytes);
            if (base_ == nullptr) throw std::bad_alloc();
            return;
        }
        length_ = bytes + huge_page;
        base_ = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ == MAP_FAILED) throw std::bad_alloc();
        // Aligned to a huge page so that the whole array can sit on huge pages when asked.
        const auto address = reinterpret_cast<uintptr_t>(base_);
        data_ = reinterpret_cast<void*>((address + huge_page - 1) & ~(huge_page - 1));
        madvise(base_, length_, pages == Pages::Huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    }
    ~Block() {
        if (pages_ == Pages::Malloc) {
            std::free(base_);
        } else {
            munmap(base_, length_);
        }
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    template <class T>
    T* as() const noexcept {
        return static_cast<T*>(data_);
    }

private:
    Pages pages_;
    size_t length_ = 0;
    void* base_ = nullptr;
    void* data_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The fused pass.

// The numbers of the engine's ExitReason.
enum class Reason : int8_t { TakeProfit = 1, StopLoss = 2, Signal = 3, EndOfData = 4 };

struct Trade {
    int64_t entry_time, exit_time;
    double entry_price, exit_price, pnl, returns, contract_size, quantity, commission_amount;
    double take_profit, stop_loss;  // NaN when absent
    int8_t side, exit_reason;
};

struct DayReturn {
    int64_t day;  // days since 1970-01-01 (UTC)
    double value;
};

struct Outputs {
    double* equity;  // n + 1
    int64_t* timestamps;  // n
    double* drawdown;  // n
    DayReturn* days;  // at most n
    Trade* trades;  // at most n + 1
};

struct Summary {
    size_t trades = 0, days = 0;
    double final_capital = 0.0, max_drawdown = 0.0, sharpe_ratio = 0.0, avg_win = 0.0, avg_loss = 0.0,
           total_commission = 0.0;
    uint64_t winning = 0, losing = 0;
};

struct Open {
    int64_t side = 0;  // 1 long, -1 short, 0 flat
    double entry = 0.0, take_profit = 0.0, stop_loss = 0.0;
    int64_t time = 0;
};

constexpr double absent = std::numeric_limits<double>::quiet_NaN();

// Books the close of `p` at `x` into `t`, with the engine's arithmetic order; returns the pnl.
inline double book(Trade& t, const Open& p, int64_t time, double x, Reason reason) noexcept {
    const double entry_fee = p.entry * contract_size * commission / 100.0;
    const double exit_fee = x * contract_size * commission / 100.0;
    const double gross = p.side > 0 ? (x - p.entry) * contract_size : (p.entry - x) * contract_size;
    const double pnl = gross - entry_fee - exit_fee;
    t = Trade{p.time, time, p.entry, x, pnl, p.entry == 0.0 ? 0.0 : pnl / (contract_size * p.entry) * 100.0, 1.0,
              contract_size, entry_fee + exit_fee, p.take_profit, p.stop_loss, static_cast<int8_t>(p.side), static_cast<int8_t>(reason)};
    return pnl;
}

inline int64_t floor_day(int64_t seconds) noexcept {
    const int64_t day = seconds / 86400;
    return day - (seconds % 86400 < 0 ? 1 : 0);
}

Summary run(const Columns& d, bool dynamic, const Outputs& out) {
    const size_t n = std::min(d.close.size(), d.signal.size());
    Summary s;
    Open p;
    double realized = 0.0, peak = initial_capital, max_dd = 0.0, previous = initial_capital;
    int64_t day = 0;
    size_t k = 0, day_count = 0;
    out.equity[0] = initial_capital;
    for (size_t i = 0; i < n; ++i) {
        const int64_t t = d.timestamp[i];
        const double h = d.high[i], l = d.low[i], c = d.close[i];
        if (p.side != 0) {
            // An absent level is NaN and never hit.
            const bool tp_hit = p.side > 0 ? h >= p.take_profit : l <= p.take_profit;
            const bool sl_hit = p.side > 0 ? l <= p.stop_loss : h >= p.stop_loss;
            if (tp_hit || sl_hit) [[unlikely]] {
                const bool take =
                    tp_hit && (!sl_hit || std::fabs(p.take_profit - p.entry) <= std::fabs(p.entry - p.stop_loss));
                realized += book(out.trades[k++], p, t, take ? p.take_profit : p.stop_loss, take ? Reason::TakeProfit : Reason::StopLoss);
                p.side = 0;
            }
        }
        const int64_t wanted = static_cast<int32_t>(d.signal[i]);  // the low 32 bits, as the engine reads them
        if (p.side != 0 && p.side != wanted) [[unlikely]] {
            realized += book(out.trades[k++], p, t, p.side > 0 ? c - slippage : c + slippage, Reason::Signal);
            p.side = 0;
        }
        if (p.side == 0 && (wanted == 1 || wanted == -1)) [[unlikely]] {
            p.side = wanted;
            p.entry = c;
            p.time = t;
            if (dynamic) {
                const double r = h - l;
                p.take_profit = wanted > 0 ? c + 2.0 * r : c - 2.0 * r;
                p.stop_loss = wanted > 0 ? c - r : c + r;
            } else {
                p.take_profit = p.stop_loss = absent;
            }
        }

        const double unrealized =
            p.side > 0 ? (c - p.entry) * contract_size : p.side < 0 ? (p.entry - c) * contract_size : 0.0;
        const double v = initial_capital + realized + unrealized;
        out.equity[i + 1] = v;
        out.timestamps[i] = t;
        if (v > peak) [[unlikely]] peak = v;
        const double dd = peak > 0.0 ? (peak - v) / peak : 0.0;
        out.drawdown[i] = dd;
        max_dd = dd > max_dd ? dd : max_dd;

        const int64_t today = floor_day(t);
        if (i == 0) {
            day = today;
        } else if (today != day) [[unlikely]] {
            const double value = out.equity[i];
            out.days[day_count++] = {day, previous != 0.0 ? (value - previous) / previous : 0.0};
            previous = value;
            day = today;
        }
    }
    if (n > 0) {
        const double value = out.equity[n];
        out.days[day_count++] = {day, previous != 0.0 ? (value - previous) / previous : 0.0};
    }

    s.final_capital = out.equity[n];
    const size_t bars = d.close.size();
    if (p.side != 0 && bars > 0) {
        const double c = d.close[bars - 1];
        realized += book(out.trades[k++], p, d.timestamp[bars - 1], p.side > 0 ? c - slippage : c + slippage, Reason::EndOfData);
        s.final_capital = initial_capital + realized;
    }

    double total_commission = -0.0, wins = -0.0, losses = -0.0, sum = 0.0;
    for (size_t j = 0; j < k; ++j) {
        const Trade& t = out.trades[j];
        total_commission += t.commission_amount;
        sum += t.returns;
        if (t.pnl > 0.0) {
            wins += t.pnl;
            ++s.winning;
        } else if (t.pnl < 0.0) {
            losses += t.pnl;
            ++s.losing;
        }
    }
    if (k > 0) {
        const double mean = sum / static_cast<double>(k);
        double squares = 0.0;
        for (size_t j = 0; j < k; ++j) squares += (out.trades[j].returns - mean) * (out.trades[j].returns - mean);
        const double variance = squares / static_cast<double>(k);
        s.sharpe_ratio = variance > 0.0 ? mean / std::sqrt(variance) : 0.0;
    }
    s.trades = k;
    s.days = day_count;
    s.max_drawdown = max_dd;
    s.total_commission = total_commission;
    s.avg_win = wins / static_cast<double>(std::max<uint64_t>(s.winning, 1));
    s.avg_loss = losses / static_cast<double>(std::max<uint64_t>(s.losing, 1));
    return s;
}

// The output arrays of a run over n bars, each its own mapping.
struct Arrays {
    Block equity, timestamps, drawdown, days, trades;

    Arrays(size_t n, Pages pages)
        : equity((n + 1) * sizeof(double), pages),
          timestamps(n * sizeof(int64_t), pages),
          drawdown(n * sizeof(double), pages),
          days(n * sizeof(DayReturn), pages),
          trades((n + 1) * sizeof(Trade), pages) {}

    Outputs outputs() const noexcept {
        return {equity.as<double>(), timestamps.as<int64_t>(), drawdown.as<double>(), days.as<DayReturn>(),
                trades.as<Trade>()};
    }
};

void report(benchmark::State& state, size_t bars, const Summary& s) {
    state.counters["ns_per_bar"] = benchmark::Counter(static_cast<double>(bars) * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["trades"] = static_cast<double>(s.trades);
    state.counters["final_capital"] = s.final_capital;
}

// Arguments: bar count, dynamic levels (0 or 1).
template <Pages pages>
void BM_FloorFresh(benchmark::State& state) {
    const Columns& d = columns_of(static_cast<size_t>(state.range(0)));
    const bool dynamic = state.range(1) != 0;
    Summary s;
    for (auto _ : state) {
        const Arrays arrays(d.close.size(), pages);
        s = run(d, dynamic, arrays.outputs());
        benchmark::DoNotOptimize(arrays.equity.as<double>());
        benchmark::ClobberMemory();
    }
    report(state, d.close.size(), s);
}

void BM_FloorReused(benchmark::State& state) {
    const Columns& d = columns_of(static_cast<size_t>(state.range(0)));
    const bool dynamic = state.range(1) != 0;
    const Arrays arrays(d.close.size(), Pages::Small);
    Summary s = run(d, dynamic, arrays.outputs());  // touches every page before timing
    for (auto _ : state) {
        s = run(d, dynamic, arrays.outputs());
        benchmark::ClobberMemory();
    }
    report(state, d.close.size(), s);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (const int64_t count : {1'000'000, 10'000'000}) {
        for (const int64_t dynamic : {1, 0}) b->Args({count, dynamic});
    }
    b->ArgNames({"bars", "dynamic"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK_TEMPLATE(BM_FloorFresh, Pages::Malloc)->Name("BM_FloorFreshMalloc")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_FloorFresh, Pages::Small)->Name("BM_FloorFresh4KiB")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_FloorFresh, Pages::Huge)->Name("BM_FloorFreshHuge")->Apply(sizes);
BENCHMARK(BM_FloorReused)->Apply(sizes);

BENCHMARK_MAIN();
