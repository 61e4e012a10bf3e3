// recordtool as a whole process: its output against the core path the window
// takes for the same file, its messages and exit statuses, and what it leaves
// on disk.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "editortext.h"
#include "core/messages.h"
#include "core/records.h"
#include "plainsort.h"
#include "reference.h"
#include "toolrun.h"

using namespace std::string_literals;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using tooltest::Process;
using tooltest::ReadBytes;
using tooltest::Result;
using tooltest::Invocation;
using tooltest::RunTool;
using tooltest::TempDir;
using tooltest::WriteBytes;

const std::string kUsage =
    "Usage: recordtool sort INPUT OUTPUT\n"
    "       recordtool select MASK INPUT [OUTPUT]\n"
    "       recordtool check INPUT...\n"
    "       recordtool --help | --version\n";
const std::string kPrevious = "previous contents\r\n";

// ------------------------------------------------------------ the window's path

// What "Сортировка при выводе" writes, or the message it shows and the
// number of the line the editor then shows.
struct Expected {
    bool ok = true;
    std::string bytes;
    std::string message;
    std::size_t line = 0;
    // The tool's message for the same failure of INPUT named `input` (an
    // ordinary name, as it is): the rejected byte escaped where it is not
    // printable ASCII, a NUL (which the window shows as U+2400) as \000.
    std::string ToolMessage(const std::string& input) const;
};

// A rejected byte as the tool prints it: printable ASCII as it is ('"' and
// '\' escaped), a tab as \t, any other byte in octal.
std::string ShownText(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') shown += "\\"s + c;
        else if (c == '\t') shown += "\\t";
        else if (u >= 0x20 && u < 0x7F) shown += c;
        else shown += "\\" + std::to_string(u >> 6) + std::to_string((u >> 3) & 7) + std::to_string(u & 7);
    }
    return "\"" + shown + "\" is an invalid integer";
}

std::string Expected::ToolMessage(const std::string& input) const {
    const std::string_view tail = "\" is an invalid integer";
    std::string text = message.substr(1, message.size() - 1 - tail.size());
    if (text == "\u2400") text = std::string(1, '\0');
    return input + ":" + std::to_string(line) + ": " + ShownText(text);
}

Expected WindowSort(const std::string& file) {
    Expected expected;
    try {
        for (const std::string_view line : plain::SortedByScore(model::SplitLines(file))) {
            expected.bytes.append(line);
            expected.bytes.append("\r\n");
        }
    } catch (const plain::Unscorable& e) {
        expected = {false, "", e.what(), e.line};
    }
    return expected;
}

// The lines "Выбор по маске" puts into the editor, with CR LF, undecoded.
std::string WindowSelect(const TempDir&, const std::string& file, const std::string& mask) {
    std::string bytes;
    for (const std::string& line : ref::SelectedLines(file, mask)) bytes.append(line).append("\r\n");
    return bytes;
}

// ------------------------------------------------------------ records

// A record: head padded to 30 bytes, the score digits at 31, 34 and 37, tail.
std::string Rec(const std::string& head, int a, int b, int c, const std::string& tail = "") {
    std::string line = head;
    line.resize(30, '.');
    line += static_cast<char>('0' + a);
    line += "..";
    line += static_cast<char>('0' + b);
    line += "..";
    line += static_cast<char>('0' + c);
    return line + tail;
}

std::string Join(const std::vector<std::string>& lines, const std::string& brk) {
    std::string bytes;
    for (const std::string& line : lines) bytes += line + brk;
    return bytes;
}

// A file whose byte at `offset` is the first byte of `seam`: puts a line end
// on the edge of one of the tool's reads (256 KiB each: 1 MiB ends the
// fourth).
std::string WithSeamAt(std::size_t offset, const std::string& seam, const std::string& rest) {
    std::string first = Rec("edge", 1, 2, 3);
    first.resize(offset, 'e');
    return first + seam + rest;
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

struct SortCase {
    const char* name;
    std::function<std::string()> file;  // made when the test runs: some are large
};

std::ostream& operator<<(std::ostream& out, const SortCase& c) { return out << c.name; }

std::vector<SortCase> SortCases() {
    const std::string a = Rec("a", 1, 1, 1), b = Rec("b", 9, 9, 9), c = Rec("c", 5, 0, 0), d = Rec("d", 0, 0, 0);
    auto bytes = [](std::string file) { return [file] { return file; }; };
    return {
        {"EmptyFile", bytes("")},
        {"CrLfLines", bytes(Join({a, b, c, d}, "\r\n"))},
        {"NoFinalBreak", bytes(a + "\r\n" + b + "\r\n" + c)},
        {"LfAndCrAndCrLfMixed", bytes(a + "\n" + b + "\r" + c + "\r\n" + d + "\n")},
        {"FinalLoneCr", bytes(a + "\r\n" + b + "\r")},
        {"LfCrMakesAnEmptyLine", bytes(a + "\n\r" + b + "\r\n")},
        {"TwoFinalBreaks", bytes(a + "\r\n" + b + "\r\n\r\n")},
        {"OnlyABreak", bytes("\r\n")},
        {"NulAndInvalidUtf8AreKept",
         bytes(Rec("n\0u\xFF\xC3(", 3, 3, 3, "\xE2\x82\0"s) + "\r\n" + Rec("x\xC0\xAF", 4, 4, 4))},
        {"EndOfDataByteIsOrdinary",
         bytes(Rec("\x1A" "a\x1A", 1, 0, 0, "\x1A") + "\r\n" + Rec("after", 2, 0, 0) + "\r\n")},
        {"ByteOrderMarkCountsAsThreeBytes", bytes("\xEF\xBB\xBF" + Rec("bom", 1, 2, 3).substr(3) + "\r\n" + b + "\r\n")},
        {"EqualSumsKeepFileOrder",
         bytes(Join({Rec("1", 1, 2, 3), Rec("2", 3, 2, 1), Rec("hi", 9, 0, 0), Rec("3", 6, 0, 0), Rec("4", 0, 6, 0),
                     Rec("5", 0, 0, 6), Rec("lo", 0, 0, 1), Rec("6", 2, 2, 2)},
                    "\r\n"))},
        {"EverySum", [] {
             std::vector<std::string> lines;
             for (int sum = 0; sum <= 27; ++sum) {
                 const int s = (sum * 11) % 28;  // each sum once, scrambled
                 lines.push_back(Rec(std::to_string(s), s / 3 + (s % 3 > 0), s / 3 + (s % 3 > 1), s / 3));
             }
             return Join(lines, "\r\n");
         }},
        {"LetterAtAScorePosition", bytes(a + "\r\n" + Rec("bad", 1, 1, 1).replace(33, 1, "x") + "\r\n" + b)},
        // The message ends at the NUL, as the window's does.
        {"NulAtAScorePosition", bytes(a + "\r\n" + Rec("nul", 1, 1, 1).replace(36, 1, "\0"s))},
        {"ShortLine", bytes(a + "\r\n" + Rec("short", 1, 1, 1).substr(0, 36) + "\r\n")},
        {"FirstBadLineInFileOrderIsReported",
         bytes(Rec("q", 1, 1, 1).replace(30, 1, "q") + "\n" + Rec("r", 1, 1, 1).replace(30, 1, "r"))},
        {"LineLongerThanTheReadsAndBlocks",
         [=] { return a + "\r\n" + Rec("long", 2, 2, 2, std::string(5 * kMiB, 'L')) + "\r\n" + b; }},
        {"CrLfAcrossTheFirstRead", [=] { return WithSeamAt(kMiB - 1, "\r\n", b + "\r\n"); }},
        {"LoneCrAtTheEndOfTheFirstRead", [=] { return WithSeamAt(kMiB - 1, "\r", b + "\r\n"); }},
        {"LfCrAcrossTheFirstRead", [=] { return WithSeamAt(kMiB - 1, "\n\r", b); }},
    };
}

// How much sort may keep in memory: its own default (the file stays in
// memory), nothing (every line goes through the spool files), or a little.
struct Memory {
    const char* name;
    std::optional<std::string> budget;
};
std::ostream& operator<<(std::ostream& out, const Memory& m) { return out << m.name; }
const Memory kMemories[] = {{"Default", std::nullopt}, {"SpoolEveryLine", "0"}, {"Spool4KiB", "4096"}};

std::map<std::string, std::string> EnvFor(const Memory& memory, const TempDir& tmp) {
    std::map<std::string, std::string> env{{"TMPDIR", tmp.path()}};
    if (memory.budget) env["RECORDTOOL_SORT_MEMORY"] = *memory.budget;
    return env;
}

// Runs sort on the file and checks the result against the window's, and that
// nothing but the output is left in the folder and in $TMPDIR.
void ExpectSortLikeTheWindow(const std::string& file, const Memory& memory, bool inPlace = false) {
    const TempDir dir, tmp;
    const std::string in = dir.Path("in.txt"), out = inPlace ? in : dir.Path("out.txt");
    WriteBytes(in, file);
    if (!inPlace) WriteBytes(out, kPrevious);
    const auto names = dir.Names();
    const Result r = RunTool({{"sort", in, out}, EnvFor(memory, tmp)});
    const Expected expected = WindowSort(file);
    if (expected.ok) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(ReadBytes(out) == expected.bytes) << "output differs from the window's";
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "recordtool: " + expected.ToolMessage(in) + "\n");
        EXPECT_TRUE(ReadBytes(out) == (inPlace ? file : kPrevious)) << "output was touched";
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.Names(), names);
    EXPECT_TRUE(tmp.Names().empty());
}

class SortLikeTheWindow : public ::testing::TestWithParam<std::tuple<SortCase, Memory>> {};

TEST_P(SortLikeTheWindow, WritesTheSameBytesOrTheSameMessage) {
    const auto& [c, memory] = GetParam();
    ExpectSortLikeTheWindow(c.file(), memory);
}

INSTANTIATE_TEST_SUITE_P(Tool, SortLikeTheWindow, ::testing::Combine(::testing::ValuesIn(SortCases()),
                                                                     ::testing::ValuesIn(kMemories)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// Thousands of random records with every kind of line end and any bytes
// around the score digits; one round with a bad line somewhere.
std::string RandomRecords(unsigned seed, bool withBadLine) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const std::string bytes = "abcXYZ 019?\x1A\xC3\xA4\xFF"s + '\0';
    const char* breaks[] = {"\r\n", "\n", "\r"};
    const int count = 2000 + pick(2000);
    const int bad = withBadLine ? pick(count) : -1;
    std::string file;
    for (int i = 0; i < count; ++i) {
        std::string head(static_cast<std::size_t>(pick(30)), ' ');
        for (char& c : head) c = bytes[static_cast<std::size_t>(pick(static_cast<int>(bytes.size())))];
        std::string tail(static_cast<std::size_t>(pick(40)), 't');
        std::string line = Rec(head, pick(10), pick(10), pick(10), tail);
        if (i == bad) line[33] = '?';
        file += line;
        if (i + 1 < count || pick(2)) file += breaks[pick(3)];
    }
    return file;
}

class SortRandom : public ::testing::TestWithParam<Memory> {};

TEST_P(SortRandom, WritesTheSameBytesOrTheSameMessage) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ExpectSortLikeTheWindow(RandomRecords(seed, seed == 4), GetParam());
    }
}

TEST_P(SortRandom, SortsInPlace) {
    ExpectSortLikeTheWindow(RandomRecords(5, false), GetParam(), true);
    ExpectSortLikeTheWindow(RandomRecords(6, true), GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Tool, SortRandom, ::testing::ValuesIn(kMemories),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SortStreams, ReadsStandardInputAndWritesStandardOutput) {
    const std::string file = RandomRecords(8, false);
    for (const Memory& memory : kMemories) {
        const TempDir tmp;
        const Result r = RunTool({{"sort", "-", "-"}, EnvFor(memory, tmp), file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == WindowSort(file).bytes) << memory.name;
        EXPECT_TRUE(tmp.Names().empty());
    }
}

// sort names the line it fails on as compilers and `grep -n` do, whichever
// way it reads INPUT: mapped, as a stream, as two halves at once, the last
// line read on behind the mapping, through a pipe, from where standard input
// stands.
TEST(SortFailure, NamesTheLineAsGrepWould) {
    const TempDir dir, tmp;
    const std::string in = dir.Path("in.txt");
    std::vector<std::string> lines;
    for (int i = 0; i < 230000; ++i) lines.push_back(Rec(std::to_string(i), i % 10, 3, 4));
    ASSERT_GE(Join(lines, "\r\n").size(), records::kSortSplitFrom);
    // Lines 7 and 150,001 fail; line 7 only where the input starts behind it.
    auto bad = lines;
    bad[6][33] = 'o';
    bad[150000][30] = 'q';
    const std::string whole = Join(bad, "\r\n");
    const std::size_t behind7 = Join({lines.begin(), lines.begin() + 10}, "\r\n").size();
    const std::string small = Join({bad.begin(), bad.begin() + 20}, "\r\n");
    const std::string lastLineBad = Join({lines.begin(), lines.begin() + 20}, "\r\n") + bad[6];
    const std::string o = ": \"o\" is an invalid integer", q = ": \"q\" is an invalid integer";
    struct Case {
        const char* name;
        std::string file;                   // in.txt
        Invocation run;
        std::string message;
    };
    const std::map<std::string, std::string> spool{{"TMPDIR", tmp.path()}, {"RECORDTOOL_SORT_MEMORY", "0"}};
    const std::map<std::string, std::string> inMemory{{"TMPDIR", tmp.path()}};
    Invocation fromOffset({"sort", "-", "-"}, inMemory);
    fromOffset.stdinFile = in;
    fromOffset.stdinOffset = static_cast<off_t>(behind7);
    const Case cases[] = {
        {"MappedFile", small, {{"sort", in, "-"}, inMemory}, in + ":7" + o},
        {"Stream", small, {{"sort", in, "-"}, spool}, in + ":7" + o},
        {"TwoHalvesMapped", whole, {{"sort", in, "-"}, inMemory}, in + ":7" + o},
        {"SecondHalfOfTwoStreams", whole.substr(behind7), {{"sort", in, "-"}, spool}, in + ":149991" + q},
        {"LastLineBehindTheMapping", lastLineBad, {{"sort", in, "-"}, inMemory}, in + ":21" + o},
        {"Pipe", "", {{"sort", "-", "-"}, spool, whole}, "-:7" + o},
        {"PipeInMemory", "", {{"sort", "-", "-"}, inMemory, whole.substr(behind7)}, "-:149991" + q},
        {"StandardInputFromWhereItStands", whole, fromOffset, "-:149991" + q},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(in, c.file);
        const Result r = RunTool(c.run);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "recordtool: " + c.message + "\n");
        EXPECT_EQ(r.out, "");
    }
}

// A name or a rejected byte that a terminal would take as a control
// sequence or a line break is quoted as GNU tools quote names in messages;
// an ordinary name stays as it is, and the message stays one line.
TEST(SortFailure, QuotesNamesAndBytesSoThatATerminalIsNotSteered) {
    const TempDir dir;
    const std::string d = dir.path();
    ASSERT_EQ(d.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-"),
              std::string::npos) << "the cases expect a temporary folder of ordinary characters";
    const std::string good = Rec("good", 1, 2, 3) + "\r\n";
    std::string cyrillic = Rec("cyr", 1, 2, 3);
    cyrillic.replace(30, 2, "\xD0\xB4");  // a two-byte letter at bytes 31 and 32
    struct Case {
        const char* name;
        std::string file;   // in the folder
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"ClearsTheScreen", "a\033[2J.txt", good + Rec("b", 1, 2, 3).replace(33, 1, "o"),
         "'" + d + "/a'$'\\033''[2J.txt':2: \"o\" is an invalid integer"},
        {"SetsTheTitle", "t\033]0;owned\a.txt", Rec("b", 1, 2, 3).replace(36, 1, "x"),
         "'" + d + "/t'$'\\033'']0;owned'$'\\a''.txt':1: \"x\" is an invalid integer"},
        {"ForgesASecondLine", "x\ny.txt:9: fake", good + "short",
         "'" + d + "/x'$'\\n''y.txt:9: fake':2: \"\" is an invalid integer"},
        {"ColonInTheName", "a:1:b.txt", "q", "'" + d + "/a:1:b.txt':1: \"\" is an invalid integer"},
        {"CyrillicLetterAtByte31", "in.txt", good + good + cyrillic,
         d + "/in.txt:3: \"\\320\" is an invalid integer"},
        {"ControlByteAtAScorePosition", "in.txt", Rec("b", 1, 2, 3).replace(30, 1, "\033"),
         d + "/in.txt:1: \"\\033\" is an invalid integer"},
        {"CyrillicNameStays", "\xD0\xB4\xD0\xB0.txt", Rec("b", 1, 2, 3).replace(30, 1, "\""),
         d + "/\xD0\xB4\xD0\xB0.txt:1: \"\\\"\" is an invalid integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.Path(c.file);
        WriteBytes(in, c.bytes);
        for (const bool stream : {false, true}) {
            SCOPED_TRACE(stream ? "as a stream" : "mapped");
            std::map<std::string, std::string> env{{"TMPDIR", d}};
            if (stream) env["RECORDTOOL_SORT_MEMORY"] = "0";
            const Result r = RunTool({{"sort", in, "-"}, env});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "recordtool: " + c.message + "\n");
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
            EXPECT_EQ(r.err.find('\033'), std::string::npos);
        }
        fs::remove(in);
    }
}

// ------------------------------------------------------------ check

// What check prints for a file: each line the reference sort rejects (lines
// split as the window splits a file), with the position that failed.
std::string CheckOutput(const std::string& name, const std::string& file) {
    std::string out;
    const std::vector<std::string_view> lines = model::SplitLines(file);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        std::string message;
        if (ref::ScoreSum(line, message)) continue;
        for (const std::size_t position : {31, 34, 37}) {
            if (line.size() < position || line[position - 1] < '0' || line[position - 1] > '9') {
                const std::string text = line.size() < position ? "" : std::string(1, line[position - 1]);
                out += name + ":" + std::to_string(i + 1) + ":" + std::to_string(position) + ": " + ShownText(text) +
                       "\n";
                break;
            }
        }
    }
    return out;
}

class CheckLikeTheSort : public ::testing::TestWithParam<SortCase> {};

// Every line the sort would reject, in file order, its first the line sort
// names; from a file and from standard input.
TEST_P(CheckLikeTheSort, PrintsEveryLineTheSortRejects) {
    const TempDir dir;
    const std::string in = dir.Path("in.txt");
    const std::string file = GetParam().file();
    WriteBytes(in, file);
    const std::string expected = CheckOutput(in, file);
    const Result r = RunTool({{"check", in}});
    EXPECT_EQ(r.status, expected.empty() ? 0 : 1) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == expected) << r.out.substr(0, 2000) << "\nexpected\n" << expected.substr(0, 2000);
    const Expected sorted = WindowSort(file);
    if (!sorted.ok) {
        EXPECT_EQ(r.out.substr(0, r.out.find(':', in.size() + 1)), in + ":" + std::to_string(sorted.line));
    }
    const Result piped = RunTool({{"check", "-"}, {}, file});
    EXPECT_EQ(piped.status, r.status);
    EXPECT_TRUE(piped.out == CheckOutput("-", file));
}

INSTANTIATE_TEST_SUITE_P(Tool, CheckLikeTheSort, ::testing::ValuesIn(SortCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Several inputs in the order given, names quoted as in every message; one
// that cannot be read is named on standard error, the rest still checked,
// and the status says the worst: 2 over 1 over 0.
TEST(Check, SeveralInputsAndTheExitStatus) {
    const TempDir dir;
    const std::string good = dir.Path("good.txt"), bad = dir.Path("bad.txt"), odd = dir.Path("a b\033[2J.txt");
    const std::string missing = dir.Path("missing.txt");
    WriteBytes(good, Rec("g", 1, 2, 3) + "\r\n" + Rec("h", 4, 5, 6) + "\r\n");
    WriteBytes(bad, Rec("b", 1, 2, 3) + "\r\n" + Rec("b", 1, 2, 3).replace(36, 1, "o") + "\r\n\r\n");
    WriteBytes(odd, "x\r\n");
    const std::string badOut = bad + ":2:37: \"o\" is an invalid integer\n" + bad + ":3:31: \"\" is an invalid integer\n";
    const std::string oddOut = "'" + dir.path() + "/a b'$'\\033''[2J.txt':1:31: \"\" is an invalid integer\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {"NoneRejected", {"check", good}, 0, "", ""},
        {"OneFileRejected", {"check", good, bad}, 1, badOut, ""},
        {"InTheOrderGiven", {"check", odd, bad, good}, 1, oddOut + badOut, ""},
        {"UnreadableGoesOn", {"check", bad, missing, good}, 2, badOut, "recordtool: " + missing + ": File not found\n"},
        {"Folder", {"check", dir.path()}, 2, "", "recordtool: " + dir.path() + ": Access denied\n"},
        {"OptionsEnd", {"check", "--", good}, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = RunTool({c.args});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    const Result none = RunTool({{"check"}});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "recordtool: check takes one INPUT or more\n" + kUsage);
    // A list that cannot be written is the command's own failure.
    Invocation full({"check", bad});
    full.stdoutFile = "/dev/full";
    const Result unwritten = RunTool(full);
    EXPECT_EQ(unwritten.status, 2);
    EXPECT_EQ(unwritten.err, "recordtool: Disk Full\n");
    // Standard input among files, and a pipe.
    const Result mixed = RunTool({{"check", good, "-", bad}, {}, Rec("s", 1, 2, 3) + "\nshort"});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(mixed.out, "-:2:31: \"\" is an invalid integer\n" + badOut);
}

// The sample file of the README's quick start is what the README says of
// it: a few dozen records, Latin and Cyrillic names, CR LF line ends, and
// exactly one bad score, found where the README says; the masks it tries
// select as many records as it says.
TEST(SampleFile, IsWhatTheReadmeSays) {
    const std::string sample = SOURCE_DIR "/docs/sample.txt";
    const std::string bytes = ReadBytes(sample), readme = ReadBytes(SOURCE_DIR "/README.md");
    const std::vector<std::string_view> lines = model::SplitLines(bytes);
    EXPECT_GE(lines.size(), 24u);
    EXPECT_LE(lines.size(), 60u);
    EXPECT_NE(readme.find("holds " + std::to_string(lines.size()) + " records"), std::string::npos);
    std::size_t crlf = 0, cyrillic = 0, latin = 0;
    for (std::size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1))
        crlf += at > 0 && bytes[at - 1] == '\r';
    EXPECT_EQ(crlf, lines.size());
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\r'), static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
    for (const std::string_view line : lines) {
        const std::string_view name = line.substr(0, 16);
        // A Cyrillic letter is D0 or D1 and a second byte; no name is cut
        // inside one.
        const bool isCyrillic = name.find('\xD0') != std::string_view::npos || name.find('\xD1') != std::string_view::npos;
        cyrillic += isCyrillic;
        latin += !isCyrillic && std::all_of(name.begin(), name.end(), [](char c) { return c > 0; });
        EXPECT_FALSE(records::KeyWord(std::string(line)).empty()) << line;
        EXPECT_NE(static_cast<unsigned char>(line[16]) & 0xC0, 0x80u) << line;
    }
    EXPECT_GE(cyrillic, 5u);
    EXPECT_GE(latin, 5u);
    const std::string place = "docs/sample.txt:23:34: \"o\" is an invalid integer";
    EXPECT_NE(readme.find("`" + place + "`"), std::string::npos);
    const Result r = RunTool({{"check", sample}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(SOURCE_DIR "/") + place + "\n");
    struct Mask {
        const char* mask;
        std::string said;
    };
    for (const Mask& m : {Mask{"V?lk?v", "the 18 records"}, Mask{"??олков", "the 4 whose"}}) {
        const Result selected = RunTool({{"select", m.mask, sample}});
        EXPECT_EQ(selected.status, 0);
        const std::string count = std::to_string(std::count(selected.out.begin(), selected.out.end(), '\n'));
        EXPECT_NE(m.said.find(" " + count + " "), std::string::npos) << m.mask << ": " << count;
        EXPECT_NE(readme.find(m.said), std::string::npos) << m.said;
    }
}

// ------------------------------------------------------------ select

struct SelectCase {
    const char* name;
    std::string mask;
    std::function<std::string()> file;  // made when the test runs: some are large
};

std::ostream& operator<<(std::ostream& out, const SelectCase& c) { return out << c.name; }

const std::string kField = "0123456789ABCDEF";  // bytes 1..16

std::vector<SelectCase> SelectCases() {
    const std::string volkov = kField + "Volkov 5  7  3", valkiv = kField + "Valkiv 1", other = kField + "Petrov 9";
    auto bytes = [](std::string file) { return [file] { return file; }; };
    return {
        {"DefaultMaskOverMixedBreaks", "V?lk?v", bytes(volkov + "\n" + other + "\r" + valkiv + "\r\n" + volkov)},
        {"LfCrIsTwoLineEnds", "V?lk?v", bytes(volkov + "\n\r" + valkiv + "\n")},
        {"EndOfDataByteEndsTheInput", "V?lk?v", bytes(volkov + "\r\n" + valkiv + "\x1A" + volkov + "\r\n")},
        {"NoMatches", "Sidorov", bytes(volkov + "\r\n" + other + "\r\n")},
        {"EmptyFile", "V?lk?v", bytes("")},
        {"EmptyMaskMatchesAnEmptyKeyWord", "", bytes(kField + " x\r\n" + volkov + "\r\nshort\r\n")},
        {"KeyWordNeedsASpaceBehind", "Volkov", bytes(kField + "Volkov\r\n" + volkov)},
        {"NulAndInvalidUtf8StayRaw", "V?\xFF?", bytes(kField + "Va\xFFz\0 \xC3\r\n"s + kField + "V\0\xFF\xFF x"s)},
        {"MaskStartingWithADash", "-x?", bytes(kField + "-xy 1\r\n" + volkov)},
        {"WordsOfOtherLengths", "V?lk?v", bytes(kField + "Volkova 1\r\n" + kField + "Volko 2\r\n" + volkov)},
        // Lines longer than the tool's 256 KiB reads stream through in pieces.
        {"LongLinesAroundTheReadSize", "V?lk?v", [=] {
             return volkov + std::string(kMiB, 'x') + "\r\n" + volkov + std::string(kMiB - volkov.size() - 1, 'y') +
                    "\r" + other + std::string(3 * kMiB, 'z') + "\n" + kField + "V" + std::string(kMiB, 'w') +
                    " 1\r\n" + volkov;
         }},
        // The empty mask takes a line only at its end when no space follows byte 16.
        {"EmptyMaskOnLongLines", "", [=] {
             return kField + std::string(2 * kMiB, 'n') + "\r\n" + kField + std::string(kMiB + 5, 'n') +
                    " late space\r\n" + kField + " " + std::string(kMiB, 'e') + "\n" + kField +
                    std::string(kMiB, 'a') + "\x1A" + kField + " x";
         }},
        {"EndOfDataInsideALongLine", "V?lk?v",
         [=] { return volkov + std::string(3 * kMiB, '\0') + "\x1A" + volkov + "\r\n"; }},
    };
}

enum class Route { FileToFile, FileToStdout, StdinToFile, InPlace };

struct RouteCase {
    const char* name;
    Route route;
};
std::ostream& operator<<(std::ostream& out, const RouteCase& r) { return out << r.name; }
const RouteCase kRoutes[] = {{"FileToFile", Route::FileToFile},
                             {"FileToStdout", Route::FileToStdout},
                             {"StdinToFile", Route::StdinToFile},
                             {"InPlace", Route::InPlace}};

class SelectLikeTheWindow : public ::testing::TestWithParam<std::tuple<SelectCase, RouteCase>> {};

TEST_P(SelectLikeTheWindow, WritesTheLinesTheWindowShows) {
    const auto& [c, route] = GetParam();
    const TempDir dir;
    const std::string in = dir.Path("in.txt");
    const std::string out = route.route == Route::InPlace ? in : dir.Path("out.txt");
    const std::string file = c.file();
    WriteBytes(in, file);
    if (route.route != Route::InPlace) WriteBytes(out, kPrevious);
    const std::string expected = WindowSelect(dir, file, c.mask);
    const auto names = dir.Names();

    Invocation run{{"select", "--", c.mask, route.route == Route::StdinToFile ? "-" : in}};
    if (route.route != Route::FileToStdout) run.args.push_back(out);
    if (route.route == Route::StdinToFile) run.stdinBytes = file;
    const Result r = RunTool(run);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (route.route == Route::FileToStdout) {
        EXPECT_TRUE(r.out == expected) << "standard output differs from the window's lines";
        EXPECT_TRUE(ReadBytes(out) == kPrevious);
    } else {
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(ReadBytes(out) == expected) << "output differs from the window's lines";
    }
    EXPECT_EQ(dir.Names(), names);
}

INSTANTIATE_TEST_SUITE_P(Tool, SelectLikeTheWindow,
                         ::testing::Combine(::testing::ValuesIn(SelectCases()), ::testing::ValuesIn(kRoutes)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

TEST(SelectRandom, AgreesWithTheWindowOnNearMisses) {
    const TempDir dir;
    std::mt19937 rng(11);
    const std::string letters = "VolkavieV ?\x1A\r\n";
    std::string file;
    for (int i = 0; i < 3000; ++i) {
        std::string word(static_cast<std::size_t>(std::uniform_int_distribution<int>(4, 8)(rng)), ' ');
        for (char& c : word) c = letters[static_cast<std::size_t>(std::uniform_int_distribution<int>(0, 8)(rng))];
        // Rarely a line end or 0x1A inside the word, to move the lines about.
        if (std::uniform_int_distribution<int>(0, 200)(rng) == 0)
            word[1] = letters[static_cast<std::size_t>(std::uniform_int_distribution<int>(10, 12)(rng))];
        file += kField + word + " 1  2  3\r\n";
    }
    const std::string in = dir.Path("in.txt");
    WriteBytes(in, file);
    for (const std::string mask : {"V?lk?v", "Volkov", "??????", "V?lka", "Vie"}) {
        const Result r = RunTool({{"select", mask, in}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == WindowSelect(dir, file, mask)) << "mask " << mask;
    }
}

// ------------------------------------------------------------ failures

// A folder with a good and a bad record file, an output that exists, and a
// sub-folder.
class Failures : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::string> lines;
        for (int i = 0; i < 400; ++i) lines.push_back(Rec(kField + "Volkov " + std::to_string(i), i % 10, 3, 7));
        WriteBytes(dir_.Path("good.txt"), Join(lines, "\r\n"));
        // Late in the file, behind the point where a spool runs out of room.
        lines[350][30] = 'x';
        lines[351][33] = 'y';
        WriteBytes(dir_.Path("bad.txt"), Join(lines, "\r\n"));
        WriteBytes(dir_.Path("out.txt"), kPrevious);
        fs::create_directory(dir_.Path("sub"));
        names_ = dir_.Names();
    }

    // Runs the tool (with the names in args taken as inside the folder) and
    // checks that it failed with the message and left everything as it was.
    void ExpectFailure(std::vector<std::string> args, const std::string& message, Invocation run = {}) {
        for (std::string& arg : args)
            if (arg.find(".txt") != std::string::npos || arg == "sub") arg = dir_.Path(arg);
        run.args = args;
        run.env.emplace("TMPDIR", tmp_.path());
        const Result r = RunTool(run);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "recordtool: " + message + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ReadBytes(dir_.Path("out.txt")), kPrevious);
        EXPECT_EQ(dir_.Names(), names_);
        EXPECT_TRUE(tmp_.Names().empty());
    }

    // The first line of bad.txt that cannot be scored, as sort names it.
    std::string BadLine() const { return dir_.Path("bad.txt") + ":351: \"x\" is an invalid integer"; }

    static Invocation Spooling() { return Invocation{{}, {{"RECORDTOOL_SORT_MEMORY", "0"}}}; }
    static Invocation NoRoomBeyond(rlim_t bytes, Invocation run = {}) {
        run.fileSize = bytes;
        return run;
    }

    TempDir dir_, tmp_;
    std::set<std::string> names_;
};

TEST_F(Failures, SortReportsTheWindowsMessages) {
    for (const Invocation& mode : {Invocation{}, Spooling()}) {
        SCOPED_TRACE(mode.env.empty() ? "in memory" : "spooling");
        ExpectFailure({"sort", "missing.txt", "out.txt"}, "File not found", mode);
        ExpectFailure({"sort", "nofolder/in.txt", "out.txt"}, "Invalid filename", mode);
        ExpectFailure({"sort", "sub", "out.txt"}, "Access denied", mode);
        ExpectFailure({"sort", "good.txt", "nofolder/out.txt"}, "Invalid filename", mode);
        ExpectFailure({"sort", "good.txt", "sub"}, "Access denied", mode);
        ExpectFailure({"sort", "bad.txt", "out.txt"}, BadLine(), mode);
        // Every line is scored before the output is looked at, as in the window.
        ExpectFailure({"sort", "bad.txt", "nofolder/out.txt"}, BadLine(), mode);
        // A file may grow to 1 KiB: in memory the output fails, spooling a
        // spool file does, long before the bad lines.
        ExpectFailure({"sort", "good.txt", "out.txt"}, "Disk Full", NoRoomBeyond(1024, mode));
        ExpectFailure({"sort", "bad.txt", "out.txt"}, BadLine(), NoRoomBeyond(1024, mode));
    }
}

// Standard output has no folder of its own: the spool goes to $TMPDIR, and a
// spool that cannot be made fails the sort with the message of the output.
TEST_F(Failures, SpoolingToStandardOutputNeedsTmpdir) {
    const Invocation noTmpdir{{}, {{"RECORDTOOL_SORT_MEMORY", "0"}, {"TMPDIR", dir_.Path("nofolder")}}};
    ExpectFailure({"sort", "good.txt", "-"}, "Invalid filename", noTmpdir);
    ExpectFailure({"sort", "bad.txt", "-"}, BadLine(), noTmpdir);
    const Result inMemory = RunTool({{"sort", dir_.Path("good.txt"), "-"}, {{"TMPDIR", dir_.Path("nofolder")}}});
    EXPECT_EQ(inMemory.status, 0) << inMemory.err;
    EXPECT_TRUE(inMemory.out == WindowSort(ReadBytes(dir_.Path("good.txt"))).bytes);
}

TEST_F(Failures, SelectReportsTheWindowsMessages) {
    ExpectFailure({"select", "V?lk?v", "missing.txt", "out.txt"}, "File not found");
    ExpectFailure({"select", "V?lk?v", "sub", "out.txt"}, "Access denied");
    ExpectFailure({"select", "V?lk?v", "good.txt", "nofolder/out.txt"}, "Invalid filename");
    // The input is opened first.
    ExpectFailure({"select", "V?lk?v", "missing.txt", "nofolder/out.txt"}, "File not found");
    ExpectFailure({"select", "V?lk?v", "good.txt", "out.txt"}, "Disk Full", NoRoomBeyond(1024));
}

TEST_F(Failures, AMemorySettingThatIsNoNumberIsRefused) {
    for (const char* value : {"", "12abc", "-1", "1e6"}) {
        ExpectFailure({"sort", "good.txt", "out.txt"},
                      "RECORDTOOL_SORT_MEMORY="s + value + " is not a number of bytes",
                      Invocation{{}, {{"RECORDTOOL_SORT_MEMORY", value}}});
    }
}

// Whether the process has a file open in `folder` that has no name yet: the
// output being written (/proc shows it as "folder/#inode (deleted)").
bool WritesUnnamedFileIn(pid_t pid, std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        char target[4096];
        const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, n).rfind(folder + "/#", 0) == 0) found = true;
    }
    closedir(d);
    return found;
}

// An interrupt while the output is being written leaves the old output and
// no temporary file.
TEST_F(Failures, InterruptLeavesTheOutputAndNoTemporaryFile) {
    Process tool({{"select", "V?lk?v", "-", dir_.Path("out.txt")}}, true);
    tool.WriteStdin(Rec(kField + "Volkov 1", 1, 2, 3) + "\r\n");
    // Wait until the output's file is open.
    for (int i = 0; i < 500 && !WritesUnnamedFileIn(tool.Pid(), dir_.Path("")) &&
                    dir_.Names() == names_;
         ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(WritesUnnamedFileIn(tool.Pid(), dir_.Path("")) || dir_.Names() != names_)
        << "the output was never opened";
    tool.Signal(SIGINT);
    const Result r = tool.Wait();  // closes standard input: the tool reads on to its end
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_EQ(ReadBytes(dir_.Path("out.txt")), kPrevious);
    EXPECT_EQ(dir_.Names(), names_);
}

// ------------------------------------------------------------ where the input's bytes are

// The three ways a command goes through its input; each case runs as all three.
enum class Command { SortInMemory, SortSpooling, Select };

struct CommandCase {
    const char* name;
    Command command;
};
std::ostream& operator<<(std::ostream& out, const CommandCase& c) { return out << c.name; }
const CommandCase kCommands[] = {{"SortInMemory", Command::SortInMemory},
                                 {"SortSpooling", Command::SortSpooling},
                                 {"Select", Command::Select}};

const std::string kMask = "V?lk?v";

// count records, the mask selects two in three.
std::string MixedRecords(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i)
        lines.push_back(Rec(kField + (i % 3 ? "Volkov " : "Petrov ") + std::to_string(i), i % 10, i / 10 % 10, 4));
    return Join(lines, "\r\n");
}

// The command reading input and writing standard output.
Invocation ToStandardOutput(const CommandCase& c, const std::string& input, const TempDir& tmp) {
    Invocation run;
    run.args = c.command == Command::Select ? std::vector<std::string>{"select", kMask, input}
                                            : std::vector<std::string>{"sort", input, "-"};
    run.env["TMPDIR"] = tmp.path();
    if (c.command == Command::SortSpooling) run.env["RECORDTOOL_SORT_MEMORY"] = "0";
    return run;
}

// What the window makes of these bytes, as the tool's result; input: the
// name the tool reads them under, which a failure's message names.
Result WindowResult(const CommandCase& c, const std::string& bytes, const TempDir& dir,
                    const std::string& input) {
    Result window;
    window.status = 0;
    if (c.command == Command::Select) {
        window.out = WindowSelect(dir, bytes, kMask);
        return window;
    }
    const Expected sorted = WindowSort(bytes);
    if (sorted.ok) {
        window.out = sorted.bytes;
    } else {
        window.status = 1;
        window.err = "recordtool: " + sorted.ToolMessage(input) + "\n";
    }
    return window;
}

void ExpectLikeTheWindow(const Result& r, const Result& window) {
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, window.status) << r.err;
    EXPECT_EQ(r.err, window.err);
    EXPECT_TRUE(r.out == window.out) << "standard output differs from the window's (" << r.out.size() << " bytes, "
                                     << window.out.size() << " expected)";
}

// The environment that preloads tests/tool/callshim.cpp into the tool.
std::map<std::string, std::string> WithCallShim(std::map<std::string, std::string> env) {
    env["LD_PRELOAD"] = CALLSHIM_PATH;
    // AddressSanitizer's runtime wants to come first; the shim does not use it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = (asan && *asan ? asan + ":"s : ""s) + "verify_asan_link_order=0";
    return env;
}

// Where the output cannot be a file without a name, it has a hidden one
// until it is put in place: an interrupt removes it.
TEST_F(Failures, InterruptRemovesAHiddenOutputFile) {
    Process tool({{"select", "V?lk?v", "-", dir_.Path("out.txt")}, WithCallShim({{"CALLSHIM_NO_TMPFILE", "1"}})}, true);
    tool.WriteStdin(Rec(kField + "Volkov 1", 1, 2, 3) + "\r\n");
    for (int i = 0; i < 6000 && dir_.Names() == names_; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(dir_.Names().size(), names_.size() + 1) << "no hidden output file";
    tool.Signal(SIGINT);
    const Result r = tool.Wait();
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_EQ(ReadBytes(dir_.Path("out.txt")), kPrevious);
    EXPECT_EQ(dir_.Names(), names_);
}

class InputBytes : public ::testing::TestWithParam<CommandCase> {};

// Files in /proc report the size 0 and have bytes. The tool's own
// environment is one, with bytes the test chooses: "NAME=value", each ending
// in NUL, which the last record takes as content.
TEST_P(InputBytes, AFileThatReportsNoSizeIsReadToItsEnd) {
    const TempDir dir, tmp;
    for (const std::string& records : {MixedRecords(30), MixedRecords(30) + "\r\nno score digits"}) {
        Invocation run = ToStandardOutput(GetParam(), "/proc/self/environ", tmp);
        run.clearEnv = true;
        run.env["R"] = records.substr(2);  // "R=" stands for the first record's first two bytes
        std::string environ;
        for (const auto& [name, value] : run.env) environ += name + "=" + value + '\0';
        ExpectLikeTheWindow(RunTool(run), WindowResult(GetParam(), environ, dir, "/proc/self/environ"));
    }
}

// The file grows right after the tool took its size; the line at the old end
// runs on into the new bytes.
TEST_P(InputBytes, AFileThatGrowsWhileReadIsReadToItsEnd) {
    const TempDir dir, tmp;
    const std::string bytes = MixedRecords(80);
    const std::size_t oldEnd = bytes.size() / 2 + 7;
    const std::string in = dir.Path("in.txt"), more = dir.Path("more.txt");
    WriteBytes(in, bytes.substr(0, oldEnd));
    WriteBytes(more, bytes.substr(oldEnd));
    Invocation run = ToStandardOutput(GetParam(), in, tmp);
    run.env = WithCallShim(run.env);
    run.env["CALLSHIM_GROW"] = in;
    run.env["CALLSHIM_GROW_FROM"] = more;
    ExpectLikeTheWindow(RunTool(run), WindowResult(GetParam(), bytes, dir, in));
    EXPECT_TRUE(ReadBytes(in) == bytes) << "the file did not grow";
}

// The file is cut to half its size right after the sort mapped it: what
// is left of its last page reads as zeros, the pages behind are gone (a
// signal when touched). Either way the tool fails as a read that fails
// does, before its output exists; the target keeps its bytes and nothing is
// left behind.
TEST(SortInput, AFileCutShortWhileMappedFailsAsARead) {
    for (const int records : {40, 230000}) {  // within one page, and over many
        SCOPED_TRACE(records);
        const TempDir dir, tmp;
        const std::string in = dir.Path("in.txt"), out = dir.Path("out.txt");
        WriteBytes(in, MixedRecords(records));
        WriteBytes(out, kPrevious);
        const auto names = dir.Names();
        std::map<std::string, std::string> env = WithCallShim({{"TMPDIR", tmp.path()}});
        env["CALLSHIM_CUT"] = in;
        const Result r = RunTool({{"sort", in, out}, env});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "recordtool: " + core::messages::RecordFile(EIO, true) + "\n");
        EXPECT_TRUE(ReadBytes(out) == kPrevious) << "output was touched";
        EXPECT_EQ(dir.Names(), names);
        EXPECT_TRUE(tmp.Names().empty());
        EXPECT_LT(ReadBytes(in).size(), MixedRecords(records).size()) << "the file was not cut";
    }
}

// A file large enough to be sorted as two halves at once sorts alike when
// no second thread can be had.
TEST_P(InputBytes, ALargeFileSortsAlikeWithoutASecondThread) {
    const TempDir dir, tmp;
    const std::string bytes = MixedRecords(230000);
    ASSERT_GE(bytes.size(), records::kSortSplitFrom);
    const std::string in = dir.Path("in.txt"), refusals = dir.Path("refusals.txt");
    WriteBytes(in, bytes);
    const Result window = WindowResult(GetParam(), bytes, dir, in);
    ExpectLikeTheWindow(RunTool(ToStandardOutput(GetParam(), in, tmp)), window);
    Invocation run = ToStandardOutput(GetParam(), in, tmp);
    run.env = WithCallShim(run.env);
    run.env["CALLSHIM_NO_THREADS"] = refusals;
    ExpectLikeTheWindow(RunTool(run), window);
    EXPECT_EQ(std::filesystem::exists(refusals), GetParam().command != Command::Select);
}

// `{ head -n1 >/dev/null; recordtool ... -; } < file` reads on behind the
// first line, as any other command would. The offset lies beyond a page, so
// a mapping cannot start there.
TEST_P(InputBytes, StandardInputIsReadFromWhereItStands) {
    const TempDir dir, tmp;
    const std::string bytes = MixedRecords(200);
    const std::string in = dir.Path("in.txt");
    WriteBytes(in, bytes);
    const std::size_t offset = MixedRecords(120).size() + 2;
    ASSERT_GT(offset, 4096u);
    Invocation run = ToStandardOutput(GetParam(), "-", tmp);
    run.stdinFile = in;
    run.stdinOffset = static_cast<off_t>(offset);
    ExpectLikeTheWindow(RunTool(run), WindowResult(GetParam(), bytes.substr(offset), dir, "-"));
}

// A socket has no name to open again, as /dev/stdin.
TEST_P(InputBytes, StandardInputMayBeASocket) {
    const TempDir dir, tmp;
    const std::string bytes = MixedRecords(60);
    Invocation run = ToStandardOutput(GetParam(), "-", tmp);
    run.stdinBytes = bytes;
    run.stdinSocket = true;
    ExpectLikeTheWindow(RunTool(run), WindowResult(GetParam(), bytes, dir, "-"));
}

INSTANTIATE_TEST_SUITE_P(Tool, InputBytes, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ output that is the input

struct SameFileCase {
    const char* name;
    std::vector<std::string> args;  // "IN" is the file
    bool fileOnStandardInput;
};
std::ostream& operator<<(std::ostream& out, const SameFileCase& c) { return out << c.name; }

class OutputIsTheInput : public ::testing::TestWithParam<SameFileCase> {};

// `recordtool select '??????' f - >> f` would read its own lines back for
// ever; it is refused, as grep refuses it, and the file stays as it was.
TEST_P(OutputIsTheInput, IsRefusedAndTheFileStays) {
    const SameFileCase& c = GetParam();
    const TempDir dir;
    const std::string file = dir.Path("f.txt"), bytes = MixedRecords(20);
    WriteBytes(file, bytes);
    const auto names = dir.Names();
    Invocation run;
    for (const std::string& arg : c.args) run.args.push_back(arg == "IN" ? file : arg);
    run.env["TMPDIR"] = dir.path();
    run.stdoutFile = file;
    if (c.fileOnStandardInput) run.stdinFile = file;
    run.fileSize = 1 << 20;  // should it read on, it stops here and not at a full disk
    const Result r = RunTool(run);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "recordtool: Input file is also the output\n");
    EXPECT_TRUE(ReadBytes(file) == bytes) << "the file was changed";
    EXPECT_EQ(dir.Names(), names);
}

INSTANTIATE_TEST_SUITE_P(
    Tool, OutputIsTheInput,
    ::testing::Values(SameFileCase{"SelectToStandardOutput", {"select", "??????", "IN"}, false},
                      SameFileCase{"SelectToDash", {"select", "??????", "IN", "-"}, false},
                      SameFileCase{"SortToDash", {"sort", "IN", "-"}, false},
                      SameFileCase{"SelectBetweenStandardStreams", {"select", "??????", "-", "-"}, true},
                      SameFileCase{"SortBetweenStandardStreams", {"sort", "-", "-"}, true},
                      SameFileCase{"SelectToDevStdout", {"select", "??????", "IN", "/dev/stdout"}, false},
                      SameFileCase{"SortToDevFd1", {"sort", "IN", "/dev/fd/1"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ outputs named through descriptors and links

class OutputNames : public ::testing::TestWithParam<CommandCase> {};

// `recordtool select M s.txt /dev/stdout >> log` appends to log through the
// descriptor; it does not replace log with the output alone.
TEST_P(OutputNames, ANameOfStandardOutputIsWrittenThroughIt) {
    const CommandCase& c = GetParam();
    const TempDir dir;
    const std::string input = dir.Path("s.txt"), log = dir.Path("log"), bytes = MixedRecords(30);
    WriteBytes(input, bytes);
    for (const std::string name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        WriteBytes(log, "old\n");
        Invocation run = ToStandardOutput(c, input, dir);
        run.args.push_back(name);
        if (c.command != Command::Select) run.args.erase(run.args.end() - 2);  // the "-"
        run.stdoutFile = log;
        const Result r = RunTool(run);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(ReadBytes(log) == "old\n" + WindowResult(c, bytes, TempDir(), input).out);
        EXPECT_EQ(dir.Names(), (std::set<std::string>{"log", "s.txt"}));
    }
}

// A link is followed to the file it names, which is made where it is
// missing; the link stays a link. A loop of links is refused.
TEST_P(OutputNames, ALinkIsFollowedToTheFileItNames) {
    const CommandCase& c = GetParam();
    const TempDir dir;
    const std::string input = dir.Path("s.txt"), bytes = MixedRecords(30);
    WriteBytes(input, bytes);
    ASSERT_EQ(symlink("made.txt", dir.Path("link").c_str()), 0);
    Invocation run = ToStandardOutput(c, input, dir);
    if (c.command != Command::Select) run.args.pop_back();
    run.args.push_back(dir.Path("link"));
    Result r = RunTool(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadBytes(dir.Path("made.txt")) == WindowResult(c, bytes, TempDir(), input).out);
    struct stat st {};
    ASSERT_EQ(lstat(dir.Path("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    ASSERT_EQ(symlink("loop", dir.Path("loop").c_str()), 0);
    run.args.back() = dir.Path("loop");
    r = RunTool(run);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "recordtool: Invalid filename\n");
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"link", "loop", "made.txt", "s.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Tool, OutputNames, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ signals while the output is put in place

struct CommitSignalCase {
    const char* name;
    Command command;
    const char* at;       // the call of the commit at which they come
    const char* signals;  // in this order
};
std::ostream& operator<<(std::ostream& out, const CommitSignalCase& c) { return out << c.name; }

class SignalsAtTheCommit : public ::testing::TestWithParam<CommitSignalCase> {};

// Once the output is being flushed and renamed, a signal cannot stop it: the
// command succeeds, and says so, rather than dying with the new output in place.
TEST_P(SignalsAtTheCommit, TheNewOutputAndStatus0) {
    const CommitSignalCase& c = GetParam();
    const TempDir dir, tmp;
    const std::string in = dir.Path("in.txt"), out = dir.Path("out.txt"), bytes = MixedRecords(50);
    WriteBytes(in, bytes);
    WriteBytes(out, kPrevious);
    const std::string expected = WindowResult({c.name, c.command}, bytes, tmp, in).out;
    const auto names = dir.Names();
    Invocation run = ToStandardOutput({c.name, c.command}, in, tmp);
    if (c.command == Command::Select) {
        run.args.push_back(out);
    } else {
        run.args.back() = out;  // for "-"
    }
    run.env = WithCallShim(run.env);
    run.env["CALLSHIM_SIGNAL_AT"] = c.at;
    run.env["CALLSHIM_SIGNALS"] = c.signals;
    const Result r = RunTool(run);
    EXPECT_EQ(r.signal, 0) << "died of a signal with the new output in place";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(ReadBytes(out) == expected) << "output is not the new one";
    EXPECT_EQ(dir.Names(), names);
}

INSTANTIATE_TEST_SUITE_P(
    Tool, SignalsAtTheCommit,
    ::testing::Values(CommitSignalCase{"SortInterruptedAtTheFlush", Command::SortInMemory, "fdatasync", "2"},
                      CommitSignalCase{"SelectTerminatedAtTheFlush", Command::Select, "fdatasync", "15"},
                      CommitSignalCase{"SortHungUpAtTheRename", Command::SortSpooling, "rename", "1"},
                      CommitSignalCase{"SelectTwiceInterruptedAtTheRename", Command::Select, "rename", "2,15"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ an output that stays in place

class DurableOutput : public ::testing::TestWithParam<CommandCase> {};

// The rename that puts the output in place changes its folder, which the
// flush of the file does not write: a power cut could bring the old output
// back after status 0. The file is flushed before the rename, the folder
// after it.
TEST_P(DurableOutput, TheFileIsFlushedBeforeTheRenameAndTheFolderAfterIt) {
    const TempDir dir, tmp;
    char* real = realpath(dir.path().c_str(), nullptr);
    const std::string folder = real;
    std::free(real);
    const std::string in = folder + "/in.txt", out = folder + "/out.txt", log = tmp.Path("calls");
    WriteBytes(in, MixedRecords(50));
    WriteBytes(out, kPrevious);
    Invocation run = ToStandardOutput(GetParam(), in, tmp);
    if (GetParam().command == Command::Select) {
        run.args.push_back(out);
    } else {
        run.args.back() = out;
    }
    run.env = WithCallShim(run.env);
    run.env["CALLSHIM_LOG"] = log;
    const Result r = RunTool(run);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> calls;
    std::istringstream lines(ReadBytes(log));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    const auto renamed = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
        return call.rfind("rename ", 0) == 0 && call.size() > out.size() &&
               call.compare(call.size() - out.size() - 1, std::string::npos, " " + out) == 0;
    });
    const std::string seen = Join(calls, "\n  ");
    ASSERT_NE(renamed, calls.end()) << "no rename onto the output:\n  " << seen;
    EXPECT_TRUE(std::any_of(calls.begin(), renamed, [&](const std::string& call) {
        return call.rfind("fdatasync " + folder + "/", 0) == 0 || call.rfind("fsync " + folder + "/", 0) == 0;
    })) << "the file was not flushed before the rename:\n  " << seen;
    EXPECT_TRUE(std::any_of(renamed + 1, calls.end(), [&](const std::string& call) {
        return call == "fsync " + folder || call == "fdatasync " + folder;
    })) << "the folder was not flushed after the rename:\n  " << seen;
}

INSTANTIATE_TEST_SUITE_P(Tool, DurableOutput, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ usage

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string problem;
};

std::ostream& operator<<(std::ostream& out, const UsageCase& c) { return out << c.name; }

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, ExitsWith2AndShowsTheUsage) {
    const UsageCase& c = GetParam();
    const Result r = RunTool({c.args});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "recordtool: " + c.problem + "\n" + kUsage);
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Tool, Usage,
    ::testing::Values(UsageCase{"NoArguments", {}, "no command given"},
                      UsageCase{"OnlyOptionEnd", {"--"}, "no command given"},
                      UsageCase{"UnknownCommand", {"sorted", "a", "b"}, "unknown command \"sorted\""},
                      UsageCase{"SortWithOneName", {"sort", "a"}, "sort takes INPUT and OUTPUT"},
                      UsageCase{"SortWithThreeNames", {"sort", "a", "b", "c"}, "sort takes INPUT and OUTPUT"},
                      UsageCase{"SelectWithoutInput", {"select", "V?lk?v"},
                                "select takes MASK, INPUT and, if wanted, OUTPUT"},
                      UsageCase{"SelectWithFourNames", {"select", "m", "a", "b", "c"},
                                "select takes MASK, INPUT and, if wanted, OUTPUT"},
                      UsageCase{"UnknownLongOption", {"sort", "--fast", "a", "b"}, "unknown option \"--fast\""},
                      UsageCase{"UnknownShortOption", {"-x"}, "unknown option \"-x\""},
                      UsageCase{"MaskLooksLikeAnOption", {"select", "-V?lk?v", "a"}, "unknown option \"-V?lk?v\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HelpAndVersion, GoToStandardOutputWithStatus0) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"sort", "--help"}, {"select", "a", "--help", "b"}}) {
        const Result r = RunTool({args});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.substr(0, kUsage.size()), kUsage);
        EXPECT_NE(r.out.find("recordtool(1)"), std::string::npos);
    }
    const Result r = RunTool({{"--version"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "recordtool " RECORDTOOL_VERSION "\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
