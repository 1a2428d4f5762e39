// The Python face of the dashboard server: DashboardGenerator.plot.
#pragma once

#include "dashboard/generator.hpp"
#include "python/py_args.hpp"

namespace zentho::py {

inline constexpr const char* plot_text_signature = "($self, dashboard_result, port=8000, auto_open=True)";
inline constexpr const char* plot_doc = "Запуск веб-дашборда для визуализации результатов (только Boost.Beast)";

// Serves the dashboard result until Ctrl+C (then KeyboardInterrupt is raised as the interpreter's
// handler decides) or until the server fails (reported on the console; returns None).
void plot(const dashboard::DashboardGenerator& generator, const Args& args);

}  // namespace zentho::py
