// Memory needs: the headroom from the kernel's accounts, the check and the error text.
#include "base/memory.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>

namespace zentho {

namespace {

constexpr uint64_t unlimited = std::numeric_limits<uint64_t>::max();
constexpr uint64_t checked_from = uint64_t{1} << 20;

// The start of a small kernel file (the proc and cgroup files read here fit in 16 KiB).
std::string read_small_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[16384];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got > 0) text.assign(buffer, static_cast<size_t>(got));
    return text;
}

std::optional<uint64_t> leading_number(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr == text.data()) return std::nullopt;
    return value;
}

// The kB value of a /proc/meminfo line such as "MemAvailable:   20681480 kB".
std::optional<uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key) {
    const size_t at = meminfo.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::optional<uint64_t> kib = leading_number(meminfo.substr(at + key.size()));
    if (!kib) return std::nullopt;
    return *kib * 1024;
}

uint64_t system_room() {
    const std::string meminfo = read_small_file("/proc/meminfo");
    const std::optional<uint64_t> available = meminfo_bytes(meminfo, "MemAvailable:");
    if (!available) return unlimited;
    return *available + meminfo_bytes(meminfo, "SwapFree:").value_or(0);
}

uint64_t address_space_room() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unlimited;
    const std::optional<uint64_t> pages = leading_number(read_small_file("/proc/self/statm"));
    if (!pages) return unlimited;
    const uint64_t used = *pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

// The value of the line "<key> <value>" of a memory.stat file.
std::optional<uint64_t> stat_value(std::string_view stat, std::string_view key) {
    for (size_t at = stat.find(key); at != std::string_view::npos; at = stat.find(key, at + 1)) {
        const size_t end = at + key.size();
        if ((at == 0 || stat[at - 1] == '\n') && end < stat.size() && stat[end] == ' ') {
            return leading_number(stat.substr(end));
        }
    }
    return std::nullopt;
}

// Room under a limit file and a usage file of a memory cgroup; "max" or a missing file is no limit.
// The usage counts the group's file cache, which grows up to the limit and which the kernel
// reclaims before an allocation fails: that part is room. Version 1 names the counts of the group
// and its children, as its usage holds, with the prefix "total_".
uint64_t cgroup_room(const std::string& folder, const char* limit_file, const char* usage_file,
                     std::string_view stat_prefix) {
    const std::optional<uint64_t> limit = leading_number(read_small_file(folder + limit_file));
    const std::optional<uint64_t> usage = leading_number(read_small_file(folder + usage_file));
    if (!limit || !usage) return unlimited;
    const std::string stat = read_small_file(folder + "memory.stat");
    const std::string prefix(stat_prefix);
    const uint64_t cache = stat_value(stat, prefix + "active_file").value_or(0) +
                           stat_value(stat, prefix + "inactive_file").value_or(0);
    const uint64_t used = *usage > cache ? *usage - cache : 0;
    return *limit > used ? *limit - used : 0;
}

std::string with_separators(uint64_t value) {
    std::string digits = std::to_string(value);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

// "512 bytes", "3.4 MiB", "93.1 GiB"
std::string binary_size(uint64_t bytes) {
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace

uint64_t cgroup_memory_room(std::string_view cgroups, const std::string& root) {
    uint64_t room = unlimited;
    size_t line_start = 0;
    while (line_start < cgroups.size()) {
        size_t line_end = cgroups.find('\n', line_start);
        if (line_end == std::string::npos) line_end = cgroups.size();
        const std::string_view line(cgroups.data() + line_start, line_end - line_start);
        line_start = line_end + 1;
        if (line.starts_with("0::")) {
            room = std::min(room, cgroup_room(root + std::string(line.substr(3)) + "/", "memory.max",
                                              "memory.current", ""));
        } else if (const size_t at = line.find(":memory:"); at != std::string_view::npos) {
            const std::string path(line.substr(at + 8));
            uint64_t own = cgroup_room(root + "/memory" + path + "/", "memory.limit_in_bytes",
                                       "memory.usage_in_bytes", "total_");
            // Inside a container the process's path may not be visible; the mount's root is its group.
            if (own == unlimited) {
                own = cgroup_room(root + "/memory/", "memory.limit_in_bytes", "memory.usage_in_bytes", "total_");
            }
            room = std::min(room, own);
        }
    }
    return room;
}

MemoryNeed memory_need(std::string_view what, uint64_t count, std::string_view unit, uint64_t item_bytes) noexcept {
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, item_bytes, &bytes)) bytes = unlimited;
    return {what, count, unit, bytes};
}

OutOfMemory::OutOfMemory(const MemoryNeed& need) {
    message_ = "not enough memory for ";
    message_ += need.what;
    message_ += ": " + with_separators(need.count) + " ";
    message_ += need.unit;
    if (need.unit != "bytes" || need.bytes >= 1024) {
        message_ += " (" + (need.bytes == unlimited ? std::string("more than 16 EiB") : binary_size(need.bytes)) + ")";
    }
}

uint64_t memory_headroom() noexcept {
    try {
        return std::min({system_room(), address_space_room(),
                         cgroup_memory_room(read_small_file("/proc/self/cgroup"), "/sys/fs/cgroup")});
    } catch (...) {
        return unlimited;  // the texts read above could not be allocated: the build itself will tell
    }
}

void ensure_fits(const MemoryNeed& need) {
    if (need.bytes < checked_from) return;
    if (need.bytes > memory_headroom()) throw OutOfMemory(need);
}

}  // namespace zentho
