// The dashboard's files: the whole result as indented JSON, the extended trades as CSV.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "dashboard/records.hpp"

namespace zentho::dashboard {

// The export file's text: two-space indented JSON, UTF-8, no line feed after the closing brace.
std::string dashboard_json(const DashboardResult& result);

// The trades table: the fixed 18-column header, then one line per trade in list order; fields
// joined by commas without quoting, floats in plain decimal ("100", "0.0000001", "NaN", "-inf").
std::string trades_csv(std::span<const ExtendedTradeInfo> trades);

// Makes `content` the content of the file at `path` (relative to the working directory unless
// absolute). A regular file, new or existing (also behind a symbolic link), is replaced whole: the
// text goes to a temporary file in the same folder that is then renamed over it, so a failed write
// leaves the previous file as it was. Anything else (a device, a pipe) is written directly. Throws
// Error(Io, "File write error: " + the system's error text).
void replace_file(const std::string& path, std::string_view content);

// Writes the file and prints the success line on the console; throws as replace_file.
void export_to_json(const DashboardResult& result, const std::string& filename);
void export_trades_to_csv(std::span<const ExtendedTradeInfo> trades, const std::string& filename);

}  // namespace zentho::dashboard
