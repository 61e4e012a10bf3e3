// The byte rules of the editor text: how a file's bytes become the editor's
// text, how the editor's lines become bytes again, and how the editor's line
// list behaves, in plain forms: the document (document.h) keeps the editor's
// text itself, and the tests and fuzz targets hold it to these.
//
// Here the editor text is UTF-16, as Qt gives text, with one '\n' per line
// break. On disk a line break is CR LF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/linescan.h"
#include "core/progress.h"

namespace doc {
class Document;
}

namespace doctext {

// Writes the editor text of a file's bytes to `out`, which must have room for
// bytes.size() units, and returns the number of units written.
//  - CR LF, a lone CR and a lone LF each give one '\n'; LF CR gives two.
//  - The bytes are taken as UTF-8; a byte order mark is an ordinary character.
//  - Each maximal ill-formed subsequence (a byte that cannot start a sequence,
//    or a lead byte with the continuation bytes that fit it, cut short) gives
//    one '?', as the Unicode standard recommends for replacement.
//  - NUL and every other character stay as they are.
std::size_t DecodeForEditor(std::string_view bytes, char16_t* out);
std::u16string DecodeForEditor(std::string_view bytes);

// Appends the UTF-8 bytes of one editor line (no line break in it) to `out`.
// A lone surrogate gives '?'.
void EncodeLine(std::u16string_view line, std::string& out);

// Calls onLine with each of the file's lines as the editor's load splits them
// (CR LF, CR, LF; LF CR is two breaks; a line break at the very end starts no
// further line; every other byte, 0x1A too, stays in its line), as views into
// `bytes`.
template <typename OnLine>
void ForEachLine(std::string_view bytes, OnLine&& onLine) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
        // A large text is seldom in the cache, and the processor's own
        // prefetch stops at every 4 KiB page: asking for the bytes a KiB
        // ahead keeps the scan from waiting on memory at each page (about a
        // tenth of a sort of 50 MB). A prefetch past the end is harmless.
        __builtin_prefetch(p + 1024);
        const char* const stop = core::FindLineStop<false>(p, end);
        onLine(std::string_view(p, static_cast<std::size_t>(stop - p)));
        if (stop == end) break;
        p = stop + 1;
        if (*stop == '\r' && p < end && *p == '\n') ++p;
    }
}

// The same lines, gathered.
std::vector<std::string_view> SplitLines(std::string_view bytes);

// Reads the bytes of a document file. Throws core::Error with the message
// "Unable to open file "name"" (the name in double quotes).
std::string LoadFile(const std::string& name);
// The same in a buffer that is not cleared first (see core::FileBytes).
core::FileBytes LoadFileBytes(const std::string& name);
// The same straight into the editor's document, with no copy of the file in
// between; the document stays as it was when the file cannot be read, or when
// progress (told of every MiB read) stops the load with core::Cancelled.
// Returns the stamp of the file that was read, taken before its first byte.
core::FileStamp LoadFile(const std::string& name, doc::Document& document, const core::Progress& progress = {});
// Replaces the document file with `bytes`; the old file stays whole when
// anything fails. Throws core::Error: "Unable to create file "name"" when it
// cannot be created, "Stream write error" when writing fails.
void SaveFile(const std::string& name, std::string_view bytes);
// The same with what the document saves, span by span. progress hears of
// about every MiB written, out of the whole size; when it says stop,
// core::Cancelled is thrown and a replaced file keeps its old bytes, with no
// temporary file left (a pipe or device has what was written so far).
void SaveFile(const std::string& name, const doc::Document& document, const core::Progress& progress = {});

// The editor text is a list of blocks: the text split at every line break,
// so that the empty text is one empty block and a text that ends with a line
// break has an empty last block. The line list sees lines, not blocks:
//  - Count: the blocks, less an empty last block.
//  - Add(s): when the text is empty or ends with a line break (the last block
//    is empty), s and a line break are added at the end; otherwise a line
//    break, s and a line break. Returns the count before.
//  - Delete(i): removes line i and the break behind it; the last line of a
//    text without a final break loses only its characters.
inline std::size_t LineCount(std::size_t blocks, bool lastBlockEmpty) {
    return lastBlockEmpty ? blocks - 1 : blocks;
}
// Whether Delete(i) removes up to the start of the next block (true) or only
// the characters of block i (false).
inline bool DeleteTakesBreak(std::size_t i, std::size_t blocks) { return i + 1 < blocks; }

// The line list over a plain list of blocks: the reference model of the
// editor's line list, and what tests and the fuzzers compare the widget with.
class LineList {
public:
    LineList() : blocks_(1) {}
    // Loads a file's bytes as the editor does.
    explicit LineList(std::string_view bytes);

    std::size_t Count() const { return LineCount(blocks_.size(), blocks_.back().empty()); }
    const std::u16string& Get(std::size_t i) const { return blocks_[i]; }
    std::size_t Add(std::u16string_view s);
    void Delete(std::size_t i);
    void Clear() { blocks_.assign(1, {}); }
    // The bytes that saving writes: the lines with CR LF between them.
    std::string SaveBytes() const;

private:
    std::vector<std::u16string> blocks_;
};

}  // namespace doctext
