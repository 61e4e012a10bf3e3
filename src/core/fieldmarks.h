// Where a record line's fields stand, for a view that marks them: the key
// word and the three score digits, each score digit with the verdict the
// sort would give it.
//
// What is marked:
//  - a line of 16 bytes or fewer: nothing (it holds no field at all);
//  - the key word: the bytes KeyWord() gives (from byte 17 up to, not
//    including, the first space at or after it); an empty range at byte 17
//    when the line has no key word (no space behind byte 16, or a space at
//    byte 17), as the selection reads it;
//  - each score position (bytes 31, 34, 37): valid when it holds an ASCII
//    digit; otherwise invalid, with the byte it holds, or none when the line
//    ends before it, and Message() is the text the sort fails with for it.
//
// A file that is plainly no record file (a letter, a program's source) would
// show an invalid score on every line. LooksLikeRecordFile tells a view
// whether to mark at all: a file is taken for a record file when some line
// that begins in its first kSniffBytes holds an ASCII digit at byte 31, 34
// or 37. A view that marks shows every line's marks, bad ones too.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace records {

struct ScoreMark {
    std::size_t offset = 0;  // the position, counted from 0
    bool present = false;    // the line reaches it
    bool valid = false;      // it holds an ASCII digit
    char byte = 0;           // what it holds, when present
    // The sort's message for an invalid position ("\"o\" is an invalid
    // integer", "\"\" is an invalid integer" behind the line's end).
    std::string Message() const;
};

struct FieldMarks {
    bool shown = false;         // false: the line is too short to hold a field
    std::size_t keyBegin = 0;   // the key word's bytes [keyBegin, keyEnd), from 0
    std::size_t keyEnd = 0;
    std::array<ScoreMark, 3> scores{};
    // Whether the sort would score the line: every position valid.
    bool Scorable() const { return scores[0].valid && scores[1].valid && scores[2].valid; }
};

// The marks of one line (its bytes as the document holds them). Allocates
// nothing: a view calls it for every line it paints.
FieldMarks MarksOf(std::string_view line);

// How much of a file's start LooksLikeRecordFile reads.
inline constexpr std::size_t kSniffBytes = std::size_t{64} << 10;

// Whether some line starting in the first kSniffBytes of head (the start of
// the document, split as the editor splits it; what lies further than a
// line's byte 37 behind that is not read) holds an ASCII digit at byte 31,
// 34 or 37.
bool LooksLikeRecordFile(std::string_view head);

}  // namespace records
