// The editor text in plain forms that tests and fuzz targets hold the
// editor's document and window to: how a file's bytes become the editor's
// text, how the editor's lines become bytes again, and how the editor's line
// list behaves. None of this is the program's code: the program loads and
// saves through the core's document (core/editorfile.h, core/document.h).
//
// Here the editor text is UTF-16, as Qt gives text, with one '\n' per line
// break. On disk a line break is CR LF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace model {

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

// The file's lines as the editor's load splits them (CR LF, CR, LF; LF CR is
// two breaks; a line break at the very end starts no further line; every
// other byte, 0x1A too, stays in its line), as views into `bytes`.
std::vector<std::string_view> SplitLines(std::string_view bytes);

// The editor text is a list of blocks: the text split at every line break,
// so that the empty text is one empty block and a text that ends with a line
// break has an empty last block. The line list sees lines, not blocks:
//  - Count: the blocks, less an empty last block.
//  - Add(s): when the text is empty or ends with a line break (the last block
//    is empty), s and a line break are added at the end; otherwise a line
//    break, s and a line break. Returns the count before.
//  - Delete(i): removes line i and the break behind it; the last line of a
//    text without a final break loses only its characters.
class LineList {
public:
    LineList() : blocks_(1) {}
    // Loads a file's bytes as the editor does.
    explicit LineList(std::string_view bytes);

    std::size_t Count() const { return blocks_.back().empty() ? blocks_.size() - 1 : blocks_.size(); }
    const std::u16string& Get(std::size_t i) const { return blocks_[i]; }
    std::size_t Add(std::u16string_view s);
    void Delete(std::size_t i);
    void Clear() { blocks_.assign(1, {}); }
    // The bytes that saving writes: the lines with CR LF between them.
    std::string SaveBytes() const;

private:
    std::vector<std::u16string> blocks_;
};

}  // namespace model
