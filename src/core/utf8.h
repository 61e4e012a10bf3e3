// UTF-8 as the editor needs it: the one reading that its load rule uses (how
// long the sequence at a byte is, or how much of it is a maximal ill-formed
// subsequence, which the editor shows as one '?'), the one writing, and the
// one way each between the document's UTF-8 and the UTF-16 the window shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

struct Utf8Step {
    int length;  // bytes taken: the sequence, or the ill-formed part (at least 1)
    bool valid;
};

// The step at p, a byte of 0x80 or more, before end. From the Unicode table
// of well-formed byte sequences: a lead byte fixes the range of the second
// byte and the length; the bytes after the second are 0x80 to 0xBF.
inline Utf8Step NextUtf8(const unsigned char* p, const unsigned char* end) {
    const unsigned char lead = *p;
    unsigned char lo = 0x80, hi = 0xBF;
    int length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        lo = 0xA0, length = 3;
    } else if (lead == 0xED) {
        hi = 0x9F, length = 3;  // no surrogates
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
    } else if (lead == 0xF0) {
        lo = 0x90, length = 4;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        hi = 0x8F, length = 4;  // nothing above U+10FFFF
    }
    // The lead byte alone, or a stray continuation byte.
    if (length == 0 || p + 1 >= end || p[1] < lo || p[1] > hi) return {1, false};
    int taken = 2;
    while (taken < length && p + taken < end && (p[taken] & 0xC0) == 0x80) ++taken;
    return {taken, taken == length};  // cut short: one mark for what fitted
}

// Appends the UTF-8 bytes of the code point cp (not a surrogate).
inline void PutUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The length of a valid sequence from its lead byte.
inline int SequenceLength(unsigned char lead) { return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// Whether a byte of valid UTF-8 starts a character (is no continuation byte).
inline bool IsLeadByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// The UTF-16 units of the character a byte of valid UTF-8 starts: 0 for a
// continuation byte, 2 for a sequence of four bytes, else 1. Summed over the
// bytes of a text, its length in UTF-16.
inline int Utf16UnitsAt(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b & 0xC0) == 0x80 ? 0 : b >= 0xF0 ? 2 : 1;
}

// The UTF-16 units of valid UTF-8 text, written so that the compiler counts
// many bytes a step.
inline std::uint64_t Utf16Units(std::string_view text) {
    std::uint64_t units = 0;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        units += static_cast<std::uint64_t>((b & 0xC0) != 0x80) + static_cast<std::uint64_t>(b >= 0xF0);
    }
    return units;
}

// The code point of the valid sequence of n bytes at s.
inline char32_t CodePoint(const unsigned char* s, int n) {
    char32_t c = s[0];
    if (n == 2) c = ((c & 0x1F) << 6) | (s[1] & 0x3F);
    else if (n == 3) c = ((c & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    else if (n == 4) c = ((c & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    return c;
}

// Writes the code point c (not a surrogate) as 1 or 2 UTF-16 units at out.
inline char16_t* PutUtf16(char32_t c, char16_t* out) {
    if (c < 0x10000) {
        *out++ = static_cast<char16_t>(c);
    } else {
        *out++ = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        *out++ = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
    return out;
}

// Whether text[i] and text[i + 1] are a surrogate pair, and its code point.
inline bool StartsPair(std::u16string_view text, std::size_t i) {
    return text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
           text[i + 1] <= 0xDFFF;
}
inline char32_t PairCodePoint(char16_t high, char16_t low) {
    return 0x10000 + ((char32_t{high} - 0xD800) << 10) + (char32_t{low} - 0xDC00);
}

// What the window shows for c where Qt would break a line at it or hide it:
// a visible sign instead, one unit for one unit. C0 controls (not TAB) and
// DEL as their Control Pictures, C1 controls as U+FFFD (they have no pictures
// of their own), U+2028 and U+2029 as a newline symbol and a pilcrow, and the
// characters Qt takes for objects or frames as U+FFFD. Others stay.
inline char32_t Shown(char32_t c) {
    if (c >= 0xA0) {  // most text: two comparisons
        if (c < 0x2028) return c;
        if (c == 0x2028) return 0x2424;  // SYMBOL FOR NEWLINE
        if (c == 0x2029) return 0x00B6;  // PILCROW
        return c == 0xFDD0 || c == 0xFDD1 || c == 0xFFFC ? 0xFFFD : c;
    }
    if (c < 0x20) return c == u'\t' ? c : 0x2400 + c;
    if (c < 0x7F) return c;
    return c == 0x7F ? 0x2421 : 0xFFFD;
}

// Valid UTF-8, as the document holds it, to UTF-16, fed span by span: runs of
// ASCII 16 bytes at a time, a character cut between two spans carried over to
// the next. `out` needs room for as many units as bytes are fed (UTF-16 never
// has more); `bytes`, when given, room for one more: it gets the offset, from
// the first byte fed, of the character of each unit, and after the last unit
// the offset of the end. With `marks`, each character as Shown gives it.
class Utf16Writer {
public:
    explicit Utf16Writer(char16_t* out, std::uint32_t* bytes = nullptr, bool marks = false)
        : begin_(out), out_(out), bytes_(bytes), marks_(marks) {}

    void Feed(std::string_view span);
    // Ends the text and returns the units written. A character the spans left
    // unfinished, never in the document's text, gives one '?'.
    std::size_t Finish();

private:
    template <bool kMap, bool kMarks>
    const unsigned char* Run(const unsigned char* p, const unsigned char* end, std::size_t at);
    void Put(const unsigned char* s, int n, std::size_t at);

    char16_t* begin_;
    char16_t* out_;
    std::uint32_t* bytes_;
    bool marks_;
    std::size_t fed_ = 0;  // the bytes fed before the current span
    unsigned char carry_[4] = {};
    int carried_ = 0;
};

// One piece of valid UTF-8 at once, as Utf16Writer takes it; returns the units.
std::size_t ToUtf16(std::string_view utf8, char16_t* out, std::uint32_t* bytes = nullptr, bool marks = false);

// Text the window gives (typed, pasted, dropped) as the document's bytes:
// CR LF, a lone CR and a lone LF each one '\n'; a lone surrogate '?'.
std::string ToDocumentUtf8(std::u16string_view text);

}  // namespace core
