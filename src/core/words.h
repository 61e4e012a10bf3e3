// Where the editor's word moves (Ctrl+Left, Ctrl+Right, Ctrl+Backspace,
// Ctrl+Delete) and a double-click stop, found in the document's bytes: the
// rule of Qt's text engine (QTextLayout's SkipWords, QTextCursor's
// WordUnderCursor), so that a word of any length is found without laying it
// out, however far it reaches past the part of its line that is shown.
//
// Characters are taken as the view shows them: a tab, a space and the other
// space separators (U+00A0, U+1680, U+2000 to U+200A, U+202F, U+205F, U+3000)
// are blanks; the ASCII punctuation Qt stops at is separators; everything
// else, the marks the view shows for control characters, U+2028 and U+2029
// too, belongs to words. None of this crosses a line break: every function
// stays within one block.
#pragma once

#include <cstdint>

#include "core/document.h"

namespace doc {

enum class CharKind : unsigned char { Blank, Separator, Word };

CharKind KindOf(char32_t c);

// Ctrl+Right from `from`, before blockEnd: over a run of separators or of
// word characters (whichever is at `from`), then over blanks.
std::uint64_t NextWordStop(const Document& d, std::uint64_t from, std::uint64_t blockEnd);
// Ctrl+Left from `from`, after blockStart: back over blanks, then over a run
// of separators or of word characters.
std::uint64_t PreviousWordStop(const Document& d, std::uint64_t from, std::uint64_t blockStart);
// What a double-click at `offset` selects: back to the start of the word (or
// run of separators) at or before it, then on to its end; at the end of a
// block behind a blank or separator, nothing.
Range WordAt(const Document& d, std::uint64_t offset);

}  // namespace doc
