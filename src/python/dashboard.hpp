// Python classes of the dashboard: the generator and the nine records it produces.
#pragma once

#include "python/py_class.hpp"

#include "dashboard/generator.hpp"
#include "dashboard/records.hpp"

namespace zentho::py {

template <>
struct PythonClass<dashboard::DashboardGenerator> {
    static constexpr const char* name = "DashboardGenerator";
    static void define(ClassDef<dashboard::DashboardGenerator>& definition);
};

template <>
struct PythonClass<dashboard::DashboardResult> {
    static constexpr const char* name = "DashboardResult";
    static void define(ClassDef<dashboard::DashboardResult>& definition);
};

template <>
struct PythonClass<dashboard::ExtendedTradeInfo> {
    static constexpr const char* name = "ExtendedTradeInfo";
    static void define(ClassDef<dashboard::ExtendedTradeInfo>& definition);
};

template <>
struct PythonClass<dashboard::IntrabarPoint> {
    static constexpr const char* name = "IntrabarPoint";
    static void define(ClassDef<dashboard::IntrabarPoint>& definition);
};

template <>
struct PythonClass<dashboard::BarOHLC> {
    static constexpr const char* name = "BarOHLC";
    static void define(ClassDef<dashboard::BarOHLC>& definition);
};

template <>
struct PythonClass<dashboard::PerformanceMetrics> {
    static constexpr const char* name = "PerformanceMetrics";
    static void define(ClassDef<dashboard::PerformanceMetrics>& definition);
};

template <>
struct PythonClass<dashboard::EquityPoint> {
    static constexpr const char* name = "EquityPoint";
    static void define(ClassDef<dashboard::EquityPoint>& definition);
};

// The dashboard's five-field drawdown point, registered as `zentho.DrawdownPoint`; the two-field
// `types::DrawdownPoint` of a BacktestResult has a class of the same name that is not registered.
template <>
struct PythonClass<dashboard::DrawdownPoint> {
    static constexpr const char* name = "DrawdownPoint";
    static void define(ClassDef<dashboard::DrawdownPoint>& definition);
};

template <>
struct PythonClass<dashboard::MonthlyReturn> {
    static constexpr const char* name = "MonthlyReturn";
    static void define(ClassDef<dashboard::MonthlyReturn>& definition);
};

template <>
struct PythonClass<dashboard::TradeStatistics> {
    static constexpr const char* name = "TradeStatistics";
    static void define(ClassDef<dashboard::TradeStatistics>& definition);
};

// A `DashboardResult` argument read in place: the object is held shared for as long as this lives,
// so a long call (an export, the server's copy) does not copy the result first.
class BorrowedDashboard {
public:
    BorrowedDashboard(const Args& args, size_t index);
    const dashboard::DashboardResult& get() const noexcept { return instance_.value; }

private:
    Instance<dashboard::DashboardResult>& instance_;
    SharedHold hold_;
};

}  // namespace zentho::py
