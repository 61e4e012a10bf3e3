#include "core/utf8.h"

#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace core {

namespace {

// Whether the 4 bytes at p are ASCII; at the end, whether p is.
bool AsciiAhead(const unsigned char* p, const unsigned char* end) {
    if (end - p < 4) return *p < 0x80;
    std::uint32_t four;
    std::memcpy(&four, p, 4);
    return (four & 0x80808080u) == 0;
}

#if defined(__SSE2__)
// Writes the 16 bytes at p as units at out, and with a map their offsets from
// `at`; returns the mask of those it may not write so (not ASCII, or with
// marks a control). The units before the first of them are right; the rest
// are written over later. Writing past them is safe: UTF-16 never has more
// units than UTF-8 has bytes.
template <bool kMap, bool kMarks>
unsigned Ascii16(const unsigned char* p, char16_t* out, std::uint32_t* map, std::size_t at) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes from 0x80 on are negative: below 0x20 as well.
    const __m128i stop = kMarks ? _mm_or_si128(_mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20)),
                                               _mm_cmpeq_epi8(chunk, _mm_set1_epi8(0x7F)))
                                : chunk;
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask & 1) return mask;  // nothing to keep
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(chunk, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(chunk, zero));
    if constexpr (kMap) {
        const __m128i four = _mm_set1_epi32(4);
        __m128i offsets = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(at)), _mm_setr_epi32(0, 1, 2, 3));
        for (int k = 0; k < 16; k += 4, offsets = _mm_add_epi32(offsets, four))
            _mm_storeu_si128(reinterpret_cast<__m128i*>(map + k), offsets);
    }
    return mask;
}
#endif

}  // namespace

void Utf16Writer::Put(const unsigned char* s, int n, std::size_t at) {
    char32_t c = CodePoint(s, n);
    if (marks_) c = Shown(c);
    if (bytes_) {
        std::uint32_t* map = bytes_ + (out_ - begin_);
        map[0] = static_cast<std::uint32_t>(at);
        if (c >= 0x10000) map[1] = static_cast<std::uint32_t>(at);
    }
    out_ = PutUtf16(c, out_);
}

// Decodes [p, end), whose first byte is at offset `at`, up to a character cut
// at the end; returns where that starts (end when none is).
template <bool kMap, bool kMarks>
const unsigned char* Utf16Writer::Run(const unsigned char* p, const unsigned char* const end, std::size_t at) {
    const unsigned char* const first = p;
    char16_t* out = out_;
    std::uint32_t* map = kMap ? bytes_ + (out - begin_) : nullptr;
    const unsigned char* scalarTo = p;  // the end of 16 bytes known not to be all ASCII
    while (p < end) {
#if defined(__SSE2__)
        // 16 bytes at a time while they are ASCII (that the marks leave as
        // it is).
        while (end - p >= 16) {
            const unsigned mask = Ascii16<kMap, kMarks>(p, out, map, at + static_cast<std::size_t>(p - first));
            scalarTo = p + 16;
            const int plain = mask ? std::countr_zero(mask) : 16;
            p += plain, out += plain;
            if constexpr (kMap) map += plain;
            if (mask) break;
        }
        if (p == end) break;
#endif
        // A character at least, then on over the rest of those 16 bytes and
        // up to a run of ASCII: text in other scripts has short ASCII runs
        // (a space, a comma and a space), which the fast path would only try
        // in vain.
        do {
            const auto offset = static_cast<std::uint32_t>(at + static_cast<std::size_t>(p - first));
            char32_t c = *p;
            int n = 1;
            if (c >= 0x80) {
                n = SequenceLength(*p);
                if (end - p < n) {
                    out_ = out;
                    return p;
                }
                c = CodePoint(p, n);
            }
            p += n;
            if (n == 4) {  // no marks there
                if constexpr (kMap) map[0] = map[1] = offset, map += 2;
                out = PutUtf16(c, out);
                continue;
            }
            if constexpr (kMarks) c = Shown(c);
            if constexpr (kMap) *map++ = offset;
            *out++ = static_cast<char16_t>(c);
        } while (p < end && (p < scalarTo || !AsciiAhead(p, end)));
    }
    out_ = out;
    return end;
}

void Utf16Writer::Feed(std::string_view span) {
    const auto* p = reinterpret_cast<const unsigned char*>(span.data());
    const auto* const end = p + span.size();
    if (carried_) {
        const int n = SequenceLength(carry_[0]);
        const int before = carried_;
        while (carried_ < n && p < end) carry_[carried_++] = *p++;
        if (carried_ < n) {
            fed_ += span.size();
            return;
        }
        Put(carry_, n, fed_ - static_cast<std::size_t>(before));
        carried_ = 0;
    }
    const std::size_t at = fed_ + static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(span.data()));
    const unsigned char* cut = nullptr;
    if (bytes_) cut = marks_ ? Run<true, true>(p, end, at) : Run<true, false>(p, end, at);
    else cut = marks_ ? Run<false, true>(p, end, at) : Run<false, false>(p, end, at);
    while (cut < end) carry_[carried_++] = *cut++;
    fed_ += span.size();
}

std::size_t Utf16Writer::Finish() {
    if (carried_) {
        if (bytes_) bytes_[out_ - begin_] = static_cast<std::uint32_t>(fed_ - static_cast<std::size_t>(carried_));
        *out_++ = u'?';
        carried_ = 0;
    }
    if (bytes_) bytes_[out_ - begin_] = static_cast<std::uint32_t>(fed_);
    return static_cast<std::size_t>(out_ - begin_);
}

std::size_t ToUtf16(std::string_view utf8, char16_t* out, std::uint32_t* bytes, bool marks) {
    Utf16Writer writer(out, bytes, marks);
    writer.Feed(utf8);
    return writer.Finish();
}

std::string ToDocumentUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c == u'\r') {
            if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
            out += '\n';
            continue;
        }
        if (StartsPair(text, i)) {
            c = PairCodePoint(text[i], text[i + 1]);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = u'?';
        }
        PutUtf8(c, out);
    }
    return out;
}

}  // namespace core
