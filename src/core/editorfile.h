// The editor's files: opening a file into the editor's document and saving
// the document (Открыть, Сохранить как), with the messages the window shows
// when either fails, and the editor's line split of a file's bytes (the
// split that LineStream makes under the editor's rules, which the sort
// goes by). The document (document.h) keeps the text itself and its save
// format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.h"
#include "core/linescan.h"
#include "core/progress.h"

namespace doc {
class Document;
}

namespace editorfile {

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

// Reads the bytes of a document file into a buffer that is not cleared first
// (see core::FileBytes). Throws core::Error with the message
// "Unable to open file "name"" (the name in double quotes).
core::FileBytes LoadFileBytes(const std::string& name);
// The same straight into the editor's document, with no copy of the file in
// between; the document stays as it was when the file cannot be read, or when
// progress (told of every MiB read) stops the load with core::Cancelled.
// Returns the stamp of the file that was read, taken before its first byte.
core::FileStamp LoadFile(const std::string& name, doc::Document& document, const core::Progress& progress = {});
// The head of a regular file of `from` bytes or more, for its first screen
// while the whole file is indexed: up to `most` bytes, cut after the last
// line break among them (all of them when there is none), and the file's
// size. None for a smaller file or anything that cannot be read so; a load
// of the file says what is wrong with it.
struct FileHead {
    std::string bytes;
    std::uint64_t fileSize = 0;
};
std::optional<FileHead> ReadHead(const std::string& name, std::uint64_t from, std::size_t most);
// Replaces the document file with what the document saves, span by span; the
// old file stays whole when anything fails. Throws core::Error: "Unable to
// create file "name"" when it cannot be created, "Stream write error" when
// writing fails. progress hears of about every MiB written, out of the whole
// size; when it says stop, core::Cancelled is thrown and a replaced file keeps
// its old bytes, with no temporary file left (a pipe or device has what was
// written so far).
void SaveFile(const std::string& name, const doc::Document& document, const core::Progress& progress = {});

}  // namespace editorfile
