// UTF-8 as the editor needs it: the one reading that its load rule uses (how
// long the sequence at a byte is, or how much of it is a maximal ill-formed
// subsequence, which the editor shows as one '?'), and the one writing.
#pragma once

#include <string>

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

}  // namespace core
