// The tool's commands called in this process, through the library the
// program is built from: the paths a process test cannot steer cheaply.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <optional>
#include <string>

#include "tool/commands.h"
#include "core/files.h"
#include "core/records.h"
#include "randomrecords.h"
#include "testfiles.h"

namespace {

using testfiles::ReadBytes;
using testfiles::TempDir;
using testfiles::WriteBytes;

// Sets an environment variable for one scope.
class Env {
public:
    Env(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value, 1);
    }
    ~Env() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string Records(int count) {
    std::string bytes;
    char line[64];
    for (int i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "Person%-10dVolkov        %d  %d  %d tail%s", i, i % 10, i / 10 % 10, i % 3,
                      i % 4 ? "\r\n" : "\n");
        bytes += line;
    }
    return bytes;
}

// In memory and through the spool files alike, sort writes what the
// window's sorted output writes.
TEST(SortInProcess, AgreesWithTheWindowInMemoryAndSpooling) {
    const TempDir dir;
    const std::string input = dir.Path("in.txt"), bytes = Records(5000);
    WriteBytes(input, bytes);
    records::WriteSortedDocument(bytes, dir.Path("window.txt"));
    for (const char* budget : {"0", "100", "1000000000"}) {
        SCOPED_TRACE(budget);
        const Env memory("RECORDTOOL_SORT_MEMORY", budget);
        tool::Sort(input, dir.Path("tool.txt"));
        EXPECT_TRUE(ReadBytes(dir.Path("tool.txt")) == ReadBytes(dir.Path("window.txt")));
    }
}

// A file read as two halves side by side sorts as one reader sorts it: the
// lines around the middle (whatever ends them), and the first unscorable
// line when there are several, in either half or both; in memory and
// spooled.
TEST(SortInProcess, TwoHalvesSortAsOneReader) {
    const TempDir dir;
    const std::string input = dir.Path("in.txt");
    std::mt19937 rng(5);
    int failures = 0;
    for (int round = 0; round < 60; ++round) {
        const std::string bytes = testfiles::RandomRecords(rng, round % 10 == 9);
        WriteBytes(input, bytes);
        const char* budget = round % 3 == 0 ? "0" : "1000000000";
        const Env memory("RECORDTOOL_SORT_MEMORY", budget);
        const auto sorted = [&](std::uint64_t splitFrom, const std::string& out) -> std::string {
            try {
                tool::Sort(input, dir.Path(out), splitFrom);
                return ReadBytes(dir.Path(out));
            } catch (const core::Error& e) {
                return std::string("failed: ") + e.what();
            }
        };
        const std::string one = sorted(~std::uint64_t{0}, "one.txt");
        failures += one.starts_with("failed: ");
        ASSERT_EQ(sorted(0, "two.txt"), one) << "round " << round << ", budget " << budget;
    }
    EXPECT_GT(failures, 5);  // both ways of ending are compared
    EXPECT_LT(failures, 55);
}

TEST(SortMemoryBudget, TakesWholeNumbersOfBytesOnly) {
    {
        const Env memory("RECORDTOOL_SORT_MEMORY", "12345");
        EXPECT_EQ(tool::SortMemoryBudget(), 12345u);
    }
    for (const char* value : {"", "12k", "-1", " 1", "1e6"}) {
        const Env memory("RECORDTOOL_SORT_MEMORY", value);
        try {
            tool::SortMemoryBudget();
            ADD_FAILURE() << "\"" << value << "\" was taken";
        } catch (const core::Error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("RECORDTOOL_SORT_MEMORY=") + value + " is not a number of bytes");
        }
    }
    EXPECT_GT(tool::SortMemoryBudget(), 0u);  // without the variable: the machine's share
}

// A read that fails part-way is the input's failure, in either command, and
// the output is not made.
TEST(CommandsInProcess, AReadFailingPartWayNamesTheInput) {
    const TempDir dir;
    const std::string input = "/proc/self/mem";  // opens, but reading at offset 0 fails with EIO
    const std::string output = dir.Path("out.txt");
    for (const bool sort : {true, false}) {
        SCOPED_TRACE(sort ? "sort" : "select");
        try {
            if (sort) {
                tool::Sort(input, output);
            } else {
                tool::Select("?", input, output);
            }
            ADD_FAILURE() << "no error";
        } catch (const core::OsError& e) {
            EXPECT_EQ(e.stage, core::OsError::Stage::Read);
            EXPECT_EQ(e.err, EIO);
            EXPECT_EQ(e.fileName, input);
            EXPECT_EQ(std::string(e.what()), "Unknown Run-Time error : 005");
        }
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

}  // namespace
