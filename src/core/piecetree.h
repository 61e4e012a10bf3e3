// The document's text as a piece table in a treap.
//
// Text lives in buffers that never move and never change once written: the
// loaded text (one buffer per GiB), decoded into memory or read where it
// lies in a mapped file (see MappedFile), and add buffers that only grow at
// their end, until what was added last can no longer be reached (an undone edit
// dropped by a new one): that end is given back or used again. A buffer in
// memory keeps the positions of its '\n' bytes (32-bit, as a buffer holds at
// most 1 GiB); one over a file only their count and a hash of where they
// stand at each of its marks (16 bytes a KiB), and finds those between two
// marks by reading that KiB when asked: for 10 GB of records 160 MB, where
// 4 bytes a line were 850 MB.
// A piece is a run of one buffer; the pieces sit in a treap (fixed
// seed, so runs repeat) whose nodes count the bytes and breaks of their
// subtree. Part of the document (document.h); no one else includes it.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/largememory.h"

namespace doc {
struct MemoryUse;
}
namespace core {
class BusGuard;
}

namespace doc::detail {

using SpanSink = std::function<void(std::string_view)>;

inline constexpr std::uint32_t kNil = 0xFFFFFFFFu;
// Output bytes per buffer: break positions fit in 32 bits with room to spare.
inline constexpr std::uint64_t kMaxBuffer = std::uint64_t{1} << 30;
// The decoder stores 16 bytes at a time; every buffer has this much spare.
inline constexpr std::size_t kSlack = 16;
// File bytes between two marks of a buffer over a file: what a read of its
// text decodes at most before the bytes it wants.
inline constexpr std::size_t kMarkStep = 1024;
// The smallest room worth decoding into; a buffer with less is closed.
inline constexpr std::size_t kMinRoom = 64 * 1024;
// The size a buffer is cut at: kMaxBuffer, smaller only in tests.
std::uint64_t LargestBuffer();
void SetLargestBuffer(std::uint64_t bytes);

struct TextFree {
    std::size_t bytes = 0;  // 0: memory of another buffer, not freed here
    void operator()(char* p) const {
        if (bytes > 0) core::FreeLarge(p, bytes);
    }
};
using TextMemory = std::unique_ptr<char[], TextFree>;

// A file mapped read-only whose bytes hold loaded text. Its text is not
// copied: a buffer over it keeps where the load rule's decoding of its bytes
// stands every KiB (its marks), and what is read of it is worked out from
// the nearest mark (or, in the usual layouts, from the offset itself), as
// runs of the file's own bytes (which the rule keeps; the LF of a CR LF is
// one of them) and the one-byte texts of what the rule replaces (a lone CR,
// a '?'). A mapping rather than reads into a cache: a span handed out must
// stay where it is until the next load, which bytes of a cache would not;
// the kernel's page cache is the bounded cache, its clean pages given back
// under pressure, and the process lets go of the pages it has read through.
//
// Another program may change the file meanwhile. Cut short, the pages behind
// its new end would raise SIGBUS: the process's guard (busguard.h) reads
// them as zeros instead and notes it; written in place, the mapping shows
// the new bytes. Either way the text read is no longer the one loaded:
// Intact() tells, from the guard and the file's size and time, so that
// nothing is saved from it unknowingly. A file replaced by a rename is no
// change: the mapping keeps the old file's bytes.
struct MappedFile {
    const unsigned char* bytes = nullptr;
    std::uint64_t size = 0;
    std::uint64_t mappedSize = 0;
    int fd = -1;  // the file itself, for its stamp
    std::int64_t modifiedNs = 0;
    bool exact = false;  // saving its whole text writes its bytes back (Decoded::exact)
    // A read found breaks other than those counted at load: changed, whatever
    // its stamp says.
    mutable std::atomic<bool> changed{false};
    std::unique_ptr<core::BusGuard> guard;
    MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();
    bool Intact() const;
};

// Where the decoding of a file-backed buffer's bytes stands at a chunk's
// start: text byte `text` of the buffer comes from byte `file` of the file
// counted from the buffer's start (a text byte comes from at most three
// bytes of the file, so a buffer's bytes of the file fit 32 bits), and
// `breaks` of the buffer's breaks lie before it.
// `hash` sums up where the breaks of its block (up to the next mark) stand
// (BlockHash), so that a read of the block can tell whether the file still
// holds them there.
struct Mark {
    std::uint32_t file = 0;
    std::uint32_t text = 0;
    std::uint32_t breaks = 0;
    std::uint32_t hash = 0;
};

// The hash of a block's breaks, one at a time in order: `at` counted from
// the block's first text byte.
inline std::uint32_t BlockHash(std::uint32_t hash, std::uint32_t at) {
    return (std::rotl(hash, 7) ^ (at + 1)) * 0x9E3779B1u;
}

// The blocks of a buffer over a file whose breaks are kept in memory, so that
// every answer about them stays the same whatever the file's bytes do: a
// block an edit cut (the pieces' counts were taken from those breaks), and
// a block whose bytes no longer held the breaks counted at load, which
// stands from then on as its count of breaks at its end. Few blocks, 2 bytes
// a break and some 40 a block: for records, about what 4 bytes a line of
// those blocks would be.
struct PinnedBlocks {
    std::mutex lock;
    std::atomic<std::uint32_t> epoch{0};  // one more with each block pinned (the threads' caches)
    // A bit a mark, set once its block is pinned: blocks that are not are
    // read without the lock. Made with the first block pinned.
    std::atomic<const std::atomic<std::uint64_t>*> bits{nullptr};
    std::unique_ptr<std::atomic<std::uint64_t>[]> bitWords;
    std::size_t bitCount = 0;
    std::unordered_map<std::uint32_t, std::uint32_t> at;  // mark index -> its first break in `breaks`
    std::vector<std::uint16_t> breaks;                      // from the block's first text byte
};

// One step through a file's bytes from `at`: the bytes [at, keptEnd) stand in
// the text as they are; at keptEnd (unless it is the file's end) a sequence
// of `replaced` bytes stands as the one byte `by`. The kept run stops once it
// reaches `enough` (it may go past by the rest of a character).
struct FileRun {
    std::uint64_t keptEnd = 0;
    std::uint32_t replaced = 0;
    char by = 0;
};
FileRun NextFileRun(const MappedFile& file, std::uint64_t at, std::uint64_t enough);
// Static one-byte texts for what the load rule puts in place of bytes.
std::string_view ReplacementText(char by);
// Static text of up to n '?' (at least one).
std::string_view ReplacementRun(std::uint64_t n);

struct Buffer {
    TextMemory data;  // empty for a buffer over a file
    std::uint32_t size = 0, capacity = 0;
    // Positions of its '\n', ascending; empty for a buffer over a file,
    // whose marks count them.
    std::vector<std::uint32_t, core::LargeAllocator<std::uint32_t>> breaks;
    // Where the buffer's bytes stand in the order all bytes were stored in
    // (the loaded text, then every addition in turn): bytes next to each
    // other there were stored together, whatever buffer holds them.
    std::uint64_t base = 0;
    // The memory came from the kernel in pages (core::AllocateLarge), which
    // can be given back one by one.
    bool mapped = data.get_deleter().bytes >= core::kMappedFrom;
    // Set: the text is the decoding of the file's bytes from fileStart on,
    // with a mark at least every kMarkStep bytes of the file.
    std::shared_ptr<const MappedFile> file;
    std::uint64_t fileStart = 0;
    std::vector<Mark, core::LargeAllocator<Mark>> marks;
    std::uint32_t fileBreaks = 0;  // the breaks of a buffer over a file
    // Of a buffer over a file, from the load: its text before its first
    // break, after its last, and its longest line between two (no breaks:
    // head is its size), so that long lines are found without reading the
    // text (the view lays out lines longer than a segment in pieces).
    std::uint32_t lineHead = 0, lineTail = 0, longestLine = 0;
    std::uint64_t id = 0;          // a buffer over a file's own, never another's (BreakAt's cache)
    std::unique_ptr<PinnedBlocks> pinned;  // of a buffer over a file
    // How its text lies in the file, when as simply as most files have it:
    // Verbatim, byte for byte (no CR, valid UTF-8); CrLf, so except that
    // each '\n' is CR LF there. Then where a text byte stands in the file
    // follows from its offset and the breaks before it, without a scan.
    enum class Layout : std::uint8_t { Mixed, Verbatim, CrLf } layout = Layout::Mixed;

    explicit Buffer(std::uint64_t cap);
    // Text read from the file where it lies, from byte `start` of it.
    Buffer(std::shared_ptr<const MappedFile> mapped, std::uint64_t start);
    // The room of another buffer, from `at` on (see PieceTree::ForgetStoredFrom).
    Buffer(const Buffer& owner, std::uint32_t at);
    std::uint32_t Room() const { return capacity - size; }
    std::uint32_t BreakTotal() const { return file ? fileBreaks : static_cast<std::uint32_t>(breaks.size()); }
    // Copies bytes in (they must fit) and notes their breaks.
    void Append(const char* bytes, std::uint32_t n);
};

struct Piece {
    std::uint32_t buffer = 0, start = 0, length = 0;
    // Its breaks: the buffer's breaks [firstBreak, +breaks) (BreakAt).
    std::uint32_t firstBreak = 0, breaks = 0;
};

struct Node {
    Piece piece;
    std::uint32_t left = kNil, right = kNil;
    std::uint32_t priority = 0;
    std::uint64_t bytes = 0, breaks = 0;  // of the subtree
};

std::uint64_t SumBreaks(std::span<const Piece> pieces);
// Reads through a mapped file let go of its pages every so many bytes: they
// stay in the page cache and come back when read again (a span's bytes stay
// where they are), but the process does not hold the whole file when it has
// read it all once (a save, a search, a hash of the text).
inline constexpr std::uint64_t kReleaseStep = std::uint64_t{32} << 20;
// A read of this much or more lets go of its pages when it ends; what is
// shown, a few KiB, stays.
inline constexpr std::uint64_t kReleaseTail = std::uint64_t{1} << 20;
// Files smaller than this keep their pages: reading them back costs more
// (a save of 50 MB a third more) than what they hold.
inline constexpr std::uint64_t kReleaseFrom = std::uint64_t{256} << 20;
// Lets go of the whole pages of the file in [from, to) (none of a file
// smaller than kReleaseFrom); returns where that ended.
std::uint64_t ReleaseFilePages(const MappedFile& file, std::uint64_t from, std::uint64_t to);

// Has the pages of [from, to) of a file whose pages are let go of mapped in
// one call, before the system copies them out (a write of them would fault
// them in a page at a time).
void PrefaultFilePages(const MappedFile& file, std::uint64_t from, std::uint64_t to);

// The last mark of a buffer over a file at or before its text byte `text`.
const Mark* MarkBefore(const Buffer& buf, std::uint32_t text);
// Where the bytes of text byte `text` of a buffer over a file begin in the
// file (text == size: where the buffer's bytes end).
std::uint64_t FileOffsetOf(const Buffer& buf, std::uint32_t text);

// The breaks of a buffer before its text byte `text`, and where its break
// number k (< BreakTotal()) is: in memory, from its positions; over a file,
// from the nearest mark and a read of the KiB of the file after it, the
// breaks found kept for the next calls (a few KiB a thread: a line's start,
// end and bytes are read from the same KiB). A block read is checked
// against its mark's count and hash; one that fails (another program wrote
// over the file) marks the file changed and stands, from then on, as its
// count of breaks at the block's end (PinnedBlocks): whatever the file's
// bytes do, every answer agrees with every other.
std::uint32_t BreakRank(const Buffer& buf, std::uint32_t text);
std::uint32_t BreakAt(const Buffer& buf, std::uint32_t k);
// Keeps the breaks of the block of a buffer over a file that holds text byte
// `text` in memory (an edit cuts a piece there).
void PinBlock(const Buffer& buf, std::uint32_t text);
// Calls sink(position) for each break of a buffer over a file in [from, to),
// as BreakAt finds them.
void FileBreaks(const Buffer& buf, std::uint32_t from, std::uint32_t to, const std::function<void(std::uint32_t)>& sink);

// Calls sink with the text [from, to) of a buffer over a file, as runs of
// the file's bytes and the texts of what the rule replaced.
template <typename Sink>
void FileSpans(const Buffer& buf, std::uint32_t from, std::uint32_t to, Sink& sink) {
    const MappedFile& file = *buf.file;
    std::uint64_t f, t;
    if (buf.layout != Buffer::Layout::Mixed) {
        // Every sequence is valid there: from inside one, back to its lead.
        f = FileOffsetOf(buf, from);
        t = from;
        for (int i = 0; i < 3 && t > 0 && (file.bytes[f] & 0xC0) == 0x80; ++i) --f, --t;
    } else {
        const Mark* const mark = MarkBefore(buf, from);
        f = buf.fileStart + mark->file;
        t = mark->text;
    }
    // A long read lets go of the pages behind it, as the load does, and of
    // the rest at its end: a reader that comes a few MiB at a time (the
    // journal summing up the text) would else keep the whole file.
    std::uint64_t released = f;
    while (t < to) {
        if (f - released >= kReleaseStep) released = ReleaseFilePages(file, released, f);
        const FileRun run = NextFileRun(file, f, f + (to - t));
        const std::uint64_t kept = run.keptEnd - f;
        const std::uint64_t a = std::max<std::uint64_t>(t, from), b = std::min<std::uint64_t>(t + kept, to);
        if (a < b) sink(std::string_view(reinterpret_cast<const char*>(file.bytes) + f + (a - t), b - a));
        t += kept;
        f = run.keptEnd;
        if (t >= to) break;
        if (run.replaced == 0) {
            // The file's end before the text's: only a file written over
            // since (its bytes now read shorter). The rest stands as '?'.
            for (std::uint64_t a = std::max<std::uint64_t>(t, from); a < to;) {
                const std::string_view marks = ReplacementRun(to - a);
                sink(marks);
                a += marks.size();
            }
            break;
        }
        if (run.by == '\n' && run.replaced == 2) {
            // CR LF: the LF is the file's own, and starts the next run with
            // the line after it, a span a line rather than two.
            ++f;
            continue;
        }
        if (t >= from) sink(ReplacementText(run.by));
        ++t;
        f += run.replaced;
    }
    if (f - released >= kReleaseTail) ReleaseFilePages(file, released, f);
}

// Appends a piece, joining it to the last one when it continues it in the
// same buffer (typing, and removing what was typed, stay one piece).
void PushPiece(std::vector<Piece>& pieces, const Piece& p);

class PieceTree {
public:
    PieceTree() = default;
    PieceTree(PieceTree&&) noexcept = default;
    PieceTree& operator=(PieceTree&&) noexcept = default;

    std::uint64_t Size() const { return Bytes(root_); }
    std::uint64_t BreakCount() const { return Breaks(root_); }
    std::uint64_t PieceCount() const { return liveNodes_; }

    // --- reading
    std::uint64_t LineStart(std::uint64_t line) const;  // line <= BreakCount()
    std::uint64_t BreaksBeforeOffset(std::uint64_t offset) const;
    bool EndsWithBreakOrEmpty() const;
    // Whether the text from pos on starts with bytes.
    bool TextAtEquals(std::uint64_t pos, std::string_view bytes) const;
    // Whether file holds exactly what a save of the text writes (each '\n'
    // as CR LF), so that it loads as the text itself.
    bool SavesAs(std::string_view file) const;
    void ForEachBreak(std::uint64_t from, std::uint64_t to, const std::function<void(std::uint64_t)>& sink) const;
    // sink(span) for the text of [from, to), in order.
    template <typename Sink>
    void Spans(std::uint64_t from, std::uint64_t to, Sink& sink) const {
        auto span = [&](const Piece& p, std::uint64_t start, std::uint64_t a, std::uint64_t b) {
            const Buffer& buf = buffers_[p.buffer];
            const auto at = static_cast<std::uint32_t>(p.start + (a - start));
            if (buf.file)
                FileSpans(buf, at, at + static_cast<std::uint32_t>(b - a), sink);
            else
                sink(std::string_view(buf.data.get() + at, b - a));
        };
        Pieces(root_, 0, from, to, span);
    }
    void PieceSpans(std::span<const Piece> pieces, const SpanSink& sink) const;
    // The whole text for a save: raw(bytes) for the pieces read from a file
    // whose text saves as its bytes, those bytes in the file (what saving
    // them writes, CR LF and all, not a copy); text(span) for the others,
    // as Spans gives them.
    template <typename Text, typename Raw>
    void SaveSpans(Text& text, Raw& raw) const {
        auto piece = [&](const Piece& p, std::uint64_t start, std::uint64_t a, std::uint64_t b) {
            const Buffer& buf = buffers_[p.buffer];
            const auto from = static_cast<std::uint32_t>(p.start + (a - start));
            const auto to = static_cast<std::uint32_t>(from + (b - a));
            if (!buf.file)
                text(std::string_view(buf.data.get() + from, to - from));
            else if (!buf.file->exact)
                FileSpans(buf, from, to, text);
            else {
                // In steps, each let go of once written.
                const std::uint64_t at = FileOffsetOf(buf, from), end = FileOffsetOf(buf, to);
                for (std::uint64_t a = at; a < end;) {
                    const std::uint64_t b = std::min(end, a + kReleaseStep);
                    PrefaultFilePages(*buf.file, a, b);
                    raw(std::string_view(reinterpret_cast<const char*>(buf.file->bytes) + a, b - a));
                    ReleaseFilePages(*buf.file, a, b);
                    a = b;
                }
            }
        };
        Pieces(root_, 0, 0, Size(), piece);
    }

    // --- editing
    // Puts bytes into the add buffers and returns the pieces that hold them.
    std::vector<Piece> AddBytes(std::string_view bytes);
    // Takes buffers over a file (IndexFile's) as bytes stored now, not
    // copied; returns the pieces that hold them, a buffer each.
    std::vector<Piece> AddFile(std::vector<Buffer>&& buffers);
    // Replaces [offset, offset + length) with the pieces; adds what it took
    // out to *removed.
    // Out of memory (std::bad_alloc), the text is left as it was.
    void ReplaceRange(std::uint64_t offset, std::uint64_t length, std::span<const Piece> pieces,
                      std::vector<Piece>* removed);
    // Room for `more` nodes beyond the live ones (a replacement of n pieces
    // takes n + 4 at most, its undoing included), and for a cut's path.
    void ReserveNodes(std::size_t more);
    // Undoes the ReplaceRange just made (its offset, the length of what it
    // put in, the pieces it removed) with the memory that one set aside, or
    // makes a replacement ReserveNodes made room for: does not throw.
    void ReplaceBack(std::uint64_t offset, std::uint64_t length, std::span<const Piece> pieces) noexcept {
        ReplaceRange(offset, length, pieces, nullptr, false);
    }
    // Every byte stored from `from` on (Buffer::base order) can be reached no
    // more: its memory is given back or used for what is added next.
    void ForgetStoredFrom(std::uint64_t from);
    // Puts a freshly loaded text in place of everything; returns the old
    // text, which stays readable until the returned tree goes.
    PieceTree Install(std::vector<Buffer>&& loaded);

    // --- about pieces kept elsewhere (the history)
    // Where the piece's first byte stands in the order of storing.
    std::uint64_t StoredAt(const Piece& p) const { return buffers_[p.buffer].base + p.start; }
    // Whether piece b's bytes were stored right after piece a's.
    bool StoredNext(const Piece& a, const Piece& b) const { return StoredAt(a) + a.length == StoredAt(b); }
    char LastByteOf(const Piece& p) const;
    std::uint64_t StorageEnd() const { return storageEnd_; }

    // Whether every file the text is read from is as it was loaded.
    bool SourcesIntact() const;
    // False only when no line of the text is longer than n bytes, as far
    // as the loaded files' lines tell without reading the text; true when a
    // line may be (or the text is not wholly as loaded from files).
    bool MayHoldLineLongerThan(std::uint64_t n) const;
    // The mapped file `bytes` lie in, and where: for bytes SaveSpans gave as
    // a file's own. Null when they lie in none.
    const MappedFile* FileOf(std::string_view bytes, std::uint64_t& offset) const;

    // --- checks: throw std::logic_error saying what is wrong
    void CheckInvariants() const;
    // The piece is not empty, lies inside its buffer and counts its breaks right.
    void CheckPiece(const Piece& p) const;
    void AddMemory(MemoryUse& m) const;

private:
    std::uint64_t Bytes(std::uint32_t t) const { return t == kNil ? 0 : nodes_[t].bytes; }
    std::uint64_t Breaks(std::uint32_t t) const { return t == kNil ? 0 : nodes_[t].breaks; }
    void ReplaceRange(std::uint64_t offset, std::uint64_t length, std::span<const Piece> pieces,
                      std::vector<Piece>* removed, bool reserve);
    void Pull(std::uint32_t t);
    std::uint32_t NewNode(const Piece& piece);
    void FreeTree(std::uint32_t t);
    std::uint32_t Merge(std::uint32_t a, std::uint32_t b);
    std::uint32_t BreaksBefore(const Piece& p, std::uint32_t k) const;
    void Split(std::uint32_t t, std::uint64_t offset, std::uint32_t& l, std::uint32_t& r);
    void CutAt(std::uint64_t offset);
    void Collect(std::uint32_t t, std::vector<Piece>& out) const;
    std::uint32_t Build(std::span<const Piece> pieces);
    std::uint32_t Join(std::uint32_t a, std::uint32_t b);
    void NewAddBuffer(std::uint64_t want);
    void CheckNode(std::uint32_t t, std::uint64_t& seen) const;
    void CheckFileBuffer(const Buffer& b) const;

    // Calls fn(piece, pieceStart, a, b) for each piece that overlaps [from,
    // to), in order; [a, b) is the overlap, as offsets of the text.
    template <typename Fn>
    void Pieces(std::uint32_t t, std::uint64_t base, std::uint64_t from, std::uint64_t to, Fn& fn) const {
        while (t != kNil) {
            const Node& n = nodes_[t];
            const std::uint64_t start = base + Bytes(n.left);
            const std::uint64_t end = start + n.piece.length;
            if (from < start) Pieces(n.left, base, from, to, fn);
            const std::uint64_t a = std::max(from, start), b = std::min(to, end);
            if (a < b) fn(n.piece, start, a, b);
            if (to <= end) return;
            base = end;
            t = n.right;
        }
    }

    std::vector<Buffer> buffers_;
    std::uint32_t addBuffer_ = kNil;  // the buffer typed bytes go to
    std::vector<Node> nodes_;
    std::uint32_t freeNodes_ = kNil;  // a list through Node::left
    std::uint64_t liveNodes_ = 0;
    std::uint32_t root_ = kNil;
    std::uint64_t seed_ = 0x5EED;
    std::vector<std::uint32_t> path_;  // scratch for CutAt
    std::uint64_t storageEnd_ = 0;     // Buffer::base of the next byte stored
    std::size_t loadedBuffers_ = 0;    // the first buffers, which hold the loaded text
};

}  // namespace doc::detail
