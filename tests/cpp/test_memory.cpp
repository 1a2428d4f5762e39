// Memory needs: their texts, the check against the headroom and the naming of a failed build.
#include "base/memory.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>

using zentho::build_within;
using zentho::cgroup_memory_room;
using zentho::ensure_fits;
using zentho::memory_headroom;
using zentho::memory_need;
using zentho::MemoryNeed;
using zentho::OutOfMemory;

namespace {

// bytes is count times size. The message gives the count with thousands separators, then a size in
// parentheses. For example, 1,249,975,000 × 72 is 89,998,200,000 bytes, about 83.8 GiB, and 3 ×
// 1000 is 3000 bytes, shown as 2.9 KiB. With 999 bytes there is no parenthesis, while 10 values of
// 8 show "(80 bytes)".
TEST(Memory, TheErrorNamesWhatAndHowLarge) {
    struct Case {
        MemoryNeed need;
        const char* message;
    };
    const Case cases[] = {
        {memory_need("PatternMatch.nodes", 1'249'975'000, "node ids", 72),
         "not enough memory for PatternMatch.nodes: 1,249,975,000 node ids (83.8 GiB)"},
        {memory_need("the graph export", 120'023'999'900, "bytes", 1),
         "not enough memory for the graph export: 120,023,999,900 bytes (111.8 GiB)"},
        {memory_need("the graph export", 999, "bytes", 1), "not enough memory for the graph export: 999 bytes"},
        {memory_need("a list", 3, "objects", 1000), "not enough memory for a list: 3 objects (2.9 KiB)"},
        // Bytes past the 64-bit range saturate instead of wrapping to a small need.
        {memory_need("the Monte Carlo paths", std::numeric_limits<uint64_t>::max() / 4, "values", 8),
         "not enough memory for the Monte Carlo paths: 4,611,686,018,427,387,903 values (more than 16 EiB)"},
    };
    // Each need is wrapped in OutOfMemory directly, so only the message text is under test here.
    for (const Case& c : cases) EXPECT_EQ(OutOfMemory(c.need).message(), c.message);
    // 2^62 × 8 is 2^65, which cannot be held in 64 bits, so bytes saturates to the maximum.
    EXPECT_EQ(memory_need("x", uint64_t{1} << 62, "values", 8).bytes, std::numeric_limits<uint64_t>::max());
}

TEST(Memory, ChecksAgainstTheHeadroom) {
    // The headroom is the room this process is judged to have left for allocation.
    EXPECT_GT(memory_headroom(), uint64_t{0});
    EXPECT_NO_THROW(ensure_fits(memory_need("small", 1000, "bytes", 1)));
    try {
        // 2^62 bytes exceeds any headroom, so ensure_fits must throw OutOfMemory.
        ensure_fits(memory_need("the graph export", uint64_t{1} << 62, "bytes", 1));
        ADD_FAILURE() << "4 EiB fitted";
    } catch (const OutOfMemory& error) {
        // Exactly 4 EiB still prints with one decimal place.
        EXPECT_EQ(error.message(), "not enough memory for the graph export: 4,611,686,018,427,387,904 bytes (4.0 EiB)");
    }
}

TEST(Memory, TheHeadroomHonoursTheAddressSpaceLimit) {
    // The first field of statm is the process's total virtual size in pages.
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    ASSERT_TRUE(statm >> pages);
    const uint64_t room = uint64_t{256} << 20;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    rlimit tight = saved;
    // The soft address-space limit becomes the space already mapped plus 256 MiB, so the headroom
    // should come out close to 256 MiB.
    tight.rlim_cur = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + room;  // the space in use counts
    // An existing limit below this one would be loosened rather than tightened, so the test does
    // not apply.
    if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur < tight.rlim_cur) GTEST_SKIP() << "already tighter";
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    const uint64_t limited = memory_headroom();
    // The limit is restored before the expectations, so a failed check never leaves the process
    // capped.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_LE(limited, room);
    // The headroom must fall within the 256 MiB allowed, and above half of it.
    EXPECT_GT(limited, room / 2);
}

TEST(Memory, TheCgroupRoomCountsTheFileCacheAsRoom) {
    // A group's usage takes in its file cache, which fills up to the limit after enough reading and
    // which the kernel reclaims before an allocation fails.
    constexpr uint64_t gib = uint64_t{1} << 30;
    // The version 2 stat holds 100 MiB of anonymous memory and 900 MiB of file cache. With a 1 GiB
    // limit and 1000 MiB in use, the room is 1 GiB minus (1000 − 900) MiB, that is, gib −
    // 104,857,600.
    const std::string v2_stat = "anon 104857600\nfile 943718400\nactive_file 314572800\ninactive_file 629145600\n";
    // Version 1: the usage is the group's with its children, so are the "total_" counts.
    const std::string v1_stat = "cache 1048576\nactive_file 1048576\ninactive_file 0\ntotal_cache 943718400\n"
                                "total_active_file 314572800\ntotal_inactive_file 629145600\n";
    struct Case {
        const char* label;
        // The text is in the /proc/self/cgroup form "hierarchy:controllers:path". The "0::" lines
        // are the version 2 entries, and "4:memory:" names the version 1 memory controller, whose
        // files sit under "memory/".
        const char* cgroups;
        std::map<std::string, std::string> files;
        uint64_t room;
    };
    // A limit of "max" means no limit, so the room is the uint64 maximum. Without memory.stat, the
    // room is simply the limit minus the usage.
    const Case cases[] = {
        {"version 2",
         "0::/box/job\n",
         {{"box/job/memory.max", "1073741824\n"}, {"box/job/memory.current", "1048576000\n"},
          {"box/job/memory.stat", v2_stat}},
         gib - 104'857'600},
        {"version 2 without a limit",
         "0::/box/job\n",
         {{"box/job/memory.max", "max\n"}, {"box/job/memory.current", "1048576000\n"}},
         std::numeric_limits<uint64_t>::max()},
        {"version 2 without memory.stat",
         "0::/box/job\n",
         {{"box/job/memory.max", "1073741824\n"}, {"box/job/memory.current", "1048576000\n"}},
         gib - 1'048'576'000},
        {"version 1 beside an empty version 2",
         "4:memory:/box\n0::/\n",
         {{"memory/box/memory.limit_in_bytes", "2147483648\n"}, {"memory/box/memory.usage_in_bytes", "1048576000\n"},
          {"memory/box/memory.stat", v1_stat}},
         2 * gib - 104'857'600},
    };
    for (const Case& c : cases) {
        const std::filesystem::path root =
            std::filesystem::path(::testing::TempDir()) / ("zentho-cgroup-" + std::to_string(::getpid()));
        // Clearing first matters because the "without memory.stat" case must not find the stat
        // file an earlier case wrote.
        std::filesystem::remove_all(root);
        for (const auto& [name, text] : c.files) {
            std::filesystem::create_directories((root / name).parent_path());
            std::ofstream(root / name) << text;
        }
        EXPECT_EQ(cgroup_memory_room(c.cgroups, root.string()), c.room) << c.label;
        std::filesystem::remove_all(root);
    }
}

TEST(Memory, AFailedBuildIsNamed) {
    const MemoryNeed need = memory_need("the test output", 10, "values", 8);
    // build_within returns whatever the builder returns.
    EXPECT_EQ(build_within(need, [] { return 7; }), 7);
    try {
        // A std::bad_alloc from the builder comes out as OutOfMemory naming the outer need.
        build_within(need, []() -> int { throw std::bad_alloc(); });
        ADD_FAILURE() << "no error";
    } catch (const OutOfMemory& error) {
        EXPECT_EQ(error.message(), "not enough memory for the test output: 10 values (80 bytes)");
    }
    // A deeper output that was named keeps its own name.
    try {
        // An OutOfMemory thrown inside passes through unchanged rather than being renamed.
        build_within(need, []() -> int { throw OutOfMemory(memory_need("the inner part", 2, "bytes", 1)); });
        ADD_FAILURE() << "no error";
    } catch (const OutOfMemory& error) {
        EXPECT_EQ(error.message(), "not enough memory for the inner part: 2 bytes");
    }
}

}  // namespace
