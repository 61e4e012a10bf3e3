// The editor's line list over a document (what the window's handlers use
// as `Lines`) and the bytes a save writes: the program's rules over the
// text, kept out of the document itself.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/document.h"

namespace doc {

// The list sees lines, not blocks:
//  LinesCount: the blocks, less an empty last block (the empty text has
//    0 lines; "a\n" has 1; "a\nb" has 2).
//  LinesGet(i): line i's bytes (as saving writes them); out of range throws
//    std::out_of_range.
//  LinesAdd(s): when the text is empty or ends with '\n', appends s + '\n';
//    otherwise '\n' + s + '\n'; s is taken as a file line's bytes (invalid
//    UTF-8 becomes '?', any CR/LF in it become breaks as Load makes them).
//    Returns the count before. One edit and one undo step.
//  LinesAddAll(lines): the same as adding each in turn, in one edit and
//    one undo step.
//  LinesDelete(i): removes line i and the break behind it; the last line
//    of a text without a final break loses only its bytes.
//  LinesClear: empties the text; on an empty text it is no change
//    (Modified stays).
std::uint64_t LinesCount(const Document& doc);
std::string LinesGet(const Document& doc, std::uint64_t i);
std::uint64_t LinesAdd(Document& doc, std::string_view line);
void LinesAddAll(Document& doc, std::span<const std::string_view> lines);
void LinesDelete(Document& doc, std::uint64_t i);
void LinesClear(Document& doc);

// The bytes saving writes: the blocks with CR LF between them and nothing
// added at the end (the text "a\nb\n" saves as "a\r\nb\r\n"). Handed out as
// spans, for the core's output file.
void ForEachSaveSpan(const Document& doc, const std::function<void(std::string_view)>& sink);
std::string SaveBytes(const Document& doc);  // convenience

}  // namespace doc
