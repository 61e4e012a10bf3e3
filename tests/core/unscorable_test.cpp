// The number of the line the sort fails at, found again after the failure:
// against the plain rules, for every place where the text may be cut into
// the editor's spans.
#include "core/unscorable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editortext.h"
#include "reference.h"

using namespace std::string_literals;

namespace {

const std::string kGood = std::string(30, '.') + "1..2..3";
const std::string kBad = std::string(30, '.') + "1..o..3";

// The number of the first line the plain rules cannot score; 0: none.
std::uint64_t PlainFirstUnscorable(const std::string& text) {
    std::uint64_t number = 0;
    for (const std::string_view line : model::SplitLines(text)) {
        ++number;
        std::string message;
        if (!ref::ScoreSum(line, message)) return number;
    }
    return 0;
}

struct FindCase {
    const char* name;
    std::string text;
    std::uint64_t line;  // what the plain rules say too
};

std::ostream& operator<<(std::ostream& out, const FindCase& c) { return out << c.name; }

class FirstUnscorableLineTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FirstUnscorableLineTest, CountsAsTheEditorSplitsWhereverTheSpansAreCut) {
    const FindCase& c = GetParam();
    ASSERT_EQ(PlainFirstUnscorable(c.text), c.line) << "the case itself is wrong";
    const std::string_view text = c.text;
    EXPECT_EQ(records::FirstUnscorableLine(std::span<const std::string_view>(&text, 1)), c.line);
    // Cut into three spans at every pair of places, an empty span among them.
    for (std::size_t a = 0; a <= text.size(); ++a) {
        for (std::size_t b = a; b <= text.size(); b += 1 + (b - a) / 3) {
            const std::string_view spans[] = {text.substr(0, a), text.substr(a, b - a), text.substr(b)};
            ASSERT_EQ(records::FirstUnscorableLine(spans), c.line) << "cut at " << a << " and " << b;
        }
    }
    // The stream of the same bytes.
    editorfile::LineStream inMemory(text);
    EXPECT_EQ(records::FirstUnscorableLine(inMemory), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Records, FirstUnscorableLineTest,
    ::testing::Values(FindCase{"Empty", "", 0}, FindCase{"AllScore", kGood + "\r\n" + kGood + "\n" + kGood, 0},
                      FindCase{"OneLineEndAtTheEndMakesNoLine", kGood + "\r\n", 0},
                      FindCase{"TwoLineEndsAtTheEndMakeAnEmptyLine", kGood + "\r\n\r\n", 2},
                      FindCase{"LetterInTheThirdLine", kGood + "\r\n" + kGood + "\r\n" + kBad + "\r\n" + kBad, 3},
                      FindCase{"MixedLineEnds", kGood + "\r" + kGood + "\n" + kGood + "\r\n" + kBad, 4},
                      FindCase{"LfCrIsTwoLineEnds", kGood + "\n\r" + kGood, 2},
                      FindCase{"ShortLastLineWithoutEnd", kGood + "\n" + kGood.substr(0, 36), 2},
                      FindCase{"EndOfDataByteIsContent", kGood + "\n\x1A" + kGood.substr(1) + "\n" + kBad, 3},
                      FindCase{"LettersWhereTheDigitsBelong", kGood + "\r\n" + std::string(100, 'x') + "\r\n", 2}),
    [](const ::testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

}  // namespace
