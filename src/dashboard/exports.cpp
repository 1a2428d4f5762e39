// JSON and CSV exports, each file replaced whole.
#include "dashboard/exports.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.hpp"
#include "base/number_format.hpp"
#include "base/console.hpp"

namespace zentho::dashboard {

namespace {

// The 18 column names, in the order trades_csv writes each line's fields; changing only one of
// them misaligns every row.
constexpr std::string_view csv_header =
    "trade_id,open_time,close_time,entry_price,exit_price,side,profit,returns,exit_reason,duration_bars,"
    "price_change,price_change_pct,contract_size,quantity,max_favorable_excursion,max_adverse_excursion,"
    "max_favorable_excursion_signed,max_adverse_excursion_signed\n";

[[noreturn]] void fail(const std::string& text) { throw Error(ErrorKind::Io, "File write error: " + text); }
[[noreturn]] void fail(int error) { fail(std::system_category().message(error)); }

// Writes all of `content`, polling `interrupt` before each chunk (a gigabyte takes seconds to write);
// returns 0 or the errno of the failure, throws what the interrupt throws.
int write_all(int fd, std::string_view content, Interrupt& interrupt) {
    // Writes go in 1 MiB chunks, so the interrupt is polled once per mebibyte and a stop lands
    // between chunks.
    constexpr size_t chunk = size_t{1} << 20;
    while (!content.empty()) {
        interrupt.poll();
        const ssize_t written = ::write(fd, content.data(), std::min(content.size(), chunk));
        if (written < 0) {
            // A signal came before any byte was written, so the same chunk is retried.
            if (errno == EINTR) continue;
            return errno;
        }
        content.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

// Creates or truncates `path` and writes `content` into it.
void write_in_place(const std::string& path, std::string_view content, Interrupt& interrupt) {
    interrupt.poll();  // a stop asked for already leaves the file untruncated
    // Truncation happens here, before any byte is written, so a later failure leaves the file
    // short; the 0666 mode is narrowed by the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fail(errno);
    int error = 0;
    try {
        error = write_all(fd, content, interrupt);
    } catch (...) {
        ::close(fd);
        // The descriptor is closed before the interrupt's exception leaves.
        throw;
    }
    // A close error is reported only when the writes succeeded, so the first error is the one
    // thrown.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) fail(error);
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "out/a.csv" gives "out", "/a.csv" gives "/" and "a.csv" gives ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A new file in `folder` that no other writer uses, opened for writing; -1 with errno on failure.
int create_temporary(const std::string& folder, std::string& name) {
    // Clock ticks, with the process id in the high half, make the names differ between processes
    // and calls.
    const auto seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      (static_cast<uint64_t>(::getpid()) << 32);
    for (uint64_t attempt = 0; attempt < 64; ++attempt) {
        char hex[17];
        // Each attempt gives a different product; a 64-bit value needs at most 16 hex digits, so
        // the buffer always fits.
        const auto end = std::to_chars(hex, hex + 16, (seed + attempt) * 0x9E3779B97F4A7C15ull, 16).ptr;
        name = folder + "/.zentho-export-" + std::string(hex, end) + ".tmp";
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // O_EXCL makes the open fail with EEXIST when the name is taken, and only that error moves
        // on to the next name.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void append_number(std::string& out, double v) { out += number::plain_decimal(v); }
void append_integer(std::string& out, int64_t v) {
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, v).ptr);
}

}  // namespace

std::string dashboard_json(const DashboardResult& result, Interrupt& interrupt) {
    std::string text;
    text.reserve(128);
    json::Writer w(text, json::Writer::Layout::Indented);
    w.set_interrupt(&interrupt);
    write_json(w, result);
    return text;
}

std::string trades_csv(std::span<const ExtendedTradeInfo> trades, Interrupt& interrupt) {
    std::string text(csv_header);
    for (const ExtendedTradeInfo& t : trades) {
        interrupt.tick(16);  // a line formats 13 floats
        append_integer(text, t.trade_id);
        text.push_back(',');
        append_integer(text, t.open_time);
        text.push_back(',');
        append_integer(text, t.close_time);
        for (const double v : {t.entry_price, t.exit_price}) text.push_back(','), append_number(text, v);
        text.append(",").append(t.side);
        for (const double v : {t.profit, t.returns}) text.push_back(','), append_number(text, v);
        text.append(",").append(t.exit_reason).push_back(',');
        append_integer(text, t.duration_bars);
        for (const double v : {t.price_change, t.price_change_pct, t.contract_size, t.quantity,
                               t.max_favorable_excursion, t.max_adverse_excursion, t.max_favorable_excursion_signed,
                               t.max_adverse_excursion_signed}) {
            text.push_back(',');
            append_number(text, v);
        }
        text.push_back('\n');
    }
    return text;
}

void replace_file(const std::string& path, std::string_view content, Interrupt& interrupt) {
    // The C path would end at the first null byte and name a different file.
    if (path.find('\0') != std::string::npos) fail("embedded null byte");

    // The regular file to replace (a link's final target, so the link survives), or none yet.
    std::string target = path;
    bool exists = false;
    mode_t mode = 0;
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (S_ISLNK(status.st_mode)) {
            const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
            if (resolved == nullptr || ::stat(resolved.get(), &status) != 0) {
                // A link whose target cannot be resolved or examined is written through directly.
                return write_in_place(path, content, interrupt);
            }
            // Renaming over the resolved path replaces the final file and leaves the link in
            // place.
            target = resolved.get();
        }
        if (!S_ISREG(status.st_mode)) return write_in_place(path, content, interrupt);
        exists = true;
        // The permission bits, special bits included, are copied onto the temporary file so the
        // replacement keeps them.
        mode = status.st_mode & 07777;
    }

    std::string temporary;
    // The temporary file sits in the target's folder, so the rename stays on one file system.
    const int fd = create_temporary(folder_of(target), temporary);
    if (fd < 0) {
        // A folder closed to new files may still hold a writable file: write it as it stands.
        if (exists && (errno == EACCES || errno == EPERM)) return write_in_place(target, content, interrupt);
        fail(errno);
    }
    // A failed fchmod is ignored; when no file existed, the new one keeps 0666 less the umask.
    if (exists) (void)::fchmod(fd, mode);
    int error = 0;
    try {
        error = write_all(fd, content, interrupt);
        // The data reaches the disk before the rename makes it visible; EINVAL, from a descriptor
        // that cannot sync, is not counted as a failure.
        if (error == 0 && ::fsync(fd) != 0 && errno != EINVAL) error = errno;
        if (error == 0) interrupt.poll();  // a stop asked for during the sync still replaces nothing
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        // An interrupt removes the temporary file and leaves the target untouched.
        throw;
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    // rename swaps the name in one step, so readers see either the old file or the new one, never
    // a partial one.
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        fail(error);
    }
}

void export_to_json(const DashboardResult& result, const std::string& filename, Interrupt& interrupt) {
    // The whole JSON text is built before the file is touched, so a stop while formatting leaves
    // the old file as it was.
    replace_file(filename, dashboard_json(result, interrupt), interrupt);
    write_console("✅ Дашборд экспортирован в " + filename + "\n");
}

void export_trades_to_csv(std::span<const ExtendedTradeInfo> trades, const std::string& filename,
                          Interrupt& interrupt) {
    replace_file(filename, trades_csv(trades, interrupt), interrupt);
    write_console("✅ Торги экспортированы в " + filename + "\n");
}

}  // namespace zentho::dashboard
