// The marks a view puts on a record line's fields, against the rules the
// selection and the sort apply to the same bytes.
#include "core/fieldmarks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/records.h"

using namespace std::string_literals;

namespace {

// A record: name at byte 1, key word at byte 17, digits at 31, 34, 37.
std::string Rec(const std::string& name, const std::string& key, const std::string& digits) {
    std::string line = name;
    line.resize(16, ' ');
    line += key + " ";
    line.resize(30, ' ');
    line += digits.substr(0, 1) + "  " + digits.substr(1, 1) + "  " + digits.substr(2, 1);
    return line;
}

struct MarksCase {
    const char* name;
    std::string line;
    bool shown;
    std::size_t keyBegin, keyEnd;
    // Per score position: "" valid, else the sort's message for it.
    std::string messages[3];
};

std::ostream& operator<<(std::ostream& out, const MarksCase& c) { return out << c.name; }

const std::string kBadO = "\"o\" is an invalid integer";
const std::string kMissing = "\"\" is an invalid integer";

class FieldMarksTest : public ::testing::TestWithParam<MarksCase> {};

TEST_P(FieldMarksTest, MarkWhatTheSelectionAndTheSortRead) {
    const MarksCase& c = GetParam();
    const records::FieldMarks marks = records::MarksOf(c.line);
    ASSERT_EQ(marks.shown, c.shown);
    if (!c.shown) return;
    EXPECT_EQ(marks.keyBegin, c.keyBegin);
    EXPECT_EQ(marks.keyEnd, c.keyEnd);
    // The key word is the selection's, byte for byte.
    EXPECT_EQ(c.line.substr(marks.keyBegin, marks.keyEnd - marks.keyBegin), records::KeyWord(c.line));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(marks.scores[i].offset, records::kScorePositions[i] - 1);
        EXPECT_EQ(marks.scores[i].valid, c.messages[i].empty());
        if (!c.messages[i].empty()) {
            EXPECT_EQ(marks.scores[i].Message(), c.messages[i]);
        }
    }
    // The first invalid position is the one the sort reports.
    if (marks.Scorable()) {
        EXPECT_NO_THROW(records::ScoreSum(c.line));
    } else {
        const auto bad = std::find_if(marks.scores.begin(), marks.scores.end(), [](auto& s) { return !s.valid; });
        try {
            records::ScoreSum(c.line);
            ADD_FAILURE() << "the sort scores it";
        } catch (const records::ConvertError& e) {
            EXPECT_EQ(e.what(), bad->Message());
        }
    }
}

const std::string kSpace = "\" \" is an invalid integer";

INSTANTIATE_TEST_SUITE_P(
    Records, FieldMarksTest,
    ::testing::Values(
        MarksCase{"ValidRecord", Rec("Ivan", "Volkov", "123"), true, 16, 22, {"", "", ""}},
        // Laid out by characters, as a user lines up columns: the key word
        // "Волков" is twelve bytes, which moves the digits six bytes right
        // of the columns read; byte 37 happens to hold the first of them.
        MarksCase{"CyrillicKeyWordShiftsTheDigits",
                  "Ivan" + std::string(12, ' ') + "Волков" + std::string(8, ' ') + "1  2  3", true, 16, 28,
                  {kSpace, kSpace, ""}},
        MarksCase{"ShortLine", "sixteen bytes..."s, false, 0, 0, {}},
        MarksCase{"SeventeenBytes", "sixteen bytes...V"s, true, 16, 16, {kMissing, kMissing, kMissing}},
        MarksCase{"LetterForADigit", Rec("Ivan", "Volkov", "1o3"), true, 16, 22, {"", kBadO, ""}},
        MarksCase{"LineEndsAtByte33", Rec("Ivan", "Volkov", "123").substr(0, 33), true, 16, 22,
                  {"", kMissing, kMissing}},
        MarksCase{"NoSpaceBehindTheKeyWord", std::string(16, '.') + std::string(14, 'k') + "1..2..3", true, 16, 16,
                  {"", "", ""}},
        MarksCase{"SpaceAtByte17", std::string(16, '.') + " Volkov " + std::string(6, ' ') + "1  2  3", true, 16, 16,
                  {"", "", ""}}),
    [](const ::testing::TestParamInfo<MarksCase>& info) { return std::string(info.param.name); });

TEST(LooksLikeRecordFile, WantsADigitAtAScorePositionNearTheStart) {
    const std::string record = Rec("Ivan", "Volkov", "123");
    const std::string prose = "A letter, not a record file: its lines are prose and hold no digits in those columns.";
    EXPECT_TRUE(records::LooksLikeRecordFile(record));
    EXPECT_TRUE(records::LooksLikeRecordFile(prose + "\r\n" + prose + "\n" + record));
    EXPECT_FALSE(records::LooksLikeRecordFile(prose + "\r\n" + prose));
    EXPECT_FALSE(records::LooksLikeRecordFile(""));
    // One digit at byte 34 is enough; a digit elsewhere is not.
    EXPECT_TRUE(records::LooksLikeRecordFile(std::string(33, 'x') + "7"));
    EXPECT_FALSE(records::LooksLikeRecordFile(std::string(32, 'x') + "7"));
    // Only lines that start within the first kSniffBytes are read; one that
    // starts there and runs on behind it counts.
    std::string filler;
    while (filler.size() < records::kSniffBytes) filler += prose + "\n";
    EXPECT_FALSE(records::LooksLikeRecordFile(filler + record));
    filler.resize(records::kSniffBytes - 1);
    filler.back() = '\n';
    EXPECT_TRUE(records::LooksLikeRecordFile(filler + record));
}

}  // namespace
