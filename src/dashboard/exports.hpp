// The dashboard's files: the whole result as indented JSON, the extended trades as CSV.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/interrupt.hpp"
#include "dashboard/records.hpp"

namespace zentho::dashboard {

// The export file's text: two-space indented JSON, UTF-8, no line feed after the closing brace.
// `interrupt` is ticked once per list element.
std::string dashboard_json(const DashboardResult& result, Interrupt& interrupt = Interrupt::none());

// The trades table: the fixed 18-column header, then one line per trade in list order; fields
// joined by commas without quoting, floats in plain decimal ("100", "0.0000001", "NaN", "-inf").
// `interrupt` is ticked 16 units per trade.
std::string trades_csv(std::span<const ExtendedTradeInfo> trades, Interrupt& interrupt = Interrupt::none());

// Makes `content` the content of the file at `path` (relative to the working directory unless
// absolute). A regular file, new or existing (also behind a symbolic link), is replaced whole: the
// text goes to a temporary file in the same folder that is then renamed over it, so a failed write
// leaves the previous file as it was. Anything else (a device, a pipe) is written directly, and so is
// a file whose folder takes no new files (a failed write leaves it cut short). Throws Error(Io, "File
// write error: " + the system's error text). The text is written in chunks with `interrupt` polled
// before each: what it throws fails the write like any error.
void replace_file(const std::string& path, std::string_view content, Interrupt& interrupt = Interrupt::none());

// Writes the file and prints the success line on the console; throws as replace_file.
void export_to_json(const DashboardResult& result, const std::string& filename,
                    Interrupt& interrupt = Interrupt::none());
void export_trades_to_csv(std::span<const ExtendedTradeInfo> trades, const std::string& filename,
                          Interrupt& interrupt = Interrupt::none());

}  // namespace zentho::dashboard
