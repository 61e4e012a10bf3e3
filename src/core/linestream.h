// The one line reader: a file's lines as the editor's load splits them, or
// as the record commands read them, from bytes in memory or a chunk at a time
// from a descriptor, so that a file of any size is read in bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/linescan.h"

namespace editorfile {

// Which bytes end what. Editor: the editor's load, where every byte that is
// no line end is content. Records: the record reader's, where the first 0x1A
// ends the data and nothing behind it is read.
enum class LineRules { Editor, Records };

// A piece of a line: the whole line, or, for a line longer than the reader's
// chunk, one part of it. lineEnds is true on the last piece of every line.
struct LinePiece {
    std::string_view bytes;
    bool lineEnds = false;
};

// The rules are those of SplitLines: CR LF, a lone CR and a lone LF each end a
// line (LF CR is two ends); a line end as the last byte starts no further
// line; every other byte, NUL too, is line content, and so is 0x1A under the
// editor's rules (under the record reader's the first 0x1A ends the data).
// A CR at the end of one read and an LF at the start
// of the next are one line end.
//
// A line longer than the chunk comes in pieces, and its first piece holds at
// least chunkSize bytes: a rule that looks at a line's first bytes (the score
// digits sit at 31, 34, 37) can always look at the first piece alone.
class LineStream {
public:
    // Small enough that a chunk, the bytes it was read from and the bytes
    // it is copied to stay in a core's second-level cache together.
    static constexpr std::size_t kDefaultChunkSize = std::size_t{256} << 10;
    static constexpr std::size_t kMinChunkSize = 64;

    // Reads from fd, from where it stands; fd stays open and the caller's,
    // and name, what it was opened as, is what a failed read names. A chunk
    // size below kMinChunkSize is taken as kMinChunkSize.
    LineStream(int fd, std::string name, std::size_t chunkSize = kDefaultChunkSize,
               LineRules rules = LineRules::Editor);
    // Splits bytes that are in memory already (a mapped file, say), which
    // must outlive the stream; every line comes whole, as one piece.
    explicit LineStream(std::string_view bytes, LineRules rules = LineRules::Editor);
    // The bytes in memory, then what fd reads from where it stands: a mapped
    // file whose size was taken before it grew, or one whose size is not its
    // length (/proc). A line that runs on behind the bytes in memory comes in
    // pieces when it is longer than the chunk.
    LineStream(std::string_view bytes, int fd, std::string name, std::size_t chunkSize = kDefaultChunkSize,
               LineRules rules = LineRules::Editor);
    // Reads the bytes [from, to) of the file fd, or from `from` to its end
    // when to is kToEnd, without moving fd's position: the stretches of one
    // file can be read side by side.
    static constexpr std::uint64_t kToEnd = ~std::uint64_t{0};
    LineStream(int fd, std::string name, std::uint64_t from, std::uint64_t to,
               std::size_t chunkSize = kDefaultChunkSize, LineRules rules = LineRules::Editor);
    LineStream(const LineStream&) = delete;  // data_ may point into buffer_
    LineStream& operator=(const LineStream&) = delete;

    // The next piece, valid until the next call; false when the data is at its
    // end. Throws core::OsError{Read} when a read fails.
    bool Next(LinePiece& piece) {
        // Inline for the common case, a whole line with its line end in the
        // buffer: a million short lines should not cost a million calls.
        if (!skipLF_) {
            const char* next = data_ + begin_;
            std::string_view line;
            if (TakeWholeLine(next, data_ + end_, line)) {
                piece = {line, true};
                begin_ = static_cast<std::size_t>(next - data_);
                inLine_ = false;
                return true;
            }
        }
        return NextAcrossReads(piece);
    }

    // Calls onLine with each whole line that is in the buffer now, as Next
    // would give them, in a loop of its own: the stream's state is kept in
    // registers rather than stored and reloaded around every line. Returns
    // at the first line that Next must finish (one that runs on behind the
    // bytes read so far), so the caller goes on with Next. In the middle of
    // a line that came in pieces it takes nothing: a piece is returned only
    // with every byte read so far.
    template <typename OnLine>
    void ForWholeLines(OnLine&& onLine) {
        if (skipLF_) return;
        const char* next = data_ + begin_;
        const char* const end = data_ + end_;
        std::string_view line;
        // Bytes in memory (a large text) are seldom in the cache, and the
        // processor's own prefetch stops at every 4 KiB page: asking for the
        // bytes a KiB ahead keeps the scan from waiting on memory at each
        // page. A prefetch past the end is harmless.
        for (;;) {
            __builtin_prefetch(next + 1024);
            if (!TakeWholeLine(next, end, line)) break;
            onLine(line);
        }
        begin_ = static_cast<std::size_t>(next - data_);
    }

    // Under the record reader's rules: whether the data ended at a 0x1A.
    bool MetEndOfData() const { return metEndOfData_; }

private:
    // The line that starts at next, when its line end is before end, and
    // next moved behind that line end; false for a line that may run on
    // behind end (a CR as the last byte may be the first half of a CR LF).
    static bool TakeWholeLine(const char*& next, const char* end, std::string_view& line) {
        const char* const brk = core::FindLineStop<false>(next, end);
        if (brk == end || (*brk == '\r' && brk + 1 == end)) return false;
        line = std::string_view(next, static_cast<std::size_t>(brk - next));
        next = brk + 1;
        if (*brk == '\r' && *next == '\n') ++next;
        return true;
    }

    bool NextAcrossReads(LinePiece& piece);
    bool Fill();

    // Ends the data at the first 0x1A among the bytes from `from` on, under
    // the record reader's rules.
    void CutAtEndOfData(std::size_t from);

    int fd_ = -1;
    std::string name_;
    LineRules rules_;
    std::size_t bufferSize_ = 0;
    // What is read goes here, unless the bytes are in memory. Not zeroed: a
    // small file touches only the pages it fills.
    std::unique_ptr<char[]> buffer_;
    const char* data_;       // buffer_'s bytes, or the bytes in memory (inMemory_)
    std::size_t capacity_;   // how many bytes data_ can hold
    std::size_t begin_ = 0;  // first byte not returned yet
    std::size_t end_ = 0;    // end of the bytes read so far
    bool eof_ = false;
    bool metEndOfData_ = false;
    bool positional_ = false;  // reads [at_, to_) with pread
    std::uint64_t at_ = 0, to_ = kToEnd;
    bool inMemory_ = false;  // data_ is the caller's bytes, not buffer_
    bool skipLF_ = false;    // the last line ended with CR: an LF next belongs to it
    bool inLine_ = false;    // a piece of an unfinished line was returned
};

}  // namespace editorfile
