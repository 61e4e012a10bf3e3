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

// Read when a new add buffer is sized, so a change leaves buffers that already exist as they are.
std::uint64_t g_largestBuffer = kMaxBuffer;

// The splitmix64 step: the state moves on by an odd constant and the result is a mix of it. The
// same seed gives the same priorities, so a run of edits builds the same tree each time.
std::uint64_t SplitMix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// FreeLarge chooses between heap and munmap by the byte count, so memory must go back with the
// count it was asked for. The deleter carries it, and AddMemory reads it there.
TextMemory AllocateText(std::size_t bytes) {
    return TextMemory(static_cast<char*>(core::AllocateLarge(bytes)), TextFree{bytes});
}

[[noreturn]] void Fail(const std::string& what) { throw std::logic_error("doc::Document: " + what); }

// Edits at any byte may have split a character; only well-formed bytes
// load as they stand. Mostly ASCII: a word at a time.
bool IsWellFormedUtf8(std::string_view bytes) {
    // Unsigned, because a lead byte such as 0xC3 would be negative as a signed char and pass the
    // test for ASCII below.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // The mask holds the top bit of each byte: zero means eight ASCII bytes, whatever the
            // byte order of the machine.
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
// Zero brings the default back; any other value is forced into the range kMinRoom to kMaxBuffer.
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
    pinned = std::make_unique<PinnedBlocks>();
}

MappedFile::MappedFile() = default;

MappedFile::~MappedFile() {
    guard.reset();
    if (mappedSize > 0) munmap(const_cast<unsigned char*>(bytes), mappedSize);
    if (fd >= 0) close(fd);
}

bool MappedFile::Intact() const {
    if (changed.load(std::memory_order_acquire) || (guard && guard->Faulted())) return false;
    if (fd < 0) return true;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    const std::int64_t modified = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    return static_cast<std::uint64_t>(st.st_size) == size && modified == modifiedNs;
}

const MappedFile* PieceTree::FileOf(std::string_view bytes, std::uint64_t& offset) const {
    const auto* const p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (const Buffer& b : buffers_) {
        const MappedFile* const f = b.file.get();
        if (f && p >= f->bytes && p + bytes.size() <= f->bytes + f->size) {
            offset = static_cast<std::uint64_t>(p - f->bytes);
            return f;
        }
    }
    return nullptr;
}

bool PieceTree::MayHoldLineLongerThan(std::uint64_t n) const {
    if (root_ == kNil) return false;
    if (liveNodes_ > buffers_.size()) return true;  // edited: not worth finding out
    std::vector<Piece> pieces;
    Collect(root_, pieces);
    std::uint64_t run = 0;  // the text since the last break
    for (const Piece& p : pieces) {
        const Buffer& b = buffers_[p.buffer];
        if (!b.file || p.start != 0 || p.length != b.size) return true;
        if (b.fileBreaks == 0) {
            run += b.size;
        } else {
            if (run + b.lineHead > n || b.longestLine > n) return true;
            run = b.lineTail;
        }
        if (run > n) return true;
    }
    return false;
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

std::string_view ReplacementRun(std::uint64_t n) {
    static const std::string kMarks(4096, '?');
    return std::string_view(kMarks).substr(0, static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, kMarks.size())));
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

// Calls onBreak(position) for each break of block i of a buffer over a file
// (its text from mark i to the next), until it returns true. The breaks are
// the '\n' of the runs the file's bytes stand in as they are (an LF alone,
// or that of a CR LF) and the lone CRs the rule makes one. The positions
// come from the bytes as they are now: a file written over may give any,
// out of order or outside the block (the caller checks them).
template <typename OnBreak>
void ScanFileBreaks(const Buffer& buf, std::size_t i, OnBreak&& onBreak) {
    const MappedFile& file = *buf.file;
    const char* const bytes = reinterpret_cast<const char*>(file.bytes);
    const Mark& m = buf.marks[i];
    const std::uint64_t from = m.text, to = i + 1 < buf.marks.size() ? buf.marks[i + 1].text : buf.size;
    std::uint64_t f = buf.fileStart + m.file, t = m.text;
    if (buf.layout != Buffer::Layout::Mixed) {
        // Each break is an LF of the file, after a CR in CR LF files (a mark
        // is never between the two): the k-th of the block, at text t + j,
        // stands at f + j in the file plus a byte for each break up to it.
        // The block's bytes are its text's and a CR a break counted. 16
        // bytes a step: a block holds some 20 breaks, a call each too many.
        const std::uint64_t extra = buf.layout == Buffer::Layout::CrLf ? 1 : 0;
        const std::uint64_t counted = (i + 1 < buf.marks.size() ? buf.marks[i + 1].breaks : buf.fileBreaks) - m.breaks;
        const std::uint64_t end = std::min(file.size, f + (to - from) + extra * counted);
        std::uint64_t k = 0;
        auto lf = [&](std::uint64_t q) { return onBreak(t + (q - f) - (++k) * extra); };
        std::uint64_t q = f;
#if defined(__SSE2__)
        const __m128i nl = _mm_set1_epi8('\n');
        for (; q + 16 <= end; q += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + q));
            for (auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl))); hits != 0; hits &= hits - 1)
                if (lf(q + static_cast<unsigned>(std::countr_zero(hits)))) return;
        }
#endif
        for (; q < end; ++q)
            if (bytes[q] == '\n' && lf(q)) return;
        return;
    }
    // The LFs of the kept run at text [ta, tb), from file byte fa on.
    auto lfs = [&](std::uint64_t fa, std::uint64_t ta, std::uint64_t tb) {
        const char* const run = bytes + fa;
        const char* p = run;
        const char* const end = run + (tb - ta);
        while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            p = static_cast<const char*>(hit);
            if (onBreak(ta + static_cast<std::uint64_t>(p - run))) return true;
            ++p;
        }
        return false;
    };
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
            if (onBreak(t)) return;
        }
        ++t;
        f += run.replaced;
    }
}

// The breaks between mark i of a buffer over a file and the next (a mark's
// KiB of the file holds at most a KiB of text): the last few blocks read by
// this thread, kept by buffer, mark and the buffer's pinning epoch.
struct BlockBreaks {
    std::uint64_t buffer = 0;
    std::size_t mark = 0;
    std::uint32_t epoch = 0;
    std::uint32_t count = 0;
    std::uint32_t at[kMarkStep];
};
constexpr std::size_t kCachedBlocks = 4;
thread_local BlockBreaks t_blocks[kCachedBlocks];
thread_local std::size_t t_nextBlock = 0;

void PrefetchFile(const MappedFile& file, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t at = from; at < std::min(to, file.size); at += 64) __builtin_prefetch(file.bytes + at);
}

std::uint32_t BlockEnd(const Buffer& buf, std::size_t i) {
    return i + 1 < buf.marks.size() ? buf.marks[i + 1].text : buf.size;
}
std::uint32_t BlockCount(const Buffer& buf, std::size_t i) {
    return (i + 1 < buf.marks.size() ? buf.marks[i + 1].breaks : buf.fileBreaks) - buf.marks[i].breaks;
}

// Block i's breaks kept in memory into b, if it has them.
bool FromPinned(const Buffer& buf, std::size_t i, BlockBreaks& b) {
    PinnedBlocks& pins = *buf.pinned;
    const std::atomic<std::uint64_t>* const bits = pins.bits.load(std::memory_order_acquire);
    if (!bits || ((bits[i / 64].load(std::memory_order_acquire) >> (i % 64)) & 1) == 0) return false;
    const std::lock_guard<std::mutex> hold(pins.lock);
    const auto found = pins.at.find(static_cast<std::uint32_t>(i));
    if (found == pins.at.end()) return false;
    const std::uint32_t base = buf.marks[i].text;
    for (std::uint32_t k = 0; k < b.count; ++k) b.at[k] = base + pins.breaks[found->second + k];
    return true;
}

// Keeps b's breaks as block i's; if another thread was first, b takes its
// breaks instead. A block whose breaks changed makes every thread read its
// blocks again (the epoch), so that none answers from breaks it read before.
void Pin(const Buffer& buf, std::size_t i, BlockBreaks& b, bool changed) {
    PinnedBlocks& pins = *buf.pinned;
    const std::lock_guard<std::mutex> hold(pins.lock);
    const std::uint32_t base = buf.marks[i].text;
    if (!pins.bitWords) {
        pins.bitCount = (buf.marks.size() + 63) / 64;
        pins.bitWords = std::make_unique<std::atomic<std::uint64_t>[]>(pins.bitCount);
        pins.bits.store(pins.bitWords.get(), std::memory_order_release);
    }
    const auto [where, fresh] = pins.at.try_emplace(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(pins.breaks.size()));
    if (!fresh) {
        for (std::uint32_t k = 0; k < b.count; ++k) b.at[k] = base + pins.breaks[where->second + k];
    } else {
        try {
            for (std::uint32_t k = 0; k < b.count; ++k) pins.breaks.push_back(static_cast<std::uint16_t>(b.at[k] - base));
        } catch (...) {
            pins.breaks.resize(where->second);
            pins.at.erase(where);
            throw;
        }
        pins.bitWords[i / 64].fetch_or(std::uint64_t{1} << (i % 64), std::memory_order_acq_rel);
        if (changed) pins.epoch.fetch_add(1, std::memory_order_acq_rel);
    }
    b.epoch = pins.epoch.load(std::memory_order_acquire);
}

BlockBreaks& BreaksOfBlock(const Buffer& buf, std::size_t i) {
    const std::uint32_t epoch = buf.pinned->epoch.load(std::memory_order_acquire);
    for (BlockBreaks& b : t_blocks)
        if (b.buffer == buf.id && b.mark == i && b.epoch == epoch) return b;
    BlockBreaks& b = t_blocks[t_nextBlock++ % kCachedBlocks];
    b.buffer = 0;
    const Mark& m = buf.marks[i];
    const std::uint32_t end = BlockEnd(buf, i), counted = BlockCount(buf, i);
    b.count = counted;
    b.epoch = epoch;
    if (!FromPinned(buf, i, b)) {
        // The block's cache lines asked for at once rather than one by one
        // as the scan reaches them: a block read at random is mostly their
        // misses.
        const std::uint64_t from = buf.fileStart + m.file;
        PrefetchFile(*buf.file, from, i + 1 < buf.marks.size() ? buf.fileStart + buf.marks[i + 1].file : from + kMarkStep);
        // What the file holds now must be what was counted at load: as many
        // breaks, in order inside the block, where its hash says.
        std::uint32_t n = 0, hash = 0;
        std::uint64_t low = m.text;
        bool inOrder = true;
        ScanFileBreaks(buf, i, [&](std::uint64_t at) {
            if (n < counted && at >= low && at < end) {
                b.at[n] = static_cast<std::uint32_t>(at);
                hash = BlockHash(hash, static_cast<std::uint32_t>(at - m.text));
                low = at + 1;
            } else {
                inOrder = false;
            }
            ++n;
            return !inOrder;
        });
        if (!inOrder || n != counted || hash != m.hash) {
            // Changed under the editor: the breaks stand at the block's end
            // from now on, derived from what was kept alone (a block never
            // counts more breaks than bytes), and the file says it changed.
            buf.file->changed.store(true, std::memory_order_release);
            for (std::uint32_t k = 0; k < counted; ++k) b.at[k] = end - counted + k;
            Pin(buf, i, b, true);
        }
    }
    b.mark = i;
    b.buffer = buf.id;
    return b;
}

}  // namespace

std::uint32_t BreakRank(const Buffer& buf, std::uint32_t text) {
    if (!buf.file) return static_cast<std::uint32_t>(std::lower_bound(buf.breaks.begin(), buf.breaks.end(), text) - buf.breaks.begin());
    const Mark* const m = MarkBefore(buf, text);
    if (text == m->text) return m->breaks;
    // The whole block, checked, even for one offset: every answer about it
    // comes from the same breaks.
    const BlockBreaks& b = BreaksOfBlock(buf, static_cast<std::size_t>(m - buf.marks.data()));
    return m->breaks + static_cast<std::uint32_t>(std::lower_bound(b.at, b.at + b.count, text) - b.at);
}

std::uint32_t BreakAt(const Buffer& buf, std::uint32_t k) {
    if (!buf.file) return buf.breaks[k];
    // The last mark with at most k breaks before it: break k follows it,
    // before the next mark.
    const Mark* const first = buf.marks.data();
    const std::size_t i = SpreadPrefix(buf.marks.size(), k, buf.fileBreaks, [&](std::size_t j) { return first[j].breaks <= k; }) - 1;
    return BreaksOfBlock(buf, i).at[k - first[i].breaks];
}

void PinBlock(const Buffer& buf, std::uint32_t text) {
    const Mark* const m = MarkBefore(buf, text);
    if (text == m->text) return;  // counted by the mark itself
    const auto i = static_cast<std::size_t>(m - buf.marks.data());
    Pin(buf, i, BreaksOfBlock(buf, i), false);
}

void FileBreaks(const Buffer& buf, std::uint32_t from, std::uint32_t to, const std::function<void(std::uint32_t)>& sink) {
    if (from >= to) return;
    // Copied out of the cache first: the sink may read other blocks.
    std::uint32_t at[kMarkStep];
    for (auto i = static_cast<std::size_t>(MarkBefore(buf, from) - buf.marks.data()); i < buf.marks.size() && buf.marks[i].text < to; ++i) {
        const BlockBreaks& b = BreaksOfBlock(buf, i);
        const std::uint32_t n = b.count;
        std::copy(b.at, b.at + n, at);
        for (std::uint32_t k = 0; k < n; ++k)
            if (at[k] >= from && at[k] < to) sink(at[k]);
    }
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

// A buffer over the owner's memory from byte `at` on. The 0 in the deleter marks memory that
// belongs to another buffer, so the owner has to outlive this one.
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

// Two pieces that are one run of a buffer become one: start 0, length 5 followed by start 5,
// length 3 gives start 0, length 8. firstBreak stays right, as the breaks of the run follow each
// other too.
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
    // Takes the children's sums as they stand, so after a change further down the nodes must be
    // pulled from the bottom up.
    Node& n = nodes_[t];
    n.bytes = n.piece.length + Bytes(n.left) + Bytes(n.right);
    n.breaks = n.piece.breaks + Breaks(n.left) + Breaks(n.right);
}

// Freed nodes are chained through their left links and used first. Otherwise the vector grows,
// which may move every node: no reference into nodes_ may be kept across this call.
std::uint32_t PieceTree::NewNode(const Piece& piece) {
    std::uint32_t t;
    if (freeNodes_ != kNil) {
        t = freeNodes_;
        freeNodes_ = nodes_[t].left;
    } else {
        // kNil stands for "no node", so it can never be given out as an index.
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

// Turns each left child up above its parent until the node at hand has none, frees that node and
// steps right. With root 2 over 1 and 3, 1 comes up with 2 on its right, then 1, 2 and 3 are freed
// in turn. The byte and break sums go stale on the way, so the subtree must already be cut off
// from the live tree.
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

// All of a's text comes before all of b's. The root with the higher priority stays on top and the
// other tree goes down its inner side, which keeps both the text order and the heap order; on a
// tie a stays on top.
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
    // Only the nodes on the way down change: each goes whole to one side, keeps the part of its
    // split child that belongs there, and is pulled once that child is in place.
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
    // The two pieces' counts come from the breaks of the block cut: kept,
    // so that they hold whatever the file's bytes do later.
    if (buffers_[head.buffer].file) PinBlock(buffers_[head.buffer], head.start + k);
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

// In text order. PushPiece joins neighbours that are one run, so out can get fewer pieces than
// there are nodes; what it held before stays.
void PieceTree::Collect(std::uint32_t t, std::vector<Piece>& out) const {
    while (t != kNil) {
        Collect(nodes_[t].left, out);
        PushPiece(out, nodes_[t].piece);
        t = nodes_[t].right;
    }
}

// Empty pieces get no node: CheckPiece rejects them, and finding the last byte of a text needs a
// last piece that has one.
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
    // A copy, as its node is freed below while the values are still needed.
    const Piece pb = nodes_[first].piece;
    if (pa.buffer != pb.buffer || pa.start + pa.length != pb.start || std::uint64_t{pa.length} + pb.length > kMaxBuffer)
        return Merge(a, b);
    std::uint32_t head, rest;
    // The first piece of b comes off as a tree of one node; its bytes live on in the last piece of
    // a.
    Split(b, pb.length, head, rest);
    FreeTree(head);
    // The last piece lies in the subtree of each node on a's right spine, so all their sums grow,
    // and the piece itself at the end of the spine.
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
    // Doubling keeps the buffers few. After one of 1 MiB, a wish for 10 bytes makes 2 MiB and one
    // for 3 MiB makes 3 MiB, where the limits allow. The limit wins over the wish, so the result
    // may be too small for all the bytes; AddBytes then goes round again.
    const std::uint64_t last = addBuffer_ == kNil ? 0 : buffers_[addBuffer_].capacity;
    const std::uint64_t cap = std::min<std::uint64_t>(g_largestBuffer, std::max<std::uint64_t>({want, 2 * last, kMinRoom}));
    if (buffers_.size() >= kNil) throw std::length_error("doc::Document: too many buffers");
    buffers_.emplace_back(cap);
    buffers_.back().base = storageEnd_;
    addBuffer_ = static_cast<std::uint32_t>(buffers_.size() - 1);
}

std::vector<Piece> PieceTree::AddFile(std::vector<Buffer>&& added) {
    if (buffers_.size() + added.size() >= kNil) throw std::length_error("doc::Document: too many buffers");
    std::vector<Piece> pieces;
    pieces.reserve(added.size());
    buffers_.reserve(buffers_.size() + added.size());
    for (Buffer& b : added) {
        if (b.size == 0) continue;
        b.base = storageEnd_;
        storageEnd_ += b.size;
        pieces.push_back({static_cast<std::uint32_t>(buffers_.size()), 0, b.size, 0, b.BreakTotal()});
        buffers_.push_back(std::move(b));
    }
    // What is typed next is stored behind these, in a buffer of its own.
    addBuffer_ = kNil;
    return pieces;
}

// Only stores the bytes; the pieces returned are not in the tree until ReplaceRange puts them
// there.
std::vector<Piece> PieceTree::AddBytes(std::string_view bytes) {
    std::vector<Piece> pieces;
    while (!bytes.empty()) {
        // A buffer that is too small for the bytes is still filled up when it has kMinRoom or more
        // left; with less, the bytes go whole to a new buffer rather than leave a tiny piece
        // behind.
        if (addBuffer_ == kNil || buffers_[addBuffer_].Room() == 0 ||
            (buffers_[addBuffer_].Room() < bytes.size() && buffers_[addBuffer_].Room() < kMinRoom))
            NewAddBuffer(bytes.size());
        Buffer& buf = buffers_[addBuffer_];
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes.size(), buf.Room()));
        // Start and firstBreak are taken before Append moves both on; the break count is the
        // difference afterwards.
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
    // A file's text is stored whole, and forgotten whole.
    if (last.file) return;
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
    // Every break is saved as CR LF, so "a\nb" with 3 bytes and 1 break needs a file of 4. The
    // test also keeps the reads of file below within its bounds.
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
    // Written as a subtraction, since pos plus the size could wrap around.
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

// This is also the number of the line that holds offset: in "ab\ncd" offset 2, the break itself,
// gives 0 and offset 3 gives 1. An offset at or behind the end gives all breaks.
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
    // Counted before going down, so that a cycle ends here instead of recursing without end.
    if (++seen > liveNodes_) Fail("more nodes in the tree than are live (a cycle?)");
    const Node& n = nodes_[t];
    for (const std::uint32_t child : {n.left, n.right})
        if (child != kNil && child < nodes_.size() && nodes_[child].priority > n.priority) Fail("heap order of priorities");
    CheckNode(n.left, seen);
    CheckNode(n.right, seen);
    CheckPiece(n.piece);
    // After the children, whose own sums are verified by now.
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

// The line index agrees with itself: marks in order, each block's breaks
// inside it as many as counted, found alike by BreakAt, BreakRank and
// FileBreaks. And while the file is as loaded, with its text: the whole
// text read from its marks as a read from the start would give it, every
// mark where that decoding stands and counting (and hashing) the '\n'
// before it, each break found where its '\n' is. A file changed under the
// editor shows its new bytes, but its index stays whole.
void PieceTree::CheckFileBuffer(const Buffer& b) const {
    if (b.marks.empty() || b.marks.front().text != 0 || b.marks.front().file != 0 || b.marks.front().breaks != 0)
        Fail("file buffer's first mark not at its start");
    std::vector<std::uint32_t> found;
    for (std::size_t i = 0; i < b.marks.size(); ++i) {
        const Mark& m = b.marks[i];
        if (i > 0 && (m.text < b.marks[i - 1].text || m.file <= b.marks[i - 1].file || m.breaks < b.marks[i - 1].breaks))
            Fail("file buffer's marks out of order");
        if (m.file - b.marks[i > 0 ? i - 1 : 0].file > kMarkStep) Fail("file buffer's marks too far apart");
        const std::uint32_t end = i + 1 < b.marks.size() ? b.marks[i + 1].text : b.size;
        const std::uint32_t count = (i + 1 < b.marks.size() ? b.marks[i + 1].breaks : b.fileBreaks) - m.breaks;
        if (end < m.text || count > end - m.text) Fail("file buffer's block counts more breaks than bytes");
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::uint32_t at = BreakAt(b, m.breaks + k);
            if (at < m.text || at >= end || (!found.empty() && at <= found.back())) Fail("file buffer's break outside its block");
            found.push_back(at);
        }
    }
    if (!b.breaks.empty() || found.size() != b.fileBreaks) Fail("file buffer's breaks miscounted");
    std::vector<std::uint32_t> listed;
    FileBreaks(b, 0, b.size, [&listed](std::uint32_t at) { listed.push_back(at); });
    if (listed != found) Fail("file buffer's breaks listed elsewhere than found");
    for (std::uint32_t k = 0; k < found.size(); ++k)
        if (BreakRank(b, found[k]) != k || BreakRank(b, found[k] + 1) != k + 1)
            Fail("file buffer's break ranked elsewhere than found");
    if (!b.file->Intact()) return;

    std::string whole;
    auto append = [&whole](std::string_view s) { whole.append(s); };
    if (b.size > 0) FileSpans(b, 0, b.size, append);
    if (whole.size() != b.size) Fail("file buffer reads as a text of another size");
    std::uint32_t counted = 0;  // breaks before mark i
    for (std::size_t i = 0; i < b.marks.size(); ++i) {
        const Mark& m = b.marks[i];
        counted += static_cast<std::uint32_t>(std::count(whole.begin() + (i > 0 ? b.marks[i - 1].text : 0), whole.begin() + m.text, '\n'));
        if (m.breaks != counted) Fail("file buffer's mark miscounts the breaks before it");
        // What is read from this mark up to the next one.
        const std::uint32_t next = i + 1 < b.marks.size() ? b.marks[i + 1].text : b.size;
        std::string from;
        auto take = [&from](std::string_view s) { from.append(s); };
        if (m.text < next) FileSpans(b, m.text, next, take);
        if (from != std::string_view(whole).substr(m.text, next - m.text))
            Fail("file buffer's mark not where its decoding stands");
        std::uint32_t hash = 0;
        for (std::uint32_t at = m.text; at < next; ++at)
            if (whole[at] == '\n') hash = BlockHash(hash, at - m.text);
        if (hash != m.hash) Fail("file buffer's mark hashes other breaks");
    }
    std::vector<std::uint32_t> inText;
    for (std::size_t i = 0; i < whole.size(); ++i)
        if (whole[i] == '\n') inText.push_back(static_cast<std::uint32_t>(i));
    if (inText != found) Fail("file buffer's break found elsewhere than its '\\n'");
}

void PieceTree::AddMemory(MemoryUse& m) const {
    for (const Buffer& b : buffers_) {
        m.text += b.data.get_deleter().bytes;  // a buffer in another's memory: 0
        m.index += b.breaks.capacity() * sizeof(std::uint32_t) + b.marks.capacity() * sizeof(Mark);
        if (b.pinned && b.pinned->bits.load(std::memory_order_acquire)) {
            // The map's nodes and buckets as libstdc++ lays them out, about.
            const std::lock_guard<std::mutex> hold(b.pinned->lock);
            m.index += b.pinned->breaks.capacity() * sizeof(std::uint16_t) + b.pinned->at.size() * 32 +
                       b.pinned->at.bucket_count() * sizeof(void*) + b.pinned->bitCount * 8;
        }
    }
    m.tree = nodes_.capacity() * sizeof(Node);
}

}  // namespace doc::detail
