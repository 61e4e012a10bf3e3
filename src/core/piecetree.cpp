// The piece table's tree, its buffers and their line index.
#include "core/piecetree.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <stdexcept>
#include <string>
#include <utility>

#include "core/busguard.h"
#include "core/document.h"
#include "core/utf8.h"

namespace doc::detail {
namespace {

std::uint64_t g_largestBuffer = kMaxBuffer;

std::uint64_t SplitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

TextMemory AllocateText(std::size_t bytes) {
    return TextMemory(static_cast<char*>(core::AllocateLarge(bytes)), TextFree{bytes});
}

[[noreturn]] void Fail(const std::string& what) { throw std::logic_error("doc::Document: " + what); }

// Edits at any byte may have split a character; only well-formed bytes
// load as they stand. Mostly ASCII: a word at a time.
bool IsWellFormedUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const core::Utf8Step step = core::NextUtf8(p, end);
        if (!step.valid) return false;
        p += step.length;
    }
    return true;
}

}  // namespace

std::uint64_t LargestBuffer() { return g_largestBuffer; }
void SetLargestBuffer(std::uint64_t bytes) {
    g_largestBuffer = bytes == 0 ? kMaxBuffer : std::clamp<std::uint64_t>(bytes, kMinRoom, kMaxBuffer);
}

// ---------------------------------------------------------------------------
// Buffers and pieces.

Buffer::Buffer(std::uint64_t cap) : data(AllocateText(cap + kSlack)), capacity(static_cast<std::uint32_t>(cap)) {}

Buffer::Buffer(std::shared_ptr<const MappedFile> mapped, std::uint64_t start)
    : data(nullptr, TextFree{0}), file(std::move(mapped)), fileStart(start) {
    static std::atomic<std::uint64_t> ids{0};
    id = ++ids;
}

MappedFile::MappedFile() = default;

MappedFile::~MappedFile() {
    guard.reset();
    if (mappedSize > 0) munmap(const_cast<unsigned char*>(bytes), mappedSize);
    if (fd >= 0) close(fd);
}

bool MappedFile::Intact() const {
    if (guard && guard->Faulted()) return false;
    if (fd < 0) return true;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    const std::int64_t modified = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    return static_cast<std::uint64_t>(st.st_size) == size && modified == modifiedNs;
}

std::string_view PieceTree::WholeFile() const {
    if (root_ == kNil || buffers_.empty() || !buffers_[0].file || liveNodes_ > buffers_.size()) return {};
    const MappedFile* const file = buffers_[0].file.get();
    if (!file->exact) return {};
    std::vector<Piece> pieces;
    Collect(root_, pieces);
    std::uint32_t next = 0;
    for (const Piece& p : pieces) {
        // Collect joins pieces that continue each other: one per buffer.
        const Buffer& b = buffers_[p.buffer];
        if (p.buffer != next || b.file.get() != file || p.start != 0 || p.length != b.size) return {};
        ++next;
    }
    if (next == 0 || (next < buffers_.size() && buffers_[next].file.get() == file)) return {};
    return {reinterpret_cast<const char*>(file->bytes), file->size};
}

bool PieceTree::SourcesIntact() const {
    const MappedFile* last = nullptr;
    for (const Buffer& b : buffers_) {
        if (!b.file || b.file.get() == last) continue;
        last = b.file.get();
        if (!last->Intact()) return false;
    }
    return true;
}

std::string_view ReplacementText(char by) {
    static const char kBreak[] = "\n", kMark[] = "?";
    return by == '\n' ? std::string_view(kBreak, 1) : std::string_view(kMark, 1);
}

// The rule as the decoder applies it (docload.cpp), read only: an ASCII byte
// other than CR stays, so does a valid UTF-8 sequence; CR LF and a lone CR
// become '\n'; a maximal ill-formed subsequence becomes '?'. Eight bytes a
// step while none is a CR or above 0x7F.
FileRun NextFileRun(const MappedFile& file, std::uint64_t at, std::uint64_t enough) {
    const unsigned char* const begin = file.bytes;
    const unsigned char* const end = begin + file.size;
    const unsigned char* p = begin + at;
    const unsigned char* const stop = begin + std::min(enough, file.size);
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    while (p < stop) {
#if defined(__SSE2__)
        const __m128i cr = _mm_set1_epi8('\r');
        while (stop - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const auto stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), v)));
            if (stops != 0) {
                p += std::countr_zero(stops);
                break;
            }
            p += 16;
        }
        if (p >= stop) break;
#endif
        if (stop - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            const std::uint64_t x = w ^ (kOnes * '\r');
            if (((w | ((x - kOnes) & ~x)) & kHigh) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char b = *p;
        if (b == '\r') {
            const std::uint32_t n = p + 1 < end && p[1] == '\n' ? 2 : 1;
            return {static_cast<std::uint64_t>(p - begin), n, '\n'};
        }
        if (b < 0x80) {
            ++p;
            continue;
        }
        const core::Utf8Step step = core::NextUtf8(p, end);
        if (!step.valid) return {static_cast<std::uint64_t>(p - begin), static_cast<std::uint32_t>(step.length), '?'};
        p += step.length;
    }
    return {static_cast<std::uint64_t>(p - begin), 0, 0};
}

namespace {

// In an ascending run of n values spread about evenly over [0, range): the
// count of those for which atOrBefore holds (a prefix). A guess from the
// value's share, then steps out from it, doubling, and a binary search in
// the last step: a binary search over all would miss the cache at most of
// its steps, in line indexes of many MiB.
template <typename AtOrBefore>
std::size_t SpreadPrefix(std::size_t n, std::uint64_t value, std::uint64_t range, AtOrBefore atOrBefore) {
    if (n == 0) return 0;
    const std::size_t i = std::min<std::size_t>(n - 1, range == 0 ? 0 : static_cast<std::size_t>(value * n / range));
    std::size_t lo, hi;  // atOrBefore(lo) or lo == -1 (as 0 with none), !atOrBefore(hi) or hi == n
    if (atOrBefore(i)) {
        lo = i;
        std::size_t step = 1;
        while (lo + step < n && atOrBefore(lo + step)) {
            lo += step;
            step *= 2;
        }
        hi = std::min(n, lo + step);
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            (atOrBefore(mid) ? lo : hi) = mid;
        }
        return lo + 1;
    }
    hi = i;
    std::size_t step = 1;
    while (hi >= step && !atOrBefore(hi - step)) {
        hi -= step;
        step *= 2;
    }
    if (hi < step) {
        if (!atOrBefore(0)) return 0;
        lo = 0;
    } else {
        lo = hi - step;
    }
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        (atOrBefore(mid) ? lo : hi) = mid;
    }
    return lo + 1;
}

}  // namespace

const Mark* MarkBefore(const Buffer& buf, std::uint32_t text) {
    const Mark* const first = buf.marks.data();
    // The first mark, at text 0, is at or before anything.
    return first + SpreadPrefix(buf.marks.size(), text, buf.size, [&](std::size_t i) { return first[i].text <= text; }) - 1;
}

namespace {

// Calls onBreak(position) for each break of a buffer over a file in [from,
// to), reading from mark m (at or before from), until it returns true. The
// breaks are the '\n' of the runs the file's bytes stand in as they are (an
// LF alone, or that of a CR LF) and the lone CRs the rule makes one.
template <typename OnBreak>
void ScanFileBreaks(const Buffer& buf, const Mark& m, std::uint32_t from, std::uint32_t to, OnBreak&& onBreak) {
    const MappedFile& file = *buf.file;
    const char* const bytes = reinterpret_cast<const char*>(file.bytes);
    // The LFs of the kept run at text [ta, tb), from file byte fa on.
    auto lfs = [&](std::uint64_t fa, std::uint64_t ta, std::uint64_t tb) {
        const char* const run = bytes + fa;
        const char* p = run;
        const char* const end = run + (tb - ta);
        while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            p = static_cast<const char*>(hit);
            const std::uint64_t at = ta + static_cast<std::uint64_t>(p - run);
            if (at >= from && onBreak(static_cast<std::uint32_t>(at))) return true;
            ++p;
        }
        return false;
    };
    std::uint64_t f = buf.fileStart + m.file, t = m.text;
    if (buf.layout != Buffer::Layout::Mixed) {
        // Each break is an LF of the file, after a CR in CR LF files (a mark
        // is never between the two): text byte t + j stands at f + j plus a
        // byte for each break before it. Up to `to` the file holds a byte
        // more than the text for each break found, and one for a CR of the
        // next: an LF found is before `to`.
        const std::uint64_t extra = buf.layout == Buffer::Layout::CrLf ? 1 : 0;
        // Never past the buffer's own bytes: an LF right after them is the next one's.
        const std::uint64_t bufferEnd = std::min(file.size, buf.fileStart + buf.size + extra * buf.fileBreaks);
        const char* p = bytes + f;
        for (std::uint64_t i = 0; t < to; ++i) {
            const char* const end = bytes + std::min(bufferEnd, f + (to - t) + (i + 1) * extra);
            if (p >= end) return;
            const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            if (!hit) return;
            p = static_cast<const char*>(hit);
            const std::uint64_t at = t + static_cast<std::uint64_t>(p - (bytes + f)) - (i + 1) * extra;
            if (at >= from && onBreak(static_cast<std::uint32_t>(at))) return;
            ++p;
        }
        return;
    }
    while (t < to) {
        const FileRun run = NextFileRun(file, f, f + (to - t));
        // The run may go past `to` by the rest of a character.
        const std::uint64_t kept = std::min<std::uint64_t>(run.keptEnd - f, to - t);
        if (lfs(f, t, t + kept) || t + kept >= to || run.replaced == 0) return;
        t += kept;
        f = run.keptEnd;
        if (run.by == '\n') {
            if (run.replaced == 2) {
                ++f;  // the LF of a CR LF starts the next run, as the break
                continue;
            }
            if (t >= from && onBreak(static_cast<std::uint32_t>(t))) return;
        }
        ++t;
        f += run.replaced;
    }
}

// The breaks between mark i of a buffer over a file and the next (a mark's
// KiB of the file holds at most a KiB of text): the last few blocks read by
// this thread, kept by buffer and mark.
struct BlockBreaks {
    std::uint64_t buffer = 0;
    std::size_t mark = 0;
    std::uint32_t count = 0;
    std::uint32_t at[kMarkStep];
};
constexpr std::size_t kCachedBlocks = 4;
thread_local BlockBreaks t_blocks[kCachedBlocks];
thread_local std::size_t t_nextBlock = 0;

const BlockBreaks* CachedBlock(const Buffer& buf, std::size_t i) {
    for (const BlockBreaks& b : t_blocks)
        if (b.buffer == buf.id && b.mark == i) return &b;
    return nullptr;
}

void PrefetchFile(const MappedFile& file, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t at = from; at < std::min(to, file.size); at += 64) __builtin_prefetch(file.bytes + at);
}

const BlockBreaks& BreaksOfBlock(const Buffer& buf, std::size_t i) {
    if (const BlockBreaks* b = CachedBlock(buf, i)) return *b;
    BlockBreaks& b = t_blocks[t_nextBlock++ % kCachedBlocks];
    b.buffer = 0;
    const Mark& m = buf.marks[i];
    const bool last = i + 1 == buf.marks.size();
    const std::uint32_t end = last ? buf.size : buf.marks[i + 1].text;
    // The block's cache lines asked for at once rather than one by one as
    // the scan reaches them: a block read at random is mostly their misses.
    const std::uint64_t from = buf.fileStart + m.file;
    PrefetchFile(*buf.file, from, last ? from + kMarkStep : buf.fileStart + buf.marks[i + 1].file);
    std::uint32_t n = 0;
    ScanFileBreaks(buf, m, m.text, end, [&](std::uint32_t at) {
        if (n < kMarkStep) b.at[n] = at;
        ++n;
        return false;
    });
    const std::uint32_t counted = (i + 1 < buf.marks.size() ? buf.marks[i + 1].breaks : buf.fileBreaks) - m.breaks;
    if (n != counted || n > kMarkStep) throw std::logic_error("doc::Document: a file buffer's block holds other breaks than counted");
    b.count = n;
    b.mark = i;
    b.buffer = buf.id;
    return b;
}

}  // namespace

std::uint32_t BreakRank(const Buffer& buf, std::uint32_t text) {
    if (!buf.file) return static_cast<std::uint32_t>(std::lower_bound(buf.breaks.begin(), buf.breaks.end(), text) - buf.breaks.begin());
    const Mark* const m = MarkBefore(buf, text);
    if (const BlockBreaks* b = CachedBlock(buf, static_cast<std::size_t>(m - buf.marks.data())))
        return m->breaks + static_cast<std::uint32_t>(std::lower_bound(b->at, b->at + b->count, text) - b->at);
    // Alone (the line of an offset), the block is read only up to the byte,
    // or back from the next mark when that is nearer.
    const std::size_t i = static_cast<std::size_t>(m - buf.marks.data());
    if (buf.layout != Buffer::Layout::Mixed && i + 1 < buf.marks.size() && text - m->text > m[1].text - text) {
        // Back from the next mark: each LF found stands as many text bytes
        // before where the scan stands as file bytes (a CR LF's CR before
        // it is none of the text's).
        const std::uint64_t extra = buf.layout == Buffer::Layout::CrLf ? 1 : 0;
        const char* const bytes = reinterpret_cast<const char*>(buf.file->bytes);
        std::uint64_t f = buf.fileStart + m[1].file, t = m[1].text;
        PrefetchFile(*buf.file, f - std::min<std::uint64_t>(f, 2 * (t - text)), f);
        std::uint32_t after = 0;  // breaks at or after text
        while (t > text) {
            const std::uint64_t low = f - (t - text);
            const void* hit = memrchr(bytes + low, '\n', static_cast<std::size_t>(f - low));
            if (!hit) break;
            const auto q = static_cast<std::uint64_t>(static_cast<const char*>(hit) - bytes);
            t -= f - q;
            f = q - extra;
            ++after;
        }
        return m[1].breaks - after;
    }
    const std::uint64_t from = buf.fileStart + m->file;
    PrefetchFile(*buf.file, from, from + std::min<std::uint64_t>(kMarkStep, (text - m->text) * (buf.layout == Buffer::Layout::Verbatim ? 1 : 2) + 1));
    std::uint32_t n = m->breaks;
    ScanFileBreaks(buf, *m, m->text, text, [&n](std::uint32_t) {
        ++n;
        return false;
    });
    return n;
}

std::uint32_t BreakAt(const Buffer& buf, std::uint32_t k) {
    if (!buf.file) return buf.breaks[k];
    // The last mark with at most k breaks before it: break k follows it,
    // before the next mark.
    const Mark* const first = buf.marks.data();
    const std::size_t i = SpreadPrefix(buf.marks.size(), k, buf.fileBreaks, [&](std::size_t j) { return first[j].breaks <= k; }) - 1;
    const BlockBreaks& b = BreaksOfBlock(buf, i);
    if (k - first[i].breaks >= b.count) throw std::logic_error("doc::Document: a break missing from a file buffer");
    return b.at[k - first[i].breaks];
}

void FileBreaks(const Buffer& buf, std::uint32_t from, std::uint32_t to, const std::function<void(std::uint32_t)>& sink) {
    const Mark* const m = MarkBefore(buf, from);
    ScanFileBreaks(buf, *m, from, to, [&sink](std::uint32_t at) {
        sink(at);
        return false;
    });
}

std::uint64_t ReleaseFilePages(const MappedFile& file, std::uint64_t from, std::uint64_t to) {
    if (file.size < kReleaseFrom) return to;
    static const auto kPage = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t first = (from + kPage - 1) / kPage * kPage, end = to / kPage * kPage;
    if (first < end) madvise(const_cast<unsigned char*>(file.bytes) + first, end - first, MADV_DONTNEED);
    return std::max(from, end);
}

void PrefaultFilePages(const MappedFile& file, std::uint64_t from, std::uint64_t to) {
#if defined(MADV_POPULATE_READ)
    if (file.size < kReleaseFrom) return;
    static const auto kPage = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t first = from / kPage * kPage;
    // A hint: when it fails (a file cut short), the reads find out.
    if (first < to) madvise(const_cast<unsigned char*>(file.bytes) + first, to - first, MADV_POPULATE_READ);
#else
    (void)file, (void)from, (void)to;
#endif
}

std::uint64_t FileOffsetOf(const Buffer& buf, std::uint32_t text) {
    if (buf.layout == Buffer::Layout::Verbatim) return buf.fileStart + text;
    if (buf.layout == Buffer::Layout::CrLf) return buf.fileStart + text + BreakRank(buf, text);
    const Mark* const mark = MarkBefore(buf, text);
    std::uint64_t f = buf.fileStart + mark->file;
    std::uint64_t t = mark->text;
    while (t < text) {
        const FileRun run = NextFileRun(*buf.file, f, f + (text - t));
        const std::uint64_t kept = run.keptEnd - f;
        if (t + kept >= text || run.replaced == 0) return f + (text - t);
        t += kept + 1;
        f = run.keptEnd + run.replaced;
    }
    return f;
}

Buffer::Buffer(const Buffer& owner, std::uint32_t at)
    : data(owner.data.get() + at, TextFree{0}), capacity(owner.capacity - at), mapped(owner.mapped) {}

void Buffer::Append(const char* bytes, std::uint32_t n) {
    std::memcpy(data.get() + size, bytes, n);
    const char* p = bytes;
    const char* const end = bytes + n;
    // Without the memory for their breaks the bytes are not added: no break
    // noted past the buffer's end.
    const std::size_t known = breaks.size();
    try {
        while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            const char* brk = static_cast<const char*>(hit);
            breaks.push_back(size + static_cast<std::uint32_t>(brk - bytes));
            p = brk + 1;
        }
    } catch (...) {
        breaks.resize(known);
        throw;
    }
    size += n;
}

std::uint64_t SumBreaks(std::span<const Piece> pieces) {
    std::uint64_t n = 0;
    for (const Piece& p : pieces) n += p.breaks;
    return n;
}

void PushPiece(std::vector<Piece>& pieces, const Piece& p) {
    if (!pieces.empty()) {
        Piece& last = pieces.back();
        if (last.buffer == p.buffer && last.start + last.length == p.start) {
            last.length += p.length;
            last.breaks += p.breaks;
            return;
        }
    }
    pieces.push_back(p);
}

// ---------------------------------------------------------------------------
// The treap.

void PieceTree::Pull(std::uint32_t t) {
    Node& n = nodes_[t];
    n.bytes = n.piece.length + Bytes(n.left) + Bytes(n.right);
    n.breaks = n.piece.breaks + Breaks(n.left) + Breaks(n.right);
}

std::uint32_t PieceTree::NewNode(const Piece& piece) {
    std::uint32_t t;
    if (freeNodes_ != kNil) {
        t = freeNodes_;
        freeNodes_ = nodes_[t].left;
    } else {
        if (nodes_.size() >= kNil) throw std::length_error("doc::Document: too many pieces");
        t = static_cast<std::uint32_t>(nodes_.size());
        nodes_.emplace_back();
    }
    Node& n = nodes_[t];
    n.piece = piece;
    n.left = n.right = kNil;
    n.priority = static_cast<std::uint32_t>(SplitMix(seed_));
    n.bytes = piece.length;
    n.breaks = piece.breaks;
    ++liveNodes_;
    return t;
}

void PieceTree::FreeTree(std::uint32_t t) {
    while (t != kNil) {
        // Free the left spine's nodes as they are unlinked; recursion only to the right.
        if (nodes_[t].left != kNil) {
            const std::uint32_t l = nodes_[t].left;
            nodes_[t].left = nodes_[l].right;
            nodes_[l].right = t;
            t = l;
            continue;
        }
        const std::uint32_t next = nodes_[t].right;
        nodes_[t].left = freeNodes_;
        freeNodes_ = t;
        --liveNodes_;
        t = next;
    }
}

std::uint32_t PieceTree::Merge(std::uint32_t a, std::uint32_t b) {
    if (a == kNil) return b;
    if (b == kNil) return a;
    if (nodes_[a].priority >= nodes_[b].priority) {
        const std::uint32_t r = Merge(nodes_[a].right, b);
        nodes_[a].right = r;
        Pull(a);
        return a;
    }
    const std::uint32_t l = Merge(a, nodes_[b].left);
    nodes_[b].left = l;
    Pull(b);
    return b;
}

// Breaks of piece p that lie before its byte k.
std::uint32_t PieceTree::BreaksBefore(const Piece& p, std::uint32_t k) const {
    const Buffer& buf = buffers_[p.buffer];
    if (buf.file) return BreakRank(buf, p.start + k) - p.firstBreak;
    const auto& br = buf.breaks;
    const auto first = br.begin() + p.firstBreak;
    return static_cast<std::uint32_t>(std::lower_bound(first, first + p.breaks, p.start + k) - first);
}

// Splits t into l (its first `offset` bytes) and r. The offset must lie
// between pieces (CutAt makes it so).
void PieceTree::Split(std::uint32_t t, std::uint64_t offset, std::uint32_t& l, std::uint32_t& r) {
    if (t == kNil) {
        l = r = kNil;
        return;
    }
    const std::uint64_t lb = Bytes(nodes_[t].left);
    const std::uint64_t len = nodes_[t].piece.length;
    if (offset <= lb) {
        std::uint32_t a, b;
        Split(nodes_[t].left, offset, a, b);
        nodes_[t].left = b;
        Pull(t);
        l = a;
        r = t;
    } else if (offset >= lb + len) {
        std::uint32_t a, b;
        Split(nodes_[t].right, offset - lb - len, a, b);
        nodes_[t].right = a;
        Pull(t);
        l = t;
        r = b;
    } else {
        throw std::logic_error("doc::Document: split inside a piece");
    }
}

// Makes offset a boundary between pieces: a piece across it becomes two,
// the second a node of its own with a fresh priority (a copy of the
// first's would put equal priorities in a chain and unbalance the tree).
void PieceTree::CutAt(std::uint64_t offset) {
    std::vector<std::uint32_t>& path = path_;
    path.clear();
    const std::uint64_t at = offset;
    std::uint32_t t = root_;
    while (t != kNil) {
        const std::uint64_t lb = Bytes(nodes_[t].left);
        const std::uint64_t len = nodes_[t].piece.length;
        path.push_back(t);
        if (offset < lb) {
            t = nodes_[t].left;
        } else if (offset < lb + len) {
            if (offset == lb) return;
            break;
        } else {
            offset -= lb + len;
            t = nodes_[t].right;
        }
    }
    if (t == kNil) return;  // the end of the text
    const auto k = static_cast<std::uint32_t>(offset - Bytes(nodes_[t].left));
    Piece head = nodes_[t].piece;
    const std::uint32_t before = BreaksBefore(head, k);
    const Piece tail{head.buffer, head.start + k, head.length - k, head.firstBreak + before, head.breaks - before};
    head.length = k;
    head.breaks = before;
    nodes_[t].piece = head;
    for (const std::uint32_t n : path) {
        nodes_[n].bytes -= tail.length;
        nodes_[n].breaks -= tail.breaks;
    }
    std::uint32_t l, r;
    Split(root_, at, l, r);
    root_ = Merge(Merge(l, NewNode(tail)), r);
}

void PieceTree::Collect(std::uint32_t t, std::vector<Piece>& out) const {
    while (t != kNil) {
        Collect(nodes_[t].left, out);
        PushPiece(out, nodes_[t].piece);
        t = nodes_[t].right;
    }
}

std::uint32_t PieceTree::Build(std::span<const Piece> pieces) {
    std::uint32_t t = kNil;
    for (const Piece& p : pieces)
        if (p.length > 0) t = Merge(t, NewNode(p));
    return t;
}

// Where two trees meet, joins the last piece of a and the first of b when
// they are one run of a buffer, so that undo and typing do not leave the
// text in ever smaller pieces.
std::uint32_t PieceTree::Join(std::uint32_t a, std::uint32_t b) {
    if (a == kNil || b == kNil) return Merge(a, b);
    std::uint32_t last = a;
    while (nodes_[last].right != kNil) last = nodes_[last].right;
    std::uint32_t first = b;
    while (nodes_[first].left != kNil) first = nodes_[first].left;
    const Piece& pa = nodes_[last].piece;
    const Piece pb = nodes_[first].piece;
    if (pa.buffer != pb.buffer || pa.start + pa.length != pb.start || std::uint64_t{pa.length} + pb.length > kMaxBuffer)
        return Merge(a, b);
    std::uint32_t head, rest;
    Split(b, pb.length, head, rest);
    FreeTree(head);
    for (std::uint32_t t = a;; t = nodes_[t].right) {
        nodes_[t].bytes += pb.length;
        nodes_[t].breaks += pb.breaks;
        if (nodes_[t].right == kNil) {
            nodes_[t].piece.length += pb.length;
            nodes_[t].piece.breaks += pb.breaks;
            break;
        }
    }
    return Merge(a, rest);
}

void PieceTree::ReserveNodes(std::size_t more) {
    // The path of a cut: the tree is about as deep as at the last one.
    path_.reserve(std::max<std::size_t>(path_.capacity(), 2 * path_.size() + 64));
    if (nodes_.capacity() - liveNodes_ >= more) return;
    if (nodes_.size() + more >= kNil) throw std::length_error("doc::Document: too many pieces");
    nodes_.reserve(std::max(nodes_.size() + more, 2 * nodes_.capacity()));
}

void PieceTree::ReplaceRange(std::uint64_t offset, std::uint64_t length, std::span<const Piece> pieces,
                             std::vector<Piece>* removed) {
    ReplaceRange(offset, length, pieces, removed, true);
}

void PieceTree::ReplaceRange(std::uint64_t offset, std::uint64_t length, std::span<const Piece> pieces,
                             std::vector<Piece>* removed, bool reserve) {
    // Every node this takes, and the two cuts more that putting back what
    // it removes takes (ReplaceBack), before the tree is touched.
    if (reserve) ReserveNodes(pieces.size() + 4);
    CutAt(offset);
    CutAt(offset + length);
    std::uint32_t a, rest, mid, c;
    Split(root_, offset, a, rest);
    Split(rest, length, mid, c);
    if (removed) {
        // Pieces that were cut stay so: the same text.
        try {
            Collect(mid, *removed);
        } catch (...) {
            root_ = Merge(Merge(a, mid), c);
            throw;
        }
    }
    FreeTree(mid);
    root_ = Join(Join(a, Build(pieces)), c);
}

PieceTree PieceTree::Install(std::vector<Buffer>&& loaded) {
    // Built aside, so that memory running out leaves the present text whole.
    PieceTree fresh;
    fresh.seed_ = seed_;  // the priorities go on from where they were
    fresh.nodes_.reserve(loaded.size());
    fresh.buffers_ = std::move(loaded);
    for (std::uint32_t i = 0; i < fresh.buffers_.size(); ++i) {
        Buffer& b = fresh.buffers_[i];
        b.base = fresh.storageEnd_;
        fresh.storageEnd_ += b.size;
        if (b.size > 0)
            fresh.root_ = fresh.Merge(fresh.root_, fresh.NewNode({i, 0, b.size, 0, b.BreakTotal()}));
    }
    fresh.loadedBuffers_ = fresh.buffers_.size();
    return std::exchange(*this, std::move(fresh));
}

// ---------------------------------------------------------------------------
// Buffers.

void PieceTree::NewAddBuffer(std::uint64_t want) {
    const std::uint64_t last = addBuffer_ == kNil ? 0 : buffers_[addBuffer_].capacity;
    const std::uint64_t cap = std::min<std::uint64_t>(g_largestBuffer, std::max<std::uint64_t>({want, 2 * last, kMinRoom}));
    if (buffers_.size() >= kNil) throw std::length_error("doc::Document: too many buffers");
    buffers_.emplace_back(cap);
    buffers_.back().base = storageEnd_;
    addBuffer_ = static_cast<std::uint32_t>(buffers_.size() - 1);
}

std::vector<Piece> PieceTree::AddBytes(std::string_view bytes) {
    std::vector<Piece> pieces;
    while (!bytes.empty()) {
        if (addBuffer_ == kNil || buffers_[addBuffer_].Room() == 0 ||
            (buffers_[addBuffer_].Room() < bytes.size() && buffers_[addBuffer_].Room() < kMinRoom))
            NewAddBuffer(bytes.size());
        Buffer& buf = buffers_[addBuffer_];
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes.size(), buf.Room()));
        Piece piece{addBuffer_, buf.size, n, static_cast<std::uint32_t>(buf.breaks.size()), 0};
        buf.Append(bytes.data(), n);
        storageEnd_ += n;
        piece.breaks = static_cast<std::uint32_t>(buf.breaks.size()) - piece.firstBreak;
        pieces.push_back(piece);
        bytes.remove_prefix(n);
    }
    return pieces;
}

// The buffers that hold only such bytes go; the one where they start keeps
// what comes before them, and its memory from there on (pages that were
// written given back to the system) becomes a buffer of its own, with its
// own place in the order of storing: what is added next still stands behind
// the forgotten bytes there, as the undo of removals expects (StoredNext).
void PieceTree::ForgetStoredFrom(std::uint64_t from) {
    if (from >= storageEnd_) return;
    while (!buffers_.empty() && buffers_.back().base >= from) buffers_.pop_back();
    addBuffer_ = kNil;
    if (buffers_.size() <= loadedBuffers_) return;
    Buffer& last = buffers_.back();
    const auto keep = static_cast<std::uint32_t>(std::min<std::uint64_t>(from - last.base, last.size));
    if (last.mapped) {
        constexpr std::uintptr_t kPage = 4096;
        const auto first = (reinterpret_cast<std::uintptr_t>(last.data.get() + keep) + kPage - 1) & ~(kPage - 1);
        const auto end = reinterpret_cast<std::uintptr_t>(last.data.get() + last.size) & ~(kPage - 1);
        if (first < end) madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
    }
    last.breaks.erase(std::lower_bound(last.breaks.begin(), last.breaks.end(), keep), last.breaks.end());
    if (last.breaks.capacity() > 2 * last.breaks.size() + 4096) last.breaks.shrink_to_fit();
    last.size = keep;
    if (last.capacity == keep) return;
    Buffer rest(last, keep);
    last.capacity = keep;
    rest.base = storageEnd_;
    buffers_.push_back(std::move(rest));
    addBuffer_ = static_cast<std::uint32_t>(buffers_.size() - 1);
}

// ---------------------------------------------------------------------------
// Reading.

void PieceTree::PieceSpans(std::span<const Piece> pieces, const SpanSink& sink) const {
    for (const Piece& p : pieces) {
        if (p.length == 0) continue;
        const Buffer& buf = buffers_[p.buffer];
        if (buf.file)
            FileSpans(buf, p.start, p.start + p.length, sink);
        else
            sink(std::string_view(buf.data.get() + p.start, p.length));
    }
}

char PieceTree::LastByteOf(const Piece& p) const {
    const Buffer& buf = buffers_[p.buffer];
    if (!buf.file) return buf.data[p.start + p.length - 1];
    char c = 0;
    auto sink = [&c](std::string_view s) { c = s.back(); };
    FileSpans(buf, p.start + p.length - 1, p.start + p.length, sink);
    return c;
}

void PieceTree::ForEachBreak(std::uint64_t from, std::uint64_t to,
                             const std::function<void(std::uint64_t)>& sink) const {
    auto breaks = [&](const Piece& p, std::uint64_t start, std::uint64_t a, std::uint64_t b) {
        // The piece's breaks, as positions in its buffer: those in [a, b).
        const Buffer& buf = buffers_[p.buffer];
        const auto inBuffer = [&](std::uint64_t offset) { return static_cast<std::uint32_t>(p.start + (offset - start)); };
        const std::uint32_t stop = inBuffer(b);
        if (buf.file) {
            FileBreaks(buf, inBuffer(a), stop, [&](std::uint32_t at) { sink(start + (at - p.start)); });
            return;
        }
        const std::uint32_t* first = buf.breaks.data() + p.firstBreak;
        const std::uint32_t* const last = first + p.breaks;
        for (first = std::lower_bound(first, last, inBuffer(a)); first != last && *first < stop; ++first)
            sink(start + (*first - p.start));
    };
    Pieces(root_, 0, from, to, breaks);
}

// Compared a span at a time, far faster than decoding the file; the text
// must hold no CR, which would load as a break.
bool PieceTree::SavesAs(std::string_view file) const {
    if (file.size() != Size() + BreakCount()) return false;
    bool equal = true;
    std::size_t at = 0;
    auto sink = [&](std::string_view s) {
        while (equal && !s.empty()) {
            const void* hit = std::memchr(s.data(), '\n', s.size());
            const std::size_t k = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data()) : s.size();
            if (std::memchr(s.data(), '\r', k) || std::memcmp(s.data(), file.data() + at, k) != 0) {
                equal = false;
                return;
            }
            at += k;
            if (!hit) return;
            if (file[at] != '\r' || file[at + 1] != '\n') {
                equal = false;
                return;
            }
            at += 2;
            s.remove_prefix(k + 1);
        }
    };
    Spans(0, Size(), sink);
    return equal && IsWellFormedUtf8(file);
}

bool PieceTree::TextAtEquals(std::uint64_t pos, std::string_view bytes) const {
    if (pos > Size() || bytes.size() > Size() - pos) return false;
    bool equal = true;
    std::size_t at = 0;
    auto sink = [&](std::string_view s) {
        if (equal && std::memcmp(s.data(), bytes.data() + at, s.size()) != 0) equal = false;
        at += s.size();
    };
    Spans(pos, pos + bytes.size(), sink);
    return equal;
}

std::uint64_t PieceTree::LineStart(std::uint64_t line) const {
    if (line == 0) return 0;
    if (line > Breaks(root_)) throw std::out_of_range("doc::Document::LineStart");
    std::uint64_t j = line - 1, base = 0;
    std::uint32_t t = root_;
    for (;;) {
        const Node& n = nodes_[t];
        const std::uint64_t lbr = Breaks(n.left);
        if (j < lbr) {
            t = n.left;
        } else if (j < lbr + n.piece.breaks) {
            const Piece& p = n.piece;
            const std::uint32_t at = BreakAt(buffers_[p.buffer], static_cast<std::uint32_t>(p.firstBreak + (j - lbr)));
            return base + Bytes(n.left) + (at - p.start) + 1;
        } else {
            j -= lbr + n.piece.breaks;
            base += Bytes(n.left) + n.piece.length;
            t = n.right;
        }
    }
}

std::uint64_t PieceTree::BreaksBeforeOffset(std::uint64_t offset) const {
    std::uint64_t acc = 0;
    std::uint32_t t = root_;
    while (t != kNil) {
        const Node& n = nodes_[t];
        const std::uint64_t lb = Bytes(n.left);
        if (offset < lb) {
            t = n.left;
        } else if (offset < lb + n.piece.length) {
            return acc + Breaks(n.left) + BreaksBefore(n.piece, static_cast<std::uint32_t>(offset - lb));
        } else {
            offset -= lb + n.piece.length;
            acc += Breaks(n.left) + n.piece.breaks;
            t = n.right;
        }
    }
    return acc;
}

bool PieceTree::EndsWithBreakOrEmpty() const {
    if (root_ == kNil) return true;
    std::uint32_t t = root_;
    while (nodes_[t].right != kNil) t = nodes_[t].right;
    return LastByteOf(nodes_[t].piece) == '\n';
}

// ---------------------------------------------------------------------------
// Checks.

void PieceTree::CheckPiece(const Piece& p) const {
    if (p.length == 0) Fail("empty piece");
    if (p.buffer >= buffers_.size()) Fail("piece of a missing buffer");
    const Buffer& b = buffers_[p.buffer];
    if (std::uint64_t{p.start} + p.length > b.size) Fail("piece beyond its buffer");
    const std::uint32_t lo = BreakRank(b, p.start), hi = BreakRank(b, p.start + p.length);
    if (lo != p.firstBreak || hi - lo != p.breaks)
        Fail("piece's breaks miscounted");
}

// Checks the subtree of t, counting its nodes into seen.
void PieceTree::CheckNode(std::uint32_t t, std::uint64_t& seen) const {
    if (t == kNil) return;
    if (t >= nodes_.size()) Fail("node index out of range");
    if (++seen > liveNodes_) Fail("more nodes in the tree than are live (a cycle?)");
    const Node& n = nodes_[t];
    for (const std::uint32_t child : {n.left, n.right})
        if (child != kNil && child < nodes_.size() && nodes_[child].priority > n.priority) Fail("heap order of priorities");
    CheckNode(n.left, seen);
    CheckNode(n.right, seen);
    CheckPiece(n.piece);
    if (n.bytes != n.piece.length + Bytes(n.left) + Bytes(n.right)) Fail("subtree byte count");
    if (n.breaks != n.piece.breaks + Breaks(n.left) + Breaks(n.right)) Fail("subtree break count");
}

void PieceTree::CheckInvariants() const {
    std::uint64_t seen = 0;
    CheckNode(root_, seen);
    if (seen != liveNodes_) Fail("live nodes missing from the tree");
    std::uint64_t stored = 0;
    for (const Buffer& b : buffers_) {
        if (b.size > b.capacity) Fail("buffer fuller than its capacity");
        if (b.base < stored) Fail("buffers out of the order of storing");
        stored = b.base + b.size;
        if (!std::is_sorted(b.breaks.begin(), b.breaks.end())) Fail("buffer breaks out of order");
        if (b.file) {
            CheckFileBuffer(b);
            continue;
        }
        for (const std::uint32_t at : b.breaks)
            if (at >= b.size || b.data[at] != '\n') Fail("buffer break not at a '\\n'");
    }
    if (stored > storageEnd_) Fail("bytes stored beyond the end of storing");
    if (addBuffer_ != kNil && addBuffer_ >= buffers_.size()) Fail("add buffer missing");
}

// The whole text read from its marks as a read from the start would give
// it, every mark where that decoding stands and counting the '\n' before
// it, each break found where its '\n' is.
void PieceTree::CheckFileBuffer(const Buffer& b) const {
    if (b.marks.empty() || b.marks.front().text != 0 || b.marks.front().file != 0)
        Fail("file buffer's first mark not at its start");
    std::string whole;
    auto append = [&whole](std::string_view s) { whole.append(s); };
    if (b.size > 0) FileSpans(b, 0, b.size, append);
    if (whole.size() != b.size) Fail("file buffer reads as a text of another size");
    std::uint32_t counted = 0;  // breaks before mark i
    for (std::size_t i = 0; i < b.marks.size(); ++i) {
        const Mark& m = b.marks[i];
        if (i > 0 && (m.text < b.marks[i - 1].text || m.file <= b.marks[i - 1].file)) Fail("file buffer's marks out of order");
        if (m.file - b.marks[i > 0 ? i - 1 : 0].file > kMarkStep) Fail("file buffer's marks too far apart");
        counted += static_cast<std::uint32_t>(std::count(whole.begin() + (i > 0 ? b.marks[i - 1].text : 0), whole.begin() + m.text, '\n'));
        if (m.breaks != counted) Fail("file buffer's mark miscounts the breaks before it");
        // What is read from this mark up to the next one.
        const std::uint32_t next = i + 1 < b.marks.size() ? b.marks[i + 1].text : b.size;
        std::string from;
        auto take = [&from](std::string_view s) { from.append(s); };
        if (m.text < next) FileSpans(b, m.text, next, take);
        if (from != std::string_view(whole).substr(m.text, next - m.text))
            Fail("file buffer's mark not where its decoding stands");
    }
    std::vector<std::uint32_t> found;
    for (std::size_t i = 0; i < whole.size(); ++i)
        if (whole[i] == '\n') found.push_back(static_cast<std::uint32_t>(i));
    if (!b.breaks.empty() || found.size() != b.fileBreaks) Fail("file buffer's breaks miscounted");
    std::vector<std::uint32_t> listed;
    FileBreaks(b, 0, b.size, [&listed](std::uint32_t at) { listed.push_back(at); });
    if (listed != found) Fail("file buffer's breaks not at its '\\n'");
    for (std::uint32_t k = 0; k < found.size(); ++k)
        if (BreakAt(b, k) != found[k] || BreakRank(b, found[k]) != k || BreakRank(b, found[k] + 1) != k + 1)
            Fail("file buffer's break found elsewhere than its '\\n'");
}

void PieceTree::AddMemory(MemoryUse& m) const {
    for (const Buffer& b : buffers_) {
        m.text += b.data.get_deleter().bytes;  // a buffer in another's memory: 0
        m.index += b.breaks.capacity() * sizeof(std::uint32_t) + b.marks.capacity() * sizeof(Mark);
    }
    m.tree = nodes_.capacity() * sizeof(Node);
}

}  // namespace doc::detail
