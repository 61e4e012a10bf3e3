// The lines the sort would reject, against the reference sort's own verdict
// line by line: fed in spans cut anywhere, over the editor's document while
// it is edited, and where each rejected byte lies.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/linelist.h"
#include "core/rejectedlines.h"
#include "reference.h"

using namespace std::string_literals;

namespace {

// A record that scores: 30 bytes, then the digits at 31, 34 and 37.
std::string Good(const std::string& head = "name") {
    std::string line = head;
    line.resize(30, ' ');
    return line + "1  2  3";
}

using Verdict = ref::Rejected;

// The editor's line list of a text: no line after a final '\n'.
std::vector<std::string> TextLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

template <records::Breaks kBreaks>
std::vector<Verdict> Judged(const std::string& bytes, std::size_t cut, std::uint64_t& lines) {
    std::vector<Verdict> rejected;
    auto on = [&](std::uint64_t line, const records::Rejection& why) { rejected.push_back({line, why.Message()}); };
    records::LineJudge<kBreaks, decltype(on)> judge(on);
    // Every span cut at `cut` bytes, and an empty one between.
    for (std::size_t at = 0; at < bytes.size(); at += cut) {
        judge.Feed(std::string_view(bytes).substr(at, cut));
        judge.Feed({});
    }
    lines = judge.Finish();
    return rejected;
}

struct JudgeCase {
    const char* fault;
    std::string text;  // the editor's text: '\n' only
};

// The editor's text, and the same lines as a file with each kind of line end.
TEST(LineJudge, RejectsWhatTheSortRejectsWhereverTheSpansAreCut) {
    const std::string g = Good();
    const JudgeCase cases[] = {
        {"Empty", ""},
        {"NoneRejected", g + "\n" + g + "\n"},
        {"FirstLine", Good().replace(30, 1, "o") + "\n" + g},
        {"LastLineWithoutBreak", g + "\n" + Good().replace(36, 1, "x")},
        {"ShortLineStopsBeforeByte31", g + "\nshort\n" + g + "\n"},
        {"StopsBetween31And34", g + "\n" + g.substr(0, 32) + "\n"},
        {"StopsBetween34And37", g.substr(0, 36) + "\n"},
        {"ExactlyThirtySevenBytes", g.substr(0, 37) + "\n"},
        {"SingleFinalBreakMakesNoLine", g + "\n"},
        {"TwoFinalBreaksMakeAnEmptyLine", g + "\n\n"},
        {"EmptyLinesInside", "\n\n" + g + "\n\n"},
        {"CyrillicLetterAtByte31", Good().replace(29, 2, "\xD0\xB4") + "\n" + Good().replace(30, 2, "\xD0\xB4")},
        {"NulAtAScorePosition", Good().replace(33, 1, "\0"s)},
        {"OnlyTheFirstPositionThatFailsCounts", Good().replace(30, 1, "a").replace(33, 1, "b")},
    };
    for (const JudgeCase& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::vector<Verdict> expected = ref::RejectedLines(TextLines(c.text));
        // The 32-byte loop where the processor has it, and the 16-byte one.
        const bool wide = records::WideLineScan();
        for (const bool scan : {wide, false}) {
            records::WideLineScan() = scan;
            for (std::size_t cut = 1; cut <= c.text.size() + 1; ++cut) {
                SCOPED_TRACE("spans of " + std::to_string(cut) + (scan ? ", 32 bytes a step" : ", 16 bytes a step"));
                std::uint64_t lines = 0;
                EXPECT_EQ(Judged<records::Breaks::Text>(c.text, cut, lines), expected);
                EXPECT_EQ(lines, TextLines(c.text).size());
                for (const std::string brk : {"\r\n", "\r", "\n"}) {
                    std::string file;
                    for (const char ch : c.text) file += ch == '\n' ? brk : std::string(1, ch);
                    EXPECT_EQ(Judged<records::Breaks::File>(file, cut, lines), expected) << "line ends " << brk.size();
                }
            }
        }
        records::WideLineScan() = wide;
    }
}

TEST(LineJudge, FileLineEndsAreTheSortsOwn) {
    // LF CR is two line ends; a CR LF cut between two spans is one.
    const std::string g = Good();
    std::uint64_t lines = 0;
    EXPECT_EQ(Judged<records::Breaks::File>(g + "\n\r" + g, 1, lines), (std::vector<Verdict>{{1, "\"\" is an invalid integer"}}));
    EXPECT_EQ(lines, 3u);
    EXPECT_TRUE(Judged<records::Breaks::File>(g + "\r\n" + g + "\r\n", g.size() + 1, lines).empty());
    EXPECT_EQ(lines, 2u);
}

TEST(Rejected, SaysWhichPositionAndWhy) {
    const std::string g = Good();
    EXPECT_EQ(records::Rejected(g), std::nullopt);
    EXPECT_EQ(records::Rejected(""), (records::Rejection{31, true, 0}));
    EXPECT_EQ(records::Rejected(g.substr(0, 35)), (records::Rejection{37, true, 0}));
    EXPECT_EQ(records::Rejected(Good().replace(33, 1, "o")), (records::Rejection{34, false, 'o'}));
    EXPECT_EQ(records::Rejected(Good().replace(33, 1, "o"))->Message(), "\"o\" is an invalid integer");
}

// --------------------------------------------------------------- the document

// The model's answers for the document's text now.
struct Expect {
    std::vector<std::string> lines;
    std::vector<Verdict> rejected;
    explicit Expect(const doc::Document& d) : lines(TextLines(d.Text(0, d.Size()))), rejected(ref::RejectedLines(lines)) {}
    // The index in `rejected` of the first at or after line, or of the last
    // before it.
    std::optional<std::size_t> Next(std::uint64_t line) const {
        for (std::size_t i = 0; i < rejected.size(); ++i)
            if (rejected[i].line >= line) return i;
        return std::nullopt;
    }
    std::optional<std::size_t> Previous(std::uint64_t line) const {
        std::optional<std::size_t> last;
        for (std::size_t i = 0; i < rejected.size(); ++i)
            if (rejected[i].line < line) last = i;
        return last;
    }
};

void CheckAgainstModel(records::RejectedLines& bad, const doc::Document& d, const std::vector<std::uint64_t>& at) {
    const Expect expect(d);
    ASSERT_EQ(bad.Count(), expect.rejected.size());
    for (const std::uint64_t line : at) {
        SCOPED_TRACE("line " + std::to_string(line));
        const auto next = bad.Next(line);
        const auto want = expect.Next(line);
        ASSERT_EQ(next.has_value(), want.has_value());
        if (next) {
            EXPECT_EQ(next->line, expect.rejected[*want].line);
            EXPECT_EQ(next->ordinal, *want + 1);
            EXPECT_EQ(next->why.Message(), expect.rejected[*want].message);
        }
        const auto previous = bad.Previous(line);
        const auto wantBack = expect.Previous(line);
        ASSERT_EQ(previous.has_value(), wantBack.has_value());
        if (previous) {
            EXPECT_EQ(previous->line, expect.rejected[*wantBack].line);
            EXPECT_EQ(previous->ordinal, *wantBack + 1);
        }
    }
}

std::string Records(std::size_t n, std::size_t badEvery, std::mt19937& rng) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        std::string line = Good("rec" + std::to_string(i));
        if (badEvery && rng() % badEvery == 0) line[30 + 3 * (rng() % 3)] = 'o';
        text += line + "\n";
    }
    return text;
}

TEST(RejectedLines, FollowsEveryEditWithoutCountingTheWholeTextAgain) {
    std::mt19937 rng(7);
    doc::Document d;
    d.Load(Records(5000, 200, rng));
    records::RejectedLines bad(d);
    CheckAgainstModel(bad, d, {0, 1, 2499, 4999, 5000, 6000});
    EXPECT_GE(bad.BlocksForTest(), 4u);  // counted in blocks
    // A key in the middle counts its block again, not the text.
    const std::uint64_t oneBlock = 2 * records::RejectedLines::kBlockLines * (Good().size() + 1);
    d.Insert(d.LineStart(2500) + 30, "o", doc::EditKind::Typing);
    EXPECT_EQ(bad.Count(), Expect(d).rejected.size());
    EXPECT_LE(bad.BytesRead(), oneBlock);
    EXPECT_GT(bad.BytesRead(), 0u);
    d.Remove(d.LineStart(2500) + 30, 1);
    // Typing over digits, deleting lines, pasting lines, undo, a load: after
    // each, the count and the neighbours of a few lines are the model's.
    for (int step = 0; step < 300; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const std::uint64_t size = d.Size();
        const std::uint64_t at = size ? rng() % (size + 1) : 0;
        switch (rng() % 7) {
        case 0: d.Insert(at, rng() % 2 ? "o" : "7", doc::EditKind::Typing); break;
        case 1: d.Remove(std::min(at, size ? size - 1 : 0), size ? 1 : 0); break;
        case 2: d.Insert(at, "\n"); break;
        case 3: d.Insert(at, Records(1 + rng() % 3000, 3, rng)); break;
        case 4: d.Remove(at, std::min<std::uint64_t>(size - at, rng() % 4000)); break;
        case 5: d.Undo(); break;
        case 6: if (rng() % 20 == 0) d.Load(Records(rng() % 3000, 50, rng)); break;
        }
        const std::uint64_t lines = doc::LinesCount(d);
        CheckAgainstModel(bad, d, {0, lines / 2, lines ? lines - 1 : 0, lines, lines + 1,
                                   lines ? rng() % lines : 0});
    }
}

TEST(RejectedLines, EmptyLinesAtTheEndAsTheSortSeesThem) {
    doc::Document d;
    records::RejectedLines bad(d);
    EXPECT_EQ(bad.Count(), 0u);  // the empty text has no line
    d.Insert(0, Good() + "\n");
    EXPECT_EQ(bad.Count(), 0u);  // no line after a single final break
    d.Insert(d.Size(), "\n");
    EXPECT_EQ(bad.Count(), 1u);  // one empty line after two
    const auto found = bad.Next(0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->line, 1u);
    EXPECT_TRUE(found->why.pastEnd);
    EXPECT_EQ(found->from, d.Size() - 1);  // the caret at the empty line's end, before the last break
    EXPECT_EQ(found->to, d.Size() - 1);
    d.Remove(d.Size() - 1, 1);
    EXPECT_EQ(bad.Count(), 0u);
}

TEST(RejectedLines, FoundSelectsTheCharacterHoldingTheRejectedByte) {
    doc::Document d;
    const std::string first = Good();
    // A Cyrillic letter at bytes 30 and 31: byte 31 is its second byte.
    const std::string cyrillic = Good().replace(29, 2, "\xD0\xB4");
    // A letter at bytes 34 and 35: byte 34 is its first.
    const std::string letterAt34 = Good().replace(33, 2, "\xD0\xB4");
    const std::string shortLine = "short";
    d.Load(first + "\n" + cyrillic + "\n" + letterAt34 + "\n" + shortLine + "\n");
    records::RejectedLines bad(d);
    const std::uint64_t line1 = first.size() + 1, line2 = line1 + cyrillic.size() + 1,
                        line3 = line2 + letterAt34.size() + 1;
    struct Want {
        std::uint64_t line, ordinal, position, from, to;
    };
    const Want wants[] = {
        {1, 1, 31, line1 + 29, line1 + 31},
        {2, 2, 34, line2 + 33, line2 + 35},
        {3, 3, 31, line3 + shortLine.size(), line3 + shortLine.size()},
    };
    std::uint64_t from = 0;
    for (const Want& w : wants) {
        const auto found = bad.Next(from);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->line, w.line);
        EXPECT_EQ(found->ordinal, w.ordinal);
        EXPECT_EQ(found->why.position, w.position);
        EXPECT_EQ(found->from, w.from);
        EXPECT_EQ(found->to, w.to);
        from = found->line + 1;
    }
    EXPECT_FALSE(bad.Next(from));
    EXPECT_EQ(bad.Previous(0), std::nullopt);
    EXPECT_EQ(bad.Previous(4)->line, 3u);
}

TEST(RejectedLines, CountingMayBeStoppedAndGoesOnLater) {
    std::mt19937 rng(3);
    doc::Document d;
    d.Load(Records(60000, 100, rng));  // about 2.6 MB: a few reports
    records::RejectedLines bad(d);
    int reports = 0;
    EXPECT_THROW(bad.Count([&](std::uint64_t, std::uint64_t total) {
        EXPECT_EQ(total, d.Size());
        return ++reports < 2;
    }),
                 core::Cancelled);
    EXPECT_EQ(reports, 2);
    EXPECT_EQ(bad.Count(), Expect(d).rejected.size());
}

}  // namespace
