// Shared sequences: what a Series was given never changes, whatever the buffer does next.
#include "core/series.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

using zentho::Series;
using zentho::SeriesAllocator;
using zentho::SeriesBuffer;

namespace {

size_t mapped_kilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7));
    }
    return 0;
}

}  // namespace

TEST(Series, SharedElementsSurviveAppendsClearsAndReallocation) {
    SeriesBuffer<double> buffer;
    buffer.reserve(2);
    buffer.push_back(1.0);
    buffer.push_back(2.0);
    const Series<double> first = buffer.share();
    for (int i = 0; i < 100; ++i) buffer.push_back(3.0 + i);  // grows past the shared capacity
    const Series<double> second = buffer.share();
    buffer.clear();  // shared: the buffer starts new storage
    buffer.push_back(-1.0);
    EXPECT_EQ(first, (std::vector<double>{1.0, 2.0}));
    ASSERT_EQ(second.size(), 102u);
    EXPECT_EQ(second[101], 102.0);
    EXPECT_EQ(buffer.share(), (std::vector<double>{-1.0}));
    EXPECT_EQ(second.prefix(1), (std::vector<double>{1.0}));
}

TEST(Series, BuffersCopyApartAndMoveToAnEmptyBuffer) {
    SeriesBuffer<int64_t> a;
    a.reserve(16);
    a.push_back(1);
    SeriesBuffer<int64_t> b = a;
    b.push_back(2);
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(b, (std::vector<int64_t>{1, 2}));
    SeriesBuffer<int64_t> c = std::move(b);
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer stays usable
    b.push_back(a.back());   // an element of another buffer, taken by value
    EXPECT_EQ(b, (std::vector<int64_t>{1}));
    EXPECT_EQ(c, (std::vector<int64_t>{1, 2}));
}

TEST(Series, SpareReservationIsReleasedAndLargeBlocksAreUnmappedWhole) {
    SeriesBuffer<double> buffer;
    buffer.reserve(size_t{1} << 20);  // 8 MiB: an anonymous mapping
    buffer.push_back(4.0);
    buffer.release_spare();
    EXPECT_EQ(buffer.share(), (std::vector<double>{4.0}));
    buffer.truncate(0);
    EXPECT_TRUE(buffer.empty());

    // Sizes that are not whole pages must not leave mapped tails behind.
    SeriesAllocator<char> allocator;
    const size_t before = mapped_kilobytes();
    for (int i = 0; i < 500; ++i) {
        const size_t bytes = (size_t{4} << 20) + 8 + static_cast<size_t>(i);
        allocator.deallocate(allocator.allocate(bytes), bytes);
    }
    EXPECT_LT(mapped_kilobytes(), before + 16 * 1024);
}

TEST(Series, BlocksGivenBackServeLaterRequestsWhole) {
    // A kept block cut down for a smaller request must not later be handed out at its old length,
    // and every byte handed out must be writable.
    SeriesAllocator<char> allocator;
    const size_t sizes[] = {12u << 20, 8u << 20, 12u << 20, (6u << 20) + 1, 96u << 20, 12u << 20};
    for (size_t bytes : sizes) {
        char* block = allocator.allocate(bytes);
        std::fill(block, block + bytes, static_cast<char>(bytes));
        EXPECT_EQ(block[bytes - 1], static_cast<char>(bytes));
        allocator.deallocate(block, bytes);
    }
    const size_t before = mapped_kilobytes();
    for (int i = 0; i < 50; ++i) {
        const size_t bytes = (size_t{5} << 20) * static_cast<size_t>(1 + i % 7);
        allocator.deallocate(allocator.allocate(bytes), bytes);
    }
    EXPECT_LT(mapped_kilobytes(), before + 80 * 1024);  // what is kept stays within its bound
}
