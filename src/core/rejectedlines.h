// The lines "Сортировка при выводе" would reject, found the sort's way
// (ScoreSum: an ASCII digit at bytes 31, 34 and 37) without the sort:
// judged one at a time, counted over spans of bytes, and kept counted over
// the editor's document while it is edited.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "core/linescan.h"
#include "core/progress.h"
#include "core/records.h"

namespace doc {
class Document;
struct Change;
}  // namespace doc

namespace records {

// Why the sort rejects a line: the first of the score positions, counted
// from 1, that does not hold an ASCII digit, and the byte there, or that
// the line stops before it.
struct Rejection {
    std::uint8_t position = 0;  // 31, 34 or 37
    bool pastEnd = false;       // the line has fewer than `position` bytes
    char byte = 0;              // the byte at `position` when !pastEnd
    // The failing text as the sort's ConvertError quotes it: the byte, or
    // nothing for a line that stops short.
    std::string_view Text() const { return pastEnd ? std::string_view() : std::string_view(&byte, 1); }
    // The sort's own message: "\"o\" is an invalid integer".
    std::string Message() const;
    bool operator==(const Rejection&) const = default;
};

// The sort's verdict on a line whose first bytes are `head`: all of the
// line, or at least its first 37 bytes. Nothing when the line scores.
inline std::optional<Rejection> Rejected(std::string_view head) {
    for (const std::size_t position : kScorePositions) {
        if (head.size() < position) return Rejection{static_cast<std::uint8_t>(position), true, 0};
        const char c = head[position - 1];
        if (static_cast<unsigned char>(c) - unsigned{'0'} > 9) return Rejection{static_cast<std::uint8_t>(position), false, c};
    }
    return std::nullopt;
}

// Whether LineJudge takes 32 bytes at a time (AVX2, where the processor has
// it) or 16; tests turn it off to run the other loop as well.
inline bool& WideLineScan() {
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
    static bool wide = __builtin_cpu_supports("avx2");
#else
    static bool wide = false;
#endif
    return wide;
}

// How lines end in the bytes a LineJudge is fed: the editor's text, where
// '\n' is the only break, or a file as the sort reads one (CR LF, a lone CR
// and a lone LF each end a line; LF CR ends two).
enum class Breaks { Text, File };

// Goes through the lines of bytes fed span by span, as the sort splits them
// (a line end as the last byte starts no further line; any bytes behind the
// last line end are one more line), and calls onRejected(line, rejection)
// for every line the sort would reject, `line` counted from 0. Only a
// line's first 37 bytes are looked at and, of those that cross the end of a
// span, copied; the rest of each line is passed over by a vector scan.
template <Breaks kBreaks, typename OnRejected>
class LineJudge {
public:
    explicit LineJudge(OnRejected onRejected) : onRejected_(std::move(onRejected)) {}

    void Feed(std::string_view span) {
        const char* p = span.data();
        const char* const end = p + span.size();
        if (p == end) return;
        if (kBreaks == Breaks::File && afterCr_) {
            afterCr_ = false;
            if (*p == '\n') ++p;
        }
        if (have_ > 0 || inLine_) {  // a line begun in an earlier span
            const char* const stop = Stop(p, end);
            Gather(p, stop);
            if (stop == end) return;
            Judge(std::string_view(head_, have_));
            p = Behind(stop, end);
        }
#if defined(__SSE2__)
        // Lines of some fifty bytes: the line ends of 64 bytes at a time as
        // one mask, each line judged from it, with no call a line.
        p = WideLineScan() ? ByMasksAvx2(p, end) : ByMasks(p, end);
#endif
        while (p < end) {
            const char* const stop = Stop(p, end);
            if (stop == end) {  // runs on into the next span
                Gather(p, stop);
                return;
            }
            Line(p, stop);
            p = Behind(stop, end);
        }
    }

    // Ends the bytes: a line that runs to the end without a line end is one
    // more line. Returns the number of lines.
    std::uint64_t Finish() {
        if (inLine_) Judge(std::string_view(head_, have_));
        return line_;
    }

    std::uint64_t lines() const { return line_; }

private:
#if defined(__SSE2__)
    // The lines whose ends lie in the whole 64-byte blocks from p on, judged
    // from one mask of line ends a block; returns where the next line
    // starts. In a file the LF of a CR LF is behind the line already.
    const char* EachEnd(const char* p, const char* q, std::uint64_t m, const char* end) {
        for (; m != 0; m &= m - 1) {
            const char* const stop = q + std::countr_zero(m);
            if (stop < p) continue;
            Line(p, stop);
            p = Behind(stop, end);
        }
        return p;
    }
    const char* ByMasks(const char* p, const char* end) {
        const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
        for (const char* q = p; end - q >= 64; q += 64) {
            std::uint64_t m = 0;
            for (int i = 0; i < 4; ++i) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * i));
                __m128i hits = _mm_cmpeq_epi8(v, lf);
                if constexpr (kBreaks == Breaks::File) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, cr));
                m |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hits))) << (16 * i);
            }
            p = EachEnd(p, q, m, end);
        }
        return p;
    }
    __attribute__((target("avx2"))) const char* ByMasksAvx2(const char* p, const char* end) {
        const __m256i lf = _mm256_set1_epi8('\n'), cr = _mm256_set1_epi8('\r');
        for (const char* q = p; end - q >= 64; q += 64) {
            const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
            const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
            __m256i hitsLo = _mm256_cmpeq_epi8(lo, lf), hitsHi = _mm256_cmpeq_epi8(hi, lf);
            if constexpr (kBreaks == Breaks::File) {
                hitsLo = _mm256_or_si256(hitsLo, _mm256_cmpeq_epi8(lo, cr));
                hitsHi = _mm256_or_si256(hitsHi, _mm256_cmpeq_epi8(hi, cr));
            }
            const std::uint64_t m = static_cast<std::uint32_t>(_mm256_movemask_epi8(hitsLo)) |
                                    static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hitsHi))) << 32;
            p = EachEnd(p, q, m, end);
        }
        return p;
    }
#endif
    // A whole line [p, stop) within one span. The common line, long enough
    // with three digits, costs one test a byte.
    void Line(const char* p, const char* stop) {
        const auto length = static_cast<std::size_t>(stop - p);
        if (length < kScorePositions[2] || static_cast<unsigned char>(p[30]) - unsigned{'0'} > 9 ||
            static_cast<unsigned char>(p[33]) - unsigned{'0'} > 9 || static_cast<unsigned char>(p[36]) - unsigned{'0'} > 9)
            Report(std::string_view(p, length));
        ++line_;
    }
    static const char* Stop(const char* p, const char* end) {
        if constexpr (kBreaks == Breaks::Text) {
            const void* const nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            return nl ? static_cast<const char*>(nl) : end;
        } else {
            return core::FindLineStop<false>(p, end);
        }
    }
    // Behind the line end at stop: a CR LF is one end, also when the LF
    // comes first in the next span.
    const char* Behind(const char* stop, const char* end) {
        const char* next = stop + 1;
        if (kBreaks == Breaks::File && *stop == '\r') {
            if (next == end) afterCr_ = true;
            else if (*next == '\n') ++next;
        }
        return next;
    }
    void Gather(const char* p, const char* stop) {
        inLine_ = true;
        const std::size_t take = std::min(sizeof head_ - have_, static_cast<std::size_t>(stop - p));
        std::memcpy(head_ + have_, p, take);
        have_ += take;
    }
    void Judge(std::string_view head) {
        Report(head);
        ++line_;
        have_ = 0;
        inLine_ = false;
    }
    void Report(std::string_view head) {
        if (const std::optional<Rejection> why = Rejected(head)) onRejected_(line_, *why);
    }

    OnRejected onRejected_;
    char head_[kScorePositions[2]];
    std::size_t have_ = 0;  // bytes of a line begun in an earlier span, up to 37
    bool inLine_ = false;   // such a line has begun
    bool afterCr_ = false;  // the last span ended in a CR
    std::uint64_t line_ = 0;
};

// The lines of the editor's document that the sort would reject, as the
// sort sees the editor's line list (Document::LinesCount: no line after a
// single final line break, one empty line after two), kept counted under
// edits: the lines are held in blocks of about a thousand, each with its
// count of rejected lines, and a change makes only the blocks it touched
// count again, when next asked. It hears of changes through
// Document::Subscribe and reads no text then; the document must outlive it.
class RejectedLines {
public:
    explicit RejectedLines(doc::Document& document);
    ~RejectedLines();
    RejectedLines(const RejectedLines&) = delete;
    RejectedLines& operator=(const RejectedLines&) = delete;

    // A rejected line and where it is in the text.
    struct Found {
        std::uint64_t line = 0;     // from 0, as the document counts lines
        std::uint64_t ordinal = 0;  // from 1: the i of "i of n"
        Rejection why;
        // The text's bytes to select: the character holding the rejected
        // byte, or the empty range at the line's end when the line stops
        // short of the position.
        std::uint64_t from = 0, to = 0;
    };

    // The number of rejected lines. Counting reads the blocks that changed
    // since the last count (all of them at first, or after a load); progress
    // hears the bytes read of those (about every MiB) and may stop it, with
    // core::Cancelled, leaving the rest to count next time.
    std::uint64_t Count(const core::Progress& progress = {});
    // The first rejected line at or after `line`, and the last before
    // `line`; nothing when there is none (the caller wraps). Both count the
    // lines before the one found, for its ordinal.
    std::optional<Found> Next(std::uint64_t line, const core::Progress& progress = {});
    std::optional<Found> Previous(std::uint64_t line, const core::Progress& progress = {});

    // Lines in a block once it has been counted; for tests.
    static constexpr std::uint64_t kBlockLines = 1024;
    std::size_t BlocksForTest() const { return blocks_.size(); }
    // The bytes of text the last Count, Next or Previous read, for tests and
    // benchmarks: after one key, about a block's.
    std::uint64_t BytesRead() const { return bytesRead_; }

private:
    struct Block {
        std::uint64_t bytes = 0;  // of the text, its line ends included
        std::uint64_t lines = 0;  // document blocks that start in it
        std::uint64_t rejected = 0;
        bool counted = false;
    };
    void OnChange(const doc::Change& change);
    // Counts block b, which starts at byte `start` and line firstLine,
    // splitting a long one in blocks of kBlockLines.
    void CountBlock(std::size_t b, std::uint64_t start, std::uint64_t firstLine, core::ProgressMeter& meter,
                    std::uint64_t& done);
    std::vector<std::pair<std::uint64_t, Rejection>> Scan(std::uint64_t from, std::uint64_t to,
                                                          std::uint64_t firstLine);
    Found Place(std::uint64_t line, const Rejection& why, std::uint64_t ordinal) const;

    doc::Document& document_;
    int subscription_ = -1;
    std::vector<Block> blocks_;  // in text order, covering it all; never empty
    std::uint64_t bytesRead_ = 0;
};

}  // namespace records
