// Memory an output needs: the check made before building it, and the error that names what did not
// fit and how large it was, so that running out shows as a clear error instead of the kernel's killer.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

namespace zentho {

// An output about to be built: `count` items of `unit` ("node ids", "bytes") taking `bytes` in all.
struct MemoryNeed {
    std::string_view what;  // "PatternMatch.nodes", "the graph export"
    uint64_t count = 0;
    std::string_view unit;
    uint64_t bytes = 0;
};

// `count` items of `item_bytes` each; the bytes saturate at UINT64_MAX instead of wrapping.
MemoryNeed memory_need(std::string_view what, uint64_t count, std::string_view unit, uint64_t item_bytes) noexcept;

// An output that does not fit: "not enough memory for <what>: <count> <unit> (<size>)". Derived from
// std::bad_alloc, so every handler of exhaustion treats it alike; Python shows it as MemoryError.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(const MemoryNeed& need);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Bytes this process can still take before an allocation fails or the kernel has to step in: the
// least of the system's available memory with free swap, the room under the address-space limit and
// the room under the memory cgroup's limit. UINT64_MAX where none of them can be read.
uint64_t memory_headroom() noexcept;

// The room under the limits of the memory cgroups that `cgroups` (the text of /proc/self/cgroup)
// names, read from the hierarchy mounted at `root` (/sys/fs/cgroup): the limit less the usage
// without the file cache. UINT64_MAX where no limit is set or none can be read.
uint64_t cgroup_memory_room(std::string_view cgroups, const std::string& root);

// Throws OutOfMemory when `need` is larger than memory_headroom(). Needs under 1 MiB pass unchecked:
// reading the limits would cost more than building them, and an allocation that fails still names them
// through build_within.
void ensure_fits(const MemoryNeed& need);

// `build()` after ensure_fits(need); a bare std::bad_alloc on the way becomes OutOfMemory(need), a
// named one from a deeper output passes unchanged.
template <class Build>
decltype(auto) build_within(const MemoryNeed& need, Build&& build) {
    ensure_fits(need);
    try {
        return build();
    } catch (const OutOfMemory&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw OutOfMemory(need);
    }
}

}  // namespace zentho
