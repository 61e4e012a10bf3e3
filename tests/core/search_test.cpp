// Finding text in the document, read through its spans: a table of cases
// over documents cut into spans on purpose, and random documents against a
// plain search of the joined, folded text.
#include "core/search.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/document.h"

namespace {

// A document whose spans are exactly these pieces: each is inserted at the
// start, before the ones after it, so that no two lie side by side in the
// buffer of added bytes and none is merged with the next.
void Fill(doc::Document& document, const std::vector<std::string>& pieces) {
    document.Load("");
    // For the pieces "abc" and "def", "def" goes in first and "abc" then lands at offset 0, so the
    // text still reads "abcdef".
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) document.Insert(0, *piece);
}

// Copies each span into a string of its own, so the list can be compared with the pieces a case
// asked for after the walk is over.
std::vector<std::string> Spans(const doc::Document& document) {
    std::vector<std::string> spans;
    document.ForEachSpan(0, document.Size(), [&](std::string_view span) { spans.emplace_back(span); });
    return spans;
}

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// All bits set, an offset that no text in these tests is long enough to reach.
constexpr std::uint64_t kNone = ~std::uint64_t{0};

struct FindCase {
    const char* name;
    std::vector<std::string> pieces;  // the document's spans
    std::string needle;
    // A byte offset, not a character index. Going forward a match may start at it; going backward
    // a match must start before it.
    std::uint64_t from;
    search::Options options;
    std::uint64_t found;  // kNone: no match
    // Compared only when a match is expected; rows with kNone end before this is read.
    bool wrapped;
};

std::ostream& operator<<(std::ostream& out, const FindCase& c) { return out << c.name; }

// The fields go by position: backward, matchCase, wrap. A change of their order in search::Options
// would still compile, since all three are bool, and would quietly give these rows another
// meaning.
constexpr search::Options kForward{false, true, true}, kBackward{true, true, true};
constexpr search::Options kForwardNoWrap{false, true, false}, kBackwardNoWrap{true, true, false};
constexpr search::Options kAnyCase{false, false, true}, kAnyCaseBack{true, false, true};

// Expected offsets count UTF-8 bytes: in "Привет, МИР" six letters take 12 bytes and the comma and
// space two, so "мир" is found at 14. In WrapReachesAMatchAcrossFrom the match covers bytes 1 to 4
// and the search starts at 2, so the wrapped part has to read past its own starting point to see
// it. LetterAcrossTheFoldedBlocks puts the two bytes of one letter on either side of the 1 MiB
// mark.
std::vector<FindCase> Cases() {
    const std::string big(4 * kMiB, 'x');
    return {
        {"ForwardFromTheStart", {"one two one"}, "one", 0, kForward, 0, false},
        {"ForwardFindsAMatchAtFrom", {"one two one"}, "one", 8, kForward, 8, false},
        {"ForwardSkipsAMatchBeforeFrom", {"one two one"}, "one", 1, kForward, 8, false},
        {"BackwardWantsAStartBeforeFrom", {"one two one"}, "one", 8, kBackward, 0, false},
        {"BackwardFromTheEnd", {"one two one"}, "one", 11, kBackward, 8, false},
        {"BackwardOverlapping", {"aaaa"}, "aa", 4, kBackward, 2, false},
        {"ForwardWrapsToTheStart", {"one two"}, "one", 1, kForward, 0, true},
        {"ForwardWithoutWrap", {"one two"}, "one", 1, kForwardNoWrap, kNone, false},
        {"WrapReachesAMatchAcrossFrom", {"one two"}, "ne t", 2, kForward, 1, true},
        {"BackwardWrapsToTheEnd", {"one two one"}, "one", 0, kBackward, 8, true},
        {"BackwardWithoutWrap", {"two one"}, "one", 3, kBackwardNoWrap, kNone, false},
        {"ExactCase", {"Hello hello"}, "hello", 0, kForward, 6, false},
        {"AsciiAnyCase", {"say HeLLo"}, "hEllO", 0, kAnyCase, 4, false},
        {"CyrillicAnyCase", {"Привет, МИР"}, "мир", 0, kAnyCase, 14, false},
        {"CyrillicExactCase", {"Привет, МИР"}, "мир", 0, kForward, kNone, false},
        {"YoAnyCase", {"ёлка, Ёлка"}, "ЁЛКА", 1, kAnyCase, 10, false},
        {"ExtendedCyrillicAnyCase", {"ЂЃЄ"}, "ђѓє", 0, kAnyCase, 0, false},
        {"AnyCaseBackward", {"Мир мир МИР"}, "мИр", 14, kAnyCaseBack, 7, false},
        {"AcrossTwoSpans", {"abc", "def"}, "cde", 0, kForward, 2, false},
        {"AcrossFourSpans", {"xa", "b", "c", "dx"}, "abcd", 0, kForward, 1, false},
        {"AcrossSpansBackward", {"abc", "d", "abc", "d"}, "cda", 8, kBackward, 2, false},
        {"AcrossSpansAnyCase", {"ПРИ\xD0", "\x92ЕТ"}, "привет", 0, kAnyCase, 0, false},
        {"AcrossALineBreak", {"the end\nstart"}, "end\nst", 0, kForward, 4, false},
        {"LineBreakMatchesOnlyALineBreak", {"end start"}, "end\nstart", 0, kForward, kNone, false},
        {"LetterAcrossTheFoldedBlocks", {std::string(kMiB - 1, 'x') + "ИВАН"}, "иван", 0, kAnyCase, kMiB - 1, false},
        {"MatchAtTheEndOfAFewMiBLine", {big + "needle"}, "needle", 0, kForward, big.size(), false},
        {"NoMatchInAFewMiBLine", {big}, "xy", 5, kForward, kNone, false},
        {"NoMatchInAFewMiBLineBackward", {big}, "xy", big.size(), kBackward, kNone, false},
        {"MatchAcrossBlocksBackward", {big.substr(0, kMiB - 2) + "yyyy" + big}, "yyyy", 3 * kMiB, kBackward, kMiB - 2,
         false},
        {"EmptyNeedle", {"text"}, "", 0, kForward, kNone, false},
        {"NeedleLongerThanTheText", {"ab"}, "abc", 0, kForward, kNone, false},
        {"EmptyDocument", {}, "a", 0, kBackward, kNone, false},
    };
}

class FindTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindTest, FindsWhereTheJoinedTextHasIt) {
    const FindCase& c = GetParam();
    doc::Document document;
    Fill(document, c.pieces);
    // Without this check a document that merged its pieces would let the span cases pass without a
    // match ever crossing a span's end.
    ASSERT_EQ(Spans(document), c.pieces) << "the document is not cut as the case wants";
    const auto match = search::Find(document, c.needle, c.from, c.options);
    if (c.found == kNone) {
        // The streamed part is evaluated only when the expectation fails, and then there is a
        // match to read the offset from.
        EXPECT_FALSE(match) << "found at " << match->offset;
        return;
    }
    // Must be an ASSERT: it leaves the test before the lines below read an empty optional.
    ASSERT_TRUE(match);
    EXPECT_EQ(match->offset, c.found);
    EXPECT_EQ(match->wrapped, c.wrapped);
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique,
// which binds the `name` of each row in Cases().
INSTANTIATE_TEST_SUITE_P(Search, FindTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FindCase>& info) { return std::string(info.param.name); });

TEST(FoldCase, LowersAsciiAndCyrillicKeepingTheLength) {
    // The signs @ [ ` { are the direct neighbours of A, Z, a and z in ASCII, so a range check that
    // is off by one shows here.
    EXPECT_EQ(search::FoldCase("AZaz09@[`{"), "azaz09@[`{");
    // From Р on both bytes change, not just the second: Р is D0 A0 and р is D1 80. The length
    // stays two, which is what lets an offset found in folded text be used in the original.
    EXPECT_EQ(search::FoldCase("АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"), "абвгдеёжзийклмнопрстуфхцчшщъыьэюя");
    EXPECT_EQ(search::FoldCase("ЀЏ ѐџ"), "ѐџ ѐџ");
    // Letters at every place of a run of sixteen bytes, a lead byte last in
    // one and its second byte first in the next.
    for (const std::string before : {"", "x", "xy"}) {
        std::string upper = before, lower = before;
        // Each pass adds 8 bytes. With one byte in front, the second pass puts the lead byte of Ё
        // at 1 + 8 + 6 = 15 and its second byte at 16, right across the edge of a sixteen-byte
        // run.
        for (int i = 0; i < 9; ++i) {
            upper += "ЯqИQЁ";
            lower += "яqиqё";
        }
        EXPECT_EQ(search::FoldCase(upper), lower) << before.size();
    }
    // Other letters, and cut or broken sequences, stay as they are.
    EXPECT_EQ(search::FoldCase("ΑÄ"), "ΑÄ");
    EXPECT_EQ(search::FoldCase("\xD0"), "\xD0");
    // D0 is followed by a plain A, not by a second byte, so D0 stays and the A is still lowered.
    // The expected literal is split because "a" would otherwise be read as one more hex digit.
    EXPECT_EQ(search::FoldCase("\x90\xD0\x41"), "\x90\xD0" "a");
}

// A plain search: every start in the joined (and folded) text.
std::optional<search::Match> PlainFind(std::string text, std::string needle, std::uint64_t from,
                                       const search::Options& o) {
    // std::string::find reports an empty needle at every position, so it has to be turned away
    // before the loop.
    if (needle.empty()) return std::nullopt;
    if (!o.matchCase) {
        text = search::FoldCase(text);
        needle = search::FoldCase(needle);
    }
    std::vector<std::uint64_t> starts;
    // Stepping on by one byte keeps overlapping matches: "aa" in "aaaa" starts at 0, 1 and 2.
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        starts.push_back(at);
    for (const std::uint64_t at : starts)
        if (!o.backward && at >= from) return search::Match{at, false};
    for (auto at = starts.rbegin(); at != starts.rend(); ++at)
        if (o.backward && *at < from) return search::Match{*at, false};
    // Reached only when no start lies on the wanted side of `from`, so the outermost start from
    // the other end is the wrapped match: "one" in "one two" from 1 gives 0.
    if (!o.wrap || starts.empty()) return std::nullopt;
    return search::Match{o.backward ? starts.back() : starts.front(), true};
}

TEST(Find, AgreesWithAPlainSearchOfTheJoinedText) {
    // A fixed seed makes a failing round number repeatable.
    std::mt19937 random(20261216);
    // Few letters make matches frequent; one-byte and two-byte letters, in both cases, are mixed
    // so that folding and byte offsets are exercised together.
    const std::vector<std::string> letters = {"a", "A", "б", "Б", "\n", "ё", "Ё"};
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> pieces(1 + random() % 5);
        std::string text;
        for (std::string& piece : pieces) {
            for (unsigned n = 1 + random() % 6; n > 0; --n) piece += letters[random() % letters.size()];
            text += piece;
        }
        std::string needle;
        for (unsigned n = 1 + random() % 3; n > 0; --n) needle += letters[random() % letters.size()];
        const search::Options options{random() % 2 == 0, random() % 2 == 0, random() % 2 == 0};
        // The offset may fall on the second byte of a letter; the loop below steps back while the
        // byte has the form 10xxxxxx, so the search starts on a whole character. The end of the
        // text is left as it is.
        std::uint64_t from = random() % (text.size() + 1);
        while (from > 0 && from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
        doc::Document document;
        Fill(document, pieces);
        const auto got = search::Find(document, needle, from, options);
        const auto want = PlainFind(text, needle, from, options);
        ASSERT_EQ(got.has_value(), want.has_value()) << "round " << round;
        if (got) {
            ASSERT_EQ(got->offset, want->offset) << "round " << round;
            ASSERT_EQ(got->wrapped, want->wrapped) << "round " << round;
        }
    }
}

TEST(Find, StopsWhenTold) {
    doc::Document document;
    document.Load(std::string(8 * kMiB, 'x'));
    std::uint64_t reports = 0;
    const core::Progress stopAtOnce = [&](std::uint64_t, std::uint64_t total) {
        EXPECT_EQ(total, 8 * kMiB);
        ++reports;
        return false;
    };
    EXPECT_THROW(search::Find(document, "y", 0, {}, stopAtOnce), core::Cancelled);
    // One report only: after the first false the callback is not asked again.
    EXPECT_EQ(reports, 1u);
    // Also checks the numbers: a `done` beyond `total` would return false, cancel the search and
    // fail the test by the exception.
    const core::Progress goOn = [&](std::uint64_t done, std::uint64_t total) { return done <= total; };
    EXPECT_FALSE(search::Find(document, "y", 0, {}, goOn));
}


// Replace all: what each case's text becomes, and how many went, over
// documents cut into spans so that matches run across their ends.
struct ReplaceCase {
    const char* name;
    std::vector<std::string> pieces;
    std::string needle, replacement;
    bool matchCase;
    std::string after;
    std::uint64_t count;
};

std::ostream& operator<<(std::ostream& out, const ReplaceCase& c) { return out << c.name; }

// Matches are taken without overlap, unlike in Find: "aaaaa" holds "aa" at 0 and 2, and the last
// "a" is left over, giving "bba". Replaced text is not searched again, so "aba" with "a" made "aa"
// ends as "aabaa".
std::vector<ReplaceCase> ReplaceCases() {
    return {
        {"One", {"one two"}, "two", "три", true, "one три", 1},
        {"All", {"a-b-a-b-a"}, "a", "xy", true, "xy-b-xy-b-xy", 3},
        {"None", {"one two"}, "three", "x", true, "one two", 0},
        {"CaseIgnored", {"Мир мИР мир"}, "МИР", "мир", false, "мир мир мир", 3},
        {"CaseMatched", {"Мир мИР мир"}, "мир", "world", true, "Мир мИР world", 1},
        {"CyrillicAcrossSpans", {"пр", "\xD0", "\xB8", "вет, привет"}, "привет", "hi", true, "hi, hi", 2},
        {"ReplacementHoldsTheNeedle", {"aba"}, "a", "aa", true, "aabaa", 2},
        {"EachFromTheEndOfTheOneBefore", {"aaaa", "a"}, "aa", "b", true, "bba", 2},
        {"AtTheEnd", {"x", "yz"}, "yz", "", true, "x", 1},
        {"AcrossALineBreak", {"end\n", "start end\nstart"}, "end\nst", "|", true, "|art |art", 2},
        {"EmptyNeedle", {"abc"}, "", "x", true, "abc", 0},
    };
}

class ReplaceAllTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceAllTest, RebuildsTheRangeOfTheMatches) {
    const ReplaceCase& c = GetParam();
    doc::Document document;
    Fill(document, c.pieces);
    const std::string before = document.Text(0, document.Size());
    const search::Replacement r = search::ReplaceAll(document, c.needle, c.replacement, c.matchCase);
    EXPECT_EQ(document.Text(0, document.Size()), before);  // untouched
    EXPECT_EQ(r.count, c.count);
    if (r.count == 0) {
        EXPECT_TRUE(r.bytes.empty());
        return;
    }
    // The result is spliced in by hand, since ReplaceAll only returns the range and its new bytes.
    // For "one two" with "two" replaced, `from` is 4, `to` is 7, and "one " plus "три" gives the
    // new text.
    const std::string after = before.substr(0, r.from) + r.bytes + before.substr(r.to);
    EXPECT_EQ(after, c.after);
    // Only the matches' range: the first starts it, the last ends it.
    EXPECT_EQ(search::FoldCase(before.substr(r.from, c.needle.size())), search::FoldCase(c.needle));
    // Both sides are folded so that the check also holds for rows that ignore case; the exact text
    // is already settled by `after`.
    EXPECT_EQ(search::FoldCase(before.substr(r.to - c.needle.size(), c.needle.size())), search::FoldCase(c.needle));
    // The count agrees.
    EXPECT_EQ(search::CountMatches(document, c.needle, c.matchCase, before.size(), 1000).total, c.count);
}

INSTANTIATE_TEST_SUITE_P(Search, ReplaceAllTest, ::testing::ValuesIn(ReplaceCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplaceAll, StopsWhenToldLeavingNothingBuilt) {
    doc::Document document;
    document.Load(std::string(3 * kMiB, 'x') + "y");
    // Clears the flag first, so that the check at the end can only see a change made by
    // ReplaceAll.
    document.SetModified(false);
    const core::Progress stop = [](std::uint64_t, std::uint64_t) { return false; };
    EXPECT_THROW(search::ReplaceAll(document, "x", "z", true, stop), core::Cancelled);
    EXPECT_EQ(document.Size(), 3 * kMiB + 1);
    EXPECT_FALSE(document.Modified());
}

// The number of the match at an offset, and the limit: counting stops
// there, and knows no number for a match behind it.
TEST(CountMatches, NumbersTheMatchAndStopsAtTheLimit) {
    doc::Document document;
    Fill(document, {"ab ab a", "b ab"});  // matches at 0, 3, 6, 9
    struct Row {
        std::uint64_t at, limit, total;
        bool complete;
        // Counted from 1, and empty when counting stopped before it reached `at`.
        std::optional<std::uint64_t> ordinal;
    };
    // With limit 4 the fourth match is also the last, so the count is still complete; with limit 3
    // a further match exists and it is not. With limit 2 counting ends at offset 3, before the
    // match at 9 could get its number.
    const Row rows[] = {
        {0, 100, 4, true, 1}, {3, 100, 4, true, 2}, {6, 100, 4, true, 3}, {9, 100, 4, true, 4},
        {4, 100, 4, true, 2},             // inside a match: the one before
        {3, 4, 4, true, 2},               // the limit reached only by the last
        {3, 3, 3, false, 2},              // stopped after the one asked for
        {9, 2, 2, false, std::nullopt},   // stopped before it
    };
    for (const Row& row : rows) {
        const search::Count count = search::CountMatches(document, "ab", true, row.at, row.limit);
        EXPECT_EQ(count.total, row.total) << row.at << " " << row.limit;
        EXPECT_EQ(count.ordinal, row.ordinal) << row.at << " " << row.limit;
        EXPECT_EQ(count.complete, row.complete) << row.at << " " << row.limit;
    }
    EXPECT_EQ(search::CountMatches(document, "AB", false, 0, 100).total, 4u);
    // A deadline gone by stops it too, long before the limit.
    doc::Document many;
    // There are 5000 matches and the limit is 10000, so only the deadline can end this count
    // early.
    many.Load(std::string(5000, 'a'));
    const search::Count late =
        search::CountMatches(many, "a", true, 0, 10000, std::chrono::steady_clock::time_point::min());
    EXPECT_FALSE(late.complete);
    EXPECT_LT(late.total, 5000u);
    // The match at 0 is numbered even though the deadline had passed before the call.
    EXPECT_EQ(late.ordinal, 1u);
    EXPECT_EQ(search::CountMatches(document, "", true, 0, 100).total, 0u);
}

}  // namespace
