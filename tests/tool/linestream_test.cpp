// The chunked reader must split exactly as the editor's load does
// (model::SplitLines), wherever its reads happen to end, and so must the
// same reader over bytes in memory.
#include "core/linestream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/editorfile.h"
#include "editortext.h"
#include "core/files.h"
#include "reference.h"
#include "core/records.h"
#include "toolrun.h"

using namespace std::string_literals;

namespace {

using Lines = std::vector<std::string>;
using tooltest::TempDir;

Lines Expected(const std::string& bytes) {
    Lines lines;
    for (const std::string_view line : model::SplitLines(bytes)) lines.emplace_back(line);
    return lines;
}

struct Streamed {
    Lines lines;
    std::vector<std::size_t> firstPieceSizes;  // of the lines that came in pieces
};

// How a test takes the lines: Next alone, or as the sort does, the whole
// lines of each read through ForWholeLines and Next for the rest.
enum class Drive { Next, WholeLinesFirst };
constexpr Drive kDrives[] = {Drive::Next, Drive::WholeLinesFirst};

// Reads bytes with the rules; with a split, bytes before it are in memory and
// the rest is read from the file, from where its descriptor stands.
Streamed Stream(const TempDir& dir, const std::string& bytes, std::size_t chunkSize,
                editorfile::LineRules rules = editorfile::LineRules::Editor,
                std::optional<std::size_t> split = std::nullopt, Drive drive = Drive::Next) {
    const std::string path = dir.Path("data");
    if (!split || *split == 0 || tooltest::ReadBytes(path) != bytes) tooltest::WriteBytes(path, bytes);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    if (split && lseek(fd, static_cast<off_t>(*split), SEEK_SET) < 0) throw std::runtime_error("cannot seek");
    std::optional<editorfile::LineStream> streamed;
    if (split) {
        streamed.emplace(std::string_view(bytes).substr(0, *split), fd, path, chunkSize, rules);
    } else {
        streamed.emplace(fd, path, chunkSize, rules);
    }
    editorfile::LineStream& stream = *streamed;
    Streamed result;
    std::string line;
    bool lineStarts = true;
    editorfile::LinePiece piece;
    // A stream that stops moving must not hang the test.
    for (std::size_t guard = 0; guard <= 2 * bytes.size() + 2; ++guard) {
        if (drive == Drive::WholeLinesFirst && lineStarts)
            stream.ForWholeLines([&result](std::string_view whole) { result.lines.emplace_back(whole); });
        if (!stream.Next(piece)) break;
        if (lineStarts && !piece.lineEnds) result.firstPieceSizes.push_back(piece.bytes.size());
        line.append(piece.bytes);
        if (piece.lineEnds) {
            result.lines.push_back(line);
            line.clear();
        }
        lineStarts = piece.lineEnds;
    }
    close(fd);
    EXPECT_TRUE(line.empty()) << "the last piece did not end its line";
    return result;
}

// The lines the record reader gives: 0x1A ends the data.
Lines ExpectedRecords(const std::string& bytes) {
    const std::vector<std::string> lines = ref::RecordLines(bytes);
    return Lines(lines.begin(), lines.end());
}

// The lines of bytes in memory; each must come whole.
Lines StreamMemory(const std::string& bytes, editorfile::LineRules rules = editorfile::LineRules::Editor,
                   Drive drive = Drive::Next) {
    editorfile::LineStream stream{std::string_view(bytes), rules};
    Lines lines;
    editorfile::LinePiece piece;
    for (std::size_t guard = 0; guard <= bytes.size() + 1; ++guard) {
        if (drive == Drive::WholeLinesFirst)
            stream.ForWholeLines([&lines](std::string_view whole) { lines.emplace_back(whole); });
        if (!stream.Next(piece)) break;
        EXPECT_TRUE(piece.lineEnds) << "a line in memory came in pieces";
        lines.emplace_back(piece.bytes);
    }
    return lines;
}

struct SplitCase {
    const char* name;
    std::string bytes;
};

std::ostream& operator<<(std::ostream& out, const SplitCase& c) { return out << c.name; }

class LineStreamSplit : public ::testing::TestWithParam<SplitCase> {};

// Every case is read behind paddings of every length up to past two chunks,
// so that each of its line ends lands on every position around a read's end.
TEST_P(LineStreamSplit, AgreesWithTheEditorAtEveryReadEdge) {
    const SplitCase& c = GetParam();
    const TempDir dir;
    constexpr std::size_t kChunk = editorfile::LineStream::kMinChunkSize;
    for (std::size_t pad = 0; pad <= 2 * kChunk + 2; ++pad) {
        // The padding is a line of its own, so it cannot merge with the case.
        for (const std::string& prefix : {std::string(pad, 'p') + "\n", std::string(pad, 'p') + "\r\n"}) {
            const std::string bytes = prefix + c.bytes;
            for (const Drive drive : kDrives) {
                ASSERT_EQ(Stream(dir, bytes, kChunk, editorfile::LineRules::Editor, std::nullopt, drive).lines,
                          Expected(bytes))
                    << "padding " << pad << (drive == Drive::Next ? "" : ", whole lines first");
            }
        }
    }
    EXPECT_EQ(Stream(dir, c.bytes, editorfile::LineStream::kDefaultChunkSize).lines, Expected(c.bytes));
    EXPECT_EQ(StreamMemory(c.bytes), Expected(c.bytes));
    EXPECT_EQ(StreamMemory(c.bytes, editorfile::LineRules::Editor, Drive::WholeLinesFirst), Expected(c.bytes));
    const std::string longLine = std::string(3 * kChunk, 'p') + "\r" + c.bytes;
    EXPECT_EQ(StreamMemory(longLine), Expected(longLine));
}

INSTANTIATE_TEST_SUITE_P(
    Tool, LineStreamSplit,
    ::testing::Values(SplitCase{"Empty", ""}, SplitCase{"OneLineNoBreak", "abc"},
                      SplitCase{"CrLfIsOneBreak", "a\r\nb\r\n"}, SplitCase{"LoneCr", "a\rb\r"},
                      SplitCase{"LoneLf", "a\nb\n"}, SplitCase{"LfCrIsTwoBreaks", "a\n\rb"},
                      SplitCase{"CrCrLf", "a\r\r\nb"}, SplitCase{"OnlyBreaks", "\r\n\n\r\r\n\r"},
                      SplitCase{"TwoFinalBreaks", "a\r\n\r\n"}, SplitCase{"FinalLfCr", "a\n\r"},
                      SplitCase{"FinalCr", "a\r"}, SplitCase{"SingleLf", "\n"}, SplitCase{"SingleCr", "\r"},
                      SplitCase{"EndOfDataByteIsContent", "a\x1A" "b\r\n\x1A\r\n\x1A"},
                      SplitCase{"NulAndInvalidUtf8AreContent", "\0a\xFF\xC3\r\n\xE2\x82\n"s},
                      SplitCase{"ByteOrderMark", "\xEF\xBB\xBF" "a\r\nb"}),
    [](const auto& info) { return std::string(info.param.name); });

// Under the record reader's rules 0x1A ends the data wherever a read puts it.
TEST_P(LineStreamSplit, AgreesWithTheRecordReaderAtEveryReadEdge) {
    const SplitCase& c = GetParam();
    const TempDir dir;
    constexpr std::size_t kChunk = editorfile::LineStream::kMinChunkSize;
    constexpr auto kRecords = editorfile::LineRules::Records;
    for (std::size_t pad = 0; pad <= 2 * kChunk + 2; ++pad) {
        for (const std::string& prefix : {std::string(pad, 'p') + "\n", std::string(pad, 'p') + "\r\n"}) {
            const std::string bytes = prefix + c.bytes;
            for (const Drive drive : kDrives) {
                ASSERT_EQ(Stream(dir, bytes, kChunk, kRecords, std::nullopt, drive).lines, ExpectedRecords(bytes))
                    << "padding " << pad << (drive == Drive::Next ? "" : ", whole lines first");
            }
        }
    }
    EXPECT_EQ(Stream(dir, c.bytes, editorfile::LineStream::kDefaultChunkSize, kRecords).lines,
              ExpectedRecords(c.bytes));
    EXPECT_EQ(StreamMemory(c.bytes, kRecords), ExpectedRecords(c.bytes));
}

// Bytes in memory followed by reads (a mapped file that went on growing):
// wherever the memory ends, the lines are those of all the bytes, and a
// line too long for the buffer still has a first piece of a whole chunk.
TEST_P(LineStreamSplit, MemoryThenReadsAgreeWhereverTheMemoryEnds) {
    const SplitCase& c = GetParam();
    const TempDir dir;
    constexpr std::size_t kChunk = editorfile::LineStream::kMinChunkSize;
    for (const std::size_t pad : {0, 1, 63, 64, 65, 200}) {
        const std::string bytes = std::string(pad, 'p') + "\r" + c.bytes;
        for (std::size_t split = 0; split <= bytes.size(); ++split) {
            const Streamed editor = Stream(dir, bytes, kChunk, editorfile::LineRules::Editor, split);
            ASSERT_EQ(editor.lines, Expected(bytes)) << "padding " << pad << ", " << split << " bytes in memory";
            for (const std::size_t size : editor.firstPieceSizes) ASSERT_GE(size, kChunk);
            ASSERT_EQ(Stream(dir, bytes, kChunk, editorfile::LineRules::Records, split).lines, ExpectedRecords(bytes))
                << "padding " << pad << ", " << split << " bytes in memory";
        }
    }
}

TEST(LineStreamTest, AgreesWithTheEditorOnRandomData) {
    const TempDir dir;
    std::mt19937 rng(7);
    const std::string alphabet = "\r\n\r\nab\x1A"s + '\0';
    for (int round = 0; round < 200; ++round) {
        std::string bytes(std::uniform_int_distribution<std::size_t>(0, 400)(rng), ' ');
        for (char& c : bytes) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
        for (const std::size_t chunk : {64, 65, 97, 128}) {
            for (const Drive drive : kDrives) {
                ASSERT_EQ(Stream(dir, bytes, chunk, editorfile::LineRules::Editor, std::nullopt, drive).lines,
                          Expected(bytes))
                    << "round " << round << " chunk " << chunk;
            }
        }
        ASSERT_EQ(StreamMemory(bytes), Expected(bytes)) << "round " << round << " in memory";
    }
}

TEST(LineStreamTest, AgreesWithTheRecordReaderOnRandomData) {
    const TempDir dir;
    std::mt19937 rng(8);
    const std::string alphabet = "\r\n\r\nab"s + '\0';
    for (int round = 0; round < 200; ++round) {
        // At most one 0x1A, so that there are lines before it.
        std::string bytes(std::uniform_int_distribution<std::size_t>(0, 400)(rng), ' ');
        for (char& c : bytes) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
        if (!bytes.empty() && round % 2) bytes[std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(rng)] = '\x1A';
        const Lines expected = ExpectedRecords(bytes);
        const std::size_t split = std::uniform_int_distribution<std::size_t>(0, bytes.size())(rng);
        for (const std::size_t chunk : {64, 65, 97, 128}) {
            ASSERT_EQ(Stream(dir, bytes, chunk, editorfile::LineRules::Records).lines, expected)
                << "round " << round << " chunk " << chunk;
            ASSERT_EQ(Stream(dir, bytes, chunk, editorfile::LineRules::Records, split).lines, expected)
                << "round " << round << " chunk " << chunk << ", " << split << " bytes in memory";
            ASSERT_EQ(Stream(dir, bytes, chunk, editorfile::LineRules::Records, split, Drive::WholeLinesFirst).lines,
                      expected)
                << "round " << round << " chunk " << chunk << ", " << split << " bytes in memory, whole lines first";
        }
        ASSERT_EQ(StreamMemory(bytes, editorfile::LineRules::Records), expected) << "round " << round << " in memory";
    }
}

// Lines longer than the chunk come in pieces; the first piece is never
// shorter than the chunk, so the score digits are always in it.
TEST(LineStreamTest, LongLinesComeInPiecesWithAFullFirstPiece) {
    const TempDir dir;
    constexpr std::size_t kChunk = 64;
    const std::string bytes = "short\r\n" + std::string(64, 'a') + "\r\n" + std::string(65, 'b') + "\r" +
                              std::string(300, 'c') + "\n" + std::string(1000, 'd');
    for (const Drive drive : kDrives) {
        const Streamed streamed = Stream(dir, bytes, kChunk, editorfile::LineRules::Editor, std::nullopt, drive);
        EXPECT_EQ(streamed.lines, Expected(bytes));
        ASSERT_FALSE(streamed.firstPieceSizes.empty());
        for (const std::size_t size : streamed.firstPieceSizes) EXPECT_GE(size, kChunk);
    }
}

// In the middle of a line that comes in pieces there is no whole line to take:
// the rest of that line must still come from Next.
TEST(LineStreamTest, WholeLinesWaitForTheLineInPiecesToEnd) {
    const TempDir dir;
    const std::string path = dir.Path("data");
    tooltest::WriteBytes(path, std::string(100, 'a') + "\r\nb\r\nc\r\n");
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    editorfile::LineStream stream(fd, path, editorfile::LineStream::kMinChunkSize);
    editorfile::LinePiece piece;
    ASSERT_TRUE(stream.Next(piece));
    ASSERT_FALSE(piece.lineEnds);
    Lines taken;
    stream.ForWholeLines([&taken](std::string_view line) { taken.emplace_back(line); });
    EXPECT_TRUE(taken.empty());
    ASSERT_TRUE(stream.Next(piece));
    EXPECT_EQ(piece.bytes, std::string(36, 'a'));
    EXPECT_TRUE(piece.lineEnds);
    stream.ForWholeLines([&taken](std::string_view line) { taken.emplace_back(line); });
    EXPECT_EQ(taken, (Lines{"b", "c"}));
    EXPECT_FALSE(stream.Next(piece));
    close(fd);
}

TEST(LineStreamTest, ReadFailureThrowsTheErrno) {
    const TempDir dir;
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    editorfile::LineStream stream(fd, dir.path());
    editorfile::LinePiece piece;
    try {
        stream.Next(piece);
        ADD_FAILURE() << "reading a folder did not fail";
    } catch (const core::OsError& e) {
        EXPECT_EQ(e.err, EISDIR);
    }
    close(fd);
}

}  // namespace
