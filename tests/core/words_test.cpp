#include "core/words.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/utf8.h"

namespace {

using doc::CharKind;

// The rule in its plain form, over one block's characters, as Qt's
// QTextLayout::nextCursorPosition / previousCursorPosition (SkipWords) and
// QTextCursor::select(WordUnderCursor) walk a block's text.
struct Plain {
    std::vector<char32_t> chars;
    CharKind Kind(std::size_t i) const { return doc::KindOf(chars[i]); }

    std::size_t Next(std::size_t i) const {
        const std::size_t n = chars.size();
        if (i >= n) return i;
        if (Kind(i) == CharKind::Separator) {
            while (i < n && Kind(i) == CharKind::Separator) ++i;
        } else {
            while (i < n && Kind(i) == CharKind::Word) ++i;
        }
        while (i < n && Kind(i) == CharKind::Blank) ++i;
        return i;
    }
    std::size_t Previous(std::size_t i) const {
        while (i > 0 && Kind(i - 1) == CharKind::Blank) --i;
        if (i > 0 && Kind(i - 1) == CharKind::Separator) {
            while (i > 0 && Kind(i - 1) == CharKind::Separator) --i;
        } else {
            while (i > 0 && Kind(i - 1) == CharKind::Word) --i;
        }
        return i;
    }
    std::pair<std::size_t, std::size_t> Word(std::size_t i) const {
        const std::size_t n = chars.size();
        std::size_t start = i;
        if (i > 0 && !(i == n && Kind(i - 1) != CharKind::Word)) start = Previous(i < n ? i + 1 : i);
        std::size_t end = start;
        if (end < n && Kind(end) == CharKind::Separator) {
            while (end < n && Kind(end) == CharKind::Separator) ++end;
        } else {
            while (end < n && Kind(end) == CharKind::Word) ++end;
        }
        return {start, end};
    }
};

std::string Utf8(const std::vector<char32_t>& chars) {
    std::string out;
    for (const char32_t c : chars) core::PutUtf8(c, out);
    return out;
}

// What Qt 6 gives for these texts, character by character.
struct Case {
    std::u32string text;
    std::vector<std::size_t> next, previous;
    std::vector<std::pair<std::size_t, std::size_t>> word;
};

class KnownBlocks : public testing::TestWithParam<Case> {};

TEST_P(KnownBlocks, StopWhereQtStops) {
    const Case& c = GetParam();
    const std::vector<char32_t> chars(c.text.begin(), c.text.end());
    doc::Document d;
    d.Load(Utf8(chars));
    // Offsets of the characters in bytes.
    std::vector<std::uint64_t> at{0};
    for (const char32_t ch : chars) {
        std::string s;
        core::PutUtf8(ch, s);
        at.push_back(at.back() + s.size());
    }
    for (std::size_t i = 0; i <= chars.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(doc::NextWordStop(d, at[i], d.Size()), at[c.next[i]]);
        EXPECT_EQ(doc::PreviousWordStop(d, at[i], 0), at[c.previous[i]]);
        const doc::Range w = doc::WordAt(d, at[i]);
        EXPECT_EQ(std::make_pair(w.from, w.to), std::make_pair(at[c.word[i].first], at[c.word[i].second]));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Qt, KnownBlocks,
    testing::Values(
        Case{U"ab cd", {3, 3, 3, 5, 5, 5}, {0, 0, 0, 0, 3, 3}, {{0, 2}, {0, 2}, {0, 2}, {3, 5}, {3, 5}, {3, 5}}},
        Case{U"ab  cd.,ef",
             {4, 4, 4, 4, 6, 6, 8, 8, 10, 10, 10},
             {0, 0, 0, 0, 0, 4, 4, 6, 6, 8, 8},
             {{0, 2}, {0, 2}, {0, 2}, {0, 2}, {4, 6}, {4, 6}, {6, 8}, {6, 8}, {8, 10}, {8, 10}, {8, 10}}},
        // Every space separator is a blank, as a tab is; the marks the view
        // shows instead of U+2028 and controls are not.
        Case{U"ab\u00A0cd", {3, 3, 3, 5, 5, 5}, {0, 0, 0, 0, 3, 3}, {{0, 2}, {0, 2}, {0, 2}, {3, 5}, {3, 5}, {3, 5}}},
        Case{U"ab\u2003cd", {3, 3, 3, 5, 5, 5}, {0, 0, 0, 0, 3, 3}, {{0, 2}, {0, 2}, {0, 2}, {3, 5}, {3, 5}, {3, 5}}},
        Case{U"ab\u3000cd", {3, 3, 3, 5, 5, 5}, {0, 0, 0, 0, 3, 3}, {{0, 2}, {0, 2}, {0, 2}, {3, 5}, {3, 5}, {3, 5}}},
        Case{U"ab\tcd", {3, 3, 3, 5, 5, 5}, {0, 0, 0, 0, 3, 3}, {{0, 2}, {0, 2}, {0, 2}, {3, 5}, {3, 5}, {3, 5}}},
        Case{U"ab\u2028cd", {5, 5, 5, 5, 5, 5}, {0, 0, 0, 0, 0, 0}, {{0, 5}, {0, 5}, {0, 5}, {0, 5}, {0, 5}, {0, 5}}},
        Case{U"ab\x01" "cd", {5, 5, 5, 5, 5, 5}, {0, 0, 0, 0, 0, 0}, {{0, 5}, {0, 5}, {0, 5}, {0, 5}, {0, 5}, {0, 5}}},
        // At the end behind a blank or separator a double-click selects nothing.
        Case{U"a.", {1, 2, 2}, {0, 0, 1}, {{0, 1}, {1, 2}, {2, 2}}}));

// Random blocks of characters of one to four bytes, read through the
// document's spans (cut by edits) and its growing windows: the scan agrees
// with the plain rule at every character, and never leaves the block.
TEST(Words, AgreeWithThePlainRuleAcrossSpansAndWindows) {
    const char32_t alphabet[] = {'a', 'b', ' ', '\t', '.', '-', 0xA0, 0x44F, 0x2003, 0x3000, 0x1F600, 0x301, '"'};
    std::mt19937 rng(3);
    for (int round = 0; round < 30; ++round) {
        Plain plain;
        const std::size_t length = rng() % 3 == 0 ? 2000 + rng() % 3000 : rng() % 40;
        for (std::size_t i = 0; i < length; ++i) {
            // Long runs of one kind, to cross the scan's windows.
            const char32_t c = alphabet[rng() % std::size(alphabet)];
            const std::size_t run = rng() % 8 == 0 ? 300 + rng() % 700 : 1;
            for (std::size_t k = 0; k < run && plain.chars.size() < length; ++k) plain.chars.push_back(c);
        }
        const std::string block = Utf8(plain.chars);
        // The block between two others, put together by edits so that its
        // bytes lie in several spans.
        doc::Document d;
        d.Load("before\n\nafter");
        std::uint64_t inserted = 0;
        for (std::size_t at = 0; at < block.size();) {
            const std::size_t n = std::min<std::size_t>(block.size() - at, 1 + rng() % 700);
            d.Insert(7 + inserted, block.substr(at, n));
            inserted += n;
            at += n;
        }
        ASSERT_EQ(d.Line(1), block);
        const std::uint64_t start = d.LineStart(1), end = start + block.size();
        std::uint64_t offset = start;
        for (std::size_t i = 0; i <= plain.chars.size(); ++i) {
            std::vector<std::uint64_t> at;  // byte offsets of the plain results
            const auto bytes = [&](std::size_t chars) {
                return start + Utf8(std::vector<char32_t>(plain.chars.begin(), plain.chars.begin() + static_cast<long>(chars))).size();
            };
            if (plain.chars.size() < 100 || i % 97 == 0 || i + 1 >= plain.chars.size()) {
                SCOPED_TRACE(testing::Message() << "round " << round << ", character " << i);
                EXPECT_EQ(doc::NextWordStop(d, offset, end), bytes(plain.Next(i)));
                EXPECT_EQ(doc::PreviousWordStop(d, offset, start), bytes(plain.Previous(i)));
                const auto [from, to] = plain.Word(i);
                const doc::Range w = doc::WordAt(d, offset);
                EXPECT_EQ(w.from, bytes(from));
                EXPECT_EQ(w.to, bytes(to));
            }
            if (i < plain.chars.size()) {
                std::string s;
                core::PutUtf8(plain.chars[i], s);
                offset += s.size();
            }
        }
    }
}

// A double-click on a word of 100 MB selects all of it, from anywhere in it.
TEST(Words, AWordOf100MBIsOneWord) {
    const std::uint64_t size = 100'000'000;
    std::string text = "first ";
    text.append(size, 'w');
    text += ".last";
    doc::Document d;
    d.Load(text);
    text = {};
    d.Insert(6 + size / 3, "w");  // a word of two spans and more
    for (const std::uint64_t at : {std::uint64_t{6}, 6 + size / 2, 6 + size}) {
        const doc::Range w = doc::WordAt(d, at);
        EXPECT_EQ(w.from, 6u);
        EXPECT_EQ(w.to, 6 + size + 1);
    }
    EXPECT_EQ(doc::NextWordStop(d, 7, d.Size()), 6 + size + 1);
    EXPECT_EQ(doc::PreviousWordStop(d, 6 + size + 1, 0), 6u);
}

}  // namespace
