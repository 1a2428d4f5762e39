// Condition language throughput: parsing, and rule evaluation over a million bars of feature values.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "graph_backtester/condition.hpp"
#include "graph_backtester/strategy.hpp"

using namespace zentho::graph_backtester;

namespace {

// Bars per evaluation pass in the two evaluation benchmarks.
constexpr std::size_t bar_count = 1'000'000;

// `terms` comparisons over distinct feature columns, joined alternately by && and ||.
std::string condition_with_terms(int terms) {
    // Operators cycle in this order, so every operator appears once five or more terms are used.
    static const char* const ops[] = {">", "<", ">=", "<=", "!="};
    std::string text;
    for (int i = 0; i < terms; ++i) {
        // Odd i joins with && and even i with ||. Three terms give "f0 > 0.1 && f1 < 0.2 || f2 >=
        // 0.3".
        if (i > 0) text += i % 2 ? " && " : " || ";
        // Constants cycle through 0.1 to 0.9; each term names its own column fN.
        text += "f" + std::to_string(i) + " " + ops[i % 5] + " 0." + std::to_string(1 + i % 9);
    }
    return text;
}

// Column-major feature values, one column per variable, as a run loop would hold them.
std::vector<std::vector<double>> feature_columns(std::size_t columns) {
    // Fixed seed 42, so every run evaluates against the same values.
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // One column of bar_count doubles per variable. At 20 terms that is 20 × 1,000,000 × 8 =
    // 160,000,000 bytes.
    std::vector<std::vector<double>> data(columns, std::vector<double>(bar_count));
    for (auto& column : data) {
        for (double& value : column) value = uniform(random);
    }
    return data;
}

void BM_ParseCondition(benchmark::State& state) {
    // The text is built outside the loop, so only parse_condition is timed.
    const std::string text = condition_with_terms(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ConditionExpr expr = parse_condition(text);
        benchmark::DoNotOptimize(expr);
    }
    // Items count parses, and bytes count condition characters, giving both parses per second and
    // a text rate.
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseCondition)->Arg(2)->Arg(5)->Arg(20);

// Reading and compiling a strategy document of `n` entry and `n` exit rules of five terms each.
void BM_CompileStrategy(benchmark::State& state) {
    const int rules = static_cast<int>(state.range(0));
    // The conditions hold no quotes or backslashes, so they are pasted into the JSON strings
    // without escaping.
    std::string json = R"({"entry_rules": [)";
    for (int i = 0; i < rules; ++i) {
        json += (i ? ", " : "") + std::string(R"({"condition": ")") + condition_with_terms(5) + R"(", "signal": "s"})";
    }
    json += R"(], "exit_rules": [)";
    for (int i = 0; i < rules; ++i) {
        json += (i ? ", " : "") + std::string(R"({"condition": ")") + condition_with_terms(5) + R"(", "reason": "r"})";
    }
    json += R"(], "stop_loss_pct": 0.02, "max_hold_bars": 10})";
    for (auto _ : state) {
        // The timed work is reading the whole JSON document and compiling every rule in it.
        CompiledStrategy strategy = CompiledStrategy::from_json(json);
        benchmark::DoNotOptimize(strategy);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json.size()));
}
BENCHMARK(BM_CompileStrategy)->Arg(5);

// One evaluation per bar: fill the frame's slots from the columns, then evaluate the rule.
void BM_EvaluateCompiled(benchmark::State& state) {
    const int terms = static_cast<int>(state.range(0));
    VariableLayout layout;
    // Compiling fills the layout with the condition's variables. Its size is known only after this
    // line, so the columns and the frame are sized below it.
    const CompiledCondition condition(parse_condition(condition_with_terms(terms)), layout);
    const auto columns = feature_columns(layout.size());
    // The frame holds one slot per layout variable and is reused for every bar.
    VariableFrame frame(layout.size());
    int64_t met = 0;
    for (auto _ : state) {
        for (std::size_t bar = 0; bar < bar_count; ++bar) {
            // Each bar copies one value per slot from the column-major data before evaluation, as
            // a run loop would.
            for (uint32_t slot = 0; slot < layout.size(); ++slot) frame.set(slot, columns[slot][bar]);
            // The met count is accumulated and passed to DoNotOptimize, so the evaluations cannot
            // be dropped.
            met += condition.eval_bool(frame).value ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(met);
    // Items count bar evaluations, so the rate reads as bars per second.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(bar_count));
}
BENCHMARK(BM_EvaluateCompiled)->Arg(2)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

// The same work through the tree and a name-keyed map, for comparison.
void BM_EvaluateTreeOverMap(benchmark::State& state) {
    const int terms = static_cast<int>(state.range(0));
    const ConditionExpr condition = parse_condition(condition_with_terms(terms));
    VariableLayout layout;
    // Compiled only to obtain the same variable names and order, so the map is filled from the
    // same columns as in the compiled benchmark.
    const CompiledCondition compiled(condition, layout);
    const auto columns = feature_columns(layout.size());
    VariableMap variables;
    std::vector<double*> cells;
    // Pointers to the map's cells are taken once, so the per-bar fill does no keyed lookups and
    // the timing difference is mainly in evaluation.
    for (const std::string& name : layout.names()) cells.push_back(&variables[name]);
    int64_t met = 0;
    for (auto _ : state) {
        for (std::size_t bar = 0; bar < bar_count; ++bar) {
            for (std::size_t slot = 0; slot < cells.size(); ++slot) *cells[slot] = columns[slot][bar];
            met += condition.eval_bool(variables).value ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(met);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(bar_count));
}
BENCHMARK(BM_EvaluateTreeOverMap)->Arg(2)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
