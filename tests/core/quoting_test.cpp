// Names and bytes for a terminal: the forms GNU tools print for the same
// names in their messages (checked against coreutils' own), and where this
// program escapes more than they do.
#include <gtest/gtest.h>

#include <string>

#include "core/quoting.h"

namespace {

// The label in `fault` reaches the output only when a row fails; `quoted` is compared byte for
// byte.
struct QuoteCase {
    const char* fault;
    std::string name;
    std::string quoted;
};

TEST(QuotedName, QuotesAsGnuToolsDoInMessages) {
    // An escape closes the single quotes, stands in its own $'...' piece, and the quotes open
    // again for what follows. A name that begins with an escape therefore starts with an empty ''
    // pair, while one that ends with an escape gets no pair after it.
    const QuoteCase cases[] = {
        {"OrdinaryNameStays", "dir/in-1_2.txt", "dir/in-1_2.txt"},
        {"CyrillicNameStays", "\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5.txt",
         "\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5.txt"},
        {"EmptyName", "", "''"},
        {"Space", "a b", "'a b'"},
        {"ColonWouldSplitFileLine", "a:3:b", "'a:3:b'"},
        {"ShellSpecial", "a$b", "'a$b'"},
        {"HashOnlyFirst", "#a", "'#a'"},
        {"HashLaterStays", "a#", "a#"},
        {"ClearScreen", "a\033[2J", "'a'$'\\033''[2J'"},
        {"Title", "\033]0;x\a", "''$'\\033'']0;x'$'\\a'"},
        {"LineBreak", "x\ny", "'x'$'\\n''y'"},
        {"EscapesInARowShareOne", "a\033\033b", "'a'$'\\033\\033''b'"},
        {"EndsWithAnEscape", "a\t", "'a'$'\\t'"},
        {"Delete", "\x7f", "''$'\\177'"},
        {"LoneLeadByte", "a\xD0", "'a'$'\\320'"},
        {"C1Control", "a\xC2\x9B" "2J", "'a'$'\\302\\233''2J'"},
        {"OnlyAQuote", "it's", "\"it's\""},
        {"QuoteAndSpecial", "it's $x", "'it'\\''s $x'"},
        {"QuoteAndEscape", "'\n", "''\\'''$'\\n'"},
        // Beyond GNU: a terminal would turn the rest of the line around.
        {"RightToLeftOverride", "a\xE2\x80\xAE" "b", "'a'$'\\342\\200\\256''b'"},
        {"LineSeparator", "a\xE2\x80\xA8", "'a'$'\\342\\200\\250'"},
    };
    for (const QuoteCase& c : cases) EXPECT_EQ(core::QuotedName(c.name), c.quoted) << c.fault;
}

TEST(EscapedBytes, EscapesAllButPrintableAscii) {
    EXPECT_EQ(core::EscapedBytes("o"), "o");
    EXPECT_EQ(core::EscapedBytes(""), "");
    EXPECT_EQ(core::EscapedBytes("\xD0"), "\\320");
    // Built by length, because a plain literal converted from a pointer would end at its NUL and
    // test the empty string instead.
    EXPECT_EQ(core::EscapedBytes(std::string(1, '\0')), "\\000");
    // The quote and the backslash are printable but still get a backslash in front; tab has a
    // letter form, while ESC takes three octal digits.
    EXPECT_EQ(core::EscapedBytes("\"\\\t\033"), "\\\"\\\\\\t\\033");
}

TEST(ShowableMessage, EscapesOnlyWhatCouldSteerATerminal) {
    // Unlike EscapedBytes, quotes and whole UTF-8 letters pass through here.
    EXPECT_EQ(core::ShowableMessage("Unable to open file \"\xD0\xB4.txt\""), "Unable to open file \"\xD0\xB4.txt\"");
    EXPECT_EQ(core::ShowableMessage("File not found \"a\033[2J\nb\""), "File not found \"a\\033[2J\\nb\"");
    EXPECT_EQ(core::ShowableMessage(std::string("a\0b", 3)), "a\\000b");
}

}  // namespace
