// The document's UTF-8 to the window's UTF-16 and back, checked against the
// plain model of the editor text where it has the same rule.
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "editortext.h"

namespace {

struct Decoded {
    std::u16string text;
    std::vector<std::uint32_t> bytes;
};

// Decodes `utf8` fed as the spans it is cut into at `cuts` (offsets, rising).
Decoded Feed(const std::string& utf8, const std::vector<std::size_t>& cuts, bool marks) {
    Decoded d{std::u16string(utf8.size(), u'\0'), std::vector<std::uint32_t>(utf8.size() + 1)};
    core::Utf16Writer writer(d.text.data(), d.bytes.data(), marks);
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        writer.Feed(std::string_view(utf8).substr(from, cut - from));
        from = cut;
    }
    writer.Feed(std::string_view(utf8).substr(from));
    const std::size_t n = writer.Finish();
    d.text.resize(n);
    d.bytes.resize(n + 1);
    return d;
}

// The byte map of a text as the model sees it: each unit at the length of the
// UTF-8 of the units before its character.
std::vector<std::uint32_t> ModelMap(const std::u16string& text) {
    std::vector<std::uint32_t> map;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const bool low = i > 0 && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF;
        std::string before;
        model::EncodeLine(std::u16string_view(text).substr(0, low ? i - 1 : i), before);
        map.push_back(static_cast<std::uint32_t>(before.size()));
    }
    return map;
}

struct DecodeCase {
    const char* name;
    std::string utf8;  // no CR or LF unless marked: the model takes them for breaks
    bool marks;
    std::u16string shown;  // with marks; without, the model's text
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Utf8Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decode, GivesTheTextAndTheByteOfEachUnitWhereverTheSpansAreCut) {
    const DecodeCase& c = GetParam();
    const std::u16string plain = model::DecodeForEditor(c.utf8);
    const std::u16string expected = c.marks ? c.shown : plain;
    const std::vector<std::uint32_t> map = ModelMap(plain);  // marks are one unit for one unit

    std::u16string text(c.utf8.size(), u'\0');
    std::vector<std::uint32_t> bytes(c.utf8.size() + 1);
    text.resize(core::ToUtf16(c.utf8, text.data(), bytes.data(), c.marks));
    bytes.resize(text.size() + 1);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(bytes, map);
    text.assign(c.utf8.size(), u'\0');
    text.resize(core::ToUtf16(c.utf8, text.data(), nullptr, c.marks));
    EXPECT_EQ(text, expected) << "without a byte map";

    for (std::size_t cut = 0; cut <= c.utf8.size(); ++cut) {
        const Decoded d = Feed(c.utf8, {cut}, c.marks);
        EXPECT_EQ(d.text, expected) << "cut at " << cut;
        EXPECT_EQ(d.bytes, map) << "cut at " << cut;
    }
    std::vector<std::size_t> everyByte;
    for (std::size_t at = 1; at < c.utf8.size(); ++at) everyByte.push_back(at);
    const Decoded d = Feed(c.utf8, everyByte, c.marks);
    EXPECT_EQ(d.text, expected) << "a byte at a time";
    EXPECT_EQ(d.bytes, map) << "a byte at a time";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Decode,
    testing::Values(
        DecodeCase{"Ascii15", "abcdefghijklmno", false, {}},
        DecodeCase{"Ascii16", "abcdefghijklmnop", false, {}},
        DecodeCase{"Ascii17", "abcdefghijklmnopq", false, {}},
        DecodeCase{"TwoBytes", "\xD0\x96\xD0\xB6 \xC3\xA9", false, {}},
        DecodeCase{"ThreeBytes", "\xE2\x82\xAC\xE5\x80\xA4x", false, {}},
        DecodeCase{"FourBytes", "a\xF0\x9F\x98\x80" "b\xF0\x90\x80\x80", false, {}},
        DecodeCase{"NotAsciiInsideARun", "abcde\xD0\x96" "fghijklmnopqrstuvwxyz0123456789", false, {}},
        DecodeCase{"NotAsciiAfter16", "0123456789abcdef\xF0\x9F\x98\x80" "0123456789abcdefg", false, {}},
        DecodeCase{"ControlsUnmarked", std::string("a\0b\x01\x1A\x7F\xC2\x85", 8), false, {}},
        DecodeCase{"C0AndDel", std::string("a\0b\x01\x1A\x7F\n", 7), true, u"a\u2400b\u2401\u241A\u2421\u240A"},
        DecodeCase{"ControlsInAsciiRuns", "0123456789\x01" "bcdef0123456789abc\x7F" "defghijklmnopqr\tstuvwxyz0123456", true,
                   u"0123456789\u2401bcdef0123456789abc\u2421defghijklmnopqr\tstuvwxyz0123456"},
        DecodeCase{"LineAndParagraphSeparators", "x\xE2\x80\xA8y\xE2\x80\xA9z\t", true, u"x\u2424y\u00B6z\t"},
        DecodeCase{"C1AndObjects", "\xC2\x85\xC2\x9F\xEF\xB7\x90\xEF\xB7\x91\xEF\xBF\xBC\xC2\xA0\xC2\xA1", true,
                   u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\u00A0\u00A1"},
        DecodeCase{"MarksLeaveTheRest", "\xD0\x96\xF0\x9F\x98\x80\xEF\xBF\xBD~ 0123456789abcdef", true,
                   u"\u0416\U0001F600\uFFFD~ 0123456789abcdef"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// The byte-wise readings the view counts with (where a character starts, how
// long it is, how many UTF-16 units it makes) agree with the decoder.
TEST(Utf8LeadBytes, AgreeWithTheDecodersByteMap) {
    for (const std::string utf8 : {"a\xC3\xB1" "b", "\xEF\xBB\xBFxy", "\xE2\x80\xA8\xF0\x9F\x98\x80z", "\xD0\x96\xF4\x8F\xBF\xBF"}) {
        const Decoded d = Feed(utf8, {}, false);
        std::vector<std::uint32_t> starts;  // the byte of each character, as the decoder maps it
        for (const std::uint32_t b : d.bytes)
            if (starts.empty() || starts.back() != b) starts.push_back(b);
        std::vector<std::uint32_t> leads;
        std::size_t units = 0;
        for (std::size_t i = 0; i < utf8.size(); ++i) {
            units += static_cast<std::size_t>(core::Utf16UnitsAt(utf8[i]));
            if (!core::IsLeadByte(utf8[i])) continue;
            leads.push_back(static_cast<std::uint32_t>(i));
            EXPECT_TRUE(i + core::SequenceLength(static_cast<unsigned char>(utf8[i])) == utf8.size() ||
                        core::IsLeadByte(utf8[i + core::SequenceLength(static_cast<unsigned char>(utf8[i]))]))
                << utf8 << " at " << i;
        }
        leads.push_back(static_cast<std::uint32_t>(utf8.size()));
        EXPECT_EQ(leads, starts) << utf8;
        EXPECT_EQ(units, d.text.size()) << utf8;
    }
}

// A character the spans leave unfinished is never in the document; one '?'
// stands for it, at its first byte, rather than reading past the spans.
TEST(Utf8DecodeCut, AnUnfinishedCharacterIsOneMark) {
    Decoded d = Feed("a\xD0", {1}, false);
    EXPECT_EQ(d.text, u"a?");
    EXPECT_EQ(d.bytes, (std::vector<std::uint32_t>{0, 1, 2}));
    d = Feed("ab\xF0\x9F\x98", {3}, true);
    EXPECT_EQ(d.text, u"ab?");
    EXPECT_EQ(d.bytes, (std::vector<std::uint32_t>{0, 1, 2, 5}));
}

struct EncodeCase {
    const char* name;
    std::u16string text;
    std::string utf8;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class Utf8Encode : public testing::TestWithParam<EncodeCase> {};

TEST_P(Utf8Encode, GivesTheDocumentsBytes) {
    const EncodeCase& c = GetParam();
    EXPECT_EQ(core::ToDocumentUtf8(c.text), c.utf8);
    if (c.text.find_first_of(u"\r\n") == std::u16string::npos) {
        std::string line;
        model::EncodeLine(c.text, line);
        EXPECT_EQ(core::ToDocumentUtf8(c.text), line) << "as the model";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Encode,
    testing::Values(EncodeCase{"CrLf", u"a\r\nb", "a\nb"}, EncodeCase{"Cr", u"a\rb", "a\nb"},
                    EncodeCase{"Lf", u"a\nb", "a\nb"}, EncodeCase{"LfCrIsTwo", u"a\n\rb", "a\n\nb"},
                    EncodeCase{"CrCrLf", u"\r\r\n", "\n\n"}, EncodeCase{"CrAtTheEnd", u"a\r", "a\n"},
                    EncodeCase{"OneTwoThreeFourBytes", u"a\u0416\u20AC\U0001F600", "a\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80"},
                    EncodeCase{"LoneHighAtTheEnd", u"a\xD83D", "a?"},
                    EncodeCase{"LoneHighBeforeALetter", u"\xD83D" "b", "?b"},
                    EncodeCase{"LoneLow", u"\xDE00" "b", "?b"},
                    EncodeCase{"LowThenHigh", u"\xDE00\xD83D", "??"},
                    EncodeCase{"HighHighLow", u"\xD83D\xD83D\xDE00", "?\xF0\x9F\x98\x80"}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

}  // namespace
