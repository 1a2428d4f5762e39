// Python classes of the exit rules, the exit controller and the exit statistics.
#include "python/exit_controller.hpp"

#include "python/types.hpp"

namespace zentho::py {

// Walks the object's items with text keys, and uses "a dict from str to float" as the expected
// type when the shape is wrong. Each value is converted with the same ArgContext, so a value that
// is not a float is reported against this argument. Pairs are appended in the order the walk
// yields them.
CustomRules Convert<CustomRules>::from_py(PyObject* object, const ArgContext& context) {
    CustomRules rules;
    for_each_text_item(object, context, "a dict from str to float", [&](std::string key, PyObject* value) {
        // The key is moved in, because the callback receives it by value.
        rules.emplace_back(std::move(key), Convert<double>::from_py(value, context));
    });
    return rules;
}

// Builds a new dict from the pairs in order. PyDict_SetItem replaces an existing key, so if a key
// appears twice, the later value wins. For example, {("a", 1.0), ("a", 2.0)} becomes {"a": 2.0}.
PyRef Convert<CustomRules>::to_py(const CustomRules& rules) {
    PyRef dict = PyRef::check(PyDict_New());
    for (const auto& [key, value] : rules) {
        // PyDict_SetItem takes its own references and steals nothing, so the temporary key and
        // value PyRefs release theirs when the statement ends.
        check_status(PyDict_SetItem(dict.get(), Convert<std::string>::to_py(key).get(), Convert<double>::to_py(value).get()));
    }
    return dict;
}

namespace {

// The short functions below adapt Python call arguments to the core exit types. Each Args index is
// the call's position, counted after self for methods, so index 0 here is the bars argument.
ExitRules hold_bars_only(const Args& args) { return ExitRules::hold_bars_only(args.get<uint64_t>(0)); }

// Index 0 is hold_bars and index 1 is max_hold_minutes, in the order of the "(hold_bars,
// max_hold_minutes)" signature given at registration.
ExitRules day_trading_rules(const Args& args) {
    return ExitRules::day_trading_rules(args.get<uint64_t>(0), args.get<int64_t>(1));
}

ExitController empty_controller(const Args&) { return ExitController::empty(); }

// Returns an ExitRules value, not a reference into the controller, so the caller's result is
// separate from the controller's current rules.
ExitRules get_rules(const ExitController& controller, const Args&) { return controller.get_rules(); }

void update_rules(ExitController& controller, const Args& args) { controller.update_rules(args.get<ExitRules>(0)); }

// The reason is converted from argument 0 before the counters are touched, so a bad argument
// leaves the statistics unchanged.
void record_exit(ExitStatistics& statistics, const Args& args) { statistics.record_exit(args.get<ExitReason>(0)); }

}  // namespace

// Every constructor parameter defaults to None, so ExitRules() with no arguments is valid. Each
// field is registered read-write, so Python can change a rule after construction.
void PythonClass<ExitRules>::define(ClassDef<ExitRules>& definition) {
    definition.doc("Правила выхода из позиций")
        .constructor("(hold_bars=None, exit_at_night=None, max_hold_minutes=None, night_start_hour=None, "
                     "night_end_hour=None, max_drawdown_percent=None, min_profit_percent=None, custom_rules=None)",
                     [](const Args& args) {
                         // Starts from a default-constructed ExitRules and then sets each field
                         // from its argument position, 0 to 7.
                         ExitRules rules;
                         rules.hold_bars = args.get<std::optional<uint64_t>>(0);
                         rules.exit_at_night = args.get<std::optional<bool>>(1);
                         rules.max_hold_minutes = args.get<std::optional<int64_t>>(2);
                         // Unlike the other parameters, None for the night hours does not leave
                         // the field empty: it becomes the default. For example,
                         // ExitRules(night_end_hour=5) gets night_start_hour ==
                         // default_night_start_hour and night_end_hour == 5.
                         rules.night_start_hour = args.get<std::optional<uint32_t>>(3).value_or(default_night_start_hour);
                         rules.night_end_hour = args.get<std::optional<uint32_t>>(4).value_or(default_night_end_hour);
                         rules.max_drawdown_percent = args.get<std::optional<double>>(5);
                         rules.min_profit_percent = args.get<std::optional<double>>(6);
                         // None leaves custom_rules empty. A dict goes through
                         // Convert<CustomRules>::from_py.
                         rules.custom_rules = args.get<std::optional<CustomRules>>(7);
                         return rules;
                     })
        .field<&ExitRules::hold_bars, Access::ReadWrite>("hold_bars",
                                                         "Максимальное количество баров для удержания позиции")
        .field<&ExitRules::exit_at_night, Access::ReadWrite>("exit_at_night", "Выход из позиций в ночные часы (по UTC)")
        .field<&ExitRules::max_hold_minutes, Access::ReadWrite>("max_hold_minutes",
                                                                "Максимальное время удержания позиции в минутах")
        .field<&ExitRules::night_start_hour, Access::ReadWrite>("night_start_hour",
                                                                "Время начала ночного периода (часы UTC)")
        .field<&ExitRules::night_end_hour, Access::ReadWrite>("night_end_hour",
                                                              "Время окончания ночного периода (часы UTC)")
        .field<&ExitRules::max_drawdown_percent, Access::ReadWrite>(
            "max_drawdown_percent", "Максимальная просадка в процентах для принудительного закрытия")
        .field<&ExitRules::min_profit_percent, Access::ReadWrite>(
            "min_profit_percent", "Минимальная прибыль для принудительного закрытия (в процентах)")
        .field<&ExitRules::custom_rules, Access::ReadWrite>("custom_rules", "Дополнительные пользовательские правила")
        .static_method<&hold_bars_only>("hold_bars_only", "(bars)",
                                        "Создает правила только с hold_bars для совместимости")
        .static_method<&day_trading_rules>("day_trading_rules", "(hold_bars, max_hold_minutes)",
                                           "Создает стандартные правила для дневной торговли");
}

// The constructor needs a rules argument. empty() is the only registered way to get a controller
// without rules.
void PythonClass<ExitController>::define(ClassDef<ExitController>& definition) {
    definition.doc("Контроллер выхода из позиций")
        .constructor("(rules)", [](const Args& args) { return ExitController(args.get<ExitRules>(0)); })
        .static_method<&empty_controller>("empty", "()", "Создает пустой контроллер без правил")
        .method<&get_rules>("get_rules", "($self)", "Получает текущие правила выхода")
        .method<&update_rules>("update_rules", "($self, rules)", "Обновляет правила выхода");
}

// The counters are registered without Access::ReadWrite, unlike the fields of ExitRules. They
// change through record_exit.
void PythonClass<ExitStatistics>::define(ClassDef<ExitStatistics>& definition) {
    definition.doc("Статистика выходов для анализа")
        .constructor("()", [](const Args&) { return ExitStatistics{}; })
        .field<&ExitStatistics::total_exits>("total_exits")
        .field<&ExitStatistics::max_bars_exits>("max_bars_exits")
        .field<&ExitStatistics::max_time_exits>("max_time_exits")
        .field<&ExitStatistics::night_exits>("night_exits")
        .field<&ExitStatistics::drawdown_exits>("drawdown_exits")
        .field<&ExitStatistics::profit_exits>("profit_exits")
        .field<&ExitStatistics::signal_exits>("signal_exits")
        .method<&record_exit>("record_exit", "($self, reason)");
}

}  // namespace zentho::py
