// The held dashboard result turned into the JSON pieces the API routes serve.
#pragma once

#include "base/interrupt.hpp"
#include "dashboard/records.hpp"
#include "server/state.hpp"

namespace zentho::server {

// Writes every route's payload of `result` once: the whole result and the trades in declaration
// order (each trade also without its intrabar path), the metrics and the three curves as generic
// documents (keys sorted). A generic document that cannot be made is left absent. Polls `interrupt`
// and passes on what it throws; may throw std::bad_alloc.
ApiData make_api_data(const dashboard::DashboardResult& result, Interrupt& interrupt = Interrupt::none());

}  // namespace zentho::server
