// Pattern statistics, the text report and the explanations, byte for byte.
#include "graph_analyzer/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace zentho::graph_analyzer;

namespace {

PatternMatch match(std::string id, double confidence, std::optional<PatternOutcome> outcome = std::nullopt) {
    // Times are zero and features and nodes are empty; only the id, confidence and outcome feed
    // the statistics and the report.
    return PatternMatch{std::move(id), confidence, 0, 0, {}, {}, std::move(outcome)};
}

// Duration is fixed at 3 600 000, and the reason label follows success, as in the matcher's
// outcomes.
PatternOutcome outcome(bool success, double pnl) { return PatternOutcome{success, pnl, 3'600'000, success ? "Success" : "Failure"}; }

// Statistics are ordered name-value pairs, so a key is found by scanning; a missing key fails the
// test and yields 0.
double stat(const PatternStatistics& statistics, const std::string& key) {
    for (const auto& [name, value] : statistics) {
        if (name == key) return value;
    }
    ADD_FAILURE() << "no " << key;
    return 0.0;
}

TEST(Statistics, OverMatches) {
    // No matches give no entries at all, not four zeros.
    EXPECT_TRUE(pattern_statistics({}).empty());

    const std::vector<PatternMatch> bare = {match("a", 0.2), match("b", 0.4), match("c", 0.6)};
    const PatternStatistics s = pattern_statistics(bare);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].first, "total_matches");
    EXPECT_EQ(s[1].first, "success_rate");
    EXPECT_EQ(s[2].first, "total_pnl");
    EXPECT_EQ(s[3].first, "avg_confidence");
    EXPECT_EQ(stat(s, "total_matches"), 3.0);
    EXPECT_EQ(stat(s, "success_rate"), 0.0);
    EXPECT_EQ(stat(s, "total_pnl"), 0.0);
    EXPECT_TRUE(std::signbit(stat(s, "total_pnl")));  // no outcome: the sum stays -0.0
    // (0.2 + 0.4 + 0.6) / 3 is compared with DOUBLE_EQ because the floating sum does not give
    // exactly 0.4.
    EXPECT_DOUBLE_EQ(stat(s, "avg_confidence"), 0.4);

    const std::vector<PatternMatch> judged = {match("a", 1.0, outcome(true, 10.0)), match("b", 0.0, outcome(false, -4.0))};
    // One success of two gives 0.5, and the pnl sums to 10 - 4 = 6.
    EXPECT_EQ(stat(pattern_statistics(judged), "success_rate"), 0.5);
    EXPECT_EQ(stat(pattern_statistics(judged), "total_pnl"), 6.0);
}

TEST(Report, Layout) {
    const std::string header = "🔍 TRADING PATTERN ANALYSIS REPORT\n" + std::string(50, '=') + "\n\n";
    // With no matches, only the count line follows the header: no rate, no pnl and no sections.
    EXPECT_EQ(pattern_report({}), header + "📊 Total Patterns Found: 0\n\n");

    const std::vector<PatternMatch> three = {match("pattern_entry_0_x", 0.9, outcome(true, 100.25)),
                                             match("pattern_entry_1_x", 0.9, outcome(false, -20.0)),
                                             match("pattern_entry_2_x", 0.9, outcome(true, 70.25))};
    // 2 of 3 successes prints as 66.7% with one decimal, and 100.25 - 20 + 70.25 prints as $150.50
    // with two. All three ids share the section named by pattern_type.
    EXPECT_EQ(pattern_report(three), header +
                                         "📊 Total Patterns Found: 3\n"
                                         "✅ Overall Success Rate: 66.7%\n"
                                         "💰 Total Pattern PnL: $150.50\n"
                                         "\n"
                                         "🎯 pattern Patterns:\n"
                                         "   Count: 3\n"
                                         "   Success Rate: 66.7%\n"
                                         "   Total PnL: $150.50\n\n");

    // Sections in order of first appearance; matches without an outcome count as failures.
    const std::vector<PatternMatch> mixed = {match("correlation_cluster_0", 0.5, outcome(false, -12.345)),
                                             match("pattern_entry_0_x", 0.9, outcome(true, 2.5)), match("plain", 0.1)};
    // -12.345 + 2.5 = -9.845 prints as $-9.85. The match with no outcome leaves a -0.0 sum, which
    // prints as $-0.00.
    EXPECT_EQ(pattern_report(mixed), header +
                                         "📊 Total Patterns Found: 3\n"
                                         "✅ Overall Success Rate: 33.3%\n"
                                         "💰 Total Pattern PnL: $-9.85\n"
                                         "\n"
                                         "🎯 correlation Patterns:\n"
                                         "   Count: 1\n"
                                         "   Success Rate: 0.0%\n"
                                         "   Total PnL: $-12.35\n\n"
                                         "🎯 pattern Patterns:\n"
                                         "   Count: 1\n"
                                         "   Success Rate: 100.0%\n"
                                         "   Total PnL: $2.50\n\n"
                                         "🎯 plain Patterns:\n"
                                         "   Count: 1\n"
                                         "   Success Rate: 0.0%\n"
                                         "   Total PnL: $-0.00\n\n");
}

TEST(Report, OverTheFixedPatterns) {
    const zentho::TradeResult win{0, 1, 10.0, 12.0, "long", 2.0, 0.2, zentho::ExitReason::TakeProfit, 1, 1, 0, {}, {}};
    const GraphAnalyzer graph({win});
    testing::internal::CaptureStdout();
    // generate_pattern_report prints a line on stdout, so that output is captured and checked
    // exactly.
    const std::string report = generate_pattern_report(graph);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "🔧 GraphAnalyzer: Found 4 total patterns, 4 unique after deduplication\n");
    // $8.00 is four times the trade's pnl of 2.0. The summary lines are looked for anywhere in the
    // report.
    EXPECT_NE(report.find("📊 Total Patterns Found: 4\n✅ Overall Success Rate: 100.0%\n💰 Total Pattern PnL: $8.00\n"),
              std::string::npos)
        << report;
}

TEST(Explanation, ClusterBlockByteForByte) {
    // correlation_cluster_0 gets the cluster block, while correlation_x in BlockChoice gets the
    // fallback.
    EXPECT_EQ(explain_pattern("correlation_cluster_0"),
              "🕸️  КЛАСТЕР СВЯЗАННЫХ СДЕЛОК\n"
              "========================================\n\n"
              "🔗 Что обнаружено:\n"
              "   • Группа сделок с похожими характеристиками\n"
              "   • Схожие цены входа, объемы или условия\n"
              "   • Возможно, реакция на одно событие\n\n"
              "📊 Аналитическая ценность:\n"
              "   • Помогает найти повторяющиеся ситуации\n"
              "   • Выявляет закономерности в торговле\n"
              "   • Улучшает понимание рыночного поведения\n\n"
              "🎯 Практическое применение:\n"
              "   • Можно оптимизировать стратегию под эти условия\n"
              "   • Использовать для настройки параметров\n"
              "   • Предсказывать будущие похожие ситуации\n"
              "\n\n"
              "⚡ Автоматически сгенерировано ZENTHO GraphAnalyzer");
}

TEST(Explanation, FallbackRepeatsTheId) {
    // Containing LossToWin after a prefix does not select the recovery block; the fallback repeats
    // the whole id.
    EXPECT_EQ(explain_pattern("pattern_entry_7_LossToWin__to__Profitable_Trade"),
              "🔍 АНАЛИЗ ТОРГОВОГО ПАТТЕРНА\n"
              "========================================\n\n"
              "📋 Идентификатор паттерна: pattern_entry_7_LossToWin__to__Profitable_Trade\n\n"
              "🤖 Общая информация:\n"
              "   • Это паттерн обнаружен ML системой анализа\n"
              "   • Основан на исторических торговых данных\n"
              "   • Может повторяться в будущем\n\n"
              "💡 Рекомендации:\n"
              "   • Изучите контекст возникновения паттерна\n"
              "   • Проанализируйте успешность в прошлом\n"
              "   • Учитывайте при принятии торговых решений\n\n"
              "🔧 Техническая информация:\n"
              "   • Для более детального анализа используйте другие методы GraphAnalyzer\n"
              "   • Рассмотрите статистику паттерна через get_pattern_statistics()\n"
              "   • Изучите связанные узлы и рёбра графа\n"
              "\n\n"
              "⚡ Автоматически сгенерировано ZENTHO GraphAnalyzer");
}

TEST(Explanation, HighConfidenceWithoutSideHasNoBody) {
    // The High_Confidence title and rule are followed by four line feeds and the footer, with
    // nothing in between.
    EXPECT_EQ(explain_pattern("High_Confidence"), "🤖 ВЫСОКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ\n" + std::string(40, '=') +
                                                      "\n\n\n\n⚡ Автоматически сгенерировано ZENTHO GraphAnalyzer");
}

struct BlockCase {
    const char* id;
    const char* title;
    int lines;        // line feeds in the whole text
    const char* has;  // a line the text holds, or ""
    const char* lacks;
};

TEST(Explanation, BlockChoice) {
    const char* const fallback = "🔍 АНАЛИЗ ТОРГОВОГО ПАТТЕРНА";
    // Line counts are 21 for the fallback, 19 with the result section, 15 without it, and 14 for
    // the Short body. The result section needs TP Hit or SL Hit with a space, Long wins over
    // Short, and prefixes match case-sensitively with no leading underscore.
    const BlockCase cases[] = {
        {"High_Vol_Regime", "🌪️  РЕЖИМ ВЫСОКОЙ ВОЛАТИЛЬНОСТИ", 19, "   • Быстрее фиксировать прибыль\n\n\n⚡", ""},
        {"High_Vol", fallback, 21, "", ""},
        {"Low_Vol_Regime", "😴 РЕЖИМ НИЗКОЙ ВОЛАТИЛЬНОСТИ", 19, "   • Рынок 'спит' или консолидируется\n\n", ""},
        {"Low_Confidence_SL Hit", "⚠️  НИЗКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ", 19,
         "   • Лучше воздержаться от торговли\n\n💥 Результат:\n", ""},
        {"Low_Confidence_SL_Hit", "⚠️  НИЗКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ", 15, "   • Лучше воздержаться от торговли\n\n\n\n⚡",
         "💥"},
        {"High_Confidence_Long_TP Hit", "🤖 ВЫСОКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ", 19,
         "   • Исторически такие сигналы приводят к прибыли\n\n🎯 Результат:\n", ""},
        {"High_Confidence_Long__to__TP_Hit", "🤖 ВЫСОКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ", 15,
         "   • ML ансамбль показывает высокую уверенность (>70%) в росте цены\n", "🎯"},
        {"High_Confidence_Short", "🤖 ВЫСОКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ", 14, "   • Высокая вероятность успеха сделки\n\n\n⚡", ""},
        {"High_Confidence_Long_Short", "🤖 ВЫСОКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ", 15, "📈 Что происходит:", "📉"},
        {"LossToWin", "🔄 ВОССТАНОВЛЕНИЕ ПОСЛЕ УБЫТКА", 19, "📉➡️📈 Паттерн:\n", ""},
        {"WinningStreak_3", "🔥 СЕРИЯ ПРИБЫЛЬНЫХ СДЕЛОК", 19, "   • Серии заканчиваются - будьте готовы\n\n", ""},
        {"correlation_x", fallback, 21, "📋 Идентификатор паттерна: correlation_x\n\n", ""},
        {"", fallback, 21, "📋 Идентификатор паттерна: \n\n", ""},
        {"_Low_Confidence", fallback, 21, "", ""},
        {"low_Confidence", fallback, 21, "", ""},
        {"Low", fallback, 21, "", ""},
    };
    for (const BlockCase& c : cases) {
        const std::string text = explain_pattern(c.id);
        EXPECT_TRUE(text.starts_with(std::string(c.title) + "\n" + std::string(40, '=') + "\n\n")) << c.id << "\n" << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.lines) << c.id;
        // find of an empty string returns 0, so an empty has always passes; lacks is checked only
        // when it is non-empty.
        EXPECT_NE(text.find(c.has), std::string::npos) << c.id;
        if (*c.lacks) {
            EXPECT_EQ(text.find(c.lacks), std::string::npos) << c.id;
        }
        // Every block, the fallback included, ends with the same blank line and footer.
        EXPECT_TRUE(text.ends_with("\n\n⚡ Автоматически сгенерировано ZENTHO GraphAnalyzer")) << c.id;
    }
}

TEST(PatternType, UpToTheFirstUnderscore) {
    // The type is the text before the first underscore, or the whole id if it has none, and it is
    // empty when the id starts with an underscore.
    EXPECT_EQ(pattern_type("pattern_entry_1_x"), "pattern");
    EXPECT_EQ(pattern_type("correlation_cluster_0"), "correlation");
    EXPECT_EQ(pattern_type("plain"), "plain");
    EXPECT_EQ(pattern_type("_x"), "");
}

}  // namespace
