// The rows of the editor's load rule: a file's bytes, the lines the editor
// shows (as UTF-8) and what saving them writes; and the rows of its line
// list. The plain model of the editor text and the editor's document are
// both held to them.
#pragma once

#include <ostream>
#include <random>
#include <string>
#include <vector>

struct LoadCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
    std::string saved;  // what saving the loaded text writes
};

inline std::ostream& operator<<(std::ostream& out, const LoadCase& c) { return out << c.name; }

inline const std::vector<LoadCase>& EditorLoadCases() {
    const std::string kBom = "\xEF\xBB\xBF";
    static const std::vector<LoadCase> cases = {
        LoadCase{"CrLf", "a\r\nb\r\n", {"a", "b"}, "a\r\nb\r\n"},
        LoadCase{"LoneLfBecomesCrLf", "a\nb", {"a", "b"}, "a\r\nb"},
        LoadCase{"LoneCr", "a\rb\r", {"a", "b"}, "a\r\nb\r\n"},
        LoadCase{"LfCrIsTwoBreaks", "a\n\rb", {"a", "", "b"}, "a\r\n\r\nb"},
        LoadCase{"TwoFinalBreaksGiveEmptyLastLine", "a\r\n\r\n", {"a", ""}, "a\r\n\r\n"},
        LoadCase{"EmptyFile", "", {}, ""},
        LoadCase{"OnlyABreak", "\r\n", {""}, "\r\n"},
        LoadCase{"ByteOrderMarkStays", kBom + "x\r\n", {kBom + "x"}, kBom + "x\r\n"},
        LoadCase{"NulDoesNotCutTheText", std::string("a\0b\r\nc", 6), {std::string("a\0b", 3), "c"},
                 std::string("a\0b\r\nc", 6)},
        LoadCase{"CyrillicAndEmoji", "Волков \xF0\x9F\x98\x80", {"Волков \xF0\x9F\x98\x80"},
                 "Волков \xF0\x9F\x98\x80"},
        // Characters that other layers like to rewrite: no-break space, line
        // and paragraph separators, the widget's frame marks, a private-use
        // character, the replacement character.
        LoadCase{"SeparatorsAndMarksSurvive",
                 "\xC2\xA0|\xE2\x80\xA8|\xE2\x80\xA9|\xEF\xB7\x90|\xEF\xB7\x91|\xEE\x80\x80|\xEF\xBF\xBD",
                 {"\xC2\xA0|\xE2\x80\xA8|\xE2\x80\xA9|\xEF\xB7\x90|\xEF\xB7\x91|\xEE\x80\x80|\xEF\xBF\xBD"},
                 "\xC2\xA0|\xE2\x80\xA8|\xE2\x80\xA9|\xEF\xB7\x90|\xEF\xB7\x91|\xEE\x80\x80|\xEF\xBF\xBD"},
        // Invalid UTF-8: one '?' per maximal ill-formed subsequence.
        LoadCase{"StrayContinuationByte", "a\x80z", {"a?z"}, "a?z"},
        // A single-byte code page: question marks, except where two bytes
        // happen to form a valid sequence ("\xD1\x80" is a Cyrillic letter).
        LoadCase{"CodePageCyrillic", "\xC2\xEE\xD1\x80\xE2", {"??\xD1\x80?"}, "??\xD1\x80?"},
        LoadCase{"TruncatedThreeByteIsOneMark", "\xE2\x82z", {"?z"}, "?z"},
        LoadCase{"OverlongIsTwoMarks", "\xC0\xAF", {"??"}, "??"},
        LoadCase{"EncodedSurrogate", "\xED\xA0\x80", {"???"}, "???"},
        LoadCase{"AboveUnicode", "\xF4\x90\x80\x80", {"????"}, "????"},
        LoadCase{"LeadAtEnd", "ab\xF0", {"ab?"}, "ab?"},
        LoadCase{"LeadBeforeBreak", "\xE2\r\nx", {"?", "x"}, "?\r\nx"}};
    return cases;
}

// A random valid UTF-8 text with CR LF breaks, rich in the characters other
// layers like to rewrite: loading and saving it must give it back unchanged.
inline std::string RandomCrLfText(std::mt19937& rng) {
    static const std::vector<std::string> pieces = {
        "a", " ", "\xD0\xAF", "\xC2\xA0", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xEF\xB7\x90", "\xEF\xB7\x91",
        "\xEE\x80\x80", "\xEE\x80\x80\xC2\xB6", "\xC2\xB6", "[", "\xF0\x9F\x98\x80", std::string(1, '\0'),
        "\t", "\xEF\xBB\xBF", "\xEF\xBF\xBE", "\r\n", "\x1A"};
    std::string bytes;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) bytes += pieces[rng() % pieces.size()];
    return bytes;
}

// The line list: each row starts from the bytes of a loaded file, applies
// one operation, and checks the text that saving then writes.
struct EditCase {
    const char* name;
    std::string start;
    enum { Add, Delete } op;
    std::string arg;     // Add: the line, as UTF-8
    std::size_t index;   // Delete: the line
    std::string saved;
    std::size_t count;
};

inline std::ostream& operator<<(std::ostream& out, const EditCase& c) { return out << c.name; }

inline const std::vector<EditCase>& LineListEditCases() {
    static const std::vector<EditCase> cases = {
        {"AddToEmpty", "", EditCase::Add, "x", 0, "x\r\n", 1},
        {"AddAfterFinalBreak", "a\r\n", EditCase::Add, "x", 0, "a\r\nx\r\n", 2},
        {"AddWithoutFinalBreak", "a", EditCase::Add, "x", 0, "a\r\nx\r\n", 2},
        {"AddEmptyLine", "a\r\n", EditCase::Add, "", 0, "a\r\n\r\n", 2},
        {"AddAfterEmptyLastLine", "a\r\n\r\n", EditCase::Add, "x", 0, "a\r\n\r\nx\r\n", 3},
        {"DeleteFirst", "a\r\nb", EditCase::Delete, "", 0, "b", 1},
        {"DeleteLastWithBreak", "a\r\nb\r\n", EditCase::Delete, "", 1, "a\r\n", 1},
        {"DeleteLastWithoutBreakKeepsBreakBefore", "a\r\nb", EditCase::Delete, "", 1, "a\r\n", 1},
        {"DeleteOnlyLine", "a", EditCase::Delete, "", 0, "", 0},
        {"DeleteEmptyLastLine", "a\r\n\r\n", EditCase::Delete, "", 1, "a\r\n", 1},
        {"DeleteMiddle", "a\r\nb\r\nc", EditCase::Delete, "", 1, "a\r\nc", 2},
    };
    return cases;
}
