// A file larger than the memory the process may use still sorts: what does not
// fit is spooled to disk. The tool runs with a small address space limit; the
// check reads the output a block at a time, so the test needs no memory
// either.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "toolrun.h"

namespace {

using tooltest::Result;
using tooltest::RunTool;
using tooltest::TempDir;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// Room for the program, its libraries and its buffers (it runs in 16 MiB), and
// a fifth of the file.
constexpr rlim_t kAddressSpace = 64 * kMiB;
constexpr std::size_t kFileSize = 300 * kMiB;
constexpr std::size_t kLine = 48;  // bytes of a record, without CR LF

// Record i: its number in bytes 1-10, its score digits at 31, 34 and 37.
void FillRecord(char* p, std::uint32_t i, std::array<std::uint64_t, 28>& counts) {
    std::uint32_t x = i * 2654435761u;  // digits that look random, but are fixed
    const int a = static_cast<int>(x % 10), b = static_cast<int>((x / 10) % 10), c = static_cast<int>((x / 100) % 10);
    ++counts[static_cast<std::size_t>(a + b + c)];
    std::memset(p, '.', kLine);
    for (int k = 9; k >= 0; --k, i /= 10) p[k] = static_cast<char>('0' + i % 10);
    p[30] = static_cast<char>('0' + a);
    p[33] = static_cast<char>('0' + b);
    p[36] = static_cast<char>('0' + c);
    p[kLine] = '\r';
    p[kLine + 1] = '\n';
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(LargeFile, SortsAFileLargerThanTheMemoryItMayUse) {
    if (kSanitized) GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit";
    const TempDir dir;
    const std::string in = dir.Path("in.txt"), out = dir.Path("out.txt");
    std::array<std::uint64_t, 28> counts{};
    const std::uint32_t records = static_cast<std::uint32_t>(kFileSize / (kLine + 2));
    {
        const int fd = open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::string block;
        for (std::uint32_t i = 0; i < records; ++i) {
            block.resize(block.size() + kLine + 2);
            FillRecord(block.data() + block.size() - kLine - 2, i, counts);
            if (block.size() >= kMiB || i + 1 == records) {
                ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
                block.clear();
            }
        }
        close(fd);
    }

    tooltest::Invocation run{{"sort", in, out}};
    run.addressSpace = kAddressSpace;
    const Result r = RunTool(run);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"in.txt", "out.txt"}));

    // Descending sums, file order (record numbers rising) within a sum, every
    // record once: the counts per sum match and the numbers never repeat
    // within a sum, so none is lost or doubled.
    const int fd = open(out.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::array<std::uint64_t, 28> seen{};
    int lastSum = 28;
    std::int64_t lastNumber = -1;
    std::uint64_t total = 0;
    std::string carry, block(kMiB, '\0');
    for (;;) {
        const ssize_t n = read(fd, block.data(), block.size());
        ASSERT_GE(n, 0);
        if (n == 0) break;
        carry.append(block.data(), static_cast<std::size_t>(n));
        std::size_t pos = 0;
        for (; carry.size() - pos >= kLine + 2; pos += kLine + 2) {
            const char* p = carry.data() + pos;
            ASSERT_EQ(std::string(p + kLine, 2), "\r\n") << "record " << total;
            const int sum = (p[30] - '0') + (p[33] - '0') + (p[36] - '0');
            const std::int64_t number = std::stoll(std::string(p, 10));
            ASSERT_LE(sum, lastSum) << "record " << total;
            if (sum == lastSum) {
                ASSERT_GT(number, lastNumber) << "record " << total;
            }
            lastSum = sum;
            lastNumber = number;
            ++seen[static_cast<std::size_t>(sum)];
            ++total;
        }
        carry.erase(0, pos);
    }
    close(fd);
    EXPECT_TRUE(carry.empty());
    EXPECT_EQ(total, records);
    EXPECT_EQ(seen, counts);
}

}  // namespace
