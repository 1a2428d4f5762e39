// Pattern statistics, the text report and the explanations.
#include "graph_analyzer/report.hpp"

#include <algorithm>

#include "base/number_format.hpp"
#include "graph_analyzer/patterns.hpp"

namespace zentho::graph_analyzer {

namespace {

// One body line of an explanation and the line feeds after it.
struct Line {
    std::string_view text;
    // The count of '\n' written after the text: 1 ends a line, 2 also leaves a blank line that
    // closes a group of lines.
    int line_feeds;
};

// Each title goes through append_title, which puts a rule of 40 '=' and a blank line under it.
constexpr std::string_view high_volatility_title = "🌪️  РЕЖИМ ВЫСОКОЙ ВОЛАТИЛЬНОСТИ";
constexpr std::string_view high_confidence_title = "🤖 ВЫСОКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ";
constexpr std::string_view low_volatility_title = "😴 РЕЖИМ НИЗКОЙ ВОЛАТИЛЬНОСТИ";
constexpr std::string_view low_confidence_title = "⚠️  НИЗКАЯ УВЕРЕННОСТЬ ML МОДЕЛИ";
constexpr std::string_view streak_title = "🔥 СЕРИЯ ПРИБЫЛЬНЫХ СДЕЛОК";
constexpr std::string_view recovery_title = "🔄 ВОССТАНОВЛЕНИЕ ПОСЛЕ УБЫТКА";
constexpr std::string_view cluster_title = "🕸️  КЛАСТЕР СВЯЗАННЫХ СДЕЛОК";
constexpr std::string_view fallback_title = "🔍 АНАЛИЗ ТОРГОВОГО ПАТТЕРНА";

// Each group ends with 2 line feeds except the last entry, which has 1; explain_pattern's trailing
// "\n\n" then gives the gap before the closing line.
constexpr Line high_volatility_lines[] = {
    {"📊 Рыночные условия:", 1},
    {"   • Цены движутся с большой амплитудой", 1},
    {"   • Повышенная активность трейдеров", 1},
    {"   • Возможны резкие развороты тренда", 2},
    {"💰 Торговые последствия:", 1},
    {"   • Больше возможностей для прибыли", 1},
    {"   • Но также выше риски", 1},
    {"   • Нужны более широкие Stop Loss", 2},
    {"🎯 Стратегические действия:", 1},
    {"   • Использовать адаптированные модели для высокой волатильности", 1},
    {"   • Уменьшить размер позиций", 1},
    {"   • Быстрее фиксировать прибыль", 1},
};

// Used for ids with "High" as first word and "Confidence" and "Long" in them. It ends with 2 feeds
// because the take-profit block may follow.
constexpr Line high_confidence_long_lines[] = {
    {"📈 Что происходит:", 1},
    {"   • ML ансамбль показывает высокую уверенность (>70%) в росте цены", 1},
    {"   • 300 моделей согласны что нужно покупать", 1},
    {"   • Рыночные условия благоприятны для длинной позиции", 2},
    {"💡 Почему это важно:", 1},
    {"   • Высокая уверенность = более надежный сигнал", 1},
    {"   • Ансамбль моделей снижает риск ложных сигналов", 1},
    {"   • Исторически такие сигналы приводят к прибыли", 2},
};

// Appended after the long lines only when the id also contains "TP Hit".
constexpr Line high_confidence_take_profit_lines[] = {
    {"🎯 Результат:", 1},
    {"   • Take Profit был достигнут", 1},
    {"   • Предсказание ML модели оказалось верным", 1},
    {"   • Позиция закрыта с прибылью", 1},
};

// Used only when the id contains "Short" but not "Long". An id with neither gets the title alone.
constexpr Line high_confidence_short_lines[] = {
    {"📉 Что происходит:", 1},
    {"   • ML ансамбль показывает высокую уверенность в падении цены", 1},
    {"   • Модели предсказывают медвежий тренд", 1},
    {"   • Условия подходят для короткой позиции", 2},
    {"💡 Стратегическое значение:", 1},
    {"   • Возможность заработать на падении рынка", 1},
    {"   • Защита портфеля от снижения", 1},
    {"   • Высокая вероятность успеха сделки", 1},
};

constexpr Line low_volatility_lines[] = {
    {"📊 Рыночная ситуация:", 1},
    {"   • Цены движутся в узком диапазоне", 1},
    {"   • Низкая торговая активность", 1},
    {"   • Рынок 'спит' или консолидируется", 2},
    {"💭 Что это означает:", 1},
    {"   • Меньше торговых возможностей", 1},
    {"   • Но более предсказуемые движения", 1},
    {"   • Подготовка к возможному прорыву", 2},
    {"📈 Торговая тактика:", 1},
    {"   • Можно увеличить размер позиций", 1},
    {"   • Использовать узкие Stop Loss", 1},
    {"   • Готовиться к смене режима", 1},
};

constexpr Line low_confidence_lines[] = {
    {"🤔 Что происходит:", 1},
    {"   • ML ансамбль не уверен в направлении цены (<40%)", 1},
    {"   • Модели дают противоречивые сигналы", 1},
    {"   • Рыночная ситуация неоднозначна", 2},
    {"🚨 Почему это опасно:", 1},
    {"   • Высокий риск ложного сигнала", 1},
    {"   • Неопределенность на рынке", 1},
    {"   • Лучше воздержаться от торговли", 2},
};

// Appended after the low-confidence lines only when the id contains "SL Hit".
constexpr Line low_confidence_stop_loss_lines[] = {
    {"💥 Результат:", 1},
    {"   • Stop Loss был активирован", 1},
    {"   • Позиция закрыта с убытком", 1},
    {"   • Подтверждение низкого качества сигнала", 1},
};

constexpr Line streak_lines[] = {
    {"🎯 Что наблюдается:", 1},
    {"   • 3 или более прибыльных сделок подряд", 1},
    {"   • Стратегия работает очень эффективно", 1},
    {"   • ML модели точно предсказывают рынок", 2},
    {"🧠 Психологический аспект:", 1},
    {"   • Может вызвать самоуверенность", 1},
    {"   • Важно сохранить дисциплину", 1},
    {"   • Серии заканчиваются - будьте готовы", 2},
    {"💡 Рекомендации:", 1},
    {"   • Не увеличивайте риск резко", 1},
    {"   • Продолжайте следовать стратегии", 1},
    {"   • Приготовьтесь к возможному drawdown", 1},
};

constexpr Line recovery_lines[] = {
    {"📉➡️📈 Паттерн:", 1},
    {"   • После убыточной сделки следует прибыльная", 1},
    {"   • Система 'учится' на ошибках", 1},
    {"   • ML модели адаптируются к изменениям", 2},
    {"🎯 Значение для стратегии:", 1},
    {"   • Показывает устойчивость системы", 1},
    {"   • Способность к восстановлению", 1},
    {"   • Хороший знак для долгосрочной торговли", 2},
    {"💪 Психологическая поддержка:", 1},
    {"   • Убытки - нормальная часть торговли", 1},
    {"   • Важна способность быстро восстанавливаться", 1},
    {"   • Доверьтесь системе и процессу", 1},
};

constexpr Line cluster_lines[] = {
    {"🔗 Что обнаружено:", 1},
    {"   • Группа сделок с похожими характеристиками", 1},
    {"   • Схожие цены входа, объемы или условия", 1},
    {"   • Возможно, реакция на одно событие", 2},
    {"📊 Аналитическая ценность:", 1},
    {"   • Помогает найти повторяющиеся ситуации", 1},
    {"   • Выявляет закономерности в торговле", 1},
    {"   • Улучшает понимание рыночного поведения", 2},
    {"🎯 Практическое применение:", 1},
    {"   • Можно оптимизировать стратегию под эти условия", 1},
    {"   • Использовать для настройки параметров", 1},
    {"   • Предсказывать будущие похожие ситуации", 1},
};

constexpr std::string_view fallback_id_label = "📋 Идентификатор паттерна: ";  // then the id and 2 line feeds
constexpr Line fallback_lines[] = {
    {"🤖 Общая информация:", 1},
    {"   • Это паттерн обнаружен ML системой анализа", 1},
    {"   • Основан на исторических торговых данных", 1},
    {"   • Может повторяться в будущем", 2},
    {"💡 Рекомендации:", 1},
    {"   • Изучите контекст возникновения паттерна", 1},
    {"   • Проанализируйте успешность в прошлом", 1},
    {"   • Учитывайте при принятии торговых решений", 2},
    {"🔧 Техническая информация:", 1},
    {"   • Для более детального анализа используйте другие методы GraphAnalyzer", 1},
    {"   • Рассмотрите статистику паттерна через get_pattern_statistics()", 1},
    {"   • Изучите связанные узлы и рёбра графа", 1},
};

// The last text of every explanation, with no newline after it.
constexpr std::string_view closing = "⚡ Автоматически сгенерировано ZENTHO GraphAnalyzer";

// A case-sensitive substring test, so "cluster" does not match "Cluster".
bool contains(std::string_view text, std::string_view part) noexcept { return text.find(part) != std::string_view::npos; }

void append_lines(std::string& out, std::span<const Line> lines) {
    for (const Line& line : lines) {
        out += line.text;
        out.append(static_cast<size_t>(line.line_feeds), '\n');
    }
}

// Writes "title\n", then 40 '=', then "\n\n", so a body always starts after one blank line.
void append_title(std::string& out, std::string_view title) {
    out += title;
    out += '\n';
    out.append(40, '=');
    out += "\n\n";
}

// The fallback block, the only one that repeats the id.
void append_fallback(std::string& out, std::string_view pattern_id) {
    append_title(out, fallback_title);
    out += fallback_id_label;
    out += pattern_id;
    out += "\n\n";
    append_lines(out, fallback_lines);
}

// Sums over the matches that carry an outcome. Matches without one add nothing here, though
// callers still count them.
struct Tally {
    size_t successes = 0;
    // Starting at -0.0 keeps the sum at -0.0 when nothing is added. One outcome with pnl 0.0 makes
    // it +0.0, since -0.0 + 0.0 is +0.0.
    double pnl = -0.0;
};

// The pnl is added for failed outcomes too, so losses lower the sum; only `success` raises the
// count.
void add(Tally& sums, const PatternMatch& match) {
    if (!match.outcome) return;
    if (match.outcome->success) ++sums.successes;
    sums.pnl += match.outcome->pnl;
}

Tally tally(std::span<const PatternMatch> matches) {
    Tally out;
    for (const PatternMatch& match : matches) add(out, match);
    return out;
}

// part / whole as a percentage with one decimal: 2 of 3 gives about 66.67, formatted by
// number::fixed_decimals. Every caller passes a nonzero `whole`.
std::string percent(size_t part, size_t whole) {
    return number::fixed_decimals(static_cast<double>(part) / static_cast<double>(whole) * 100.0, 1);
}

}  // namespace

// success_rate and avg_confidence divide by every match, including those without an outcome. For
// example, 4 matches of which 2 succeeded give 0.5, even if the other 2 carry no outcome.
PatternStatistics pattern_statistics(std::span<const PatternMatch> matches) {
    PatternStatistics out;
    if (matches.empty()) return out;
    const Tally sums = tally(matches);
    // Starts at -0.0 for the same reason as Tally::pnl.
    double confidence = -0.0;
    for (const PatternMatch& match : matches) confidence += match.confidence;
    const double n = static_cast<double>(matches.size());
    out.emplace_back("total_matches", n);
    out.emplace_back("success_rate", static_cast<double>(sums.successes) / n);
    out.emplace_back("total_pnl", sums.pnl);
    out.emplace_back("avg_confidence", confidence / n);
    return out;
}

// find gives npos when there is no '_', and substr(0, npos) returns the whole id. An id starting
// with '_' gives an empty type.
std::string_view pattern_type(std::string_view pattern_id) noexcept {
    return pattern_id.substr(0, pattern_id.find('_'));
}

std::string pattern_report(std::span<const PatternMatch> matches) {
    std::string out = "🔍 TRADING PATTERN ANALYSIS REPORT\n";
    out.append(50, '=');
    out += "\n\n";
    out += "📊 Total Patterns Found: " + std::to_string(matches.size()) + "\n";
    // Without matches these lines are skipped, which keeps percent from dividing by zero.
    if (!matches.empty()) {
        const Tally sums = tally(matches);
        out += "✅ Overall Success Rate: " + percent(sums.successes, matches.size()) + "%\n";
        out += "💰 Total Pattern PnL: $" + number::fixed_decimals(sums.pnl, 2) + "\n";
    }
    out += "\n";

    // Sections in order of first appearance, each summed in match order.
    struct Section {
        // A view into the match's pattern_id, valid only while `matches` lives, which spans this
        // call.
        std::string_view type;
        size_t count = 0;
        Tally sums;
    };
    // Each match does a linear find_if over the sections, so the cost grows with the number of
    // distinct types.
    std::vector<Section> sections;
    for (const PatternMatch& match : matches) {
        const std::string_view type = pattern_type(match.pattern_id);
        auto section = std::find_if(sections.begin(), sections.end(), [&](const Section& s) { return s.type == type; });
        // A new type is appended at the end, which keeps first-appearance order; insert returns
        // the new element to count into.
        if (section == sections.end()) section = sections.insert(sections.end(), Section{type, 0, {}});
        ++section->count;
        add(section->sums, match);
    }
    for (const Section& section : sections) {
        out += "🎯 ";
        out += section.type;
        out += " Patterns:\n";
        out += "   Count: " + std::to_string(section.count) + "\n";
        // Divided by all matches of the type, outcome or not; count is at least 1 here.
        out += "   Success Rate: " + percent(section.sums.successes, section.count) + "%\n";
        out += "   Total PnL: $" + number::fixed_decimals(section.sums.pnl, 2) + "\n\n";
    }
    return out;
}

// The console line comes from find_hedge_fund_patterns, not from here.
std::string generate_pattern_report(const GraphAnalyzer& graph, Interrupt& interrupt) {
    return pattern_report(find_hedge_fund_patterns(graph, interrupt));
}

// The branches are tried in order, and the first that fits wins. "Low_Confidence_Vol_Regime" gets
// the low-confidence text, not the low-volatility one. "High_Confidence_Long_TP Hit" gets the
// title, the long lines and then the take-profit lines.
std::string explain_pattern(std::string_view pattern_id) {
    const std::string_view word = pattern_type(pattern_id);
    // Both words must appear somewhere in the id, in either order.
    const bool volatility = contains(pattern_id, "Vol") && contains(pattern_id, "Regime");
    std::string out;
    if (word == "Low" && contains(pattern_id, "Confidence")) {
        append_title(out, low_confidence_title);
        append_lines(out, low_confidence_lines);
        if (contains(pattern_id, "SL Hit")) append_lines(out, low_confidence_stop_loss_lines);
    } else if (word == "Low" && volatility) {
        append_title(out, low_volatility_title);
        append_lines(out, low_volatility_lines);
    } else if (word == "High" && contains(pattern_id, "Confidence")) {
        append_title(out, high_confidence_title);
        // "Long" is tested first, so an id containing both words gets only the long lines.
        if (contains(pattern_id, "Long")) {
            append_lines(out, high_confidence_long_lines);
            if (contains(pattern_id, "TP Hit")) append_lines(out, high_confidence_take_profit_lines);
        } else if (contains(pattern_id, "Short")) {
            append_lines(out, high_confidence_short_lines);
        }
    } else if (word == "High" && volatility) {
        append_title(out, high_volatility_title);
        append_lines(out, high_volatility_lines);
    } else if (word == "LossToWin") {
        append_title(out, recovery_title);
        append_lines(out, recovery_lines);
    } else if (word == "correlation" && contains(pattern_id, "cluster")) {
        append_title(out, cluster_title);
        append_lines(out, cluster_lines);
    } else if (word == "WinningStreak") {
        append_title(out, streak_title);
        append_lines(out, streak_lines);
    } else {
        // Every other id, the empty one included, gets the generic block that repeats the id.
        append_fallback(out, pattern_id);
    }
    out += "\n\n";
    out += closing;
    return out;
}

}  // namespace zentho::graph_analyzer
