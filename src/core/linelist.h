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
#include "core/files.h"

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

// Lines for one LinesAddAll gathered in an unnamed temporary file rather
// than in memory, for a result as large as its file ("Выбор по маске"):
// AddTo makes the edit LinesAddAll makes of them, the text then held once,
// as the document's own. Without a file (none could be made) they are held
// in memory, already as the text they add.
class SpooledLines {
public:
    // spool: open for reading and writing, or none; name: its folder, for
    // the message when it cannot be written.
    SpooledLines(core::Fd spool, std::string name);
    // Throws core::OsError{Write} when the file cannot be written.
    void Add(std::string_view line);
    bool Empty() const { return lines_ == 0; }
    // Then empty. Throws core::OsError{Read} when the file cannot be read
    // back, std::bad_alloc when the text does not fit; the document is as
    // it was then.
    void AddTo(Document& doc);

private:
    void Write();
    core::Fd spool_;
    std::string name_;
    std::string buffer_;  // the text not written yet
    std::uint64_t lines_ = 0, written_ = 0;
};

// The bytes saving writes: the blocks with CR LF between them and nothing
// added at the end (the text "a\nb\n" saves as "a\r\nb\r\n"). Handed out as
// spans, for the core's output file.
void ForEachSaveSpan(const Document& doc, const std::function<void(std::string_view)>& sink);
std::string SaveBytes(const Document& doc);  // convenience

}  // namespace doc
