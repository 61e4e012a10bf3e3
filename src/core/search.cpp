#include "core/search.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string.h>
#include <vector>

#include "core/document.h"
#include "core/memorylimit.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace search {
namespace {

// How much of the text is read at a time: a progress report and a chance to
// stop between two, and the bytes the case folding holds.
constexpr std::uint64_t kBlock = std::uint64_t{1} << 20;

// Lowers the Cyrillic capital whose lead byte (0xD0) is at p[at], when the
// byte behind it makes it one: U+0400-U+040F to U+0450-U+045F, U+0410-U+041F
// to U+0430-U+043F, U+0420-U+042F to U+0440-U+044F. Its lead byte may change.
void FoldLetter(char* p, std::size_t at, std::size_t size) {
    if (at + 1 >= size) return;
    const auto next = static_cast<unsigned char>(p[at + 1]);
    if (next < 0x80 || next > 0xAF) return;
    const unsigned code = 0x400 + (next - 0x80);
    const unsigned lower = code < 0x410 ? code + 0x50 : code + 0x20;
    p[at] = static_cast<char>(0xC0 | (lower >> 6));
    p[at + 1] = static_cast<char>(0x80 | (lower & 0x3F));
}

constexpr char kCyrillicLead = static_cast<char>(0xD0);

// Folds the bytes in place. A lead byte last is left as it is: the caller
// keeps a two-byte letter in one piece.
void FoldInPlace(char* p, std::size_t size) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: A-Z lowered at once (a byte from 0x80 on is
    // negative here, never in range), then each Cyrillic lead byte in turn.
    const __m128i beforeA = _mm_set1_epi8('A' - 1), afterZ = _mm_set1_epi8('Z' + 1);
    const __m128i gap = _mm_set1_epi8(0x20), lead = _mm_set1_epi8(kCyrillicLead);
    for (; i + 16 <= size; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, beforeA), _mm_cmpgt_epi8(afterZ, v));
        v = _mm_add_epi8(v, _mm_and_si128(upper, gap));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
        for (auto leads = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lead))); leads != 0;
             leads &= leads - 1)
            FoldLetter(p, i + static_cast<std::size_t>(std::countr_zero(leads)), size);
    }
#endif
    for (; i < size; ++i) {
        if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] + 32);
        else if (p[i] == kCyrillicLead) FoldLetter(p, i, size);
    }
}

bool IsLead(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0xC0; }

// Hands the text of [from, to) to onBytes(bytes, offset) in consecutive
// pieces, until onBytes returns false: the document's spans as they lie, or,
// to ignore case, a block at a time folded into a buffer of its own (a
// block never ends inside a two-byte letter, whose lead byte decides with
// the byte behind it).
class Reader {
public:
    Reader(const doc::Document& document, bool fold, core::ProgressMeter& meter)
        : doc_(document), fold_(fold), meter_(meter) {}

    template <typename OnBytes>
    void Read(std::uint64_t from, std::uint64_t to, OnBytes&& onBytes) {
        bool going = true;
        for (std::uint64_t at = from; going && at < to;) {
            meter_.Tick(done_);
            std::uint64_t end = std::min(to, at + kBlock);
            if (fold_ && end < to && end - 1 > at && IsLead(doc_.ByteAt(end - 1))) --end;
            std::uint64_t offset = at;
            if (fold_) folded_.resize(static_cast<std::size_t>(end - at));
            doc_.ForEachSpan(at, end, [&](std::string_view span) {
                if (fold_) {
                    std::memcpy(folded_.data() + (offset - at), span.data(), span.size());
                } else if (going) {
                    going = onBytes(span, offset);
                }
                offset += span.size();
            });
            if (fold_) {
                FoldInPlace(folded_.data(), folded_.size());
                going = onBytes(std::string_view(folded_.data(), folded_.size()), at);
            }
            done_ += end - at;
            at = end;
        }
    }

private:
    const doc::Document& doc_;
    bool fold_;
    core::ProgressMeter& meter_;
    std::uint64_t done_ = 0;
    std::vector<char> folded_;
};

// Calls onMatch(offset) for each occurrence of needle (not empty) that lies
// wholly in [from, to), in order, overlapping ones too, until it returns
// false. Within a piece memmem finds them; one that runs across the end of
// a piece is found in the last needle-length-less-one bytes before the end
// (kept in `carry`) joined to the first ones behind it.
template <typename OnMatch>
void ForEachMatch(Reader& reader, std::string_view needle, std::uint64_t from, std::uint64_t to,
                  OnMatch&& onMatch) {
    const std::size_t keep = needle.size() - 1;
    std::string carry, stitch;
    std::uint64_t carryAt = from;
    // Each match in bytes (from `offset` in the text) that starts before
    // `before`; false once onMatch said stop.
    const auto scan = [&](std::string_view bytes, std::uint64_t offset, std::size_t before) {
        for (std::size_t at = 0; at < bytes.size();) {
            const void* hit = memmem(bytes.data() + at, bytes.size() - at, needle.data(), needle.size());
            if (!hit) break;
            const auto found = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
            if (found >= before || !onMatch(offset + found)) return found >= before;
            at = found + 1;
        }
        return true;
    };
    reader.Read(from, to, [&](std::string_view bytes, std::uint64_t offset) {
        if (!carry.empty()) {
            stitch.assign(carry).append(bytes.substr(0, keep));
            if (!scan(stitch, carryAt, carry.size())) return false;
        }
        if (!scan(bytes, offset, bytes.size())) return false;
        if (bytes.size() >= keep) {
            carry.assign(bytes.substr(bytes.size() - keep));
        } else {
            carry.append(bytes);
            carry.erase(0, carry.size() - std::min(carry.size(), keep));
        }
        carryAt = offset + bytes.size() - carry.size();
        return true;
    });
}

std::optional<std::uint64_t> FirstIn(Reader& reader, std::string_view needle, std::uint64_t from,
                                     std::uint64_t to) {
    std::optional<std::uint64_t> first;
    ForEachMatch(reader, needle, from, to, [&](std::uint64_t at) {
        first = at;
        return false;
    });
    return first;
}

// The last occurrence in [from, to): windows of a block are searched from
// the end back, each reaching a needle's length less one into the one
// behind it, so that a match across their seam is in the earlier window.
std::optional<std::uint64_t> LastIn(Reader& reader, std::string_view needle, std::uint64_t from,
                                    std::uint64_t to) {
    const std::uint64_t window = std::max<std::uint64_t>(kBlock, 2 * needle.size());
    for (std::uint64_t end = to; end > from;) {
        const std::uint64_t start = end - from > window ? end - window : from;
        std::optional<std::uint64_t> last;
        ForEachMatch(reader, needle, start, end, [&](std::uint64_t at) {
            last = at;
            return true;
        });
        if (last || start == from) return last;
        end = start + needle.size() - 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Match> Find(const doc::Document& document, std::string_view needle, std::uint64_t from,
                          const Options& options, const core::Progress& progress) {
    if (needle.empty()) return std::nullopt;
    const std::uint64_t size = document.Size();
    from = std::min(from, size);
    const std::string folded = options.matchCase ? std::string() : FoldCase(needle);
    const std::string_view sought = options.matchCase ? needle : std::string_view(folded);
    core::ProgressMeter meter(progress, size);
    Reader reader(document, !options.matchCase, meter);
    // The other end goes on up to where the matches not looked at yet end.
    const std::uint64_t reach = std::min(size, from + sought.size() - 1);
    if (!options.backward) {
        if (const auto at = FirstIn(reader, sought, from, size)) return Match{*at, false};
        if (options.wrap)
            if (const auto at = FirstIn(reader, sought, 0, reach)) return Match{*at, true};
    } else {
        if (const auto at = LastIn(reader, sought, 0, reach)) return Match{*at, false};
        if (options.wrap)
            if (const auto at = LastIn(reader, sought, from, size)) return Match{*at, true};
    }
    return std::nullopt;
}

namespace {

// Calls onMatch(offset) for each match from the start, each one from the
// end of the one before, until it returns false.
template <typename OnMatch>
void ForEachStep(const doc::Document& document, std::string_view needle, bool matchCase,
                 const core::Progress& progress, OnMatch&& onMatch) {
    const std::string folded = matchCase ? std::string() : FoldCase(needle);
    const std::string_view sought = matchCase ? needle : std::string_view(folded);
    core::ProgressMeter meter(progress, document.Size());
    Reader reader(document, !matchCase, meter);
    std::uint64_t next = 0;
    ForEachMatch(reader, sought, 0, document.Size(), [&](std::uint64_t at) {
        if (at < next) return true;  // inside the one before
        next = at + sought.size();
        return onMatch(at);
    });
}

}  // namespace

Count CountMatches(const doc::Document& document, std::string_view needle, bool matchCase, std::uint64_t at,
                   std::uint64_t limit, std::chrono::steady_clock::time_point deadline) {
    Count count;
    if (needle.empty()) return count;
    const auto late = [&] { return std::chrono::steady_clock::now() >= deadline; };
    // The clock is read once a block of the text (through the progress) and
    // once every few hundred matches.
    const core::Progress inTime = [&](std::uint64_t, std::uint64_t) { return !late(); };
    bool stopped = false;
    try {
        ForEachStep(document, needle, matchCase, inTime, [&](std::uint64_t offset) {
            if (count.total == limit || (count.total % 256 == 255 && late())) {
                stopped = true;
                return false;
            }
            ++count.total;
            if (offset <= at) count.ordinal = count.total;
            return true;
        });
    } catch (const core::Cancelled&) {
        stopped = true;
    }
    // Counting that stopped before `at` knows no number for it.
    if (stopped) {
        count.complete = false;
        if (count.ordinal == count.total) count.ordinal.reset();
    }
    return count;
}

Replacement ReplaceAll(const doc::Document& document, std::string_view needle, std::string_view replacement,
                       bool matchCase, const core::Progress& progress) {
    Replacement result;
    if (needle.empty()) return result;
    std::uint64_t kept = 0;  // the end of the last match: the text behind it is kept
    // Grown by doubling, each step asked of the memory limit first: under a
    // cgroup, memory past the limit kills instead of failing.
    auto append = [&result](std::string_view bytes) {
        std::string& out = result.bytes;
        if (out.size() + bytes.size() > out.capacity()) {
            const std::size_t want = std::max(2 * out.capacity(), out.size() + bytes.size());
            core::ReserveIfLarge(want - out.capacity());
            out.reserve(want);
        }
        out += bytes;
    };
    ForEachStep(document, needle, matchCase, progress, [&](std::uint64_t at) {
        if (result.count == 0) result.from = kept = at;
        document.ForEachSpan(kept, at, append);
        append(replacement);
        kept = at + needle.size();
        ++result.count;
        return true;
    });
    result.to = kept;
    return result;
}

std::string FoldCase(std::string_view bytes) {
    std::string folded(bytes);
    FoldInPlace(folded.data(), folded.size());
    return folded;
}

}  // namespace search
