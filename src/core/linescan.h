// The scan for line ends that every line splitter of the core shares.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace core {

constexpr char kLineFeed = '\x0A', kCarriageReturn = '\x0D', kEndOfData = '\x1A';

template <bool kEndOfDataStops>
constexpr bool IsLineStop(char c) {
    return c == kLineFeed || c == kCarriageReturn || (kEndOfDataStops && c == kEndOfData);
}

// FindLineStop a word of eight bytes at a time, for machines without SSE2;
// always compiled, so that the tests hold it to the byte-by-byte rule on any
// machine.
template <bool kEndOfDataStops>
const char* FindLineStopByWords(const char* p, const char* end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // Marks the zero bytes of v; a false mark can only follow a true one.
    auto zeroBytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        std::uint64_t hits = zeroBytes(word ^ (kOnes * kLineFeed)) | zeroBytes(word ^ (kOnes * kCarriageReturn));
        if constexpr (kEndOfDataStops) hits |= zeroBytes(word ^ (kOnes * kEndOfData));
        if (hits) {
            if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(hits) / 8;
            break;
        }
        p += 8;
    }
    while (p != end && !IsLineStop<kEndOfDataStops>(*p)) ++p;
    return p;
}

// Finds the first LF, CR or (with kEndOfDataStops) 0x1A in [p, end), or end.
// Record lines are some fifty bytes, so the scan goes a vector register or a
// word at a time rather than byte by byte.
template <bool kEndOfDataStops>
const char* FindLineStop(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8(kLineFeed);
    const __m128i cr = _mm_set1_epi8(kCarriageReturn);
    const __m128i eod = _mm_set1_epi8(kEndOfData);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr));
        if constexpr (kEndOfDataStops) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, eod));
        if (const int mask = _mm_movemask_epi8(hits)) return p + std::countr_zero(static_cast<unsigned>(mask));
        p += 16;
    }
    while (p != end && !IsLineStop<kEndOfDataStops>(*p)) ++p;
    return p;
#else
    return FindLineStopByWords<kEndOfDataStops>(p, end);
#endif
}

}  // namespace core
