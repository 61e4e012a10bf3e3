// The one reading of UTF-8 that the editor's load rule needs: how long the
// sequence at a byte is, or how much of it is a maximal ill-formed
// subsequence, which the editor shows as one '?'.
#pragma once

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

}  // namespace core
