#include "core/words.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/utf8.h"

namespace doc {

CharKind KindOf(char32_t c) {
    switch (c) {
    case '\t': case ' ': case 0xA0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:
        return CharKind::Blank;
    case '.': case ',': case '?': case '!': case '@': case '#': case '$': case ':': case ';': case '-':
    case '<': case '>': case '[': case ']': case '(': case ')': case '{': case '}': case '=': case '/':
    case '+': case '%': case '&': case '^': case '*': case '\'': case '"': case '`': case '~': case '|':
    case '\\':
        return CharKind::Separator;
    default:
        return c >= 0x2000 && c <= 0x200A ? CharKind::Blank : CharKind::Word;
    }
}

namespace {

using core::CodePoint;
using core::SequenceLength;

// The document is read in windows that start small (most words are short)
// and grow, so that a word of 100 MB costs a few hundred reads of its spans.
constexpr std::uint64_t kFirstWindow = 256, kLargestWindow = std::uint64_t{1} << 20;

// The kind of each ASCII byte, looked up in the scans' inner loops.
struct AsciiKinds {
    CharKind kind[128];
    AsciiKinds() {
        for (char32_t c = 0; c < 128; ++c) kind[c] = KindOf(c);
    }
};
const AsciiKinds kAscii;

// The first character boundary at or after `from` (and before `to`) whose
// character is not of `kind`; `to` when all are.
std::uint64_t SkipForward(const Document& d, std::uint64_t from, std::uint64_t to, CharKind kind) {
    std::uint64_t at = from;  // the offset of the next byte looked at
    std::uint64_t found = to;
    bool done = false;
    unsigned char carry[4] = {};
    int carried = 0, length = 0;
    for (std::uint64_t window = kFirstWindow; !done && at < to; window = std::min(window * 8, kLargestWindow)) {
        const std::uint64_t end = std::min(to, at + window);
        d.ForEachSpan(at, end, [&](std::string_view span) {
            if (done) return;
            const auto* p = reinterpret_cast<const unsigned char*>(span.data());
            const std::size_t n = span.size();
            std::size_t i = 0;
            while (i < n) {
                if (carried == 0) {
                    while (i < n && p[i] < 0x80 && kAscii.kind[p[i]] == kind) ++i;
                    if (i == n) break;
                    if (p[i] < 0x80) {
                        done = true, found = at + i;
                        return;
                    }
                    length = SequenceLength(p[i]);
                }
                carry[carried++] = p[i++];
                if (carried == length) {
                    carried = 0;
                    if (KindOf(CodePoint(carry, length)) != kind) {
                        done = true, found = at + i - static_cast<std::uint64_t>(length);
                        return;
                    }
                }
            }
            at += n;
        });
    }
    return found;
}

// The last character boundary at or before `from` (and after `to`) behind
// which, back to `from`, every character is of `kind`; `to` when all are.
std::uint64_t SkipBack(const Document& d, std::uint64_t from, std::uint64_t to, CharKind kind) {
    std::uint64_t at = from;  // every character in [at, from) is of kind
    bool done = false;
    unsigned char tail[4] = {};  // the bytes of a character seen from its end, last first
    int pending = 0;
    std::vector<std::string_view> spans;
    for (std::uint64_t window = kFirstWindow; !done && at > to; window = std::min(window * 8, kLargestWindow)) {
        // Back from the bytes already looked at (at, less those of a
        // character whose start is still to come).
        const std::uint64_t end = at - static_cast<std::uint64_t>(pending);
        const std::uint64_t begin = end - std::min(window, end - to);
        if (begin == end) break;  // stray continuation bytes at the block's start
        spans.clear();
        d.ForEachSpan(begin, end, [&](std::string_view span) { spans.push_back(span); });
        std::uint64_t pos = end;  // the offset just behind the byte p[i]
        for (auto s = spans.rbegin(); s != spans.rend() && !done; ++s) {
            const auto* p = reinterpret_cast<const unsigned char*>(s->data());
            std::size_t i = s->size();
            while (i > 0) {
                if (pending == 0) {
                    const std::size_t before = i;
                    while (i > 0 && p[i - 1] < 0x80 && kAscii.kind[p[i - 1]] == kind) --i;
                    pos -= before - i;
                    at = pos;
                    if (i == 0) break;
                    if (p[i - 1] < 0x80) {
                        done = true;
                        break;
                    }
                }
                const unsigned char b = p[--i];
                --pos;
                if ((b & 0xC0) == 0x80 && pending < 3) {
                    tail[pending++] = b;
                    continue;
                }
                const int n = pending + 1;
                unsigned char bytes[4] = {b};
                for (int k = 1; k < n; ++k) bytes[k] = tail[n - 1 - k];
                pending = 0;
                if (KindOf(n == 1 ? b : CodePoint(bytes, n)) != kind) {
                    done = true;
                    break;
                }
                at = pos;
            }
        }
    }
    return at;
}

CharKind KindAt(const Document& d, std::uint64_t offset, std::uint64_t blockEnd) {
    const auto lead = static_cast<unsigned char>(d.ByteAt(offset));
    if (lead < 0x80) return KindOf(lead);
    const std::string bytes = d.Text(offset, std::min(blockEnd, offset + static_cast<std::uint64_t>(SequenceLength(lead))));
    return KindOf(CodePoint(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size())));
}

// The start of the character before `offset`.
std::uint64_t CharBefore(const Document& d, std::uint64_t offset) {
    std::uint64_t at = offset - 1;
    while (at > 0 && offset - at < 4 && (static_cast<unsigned char>(d.ByteAt(at)) & 0xC0) == 0x80) --at;
    return at;
}

}  // namespace

std::uint64_t NextWordStop(const Document& d, std::uint64_t from, std::uint64_t blockEnd) {
    if (from >= blockEnd) return from;
    const CharKind first = KindAt(d, from, blockEnd);
    std::uint64_t at = from;
    if (first != CharKind::Blank) at = SkipForward(d, from, blockEnd, first);
    return SkipForward(d, at, blockEnd, CharKind::Blank);
}

std::uint64_t PreviousWordStop(const Document& d, std::uint64_t from, std::uint64_t blockStart) {
    if (from <= blockStart) return from;
    const std::uint64_t at = SkipBack(d, from, blockStart, CharKind::Blank);
    if (at == blockStart) return at;
    const CharKind kind = KindAt(d, CharBefore(d, at), at);
    return SkipBack(d, at, blockStart, kind == CharKind::Separator ? CharKind::Separator : CharKind::Word);
}

Range WordAt(const Document& d, std::uint64_t offset) {
    const std::uint64_t block = d.LineOf(offset);
    const std::uint64_t blockStart = d.LineStart(block), blockEnd = blockStart + d.LineLength(block);
    offset = std::clamp(offset, blockStart, blockEnd);
    // Back to the start of the word: from one character on (the word the
    // offset stands before counts), unless at the block's end behind a blank
    // or separator, where the selection stays empty.
    std::uint64_t start = offset;
    if (offset > blockStart) {
        const bool endBehindGap = offset == blockEnd && KindAt(d, CharBefore(d, offset), blockEnd) != CharKind::Word;
        if (!endBehindGap) {
            std::uint64_t from = offset;
            if (offset < blockEnd)
                from += static_cast<std::uint64_t>(SequenceLength(static_cast<unsigned char>(d.ByteAt(offset))));
            start = PreviousWordStop(d, std::min(from, blockEnd), blockStart);
        }
    }
    // On over the word, or over the run of separators, there.
    std::uint64_t end = start;
    if (start < blockEnd) {
        const CharKind kind = KindAt(d, start, blockEnd);
        if (kind != CharKind::Blank) end = SkipForward(d, start, blockEnd, kind);
    }
    return {start, end};
}

}  // namespace doc
