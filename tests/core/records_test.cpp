/*
 * Checks how score records are scored, matched against masks, split into lines, written, sorted
 * and selected, and which errors come out when a file operation fails. Many checks are tables: a
 * case struct holds a name, an input and the expected result, a parameterized fixture runs it, and
 * a stream operator prints the name. SplitAll and ReadAll turn bytes in memory and files into the
 * same Lines type, so the two ways of reading can be compared. Sorting is held against
 * NaiveSorted, a slow but obvious rule, and against the plain reference where that would take too
 * long. The injected write failure is shared by the whole process, so the tests that set it put it
 * back to 0 before they end.
 */
#include "core/records.h"
#include "core/scoresort.h"
#include "plainsort.h"
#include "randomrecords.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <vector>

#include "core/editorfile.h"
#include "editortext.h"
#include "core/files.h"

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

using records::ConvertError;
using core::OsError;
using Lines = std::vector<std::string>;
using testfiles::ReadBytes;
using testfiles::TempDir;
using testfiles::WriteBytes;




// The record lines of bytes in memory, each of which comes whole.
Lines SplitAll(std::string_view data) {
    editorfile::LineStream stream(data, editorfile::LineRules::Records);
    // A line takes at least one byte, of its own or of its line end, so no more than data.size()
    // lines can come out. The loop allows two calls more than that, so a stream that hands out too
    // many lines shows as a wrong list and not as an endless run.
    Lines lines;
    editorfile::LinePiece piece;
    // A reader that stops moving must not hang the test.
    for (std::size_t guard = 0; guard <= data.size() + 1 && stream.Next(piece); ++guard) {
        // Data in memory needs no read buffer, so no line may be cut into pieces. This holds for a
        // last line without a line end too: in "a\r\nb" the piece "b" must say that its line ends.
        EXPECT_TRUE(piece.lineEnds);
        lines.emplace_back(piece.bytes);
    }
    return lines;
}

// The record lines of a file, their pieces joined.
Lines ReadAll(const std::string& path, std::size_t chunkSize = editorfile::LineStream::kDefaultChunkSize) {
    Lines lines;
    // True when the next piece opens a new line. An empty line must still arrive as a piece that
    // ends its line, otherwise no entry would be made for it here.
    bool lineStarts = true;
    records::ReadRecordLines(path, core::Sources::Any, [&](const editorfile::LinePiece& piece) {
        if (lineStarts) lines.emplace_back();
        // The piece's bytes are copied at once, so the result does not depend on how long the
        // reader keeps its buffer.
        lines.back().append(piece.bytes);
        lineStarts = piece.lineEnds;
    }, chunkSize);
    return lines;
}

// Runs the action and turns the error it throws into its message. The text for no error equals no
// expected message, so a call that wrongly succeeds fails the comparison. Other exception types
// are not caught and fail the test by themselves.
template <typename Action>
std::string IoErrorOf(Action action) {
    try {
        action();
    } catch (const OsError& e) {
        return e.what();
    }
    return "(no OsError)";
}

// ------------------------------------------------------------------ ScoreSum

// Digits 1, 2 and 3 at bytes 31, 34 and 37, dots elsewhere: 37 bytes, sum 6.
const std::string kScored = std::string(30, '.') + "1..2..3";

// Counts positions from 1, as the record columns do: With(kScored, 31, 'x') changes index 30. The
// line is taken by value, so the constant passed in stays as it is, and at() throws when the
// position lies outside the line.
std::string With(std::string line, std::size_t position, char byte) {
    line.at(position - 1) = byte;
    return line;
}

// The whole message expected of a ConvertError. The text is the one byte that is no digit, or
// nothing when the line ends before the position.
std::string Invalid(const std::string& text) { return "\"" + text + "\" is an invalid integer"; }

// The sum of three digits lies between 0 and 27, so -1 is free to mark the cases that must fail.
struct ScoreCase {
    const char* name;
    std::string line;
    int sum;              // -1: fails
    std::string message;  // when it fails
};

// Without this operator GoogleTest would describe a failing case by the raw bytes of the struct.
// The other case types below have one for the same reason.
std::ostream& operator<<(std::ostream& out, const ScoreCase& c) { return out << c.name; }

class ScoreSumTest : public ::testing::TestWithParam<ScoreCase> {};

// One body serves both kinds of case. A case with a sum compares and returns; the others must
// throw, and reaching FAIL means that a sum came back where an error was due.
TEST_P(ScoreSumTest, SumsOrReportsTheFirstBadPosition) {
    const ScoreCase& c = GetParam();
    if (c.sum >= 0) {
        EXPECT_EQ(records::ScoreSum(c.line), c.sum);
        return;
    }
    try {
        const int sum = records::ScoreSum(c.line);
        FAIL() << "expected ConvertError, got " << sum;
    } catch (const ConvertError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// Positions are bytes counted from 1. In 30 nines and "1992993" the digits 1, 2 and 3 stand at 31,
// 34 and 37 among nines that must not count, so the sum is 6. A line of 33 bytes passes 31 and
// fails at 34 with an empty text. A line of 35 bytes with 'y' at 34 reports "y" and not the
// missing 37, since positions are tried in order. The names become parts of test names, where
// GoogleTest takes just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Records, ScoreSumTest,
    ::testing::Values(
        ScoreCase{"DigitsAt31And34And37AreAddedIn37Bytes", kScored, 6, ""},
        ScoreCase{"AllNinesGive27", With(With(With(kScored, 31, '9'), 34, '9'), 37, '9'), 27, ""},
        ScoreCase{"AllZerosGiveZero", With(With(With(kScored, 31, '0'), 34, '0'), 37, '0'), 0, ""},
        ScoreCase{"NeighbourBytesAreNotRead", std::string(30, '9') + "1992993", 6, ""},
        ScoreCase{"BytesBehind37DoNotCount", kScored + "9x 7", 6, ""},
        ScoreCase{"PositionsCountBytesNotCharacters", "\xC3\xA4" + std::string(28, '.') + "1..2..3", 6, ""},
        ScoreCase{"LetterAt31", With(kScored, 31, 'x'), -1, Invalid("x")},
        ScoreCase{"EmptyLine", "", -1, Invalid("")},
        ScoreCase{"LineShorterThan31Bytes", std::string(30, '7'), -1, Invalid("")},
        ScoreCase{"LineEndsBefore34", kScored.substr(0, 33), -1, Invalid("")},
        ScoreCase{"LineOf36BytesLacks37", kScored.substr(0, 36), -1, Invalid("")},
        ScoreCase{"SpaceIsNoDigit", With(kScored, 31, ' '), -1, Invalid(" ")},
        ScoreCase{"TabIsNoDigit", With(kScored, 34, '\t'), -1, Invalid("\t")},
        ScoreCase{"PlusSignIsNoDigit", With(kScored, 31, '+'), -1, Invalid("+")},
        ScoreCase{"MinusSignIsNoDigit", With(kScored, 34, '-'), -1, Invalid("-")},
        ScoreCase{"DollarIsNoDigit", With(kScored, 37, '$'), -1, Invalid("$")},
        ScoreCase{"ByteJustBelowZero", With(kScored, 31, '/'), -1, Invalid("/")},
        ScoreCase{"ByteJustAboveNine", With(kScored, 37, ':'), -1, Invalid(":")},
        ScoreCase{"HighByteIsNoDigit", With(kScored, 34, '\xB9'), -1, Invalid("\xB9")},
        ScoreCase{"FirstByteOfAWideDigitFails", std::string(30, '.') + "\xEF\xBC\x91" "2..3", -1,
                  Invalid("\xEF")},
        // what() is read as a C string: a NUL in it would cut the message short.
        ScoreCase{"NulIsNoDigitAndShowsAsItsSymbol", With(kScored, 31, '\0'), -1, Invalid("\u2400")},
        ScoreCase{"FirstFailingPositionWins", With(With(kScored, 31, 'x'), 34, 'y'), -1, Invalid("x")},
        ScoreCase{"LaterPositionFailsWhenEarlierAreDigits", With(kScored, 34, 'y').substr(0, 35), -1,
                  Invalid("y")}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ KeyWord

const std::string kField = "0123456789ABCDEF";  // bytes 1..16

// The expected word is a std::string, so it can hold NUL bytes; an empty one stands for a line
// without a key word.
struct KeyWordCase {
    const char* name;
    std::string line;
    std::string keyWord;
};

std::ostream& operator<<(std::ostream& out, const KeyWordCase& c) { return out << c.name; }

class KeyWordTest : public ::testing::TestWithParam<KeyWordCase> {};

TEST_P(KeyWordTest, TakesBytesFrom17UpToTheFirstSpace) {
    const KeyWordCase& c = GetParam();
    // The view refers to bytes of c.line, which lives in the test parameter and so outlasts the
    // checks here.
    const std::string_view keyWord = records::KeyWord(c.line);
    EXPECT_EQ(std::string(keyWord), c.keyWord);
    if (!keyWord.empty()) {
        // Byte 17 is index 16. Comparing addresses and not just text catches a result that points
        // at a copy. An empty word is left out, because nothing fixes where an empty view points.
        EXPECT_EQ(keyWord.data(), c.line.data() + 16) << "must point into the line";
    }
}

// The word starts at byte 17 whatever stands before it, and it exists only if a space follows
// somewhere: "Volkov " gives "Volkov", but "Volkov" at the end of the line gives nothing. The 25
// letters W fill bytes 17 to 41 and so run across the score columns, which do not end the word.
// The s suffix on some literals keeps the bytes behind an embedded NUL, where a plain literal
// would be cut.
INSTANTIATE_TEST_SUITE_P(
    Records, KeyWordTest,
    ::testing::Values(
        KeyWordCase{"WordUpToTheSpace", kField + "Volkov        5  7  3", "Volkov"},
        KeyWordCase{"SpacesBefore17AreNotLookedAt", "Ivan Petrov 1234" "Volkov x", "Volkov"},
        KeyWordCase{"OnlyTheFirstSpaceEndsIt", kField + "Vol kov x", "Vol"},
        KeyWordCase{"TabBelongsToTheWord", kField + "Vol\tkov x", "Vol\tkov"},
        KeyWordCase{"NulAndHighBytesBelongToTheWord", kField + "Vo\0l\xC3\xA4 x"s, "Vo\0l\xC3\xA4"s},
        KeyWordCase{"RunsIntoTheScoreColumns", kField + std::string(25, 'W') + " 1", std::string(25, 'W')},
        KeyWordCase{"SpaceAsLastByteEndsIt", kField + "Volkov ", "Volkov"},
        KeyWordCase{"EmptyLine", "", ""},
        KeyWordCase{"ShortLine", "Volkov ", ""},
        KeyWordCase{"Exactly16Bytes", kField, ""},
        KeyWordCase{"NoSpaceBehindTheWordIsEmptyNotTheRest", kField + "Volkov", ""},
        KeyWordCase{"SingleByteWithoutSpace", kField + "V", ""},
        KeyWordCase{"SpaceAt17", kField + " Volkov x", ""},
        KeyWordCase{"OnlyASpaceAt17", kField + " ", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ MatchesMask

struct MaskCase {
    const char* name;
    std::string keyWord;
    std::string mask;
    bool matches;
};

std::ostream& operator<<(std::ostream& out, const MaskCase& c) { return out << c.name; }

class MatchesMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MatchesMaskTest, ComparesByteByByte) {
    const MaskCase& c = GetParam();
    EXPECT_EQ(records::MatchesMask(c.keyWord, c.mask), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Records, MatchesMaskTest,
    ::testing::Values(
        MaskCase{"QuestionMarksTakeAnyLetter", "Valkav", "V?lk?v", true},
        MaskCase{"QuestionMarksTakeDigits", "V1lk2v", "V?lk?v", true},
        MaskCase{"QuestionMarkTakesAQuestionMark", "V?lk?v", "V?lk?v", true},
        MaskCase{"QuestionMarkTakesAnyByte", "V\0lk\xFFv"s, "V?lk?v", true},
        MaskCase{"SameWordWithoutQuestionMarks", "Volkov", "Volkov", true},
        MaskCase{"CaseCounts", "valkav", "V?lk?v", false},
        MaskCase{"LongerWordFails", "Valkava", "V?lk?v", false},
        MaskCase{"ShorterWordFails", "Valka", "V?lk?v", false},
        MaskCase{"QuestionMarkInTheWordIsNoWildcard", "Val?av", "V?lk?v", false},
        MaskCase{"LastByteDiffers", "Volkow", "V?lk?v", false},
        MaskCase{"EmptyMaskMatchesEmptyWord", "", "", true},
        MaskCase{"EmptyMaskRejectsAWord", "V", "", false},
        MaskCase{"MaskRejectsEmptyWord", "", "?", false},
        MaskCase{"WideCharacterTakesTwoQuestionMarks", "V\xC3\xA4lk", "V??lk", true},
        MaskCase{"WideCharacterIsNotOneQuestionMark", "V\xC3\xA4lk", "V?lk", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ splitting

struct SplitCase {
    const char* name;
    std::string data;
    // Without line ends, and with an empty string for each empty line, so the number of entries is
    // checked along with their bytes.
    Lines lines;
};

std::ostream& operator<<(std::ostream& out, const SplitCase& c) { return out << c.name; }

// CR LF, a lone CR and a lone LF each end one line, and 0x1A ends the data. So "a\n\rb" gives "a",
// "" and "b", as the LF ends the first line and the CR an empty second one, while in "a\r\nb" the
// pair counts once. In "ab\r\x1A\ncd" the CR ends "ab" and nothing behind 0x1A is looked at. Where
// letters such as "cd" follow "\x1A", the literal is split in two, because they would be read as
// further hex digits.
const SplitCase kSplitCases[] = {
    {"EmptyDataHasNoLines", "", {}},
    {"LoneLFIsOneEmptyLine", "\n", {""}},
    {"LoneCRIsOneEmptyLine", "\r", {""}},
    {"LoneCRLFIsOneEmptyLine", "\r\n", {""}},
    {"LastLineNeedsNoLineEnd", "a\r\nb", {"a", "b"}},
    {"FinalLFMakesNoExtraLine", "a\nb\n", {"a", "b"}},
    {"FinalCRLFMakesNoExtraLine", "a\r\nb\r\n", {"a", "b"}},
    {"FinalCRMakesNoExtraLine", "a\r", {"a"}},
    {"CRAloneEndsALine", "a\rb", {"a", "b"}},
    {"LFCRIsTwoLineEnds", "a\n\rb", {"a", "", "b"}},
    {"FinalLFCRIsTwoLineEnds", "a\n\r", {"a", ""}},
    {"CRCRIsTwoLineEnds", "a\r\rb", {"a", "", "b"}},
    {"LFLFIsTwoLineEnds", "a\n\nb", {"a", "", "b"}},
    {"CRLFCRLFIsTwoLineEnds", "a\r\n\r\nb", {"a", "", "b"}},
    {"EndOfDataEndsTheLine", "ab\x1A", {"ab"}},
    {"NothingBehindEndOfDataIsRead", "ab\x1A" "cd\r\nef", {"ab"}},
    {"EndOfDataFirstGivesNoLines", "\x1A" "ab\r\n", {}},
    {"EndOfDataAfterALineEnd", "ab\r\n\x1A" "cd", {"ab"}},
    {"EndOfDataBetweenCRAndLF", "ab\r\x1A\ncd", {"ab"}},
    {"NulAndControlBytesBelongToTheLine", "a\0b\t\v\f\x1B\x7F\xFF\r\n"s, {"a\0b\t\v\f\x1B\x7F\xFF"s}},
    {"ByteOrderMarkBelongsToTheFirstLine", "\xEF\xBB\xBFVolkov\r\nx", {"\xEF\xBB\xBFVolkov", "x"}},
    {"LongLinesStayWhole", std::string(100, 'a') + "\r\n" + std::string(70, 'b'),
     {std::string(100, 'a'), std::string(70, 'b')}},
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, SplitterFollowsTheLineEndRules) {
    EXPECT_EQ(SplitAll(GetParam().data), GetParam().lines);
}

// Every chunk size from one byte up puts each line end, CR LF pairs
// included, on the edge between two reads at least once.
TEST_P(SplitTest, ReaderFollowsTheSameRulesAtEveryChunkSize) {
    const SplitCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.Path("in.txt");
    WriteBytes(path, c.data);
    // The last two sizes hold the data exactly and with one byte to spare. For empty data the loop
    // still runs once, with a chunk of one byte.
    for (std::size_t chunk = 1; chunk <= c.data.size() + 1; ++chunk)
        EXPECT_EQ(ReadAll(path, chunk), c.lines) << "chunk size " << chunk;
    EXPECT_EQ(ReadAll(path), c.lines) << "default chunk size";
}

INSTANTIATE_TEST_SUITE_P(Records, SplitTest, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// In "ab\r\ncd" the first line starts at index 0 and the second at 4, behind the CR LF at 2 and 3.
// The addresses prove that nothing is copied, so the data has to outlive the pieces taken from it.
TEST(RecordLinesInMemoryTest, LinesPointIntoTheData) {
    const std::string data = "ab\r\ncd";
    editorfile::LineStream stream(data, editorfile::LineRules::Records);
    editorfile::LinePiece piece;
    ASSERT_TRUE(stream.Next(piece));
    EXPECT_EQ(piece.bytes.data(), data.data());
    ASSERT_TRUE(stream.Next(piece));
    EXPECT_EQ(piece.bytes.data(), data.data() + 4);
    EXPECT_FALSE(stream.Next(piece));
}

// Random bytes rich in line ends, read in odd chunk sizes, must come out as
// the splitter cuts them.
TEST(ReadRecordLinesTest, AgreesWithTheLinesInMemoryOnRandomData) {
    // A fixed seed makes the same bytes in each run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    // An array of single characters and not a string literal, so that sizeof gives the 7 entries,
    // with the NUL among them on purpose and no terminator added.
    const char alphabet[] = {'a', 'b', ' ', '\r', '\n', '\0', '\xC3'};
    std::string data(200000, 'a');
    for (char& byte : data) byte = alphabet[rng() % sizeof alphabet];
    // Puts the end of the data inside the buffer: both ways of reading have to stop here and leave
    // the last 49,999 bytes alone.
    data[150000] = '\x1A';
    TempDir dir;
    const std::string path = dir.Path("random.txt");
    WriteBytes(path, data);
    const Lines expected = SplitAll(data);
    // Makes sure that the comparison is about many lines. Two lists that both broke off early
    // could otherwise be equal and prove little.
    ASSERT_GT(expected.size(), 10000u);
    for (const std::size_t chunk : {7u, 1000u, 4096u, 65537u})
        EXPECT_EQ(ReadAll(path, chunk), expected) << "chunk size " << chunk;
}

struct BoundaryCase {
    const char* name;
    // Two bytes or three; the first of them falls on the edge because the text before it is one
    // byte shorter than a chunk.
    std::string lineEnds;  // placed so that the first byte is the last of a full chunk
    Lines middle;          // the lines between the long first one and "tail"
};

std::ostream& operator<<(std::ostream& out, const BoundaryCase& c) { return out << c.name; }

class ReaderBoundaryTest : public ::testing::TestWithParam<BoundaryCase> {};

// The same edges at the reader's real chunk size, with a file larger than one chunk.
TEST_P(ReaderBoundaryTest, LineEndsAcrossTwoDefaultReads) {
    const BoundaryCase& c = GetParam();
    // The letters fill the chunk up to its last byte but one. The first byte of lineEnds takes the
    // last place, and the byte after it has to come from the next read.
    const std::string first(editorfile::LineStream::kDefaultChunkSize - 1, 'a');
    TempDir dir;
    const std::string path = dir.Path("big.txt");
    WriteBytes(path, first + c.lineEnds + "tail");
    Lines expected{first};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.push_back("tail");
    EXPECT_EQ(ReadAll(path), expected);
}

// After a CR at the end of a chunk the reader cannot know yet whether an LF belongs to it. With
// "\r\n" the LF opening the next chunk must be dropped, with "\r\r" the second CR must end an
// empty line, and with "\rx\n" the x must not get lost.
INSTANTIATE_TEST_SUITE_P(
    Records, ReaderBoundaryTest,
    ::testing::Values(BoundaryCase{"CRLFSplitIsOneLineEnd", "\r\n", {}},
                      BoundaryCase{"LFCRSplitIsTwoLineEnds", "\n\r", {""}},
                      BoundaryCase{"CRCRSplitIsTwoLineEnds", "\r\r", {""}},
                      BoundaryCase{"CRThenTextStartsTheNextLine", "\rx\n", {"x"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadRecordLinesTest, ReadsLinesLongerThanItsBuffer) {
    // More than three chunks long, so it cannot be held in one buffer and reaches ReadAll in
    // several pieces. The short lines around it show that the pieces are joined where they should
    // be and nowhere else.
    std::string longLine(3 * editorfile::LineStream::kDefaultChunkSize + 12345, 'x');
    longLine[1000] = '\0';
    TempDir dir;
    const std::string path = dir.Path("long.txt");
    WriteBytes(path, "first\r\n" + longLine + "\r\nlast");
    // The parentheses around the list keep its commas from being taken as separators between the
    // macro's arguments.
    EXPECT_EQ(ReadAll(path), (Lines{"first", longLine, "last"}));
}

// ------------------------------------------------------------------ writing

struct WriteCase {
    const char* name;
    Lines lines;
    // The exact content of the file, line ends included; reading it back as lines would hide which
    // line end was written.
    std::string bytes;
};

std::ostream& operator<<(std::ostream& out, const WriteCase& c) { return out << c.name; }

class LineWriterBytesTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(LineWriterBytesTest, WritesEachLineWithCRLF) {
    const WriteCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.Path("out.txt");
    records::LineWriter writer(path);
    for (const auto& line : c.lines) writer.WriteLine(line);
    // Close is what puts the lines under the target's name, so the file can be read only after it.
    writer.Close();
    EXPECT_EQ(ReadBytes(path), c.bytes);
    EXPECT_EQ(dir.Names(), std::set<std::string>{"out.txt"}) << "no temporary file is left";
}

// A last line gets its CR LF as well, and a file of no lines is empty rather than one line end.
// The writer passes 0x1A through like other bytes, although a record reader would stop there.
INSTANTIATE_TEST_SUITE_P(
    Records, LineWriterBytesTest,
    ::testing::Values(WriteCase{"NoLinesMakeAnEmptyFile", {}, ""},
                      WriteCase{"EmptyLineIsJustCRLF", {""}, "\r\n"},
                      WriteCase{"LastLineEndsWithCRLFToo", {"a", "b"}, "a\r\nb\r\n"},
                      WriteCase{"BytesGoOutUnchanged", {"x\0y\t\xC3\xA4\x1A"s, "\xEF\xBB\xBFz"},
                                "x\0y\t\xC3\xA4\x1A\r\n\xEF\xBB\xBFz\r\n"s}),
    [](const auto& info) { return std::string(info.param.name); });

class LineWriterTest : public ::testing::Test {
protected:
    // Declared before target_, whose initializer calls it: members are set up in the order of
    // their declaration.
    TempDir dir_;
    const std::string target_ = dir_.Path("target.txt");
};

TEST_F(LineWriterTest, ReplacesTheTargetOnlyAtClose) {
    WriteBytes(target_, "old\r\n");
    records::LineWriter writer(target_);
    writer.WriteLine("new");
    // The writer is still open and has taken a line, yet a reader of the target must see the old
    // content.
    EXPECT_EQ(ReadBytes(target_), "old\r\n");
    writer.Close();
    EXPECT_EQ(ReadBytes(target_), "new\r\n");
}

TEST_F(LineWriterTest, DestroyedWithoutCloseLeavesTheTargetAndNoTemporaryFile) {
    WriteBytes(target_, "old\r\n");
    {
        // The inner block ends the writer's life before the checks, so its destructor has run by
        // then.
        records::LineWriter writer(target_);
        writer.WriteLine("new");
    }
    EXPECT_EQ(ReadBytes(target_), "old\r\n");
    EXPECT_EQ(dir_.Names(), std::set<std::string>{"target.txt"});
}

TEST_F(LineWriterTest, DestroyedWithoutCloseCreatesNothing) {
    {
        // There is no target beforehand, so neither the final name nor a temporary one may appear.
        records::LineWriter writer(target_);
        writer.WriteLine("new");
    }
    EXPECT_TRUE(dir_.Names().empty());
}

TEST_F(LineWriterTest, FullDiskAtCloseLeavesTheTarget) {
    WriteBytes(target_, "old\r\n");
    records::LineWriter writer(target_);
    writer.WriteLine("new");
    // Set after WriteLine, whose few bytes are still waiting in the buffer. The next real write to
    // the disk is then the one in Close.
    core::OutputFile::FailNextWriteForTest(ENOSPC);
    EXPECT_EQ(IoErrorOf([&] { writer.Close(); }), "Disk Full");
    // The setting is static, so it would carry over to whichever test writes next if it stayed.
    core::OutputFile::FailNextWriteForTest(0);
    EXPECT_EQ(ReadBytes(target_), "old\r\n");
    // The writer still exists at this point, so the failed Close has to leave no temporary name
    // behind by itself; the destructor has not run yet.
    EXPECT_EQ(dir_.Names(), std::set<std::string>{"target.txt"});
}

TEST_F(LineWriterTest, OtherWriteFailureGivesTheUnknownMessage) {
    records::LineWriter writer(target_);
    core::OutputFile::FailNextWriteForTest(EIO);
    // Large enough to go to disk at once rather than into the write buffer.
    const std::string line(4 << 20, 'x');
    // EIO is 5 on Linux, and an error without a message of its own shows its number padded to
    // three digits. Here the exception comes out of WriteLine and not out of Close.
    EXPECT_EQ(IoErrorOf([&] { writer.WriteLine(line); }), "Unknown Run-Time error : 005");
    core::OutputFile::FailNextWriteForTest(0);
}

TEST_F(LineWriterTest, WhatIsWrittenReadsBackTheSame) {
    // Holds no CR, LF or 0x1A, because those would split or end the text when it is read back. The
    // long line goes past the write buffer and the read chunk alike.
    const Lines lines{"Volkov", "", std::string(3'000'000, 'z'), "\xEF\xBB\xBF\t\0end"s};
    records::LineWriter writer(target_);
    for (const auto& line : lines) writer.WriteLine(line);
    writer.Close();
    EXPECT_EQ(ReadAll(target_), lines);
}

// ------------------------------------------------------------------ errors

struct IoErrorCase {
    const char* name;
    int err;
    // Needed beside the number, since one errno can mean two things: ENOENT is "File not found"
    // when opening and "Invalid filename" when creating.
    OsError::Stage stage;
    std::string message;
};

std::ostream& operator<<(std::ostream& out, const IoErrorCase& c) { return out << c.name; }

class IoErrorMessageTest : public ::testing::TestWithParam<IoErrorCase> {};

// For errors the tests cannot cause on this machine: the message each errno gives.
TEST_P(IoErrorMessageTest, NamesTheFailure) {
    const IoErrorCase& c = GetParam();
    // A folder that really exists, because the message for ENOENT on opening depends on it: were
    // the folder missing too, the text would be "Invalid filename".
    TempDir dir;
    const OsError error(c.stage, c.err, dir.Path("file.txt"));
    EXPECT_EQ(std::string(error.what()), c.message);
    EXPECT_EQ(error.err, c.err);
}

// Grouped by meaning: both limits on open files, several ways of being refused, several ways of
// running out of room. What has no text of its own shows its number with at least three digits, so
// 5 becomes 005, 121 stays and 1234 is not shortened.
INSTANTIATE_TEST_SUITE_P(
    Records, IoErrorMessageTest,
    ::testing::Values(
        IoErrorCase{"MissingFileWhenReading", ENOENT, OsError::Stage::Open, "File not found"},
        IoErrorCase{"MissingFolderWhenWriting", ENOENT, OsError::Stage::Create, "Invalid filename"},
        IoErrorCase{"TooManyFilesInTheProcess", EMFILE, OsError::Stage::Open, "Too many open files"},
        IoErrorCase{"TooManyFilesInTheSystem", ENFILE, OsError::Stage::Create, "Too many open files"},
        IoErrorCase{"NoPermission", EACCES, OsError::Stage::Open, "Access denied"},
        IoErrorCase{"NotPermitted", EPERM, OsError::Stage::Create, "Access denied"},
        IoErrorCase{"ReadOnlyFileSystem", EROFS, OsError::Stage::Create, "Access denied"},
        IoErrorCase{"FileOfARunningProgram", ETXTBSY, OsError::Stage::Create, "Access denied"},
        IoErrorCase{"FolderAsFile", EISDIR, OsError::Stage::Open, "Access denied"},
        IoErrorCase{"NameTooLong", ENAMETOOLONG, OsError::Stage::Open, "Invalid filename"},
        IoErrorCase{"NoSpaceLeft", ENOSPC, OsError::Stage::Write, "Disk Full"},
        IoErrorCase{"QuotaExceeded", EDQUOT, OsError::Stage::Write, "Disk Full"},
        IoErrorCase{"FileTooLarge", EFBIG, OsError::Stage::Write, "Disk Full"},
        IoErrorCase{"UnknownIsPaddedToThreeDigits", EIO, OsError::Stage::Read, "Unknown Run-Time error : 005"},
        IoErrorCase{"UnknownWithThreeDigits", 121, OsError::Stage::Read, "Unknown Run-Time error : 121"},
        IoErrorCase{"UnknownWithFourDigitsIsNotCut", 1234, OsError::Stage::Commit,
                    "Unknown Run-Time error : 1234"}),
    [](const auto& info) { return std::string(info.param.name); });

// The message is what the failing open saw: a folder that comes or goes
// before the message is made again from the error changes nothing.
TEST(IoErrorMessageTest, IsWhatTheFailingCallSaw) {
    for (const bool folderThere : {true, false}) {
        SCOPED_TRACE(folderThere);
        TempDir dir;
        const std::string folder = dir.Path("folder"), name = dir.Path("folder/missing.txt");
        if (folderThere) fs::create_directory(folder);
        const std::string expected = folderThere ? "File not found" : "Invalid filename";
        try {
            records::ReadRecordLines(name, core::Sources::Any, [](const auto&) {});
            ADD_FAILURE() << "read a missing file";
        } catch (const OsError& seen) {
            EXPECT_EQ(std::string(seen.what()), expected);
            // Turns the state of the disk around after the failure: the folder is removed if it
            // was there and made if it was not. Code that looked at the disk again while building
            // the message would now give the opposite text.
            if (folderThere) fs::remove(folder); else fs::create_directory(folder);
            // The flag folderMissing carries what the failing call saw, so the second error can be
            // built at another time and still say the same.
            const OsError told(seen.stage, seen.err, seen.fileName, seen.folderMissing);
            EXPECT_EQ(std::string(told.what()), expected);
        }
    }
}

enum class Action { Read, Write, Select };

struct FailingPathCase {
    const char* name;
    Action action;
    // Gets the test's own folder, so it can first create whatever the failure needs, such as a
    // file or folder standing in the way.
    std::function<std::string(const TempDir&)> prepare;  // returns the file name to use
    std::string message;
};

std::ostream& operator<<(std::ostream& out, const FailingPathCase& c) { return out << c.name; }

class FailingPathTest : public ::testing::TestWithParam<FailingPathCase> {};

TEST_P(FailingPathTest, ReportsWhatWentWrong) {
    const FailingPathCase& c = GetParam();
    TempDir dir;
    const std::string name = c.prepare(dir);
    const std::string message = IoErrorOf([&] {
        switch (c.action) {
        case Action::Read: records::ReadRecordLines(name, core::Sources::Any, [](const auto&) {}); break;
        // The braces make a temporary writer; with parentheses this statement would declare a new
        // variable called name. No line is written, because the constructor itself has to report
        // the failure.
        case Action::Write: records::LineWriter{name}; break;
        case Action::Select: records::SelectMatching(name, "?", [](std::string_view) {}); break;
        }
    });
    EXPECT_EQ(message, c.message);
}

std::string MissingFile(const TempDir& dir) { return dir.Path("missing.txt"); }
std::string InMissingFolder(const TempDir& dir) { return dir.Path("no-folder/file.txt"); }
// A plain file stands where the path needs a folder, so the name cannot be resolved although its
// first part exists.
std::string ThroughAFile(const TempDir& dir) {
    WriteBytes(dir.Path("plain"), "x");
    return dir.Path("plain/file.txt");
}
std::string AFolder(const TempDir& dir) {
    fs::create_directory(dir.Path("folder"));
    return dir.Path("folder");
}
// 304 bytes in one component, above the 255 that common Linux file systems accept for a single
// name.
std::string OverlongName(const TempDir& dir) { return dir.Path(std::string(300, 'n') + ".txt"); }
// Deep enough that the whole name is far longer than any one file name may be.
std::string DeepFolder(const TempDir& dir) {
    fs::path folder = dir.path();
    // Each component has 200 bytes and is valid alone; four of them with their separators add more
    // than 800 bytes to the path.
    for (int i = 0; i < 4; ++i) folder /= std::string(200, char('a' + i));
    fs::create_directories(folder);
    return folder.string();
}
std::string MissingFileInDeepFolder(const TempDir& dir) { return DeepFolder(dir) + "/missing.txt"; }
std::string MissingFolderInDeepFolder(const TempDir& dir) { return DeepFolder(dir) + "/gone/missing.txt"; }

// A missing file and a missing folder fail with the same errno on opening, yet the user is told
// different things. The cases behind a long path repeat this distinction where the folder's own
// name is longer than 255 bytes.
INSTANTIATE_TEST_SUITE_P(
    Records, FailingPathTest,
    ::testing::Values(
        FailingPathCase{"ReadMissingFile", Action::Read, MissingFile, "File not found"},
        FailingPathCase{"ReadInMissingFolder", Action::Read, InMissingFolder, "Invalid filename"},
        FailingPathCase{"ReadThroughAFile", Action::Read, ThroughAFile, "Invalid filename"},
        FailingPathCase{"ReadAFolder", Action::Read, AFolder, "Access denied"},
        FailingPathCase{"ReadOverlongName", Action::Read, OverlongName, "Invalid filename"},
        FailingPathCase{"ReadMissingFileBehindALongPath", Action::Read, MissingFileInDeepFolder,
                        "File not found"},
        FailingPathCase{"ReadMissingFolderBehindALongPath", Action::Read, MissingFolderInDeepFolder,
                        "Invalid filename"},
        FailingPathCase{"SelectFromMissingFile", Action::Select, MissingFile, "File not found"},
        FailingPathCase{"SelectInMissingFolder", Action::Select, InMissingFolder, "Invalid filename"},
        FailingPathCase{"WriteInMissingFolder", Action::Write, InMissingFolder, "Invalid filename"},
        FailingPathCase{"WriteThroughAFile", Action::Write, ThroughAFile, "Invalid filename"},
        FailingPathCase{"WriteOverAFolder", Action::Write, AFolder, "Access denied"},
        FailingPathCase{"WriteOverlongName", Action::Write, OverlongName, "Invalid filename"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LongFileNameTest, NamesLongerThan255BytesAreUsedWhole) {
    TempDir dir;
    const std::string path = DeepFolder(dir) + "/records.txt";
    // Guards the purpose of the test: a path that came out shorter would pass without touching the
    // limit that matters here.
    ASSERT_GT(path.size(), 800u);
    records::LineWriter writer(path);
    writer.WriteLine("Volkov");
    writer.Close();
    EXPECT_EQ(ReadAll(path), Lines{"Volkov"});
}

TEST(TooManyFilesTest, ReadingAndWritingSayTooManyOpenFiles) {
    TempDir dir;
    const std::string existing = dir.Path("in.txt");
    WriteBytes(existing, "line\r\n");
    std::string readMessage, writeMessage;
    {
        // Confined to a block, so that descriptors are available again for the checks and the
        // cleanup that follow. Within it the two messages are just stored.
        testfiles::NoFreeDescriptors limit;
        readMessage = IoErrorOf([&] { records::ReadRecordLines(existing, core::Sources::Any, [](const auto&) {}); });
        // The name is new and its folder exists, so the lack of descriptors is the one thing that
        // can stop the writer.
        writeMessage = IoErrorOf([&] { records::LineWriter writer(dir.Path("out.txt")); });
    }
    EXPECT_EQ(readMessage, "Too many open files");
    EXPECT_EQ(writeMessage, "Too many open files");
}

// A failure says what the file layer was doing and names the file, from
// where it happened: a read that fails part-way says Read, not Open.
struct FailureSiteCase {
    const char* name;
    std::function<std::string(const TempDir&)> prepare;  // returns the file name to use
    // Takes the name that prepare returned and must throw an OsError; returning normally counts as
    // a failure of the test.
    std::function<void(const std::string&)> fail;
    OsError::Stage stage;
    int err;
};

std::ostream& operator<<(std::ostream& out, const FailureSiteCase& c) { return out << c.name; }

class FailureSiteTest : public ::testing::TestWithParam<FailureSiteCase> {};

TEST_P(FailureSiteTest, SaysWhatFailedAndNamesTheFile) {
    const FailureSiteCase& c = GetParam();
    TempDir dir;
    const std::string name = c.prepare(dir);
    try {
        c.fail(name);
        ADD_FAILURE() << "no error";
    } catch (const OsError& e) {
        EXPECT_EQ(e.stage, c.stage);
        EXPECT_EQ(e.err, c.err);
        // The error has to carry the name exactly as the caller gave it, so that a message can
        // show it back.
        EXPECT_EQ(e.fileName, name);
    }
    // Runs for all the cases, though just one of them sets a write failure, and also when that
    // case did not end as expected.
    core::OutputFile::FailNextWriteForTest(0);
}

// Thin wrappers with the signature that the fail field takes. Their sinks ignore what they get, as
// the calls are made for their errors.
void ReadLines(const std::string& name) { records::ReadRecordLines(name, core::Sources::Any, [](const auto&) {}); }
void Select(const std::string& name) { records::SelectMatching(name, "?", [](std::string_view) {}); }
// Opens, but reading at offset 0 fails with EIO: nothing is mapped there.
std::string UnreadableFile(const TempDir&) { return "/proc/self/mem"; }
std::string NewFile(const TempDir& dir) { return dir.Path("out.txt"); }

// The stage tells apart failures that share a cause: ENOENT comes from Open for the reader and
// from Create for the writer. Both ways of reading are tried on a file that opens well, since a
// read error must not be reported as a failed open.
INSTANTIATE_TEST_SUITE_P(
    Records, FailureSiteTest,
    ::testing::Values(
        FailureSiteCase{"OpeningAMissingFile", MissingFile, ReadLines, OsError::Stage::Open, ENOENT},
        FailureSiteCase{"ReadingPartWay", UnreadableFile, ReadLines, OsError::Stage::Read, EIO},
        FailureSiteCase{"SelectingReadsPartWay", UnreadableFile, Select, OsError::Stage::Read, EIO},
        FailureSiteCase{"CreatingInAMissingFolder", InMissingFolder,
                        [](const std::string& name) { records::LineWriter{name}; }, OsError::Stage::Create, ENOENT},
        FailureSiteCase{"WritingOnAFullDisk", NewFile,
                        [](const std::string& name) {
                            records::LineWriter writer(name);
                            writer.WriteLine("line");
                            // The line is already in the buffer and the file already created, so
                            // the failure has to come from the write inside Close and be reported
                            // as Write.
                            core::OutputFile::FailNextWriteForTest(ENOSPC);
                            writer.Close();
                        },
                        OsError::Stage::Write, ENOSPC}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ sorting

std::string RecordLine(int number, int a, int b, int c) {
    char line[64];
    // Lays out a record of 40 bytes for numbers of up to 16 digits: the number fills bytes 1 to
    // 16, the key word 17 to 22, spaces run to 30, and the digits land on 31, 34 and 37. Each of
    // a, b and c must be a single digit, because a second one would push the later digits off
    // their columns.
    std::snprintf(line, sizeof line, "%-16dVolkov        %d  %d  %d  x", number, a, b, c);
    return line;
}

// The plain rule: again and again take out the first line with the highest sum.
Lines NaiveSorted(Lines lines) {
    Lines sorted;
    while (!lines.empty()) {
        // Only a strictly higher sum replaces the best so far, so among equal sums the earliest
        // line wins and input order is kept. Lines with the sums 3, 7, 7 come out as second,
        // third, first. Each round scans all that is left, so the cost grows with the square of
        // the number of lines.
        auto best = lines.begin();
        for (auto it = lines.begin(); it != lines.end(); ++it)
            if (records::ScoreSum(*it) > records::ScoreSum(*best)) best = it;
        sorted.push_back(*best);
        lines.erase(best);
    }
    return sorted;
}

// The one sort's output for lines appended one by one, with the memory
// budget given (a small one spools to files in dir).
std::string ScoreSortOutput(const Lines& lines, std::size_t budget, const std::string& dir) {
    records::ScoreSort sort(budget, dir, dir + "/out.txt");
    // AppendLine is given the sum by its caller and a line without its line end; the sort adds CR
    // LF on output.
    for (const auto& line : lines) sort.AppendLine(records::ScoreSum(line), line);
    EXPECT_FALSE(sort.spoolError().has_value());
    std::string out;
    sort.WriteTo([&](std::string_view part) {
        // The sink gets parts of at most 1 MiB, whatever the length of the lines, so a part may
        // begin or end inside a line.
        EXPECT_LE(part.size(), std::size_t{1} << 20);
        out.append(part);
    });
    return out;
}

TEST(ScoreSortTest, OrdersLikeTakingOutTheHighestFirstInMemoryAndSpooled) {
    std::mt19937 rng(4711);
    Lines lines;
    for (int i = 0; i < 4000; ++i) {
        // Small digits half of the time, so that many lines share a sum.
        const int top = i % 2 ? 9 : 2;
        // The number keeps lines with equal digits apart, so a wrong order among equal sums
        // becomes visible. The tail of 0 to 299 bytes varies where lines fall in the blocks.
        lines.push_back(RecordLine(i, rng() % (top + 1), rng() % (top + 1), rng() % (top + 1)) +
                        std::string(rng() % 300, 'a' + i % 26));
    }
    // These two make sure that both ends of the range occur, the sum 27 and the sum 0.
    lines.push_back(RecordLine(4000, 9, 9, 9));
    lines.push_back(RecordLine(4001, 0, 0, 0));
    std::string expected;
    for (const auto& line : NaiveSorted(lines)) expected += line + "\r\n";
    // The views point into lines, which must not be changed from here on.
    const std::vector<std::string_view> views(lines.begin(), lines.end());
    // The reference proves itself against the naive rule here, so later tests can rely on it for
    // documents too large for NaiveSorted. The results are compared with == inside EXPECT_TRUE, as
    // EXPECT_EQ would print both long texts on a failure.
    EXPECT_TRUE(plain::SortedFile(views) == expected) << "the plain reference itself";
    // The first budget holds everything in memory, the second is far less than the several hundred
    // thousand bytes of lines, and one byte is the extreme. The output must not show which of them
    // applied.
    for (const std::size_t budget : {std::size_t{256} << 20, std::size_t{100000}, std::size_t{1}}) {
        TempDir dir;
        EXPECT_TRUE(ScoreSortOutput(lines, budget, dir.path()) == expected) << "budget " << budget;
        EXPECT_TRUE(dir.Names().empty()) << "spool files have no name";
    }
}

// A sort spools in the folder its output is really written into, whatever
// way the name leads there: a link, even one to a file still to be made,
// leads into the folder of the file it names, not its own.
struct SpoolFolderCase {
    const char* name;
    const char* target;  // a link's text; none: the name itself
    bool targetExists;
};

class SpoolFolderTest : public ::testing::TestWithParam<SpoolFolderCase> {};

TEST_P(SpoolFolderTest, IsTheFolderTheOutputIsWrittenInto) {
    const SpoolFolderCase& c = GetParam();
    TempDir dir;
    std::filesystem::create_directory(dir.Path("sub"));
    if (c.target) {
        // The link's text is relative, so it counts from the folder that holds the link:
        // "sub/real" leads to dir/sub/real.
        ASSERT_EQ(symlink(c.target, dir.Path(c.name).c_str()), 0);
    }
    if (c.targetExists) WriteBytes(dir.Path(c.target ? c.target : c.name), "old\n");
    // Asked before the output is opened. For the dangling link the file it names does not exist
    // yet, so the folder has to be worked out from the link's text.
    const std::string spool = records::SpoolFolderFor(dir.Path(c.name));
    core::OutputFile out(dir.Path(c.name));
    out.Write("new\n");
    out.Commit();
    // Where the new bytes landed: the one file holding them.
    std::string written;
    // A link to the new file would give the same bytes when read, but its parent is the wrong
    // folder, and is_regular_file follows links. That is why links are left out explicitly.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        if (entry.is_regular_file() && !entry.is_symlink() && ReadBytes(entry.path().string()) == "new\n")
            written = entry.path().parent_path().string();
    ASSERT_FALSE(written.empty());
    // Compares the folders themselves and not their spelling, so two different paths to one folder
    // count as equal.
    EXPECT_TRUE(std::filesystem::equivalent(spool, written)) << spool << " beside " << written;
}

// For the names "new" and "old" the folder is the test's own, and for both links it is "sub". The
// dangling link must behave like the working one, since the write creates the file it names.
INSTANTIATE_TEST_SUITE_P(
    Records, SpoolFolderTest,
    ::testing::Values(SpoolFolderCase{"new", nullptr, false}, SpoolFolderCase{"old", nullptr, true},
                      SpoolFolderCase{"link", "sub/real", true}, SpoolFolderCase{"dangling", "sub/missing", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScoreSortTest, NoLinesGiveNoBytes) {
    TempDir dir;
    EXPECT_EQ(ScoreSortOutput({}, 1000, dir.path()), "");
}

TEST(ScoreSortTest, ReportsTheFirstUnscorableLineInInputOrder) {
    // The second line has a 'y' at position 34 and the fourth an 'x' at 31. The order of the lines
    // decides, not that of the columns, so "y" is reported. The lines end in CR LF, LF, CR and
    // nothing, which AppendDocument has to tell apart itself.
    const std::string document = RecordLine(1, 1, 1, 1) + "\r\n" + With(RecordLine(2, 9, 9, 9), 34, 'y') + "\n" +
                                 RecordLine(3, 5, 5, 5) + "\r" + With(RecordLine(4, 9, 9, 9), 31, 'x');
    records::ScoreSort sort(1 << 20, ".", "out.txt");
    try {
        sort.AppendDocument(document);
        FAIL() << "expected ConvertError";
    } catch (const ConvertError& e) {
        EXPECT_EQ(std::string(e.what()), Invalid("y"));
    }
    // The reference must stop at the same line with the same text, as the later tests compare
    // failures as well as output.
    try {
        plain::SortedByScore(model::SplitLines(document));
        FAIL() << "expected Unscorable from the reference";
    } catch (const plain::Unscorable& e) {
        EXPECT_EQ(std::string(e.what()), Invalid("y"));
    }
}

// The sorted file of a document by the plain rule: split as the editor
// splits, take out the highest sum first, CR LF behind every line.
std::string NaiveSortedFile(std::string_view document) {
    // The views point into the document; the next lines copy them into strings, because
    // NaiveSorted erases from its list.
    const auto views = model::SplitLines(document);
    std::string file;
    for (const auto& line : NaiveSorted(Lines(views.begin(), views.end()))) file += line + "\r\n";
    return file;
}

struct SortedDocumentCase {
    const char* name;
    std::string document;
};

std::ostream& operator<<(std::ostream& out, const SortedDocumentCase& c) { return out << c.name; }

std::string MixedDocument() {
    std::mt19937 rng(8);
    // A line begins with its number, so a CR chosen here is never followed by an LF by accident,
    // and the three kinds stay distinct.
    const char* const ends[] = {"\r\n", "\r", "\n"};
    std::string document;
    for (int i = 0; i < 300; ++i) {
        std::string line = RecordLine(i, rng() % 10, rng() % 10, rng() % 10);
        // Bytes behind the digits that must reach the output as they are.
        if (i % 7 == 0) line += "\x1A\0\xFF\xC3"s;
        document += line + ends[rng() % 3];
    }
    return document;
}

// Lines longer than the parts the output is written in, cut anywhere.
std::string LongLinesDocument() {
    std::string document;
    // The tails grow by 10,000 bytes a line, up to 390,000, so line borders fall at many different
    // places in the output parts.
    for (int i = 0; i < 40; ++i) document += RecordLine(i, i % 10, i % 3, 9) + std::string(10000 * i, 'a' + i % 26) + "\r\n";
    return document + RecordLine(40, 0, 0, 0) + std::string((3 << 20) + 1, 'z') + "\r\n" + RecordLine(41, 0, 0, 0);
}

class WriteSortedDocumentTest : public ::testing::TestWithParam<SortedDocumentCase> {};

TEST_P(WriteSortedDocumentTest, WritesWhatThePlainRuleWrites) {
    const std::string& document = GetParam().document;
    TempDir dir;
    const std::string out = dir.Path("out.txt");
    // Gives the target old content, so the check covers replacing a file and not just creating
    // one.
    WriteBytes(out, "old bytes");
    records::WriteSortedDocument(document, out);
    EXPECT_EQ(ReadBytes(out), NaiveSortedFile(document));
    EXPECT_EQ(dir.Names(), std::set<std::string>{"out.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Documents, WriteSortedDocumentTest,
    ::testing::Values(SortedDocumentCase{"empty", ""},
                      SortedDocumentCase{"no final line end", RecordLine(1, 1, 1, 1) + "\r\n" + RecordLine(2, 2, 2, 2)},
                      SortedDocumentCase{"CR and LF ends, 0x1A, NUL and bad UTF-8 kept", MixedDocument()},
                      SortedDocumentCase{"lines longer than a block", LongLinesDocument()}),
    [](const auto& info) {
        // The case names contain spaces and commas, which GoogleTest does not accept in test
        // names, so "no final line end" becomes "nofinallineend". The cast matters because isalnum
        // is undefined for negative char values.
        std::string name;
        for (const char* p = info.param.name; *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

// Large enough to be gathered in huge-page blocks, many a bucket, of each
// size the sort picks for the bytes it expects: 64 KiB (6 MB, one pass),
// 128 KiB (16 MB, two halves) and 256 KiB (40 MB, two halves).
TEST(WriteSortedDocumentTest, LargeDocumentMatchesSortedByScore) {
    for (const std::size_t megabytes : {6, 16, 40}) {
        std::string document;
        for (int i = 0; document.size() < (megabytes << 20); ++i)
            document += RecordLine(i, i % 10, (i / 10) % 10, (i / 100) % 10) + "\r\n";
        TempDir dir;
        const std::string out = dir.Path("out.txt");
        records::WriteSortedDocument(document, out);
        std::string expected;
        expected.reserve(document.size());
        expected = plain::SortedFile(model::SplitLines(document));
        EXPECT_TRUE(ReadBytes(out) == expected) << megabytes << " MB";
    }
}

// Scored as two halves side by side, a document sorts as in one pass: the
// lines around the middle whatever ends them, and the first unscorable line
// when there are several, in either half or both.
TEST(WriteSortedDocumentTest, TwoHalvesSortAsOnePass) {
    TempDir dir;
    std::mt19937 rng(9);
    int failures = 0;
    for (int round = 0; round < 60; ++round) {
        const std::string document = testfiles::RandomRecords(rng, round % 10 == 9);
        // A failure is turned into a text, so outputs and errors can be compared in the same way.
        // The argument splitFrom is the document size from which two halves are used: the highest
        // value keeps a document in one pass, 0 splits it.
        const auto sorted = [&](std::uint64_t splitFrom, const std::string& out) -> std::string {
            try {
                records::WriteSortedDocument(document, dir.Path(out), {}, splitFrom);
                return ReadBytes(dir.Path(out));
            } catch (const core::Error& e) {
                return std::string("failed: ") + e.what();
            }
        };
        const std::string one = sorted(~std::uint64_t{0}, "one.txt");
        failures += one.starts_with("failed: ");
        ASSERT_EQ(sorted(0, "two.txt"), one) << "round " << round;
    }
    // Between 6 and 54 of the 60 rounds must fail. Otherwise the comparison could consist of
    // successes alone or of errors alone.
    EXPECT_GT(failures, 5);  // both ways of ending are compared
    EXPECT_LT(failures, 55);
}

// The editor keeps a large text in several buffers, which end anywhere:
// inside a line, between the CR and the LF of one line end, between the LF
// and the CR of two, behind a line end, or nowhere (an empty span). Sorted
// from its spans where they are, in one pass or two halves, a text gives
// what it gives joined, the first unscorable line too, and its progress
// runs up to its size.
TEST(WriteSortedDocumentTest, SpansSortAsTheTextTheyMake) {
    TempDir dir;
    std::mt19937 rng(12);
    // Generic, so the same code sorts a joined string and a list of spans.
    const auto sorted = [&](const auto& document, std::uint64_t splitFrom, std::uint64_t* lastDone) -> std::string {
        std::uint64_t last = 0;
        bool ordered = true;
        // Notes whether done ever falls or passes the total, and returns true so that the sort is
        // never cancelled. A failed sort returns before the check, as its progress may stop
        // anywhere.
        const core::Progress progress = [&](std::uint64_t done, std::uint64_t total) {
            ordered = ordered && done >= last && done <= total;
            last = done;
            return true;
        };
        try {
            records::WriteSortedDocument(document, dir.Path("out.txt"), progress, splitFrom);
        } catch (const core::Error& e) {
            return std::string("failed: ") + e.what();
        }
        EXPECT_TRUE(ordered);
        if (lastDone) *lastDone = last;
        return ReadBytes(dir.Path("out.txt"));
    };
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE(round);
        const std::string document = testfiles::RandomRecords(rng, round % 10 == 9);
        std::vector<std::size_t> cuts;
        // Cuts between the two bytes of the first CR LF and of the first LF CR, if there are such.
        // "ab\r\ncd" becomes "ab\r" and "\ncd", which must still count as one line end.
        for (const char* between : {"\r\n", "\n\r"})
            if (const auto at = document.find(between); at != std::string::npos) cuts.push_back(at + 1);
        // Up to five more cuts anywhere, from 0 to the size itself. Equal cuts are welcome, as
        // they make empty spans in the middle.
        for (int k = static_cast<int>(rng() % 6); k > 0; --k) cuts.push_back(rng() % (document.size() + 1));
        if (round % 4 == 0) cuts.push_back(document.size());  // an empty span at the end
        // The loop below takes cut - from as a length, which would wrap around to a huge number if
        // a cut lay before the one handled last.
        std::sort(cuts.begin(), cuts.end());
        std::vector<std::string_view> spans;
        std::size_t from = 0;
        for (const std::size_t cut : cuts) {
            spans.push_back(std::string_view(document).substr(from, cut - from));
            from = cut;
        }
        // The rest behind the last cut. So n cuts give n + 1 spans, which joined make up the
        // document byte for byte.
        spans.push_back(std::string_view(document).substr(from));
        for (const std::uint64_t splitFrom : {~std::uint64_t{0}, std::uint64_t{0}}) {
            std::uint64_t done = 0;
            const std::string expected = sorted(document, splitFrom, nullptr);
            ASSERT_EQ(sorted(std::span<const std::string_view>(spans), splitFrom, &done), expected) << splitFrom;
            if (!expected.starts_with("failed: ")) {
                // The work is counted as the bytes read plus the bytes written. The two numbers
                // differ when the input has lone CR or LF ends, since the output puts CR LF behind
                // each line.
                EXPECT_EQ(done, document.size() + expected.size());
            }
        }
    }
}

TEST(WriteSortedDocumentTest, AnUnscorableLineLeavesTheOutputAsItWas) {
    // An empty line between LF and CR cannot be scored either.
    for (const std::string& document : {RecordLine(1, 1, 1, 1) + "\r\n" + With(RecordLine(2, 9, 9, 9), 37, 'z') + "\r\n",
                                        RecordLine(1, 1, 1, 1) + "\n\r" + RecordLine(2, 2, 2, 2)}) {
        TempDir dir;
        const std::string out = dir.Path("out.txt");
        WriteBytes(out, "old bytes");
        try {
            records::WriteSortedDocument(document, out);
            ADD_FAILURE() << "expected ConvertError";
        } catch (const ConvertError& e) {
            // The letter z occurs only in the first document, where it is the bad byte. In the
            // second the LF ends the first line and the CR an empty one, which lacks its digit at
            // 31, so the quoted text is empty.
            EXPECT_EQ(std::string(e.what()), Invalid(document.find('z') != std::string::npos ? "z" : ""));
        }
        // The first line could be scored, so the error comes after the work has begun, and the
        // target must still hold its old bytes.
        EXPECT_EQ(ReadBytes(out), "old bytes");
        EXPECT_EQ(dir.Names(), std::set<std::string>{"out.txt"});
    }
}

// A pipe cannot be written at offsets: the output goes to it in order.
TEST(WriteSortedDocumentTest, WritesToAPipeInOrder) {
    const std::string document = LongLinesDocument();
    TempDir dir;
    const std::string fifo = dir.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string expected = NaiveSortedFile(document);
    // The reader must be there before the writer opens the pipe; it reads
    // slower than the writer writes, so the writer has to wait for it.
    const int readEnd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(readEnd, 0);
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        // A read gives 0 while no writer is there and fails while the pipe is empty, and both
        // count as idle. After 10,000 idle rounds of at least a millisecond each the loop gives
        // up, so a writer that fails makes the test fail and not hang.
        for (int idle = 0; received.size() < expected.size() && idle < 10000;) {
            const ssize_t n = read(readEnd, buffer, sizeof buffer);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
                idle = 0;
            } else {
                ++idle;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    // The error is caught here so that the join below is reached: destroying a thread that was not
    // joined would end the whole program.
    try {
        records::WriteSortedDocument(document, fifo);
    } catch (const OsError& e) {
        ADD_FAILURE() << e.what();
    }
    // Waits for the reader before looking at received, which the other thread appends to until
    // then.
    reader.join();
    close(readEnd);
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
}

TEST(WriteSortedDocumentTest, AFolderMissingOnThePathIsAnInvalidFilename) {
    TempDir dir;
    EXPECT_EQ(IoErrorOf([&] { records::WriteSortedDocument(RecordLine(1, 1, 1, 1), dir.Path("no/out.txt")); }),
              "Invalid filename");
}

// ------------------------------------------------------------------ progress

// About 6 MiB of records: several progress calls while scoring and writing.
std::string ProgressDocument() {
    // The lines already end in CR LF, so the sorted output has exactly the size of the document.
    // The totals checked below, twice the size, depend on that.
    std::string document;
    for (int i = 0; document.size() < (std::size_t{6} << 20); ++i)
        document += RecordLine(i, i % 10, (i / 10) % 10, (i / 100) % 10) + "\r\n";
    return document;
}

struct ProgressCalls {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    // Counted from 0: with 3, the first three calls return true and the fourth false. The initial
    // value is never reached.
    std::size_t stopAt = SIZE_MAX;  // the call that returns false
    core::Progress Make() {
        // The function keeps a pointer to this object, which therefore has to stay in place for as
        // long as the progress is in use.
        return [this](std::uint64_t done, std::uint64_t total) {
            calls.emplace_back(done, total);
            return calls.size() <= stopAt;
        };
    }
};

TEST(WriteSortedDocumentProgressTest, ReportsAboutEveryMiBUpToTheTotal) {
    const std::string document = ProgressDocument();
    TempDir dir;
    ProgressCalls progress;
    records::WriteSortedDocument(document, dir.Path("out.txt"), progress.Make());
    EXPECT_TRUE(ReadBytes(dir.Path("out.txt")) == plain::SortedFile(model::SplitLines(document)));
    const auto& calls = progress.calls;
    ASSERT_GE(calls.size(), 12u);  // 6 MiB read, 6 MiB written
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_LE(calls[i].first, calls[i].second) << "call " << i;
        if (i == 0) continue;
        EXPECT_LE(calls[i - 1].first, calls[i].first) << "call " << i;
        // The calls come about a MiB apart; the limit of 3 MiB leaves room for uneven steps and
        // still catches a long silence.
        EXPECT_LE(calls[i].first - calls[i - 1].first, std::uint64_t{3} << 20) << "call " << i;
    }
    EXPECT_EQ(calls.back().first, calls.back().second);
    EXPECT_EQ(calls.back().second, 2 * document.size());  // CR LF in, CR LF out
}

// A cancel while the lines are scored or while they are written leaves the
// target's bytes and no temporary file.
// The (done, total) of each progress call of a sort that is not stopped.
std::vector<std::pair<std::uint64_t, std::uint64_t>> SortCalls(const std::string& document) {
    ProgressCalls progress;
    // The null device takes the output without leaving a file. The tests below choose their
    // stopping points from these calls and use them on other sorts of the same document, so the
    // calls must come alike each time.
    records::WriteSortedDocument(document, "/dev/null", progress.Make());
    return progress.calls;
}

// The index of the first call at which done has reached bytes.
std::size_t FirstCallAt(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& calls, std::uint64_t bytes) {
    // Relies on done never falling. If the bytes are never reached the result is the number of
    // calls, which the tests check for before they use it as an index.
    std::size_t i = 0;
    while (i < calls.size() && calls[i].first < bytes) ++i;
    return i;
}

TEST(WriteSortedDocumentProgressTest, CancelKeepsTheTargetAndLeavesNoFile) {
    const std::string document = ProgressDocument();
    const auto sortCalls = SortCalls(document);
    const std::size_t calls = sortCalls.size();
    const std::size_t firstWrite = FirstCallAt(sortCalls, document.size());  // the input scored
    // Keeps the later stopping point, firstWrite + 2, short of the last call, so that they are two
    // different cases.
    ASSERT_GT(calls, firstWrite + 3);
    // At the start, while scoring, at the first and a later part written, at the last call.
    for (const std::size_t stopAt : {std::size_t{0}, firstWrite / 2, firstWrite, firstWrite + 2, calls - 1}) {
        TempDir dir;
        const std::string out = dir.Path("out.txt");
        WriteBytes(out, "old bytes");
        ProgressCalls progress;
        progress.stopAt = stopAt;
        // Even the last call can still cancel, though the output has been produced by then. So it
        // has to come before the new file takes the target's place.
        EXPECT_THROW(records::WriteSortedDocument(document, out, progress.Make()), core::Cancelled) << stopAt;
        // Once a call has returned false there must be no further one.
        EXPECT_EQ(progress.calls.size(), stopAt + 1);
        EXPECT_EQ(ReadBytes(out), "old bytes");
        EXPECT_EQ(dir.Names(), std::set<std::string>{"out.txt"}) << "stopped at call " << stopAt;
    }
}

// Scored as two halves, the progress is the first half's as a share of the
// whole, and a stop while scoring stops both halves.
TEST(WriteSortedDocumentProgressTest, TwoHalvesReportAsOneAndStopTogether) {
    const std::string document = ProgressDocument();
    TempDir dir;
    ProgressCalls progress;
    records::WriteSortedDocument(document, dir.Path("out.txt"), progress.Make(), 0);
    EXPECT_TRUE(ReadBytes(dir.Path("out.txt")) == plain::SortedFile(model::SplitLines(document)));
    const auto& calls = progress.calls;
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_LE(calls[i - 1].first, calls[i].first) << "call " << i;
        // With progress taken from one half, a MiB scored there stands for about 2 MiB of the
        // whole, which is still within this limit.
        EXPECT_LE(calls[i].first - calls[i - 1].first, std::uint64_t{3} << 20) << "call " << i;
        EXPECT_LE(calls[i].first, calls[i].second) << "call " << i;
    }
    // The count must arrive at input plus output although just one half reports while scoring.
    EXPECT_EQ(calls.back().first, 2 * document.size());
    EXPECT_EQ(calls.back().second, 2 * document.size());
    for (const std::size_t stopAt : {std::size_t{0}, std::size_t{1}}) {
        const std::string out = dir.Path("stopped.txt");
        WriteBytes(out, "old bytes");
        ProgressCalls stopping;
        stopping.stopAt = stopAt;
        EXPECT_THROW(records::WriteSortedDocument(document, out, stopping.Make(), 0), core::Cancelled);
        EXPECT_EQ(ReadBytes(out), "old bytes");
    }
}

// A device is written in place: it can be stopped before its first byte,
// and after that the write runs to its end.
TEST(WriteSortedDocumentProgressTest, ADeviceIsStoppedOnlyBeforeItsFirstByte) {
    const std::string document = ProgressDocument();
    const auto sortCalls = SortCalls(document);
    const std::size_t firstWrite = FirstCallAt(sortCalls, document.size());
    ProgressCalls before;
    before.stopAt = firstWrite;  // writing, but the first MiB is still in the buffer
    EXPECT_THROW(records::WriteSortedDocument(document, "/dev/null", before.Make()), core::Cancelled);
    // Once more than a MiB was handed on, the buffer has gone out.
    const std::size_t out = FirstCallAt(sortCalls, document.size() + (std::uint64_t{2} << 20));
    // Makes sure that there is a call this late, since stopAt would otherwise never be reached and
    // the check below would prove nothing.
    ASSERT_LT(out, sortCalls.size());
    ProgressCalls after;
    after.stopAt = out;
    EXPECT_NO_THROW(records::WriteSortedDocument(document, "/dev/null", after.Make()));
    // From the stopping point on each call returned false, and the sort still ran through all its
    // calls: progress goes on being reported but its answer no longer counts.
    EXPECT_EQ(after.calls.size(), sortCalls.size());
}

TEST(SelectMatchingProgressTest, ReportsTheBytesReadAndStopsWhenAsked) {
    TempDir dir;
    const std::string path = dir.Path("in.txt");
    const std::string document = ProgressDocument();
    WriteBytes(path, document);
    ProgressCalls progress;
    std::size_t matches = 0;
    records::SelectMatching(path, "Volkov", [&](std::string_view) { ++matches; }, progress.Make());
    const auto& calls = progress.calls;
    ASSERT_GE(calls.size(), 6u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // Selecting writes no file, so the total is the size of the input alone and not twice
        // that, as it is for the sort.
        EXPECT_EQ(calls[i].second, document.size());
        EXPECT_LE(calls[i].first, calls[i].second);
        if (i > 0) {
            EXPECT_LE(calls[i - 1].first, calls[i].first);
        }
    }
    EXPECT_EQ(calls.back().first, document.size());

    ProgressCalls stop;
    stop.stopAt = 3;
    std::size_t seen = 0;
    // The key word is the same in all lines and fits both masks, so seen and matches count the
    // same kind of line. Lines handed over before the stop are not taken back: a caller that is
    // cancelled has already received some of them.
    EXPECT_THROW(records::SelectMatching(path, "V?lk?v", [&](std::string_view) { ++seen; }, stop.Make()), core::Cancelled);
    EXPECT_EQ(stop.calls.size(), 4u);
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, matches);
}

// ------------------------------------------------------------------ selecting

// Near misses of every kind: "Volkov x" behind a field of 14 to 16 bytes,
// with a few bytes changed to letters of the mask, spaces or '?', sometimes
// cut short; filtered by the rules themselves.
TEST(SelectMatchingTest, AgreesWithKeyWordAndMatchesMaskOnRandomLines) {
    std::mt19937 rng(99);
    const char alphabet[] = {'V', 'o', 'a', 'l', 'k', 'v', ' ', '?'};
    std::string data;
    Lines lines;
    for (int i = 0; i < 3000; ++i) {
        // Puts the word at byte 15, 16 or 17, so that it is in the right column just for a field
        // of 16 bytes. With 14 bytes of field the key word starts two letters late and is "lkov".
        std::string line = kField.substr(0, 14 + rng() % 3) + "Volkov x";
        for (unsigned change = rng() % 3; change > 0; --change)
            line[14 + rng() % (line.size() - 14)] = alphabet[rng() % sizeof alphabet];
        // The new length lies between 14 bytes and the full line, so lines also end before the key
        // word, inside it or right behind it.
        if (rng() % 4 == 0) line.resize(14 + rng() % (line.size() - 13));
        data += line + "\r\n";
        lines.push_back(line);
    }
    TempDir dir;
    const std::string path = dir.Path("random.txt");
    WriteBytes(path, data);
    for (const std::string mask : {"V?lk?v", "Volkov", "V?lk?", "?", "", "Vo?kov?"}) {
        Lines expected;
        for (const auto& line : lines)
            if (records::MatchesMask(records::KeyWord(line), mask)) expected.push_back(line);
        Lines seen;
        records::SelectMatching(path, mask, [&](std::string_view line) { seen.emplace_back(line); });
        EXPECT_EQ(seen, expected) << "mask \"" << mask << '"';
        // A mask that selects no line would compare two empty lists and prove nothing, so the
        // random lines must offer a match for each mask.
        EXPECT_FALSE(expected.empty()) << "mask \"" << mask << "\" selects nothing: no test";
    }
}

struct SelectCase {
    const char* name;
    std::string mask;
    Lines matches;
};

std::ostream& operator<<(std::ostream& out, const SelectCase& c) { return out << c.name; }

// One line per rule, with every kind of line end; behind 0x1A a matching line
// that must not be seen.
const std::string kSelectFile = kField + "Volkov        1  2  3\r\n" +
                                kField + "Valkiv        1  2  3\n" +
                                kField + "volkov        1  2  3\r" +
                                kField + "Volkova       1  2  3\r\n" +
                                kField + "Volkov\r\n" +
                                kField + " Volkov x\r\n" +
                                "short\r\n" +
                                kField + "V1lk2v x\r\n" +
                                kField + "Petrov        1  2  3\r\n" +
                                "\x1A" + kField + "Volkov        1  2  3\r\n";

class SelectMatchingTest : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectMatchingTest, PassesWholeMatchingLinesInFileOrder) {
    const SelectCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.Path("records.txt");
    WriteBytes(path, kSelectFile);
    Lines seen;
    records::SelectMatching(path, c.mask, [&](std::string_view line) { seen.emplace_back(line); });
    EXPECT_EQ(seen, c.matches);
}

// For "V?lk?v" the words Volkov, Valkiv and V1lk2v fit; volkov differs in case and Volkova in
// length. The empty mask takes lines whose key word is empty: no space behind the word, a space at
// byte 17, or a line that is too short. The last Volkov lies behind 0x1A and must not appear.
INSTANTIATE_TEST_SUITE_P(
    Records, SelectMatchingTest,
    ::testing::Values(
        SelectCase{"MaskWithWildcards", "V?lk?v",
                   {kField + "Volkov        1  2  3", kField + "Valkiv        1  2  3", kField + "V1lk2v x"}},
        SelectCase{"PlainMask", "Volkov", {kField + "Volkov        1  2  3"}},
        SelectCase{"EmptyMaskTakesLinesWithoutKeyWord", "",
                   {kField + "Volkov", kField + " Volkov x", "short"}},
        SelectCase{"NothingMatches", "Ivanova", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The lines SelectLines hands out, each gathered whole.
class GatheredLines final : public records::SelectedLines {
public:
    // A line can arrive whole through Line, or as a number of Parts closed by EndOfLine. Both end
    // up as one entry, so the test does not depend on which way was taken.
    void Line(std::string_view line) override { lines.emplace_back(line); }
    void Part(std::string_view bytes) override { part.append(bytes); }
    // Takes the gathered bytes and leaves part empty, so the next line starts afresh.
    void EndOfLine() override { lines.push_back(std::exchange(part, {})); }
    Lines lines;
    std::string part;
};

// Read in pieces of 64 bytes, lines far longer than a piece, whose key word
// shows only at the line's end or not at all, select alike whether the
// undecided bytes are held in memory or spooled, and as the rules say.
TEST(SelectLinesTest, HoldingAndSpoolingSelectTheSameLinesInPieces) {
    // The key word of the second line is known only at its byte 217 and that of the fourth at 145,
    // so several pieces have to be kept until the choice can be made. The first line has no space,
    // so its key word is empty, which is certain only once the line ends.
    const Lines lines{kField + std::string(300, 'x'),                             // no space: no key word
                      kField + std::string(200, 'y') + " late",                   // a key word, seen late
                      kField + "Volkov " + std::string(300, 'w'),                 // decided by its first piece
                      kField + std::string(64, 'z') + std::string(64, 'q') + " ",  // the space in the last piece
                      "short"};
    // The spool folder is separate from the input's, so it can be checked to hold no names at all.
    TempDir dir, spool;
    const std::string path = dir.Path("long.txt");
    std::string data;
    for (const auto& line : lines) data += line + "\r\n";
    WriteBytes(path, data);
    for (const bool spooled : {false, true}) {
        for (const std::string mask : {"", "Volkov", "?"}) {
            SCOPED_TRACE("mask \"" + mask + (spooled ? "\", spooled" : "\", held"));
            // The rules applied to whole lines: the empty mask picks the first line and "short",
            // "Volkov" picks the third, and "?" picks none, as no key word here has just one byte.
            Lines expected;
            for (const auto& line : lines)
                if (records::MatchesMask(records::KeyWord(line), mask)) expected.push_back(line);
            // The stream is given just the descriptor number, so the owner must stay alive for as
            // long as the stream reads.
            const core::Fd fd = core::OpenForReading(path, core::Sources::RegularFiles);
            editorfile::LineStream stream(fd.get(), path, 64, editorfile::LineRules::Records);
            // With a function that names a folder, undecided bytes go to a spool file there;
            // without one they stay in memory. Each mask starts with a fresh object, so nothing is
            // left over from the round before.
            records::PendingLine pending = spooled ? records::PendingLine([&] { return spool.path(); }, "out.txt")
                                                   : records::PendingLine();
            GatheredLines out;
            const core::Progress none;
            core::ProgressMeter meter(none);
            records::SelectLines(stream, mask, pending, out, meter);
            EXPECT_EQ(out.lines, expected);
            // The pending line still exists here, so a spool file must be without a name even
            // while it is in use.
            EXPECT_TRUE(spool.Names().empty());
        }
    }
}

}  // namespace
