// A file larger than the memory the process may use still sorts: what does not
// fit is spooled to disk; and a line longer than that memory streams through
// select. The tool runs with a small address space limit; the checks read the
// output a block at a time, so the tests need no memory either.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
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

// check reads a chunk at a time: a file larger than the memory it may use,
// with a line longer than that memory, and the bad lines around it.
TEST(LargeFile, CheckReadsAFileLargerThanTheMemoryItMayUse) {
    if (kSanitized) GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit";
    const TempDir dir;
    const std::string in = dir.Path("in.txt");
    std::array<std::uint64_t, 28> counts{};
    {
        const int fd = open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(kLine + 2, '\0');
        FillRecord(block.data(), 1, counts);
        block[33] = 'o';  // line 2, behind the long line
        const std::string longLine(kMiB, 'L');
        for (int i = 0; i < 100; ++i) ASSERT_EQ(write(fd, longLine.data(), kMiB), static_cast<ssize_t>(kMiB));
        ASSERT_EQ(write(fd, "\r\n", 2), 2);  // line 1: 100 MiB of L, no digit at 31
        std::string records;
        for (std::uint32_t i = 0; i < 100000; ++i) {
            records.resize(records.size() + kLine + 2);
            FillRecord(records.data() + records.size() - kLine - 2, i, counts);
        }
        ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        ASSERT_EQ(write(fd, records.data(), records.size()), static_cast<ssize_t>(records.size()));
        ASSERT_EQ(write(fd, "short", 5), 5);  // the last line, without its end
        close(fd);
    }
    tooltest::Invocation run{{"check", in}};
    run.addressSpace = kAddressSpace;
    const Result r = RunTool(run);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, in + ":1:31: \"L\" is an invalid integer\n" + in + ":2:34: \"o\" is an invalid integer\n" + in +
                         ":100003:31: \"\" is an invalid integer\n");
}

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

// ------------------------------------------------------------ one long line

// A file of literal bytes and runs of NUL, the runs left as holes, so that a
// line of a hundred MiB costs neither time nor disk to make.
struct Part {
    std::string bytes;
    std::size_t zeros = 0;  // NUL bytes behind them
};
using Parts = std::vector<Part>;

void WriteParts(const std::string& path, const Parts& parts) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    off_t size = 0;
    for (const Part& part : parts) {
        ASSERT_EQ(pwrite(fd, part.bytes.data(), part.bytes.size(), size), static_cast<ssize_t>(part.bytes.size()));
        size += static_cast<off_t>(part.bytes.size() + part.zeros);
    }
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

// Whether the file holds exactly the parts, read a block at a time.
::testing::AssertionResult HoldsParts(const std::string& path, const Parts& parts) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return ::testing::AssertionFailure() << "cannot open " << path;
    std::string block(kMiB, '\0');
    std::size_t at = 0;
    auto readExactly = [&](std::size_t size) {
        block.resize(size);
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = read(fd, block.data() + got, size - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        block.resize(got);
        return got == size;
    };
    for (const Part& part : parts) {
        if (!readExactly(part.bytes.size()) || block != part.bytes) {
            close(fd);
            return ::testing::AssertionFailure() << "differs in the " << part.bytes.size() << " bytes at " << at;
        }
        at += part.bytes.size();
        for (std::size_t left = part.zeros; left > 0;) {
            const std::size_t size = std::min(left, kMiB);
            if (!readExactly(size) || block.find_first_not_of('\0') != std::string::npos) {
                close(fd);
                return ::testing::AssertionFailure() << "no run of NUL at " << at;
            }
            at += size;
            left -= size;
        }
    }
    const bool atEnd = !readExactly(1);
    close(fd);
    if (!atEnd) return ::testing::AssertionFailure() << "longer than " << at << " bytes";
    return ::testing::AssertionSuccess();
}

struct LongLineCase {
    const char* name;
    std::string mask;
    Parts input;
    Parts output;
};
std::ostream& operator<<(std::ostream& out, const LongLineCase& c) { return out << c.name; }

// Longer than the whole address space the tool may use.
constexpr std::size_t kLongLine = 100 * kMiB;
const std::string kField = "0123456789ABCDEF";  // bytes 1-16
const std::string kVolkov = kField + "Volkov ", kPetrov = kField + "Petrov 2";

class LongLine : public ::testing::TestWithParam<LongLineCase> {};

TEST_P(LongLine, StreamsThroughSelectInBoundedMemory) {
    if (kSanitized) GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit";
    const LongLineCase& c = GetParam();
    const TempDir dir;
    const std::string in = dir.Path("in.txt"), out = dir.Path("out.txt");
    WriteParts(in, c.input);
    tooltest::Invocation run{{"select", "--", c.mask, in, out}};
    run.addressSpace = kAddressSpace;
    const Result r = RunTool(run);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(HoldsParts(out, c.output));
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"in.txt", "out.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Tool, LongLine,
    ::testing::Values(
        LongLineCase{"SelectedLine", "V?lk?v", {{kVolkov, kLongLine}, {"\r\n" + kPetrov}}, {{kVolkov, kLongLine}, {"\r\n"}}},
        LongLineCase{"PassedOverLine", "Petrov", {{kVolkov, kLongLine}, {"\r" + kPetrov + "\n"}}, {{kPetrov + "\r\n"}}},
        // No space behind byte 16: the key word is empty, known only at the line's end.
        LongLineCase{"EmptyMaskTakesALineWithoutSpace", "", {{kField + "x", kLongLine}, {"\n" + kPetrov}},
                     {{kField + "x", kLongLine}, {"\r\n"}}},
        LongLineCase{"EmptyMaskLeavesALineWithALateSpace", "", {{kField + "x", kLongLine}, {" y\r\n" + kField + " z"}},
                     {{kField + " z\r\n"}}},
        LongLineCase{"EndOfDataInsideTheLine", "V?lk?v", {{kVolkov, kLongLine}, {"\x1A" + kVolkov + "\r\n"}},
                     {{kVolkov, kLongLine}, {"\r\n"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
