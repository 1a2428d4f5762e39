// Python classes of the dashboard. Generation reads the bar data in place; it and the exports can be
// stopped with Ctrl+C. The records are read-only views whose attributes hand out copies.
#include "python/dashboard.hpp"
#include "python/server.hpp"

#include "python/data_converter.hpp"
#include "python/py_interrupt.hpp"
#include "python/types.hpp"

#include "dashboard/exports.hpp"

#include <memory>
#include <string>
#include <vector>

namespace zentho::py {

using dashboard::DashboardGenerator;
using dashboard::DashboardResult;
using dashboard::ExtendedTradeInfo;

namespace {

// Accepts only an object whose type is exactly the registered DashboardResult type, so a subclass
// instance is refused too; anything else raises through raise_not_converted with the argument's
// context. The returned reference is borrowed from the argument object itself.
Instance<DashboardResult>& dashboard_instance(const Args& args, size_t index) {
    PyObject* object = args.object(index);
    if (Py_TYPE(object) != type_object<DashboardResult>()) raise_not_converted(args.context(index), "DashboardResult", object);
    return instance_of<DashboardResult>(object);
}

// The main data is read first and used up before the intrabar data is read, which runs the
// caller's code; the intrabar columns stay held until generation ends.
DashboardResult generate_dashboard(const DashboardGenerator& generator, const Args& args) {
    BacktestResult backtest = args.get<BacktestResult>(0);
    const BarColumns main_bars(args.object(1));
    PyObject* intrabar = args.object(2);
    // The generator calls this when it needs intrabar data; None or an omitted argument gives a
    // null pointer. The aliasing shared_ptr points at the columns' view but owns the BarColumns,
    // so the intrabar arrays stay held for as long as any copy of the returned pointer lives.
    const dashboard::IntrabarReader read_intrabar = [&]() -> std::shared_ptr<const BarColumnsView> {
        if (intrabar == nullptr || intrabar == Py_None) return nullptr;
        const auto columns = std::make_shared<const BarColumns>(intrabar);
        return std::shared_ptr<const BarColumnsView>(columns, &columns->view());
    };
    Interrupt interrupt = python_interrupt();
    // main_bars is a local here, so its view stays valid through the whole generation; backtest is
    // moved in because nothing here uses it afterwards.
    return dashboard::generate_dashboard(generator, std::move(backtest), main_bars.view(), read_intrabar, interrupt);
}

// The generator argument is unused; the result is borrowed in place and held shared for the length
// of the export instead of being copied.
void export_to_json(const DashboardGenerator&, const Args& args) {
    const BorrowedDashboard result(args, 0);
    const std::string filename = args.get<std::string>(1);
    Interrupt interrupt = python_interrupt();
    dashboard::export_to_json(result.get(), filename, interrupt);
}

void export_trades_to_csv(const DashboardGenerator&, const Args& args) {
    // Unlike the JSON export, the trades are converted into a vector of records before the file is
    // written.
    const std::vector<ExtendedTradeInfo> trades = args.get<std::vector<ExtendedTradeInfo>>(0);
    const std::string filename = args.get<std::string>(1);
    Interrupt interrupt = python_interrupt();
    dashboard::export_trades_to_csv(trades, filename, interrupt);
}

}  // namespace

// instance_ is declared before hold_, so it is bound first and hold_ can be built from its hold;
// swapping the two members would read an unbound reference.
BorrowedDashboard::BorrowedDashboard(const Args& args, size_t index)
    : instance_(dashboard_instance(args, index)), hold_(instance_.hold) {}

void PythonClass<DashboardGenerator>::define(ClassDef<DashboardGenerator>& definition) {
    definition.conversion_form_errors()
        .doc("Генератор дашборда")
        .constructor("(initial_capital=100000.0, commission=0.0, slippage=0.0, use_intrabar_resolution=False, "
                     "contract_size=1.0)",
                     [](const Args& args) {
                         // The i-th args.get reads the i-th parameter of the signature text, so
                         // initial_capital, commission, slippage, use_intrabar_resolution and
                         // contract_size must stay in this order in both places.
                         return DashboardGenerator{args.get<double>(0), args.get<double>(1), args.get<double>(2),
                                                   args.get<bool>(3), args.get<double>(4)};
                     })
        .method<&generate_dashboard>("generate_dashboard", "($self, backtest_result, main_data, intrabar_data=None)",
                                     "Генерация дашборда на основе результатов бэктеста")
        .method<&export_to_json>("export_to_json", "($self, dashboard_result, filename=\"dashboard.json\")",
                                 "Экспорт дашборда в JSON")
        .method<&export_trades_to_csv>("export_trades_to_csv", "($self, extended_trades, filename=\"trades.csv\")",
                                       "Экспорт торгов в CSV")
        .method<&plot>("plot", plot_text_signature, plot_doc);
}

// Gets only a docstring and its attributes from table_fields; each record class below is defined
// the same way.
void PythonClass<DashboardResult>::define(ClassDef<DashboardResult>& definition) {
    definition.doc("Дашборд результаты").table_fields();
}

void PythonClass<ExtendedTradeInfo>::define(ClassDef<ExtendedTradeInfo>& definition) {
    definition.doc("Расширенная информация о торговле с интрабар данными").table_fields();
}

void PythonClass<dashboard::IntrabarPoint>::define(ClassDef<dashboard::IntrabarPoint>& definition) {
    definition.doc("Интрабар точка данных").table_fields();
}

void PythonClass<dashboard::BarOHLC>::define(ClassDef<dashboard::BarOHLC>& definition) {
    definition.doc("OHLC данные для бара").table_fields();
}

void PythonClass<dashboard::PerformanceMetrics>::define(ClassDef<dashboard::PerformanceMetrics>& definition) {
    definition.doc("Метрики производительности").table_fields();
}

void PythonClass<dashboard::EquityPoint>::define(ClassDef<dashboard::EquityPoint>& definition) {
    definition.doc("Точка кривой эквити").table_fields();
}

void PythonClass<dashboard::DrawdownPoint>::define(ClassDef<dashboard::DrawdownPoint>& definition) {
    definition.doc("Точка кривой просадки").table_fields();
}

void PythonClass<dashboard::MonthlyReturn>::define(ClassDef<dashboard::MonthlyReturn>& definition) {
    definition.doc("Месячная доходность").table_fields();
}

// TradeStatistics closes the dashboard rows of the catalogue, which list these classes in the same
// order as their definitions here.
void PythonClass<dashboard::TradeStatistics>::define(ClassDef<dashboard::TradeStatistics>& definition) {
    definition.doc("Статистика торгов").table_fields();
}

}  // namespace zentho::py
