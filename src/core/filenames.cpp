/*
 * Both directions are single passes that keep no state, and they must agree on the escape range
 * U+DC80 to U+DCFF for a name to survive the round trip.
 */
#include "core/filenames.h"

#include "core/utf8.h"

namespace core {

std::u16string NameText(std::string_view bytes) {
    std::u16string text;
    text.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p < end) {
        if (*p < 0x80) {
            text += static_cast<char16_t>(*p++);
            continue;
        }
        // ASCII is handled above, so a byte escaped here is at least 0x80: 0xE9 becomes U+DCE9.
        const Utf8Step step = NextUtf8(p, end);
        if (!step.valid) {
            // Each byte of its own: a cut sequence is as many bytes as it has.
            text += static_cast<char16_t>(0xDC00 + *p++);
            continue;
        }
        char16_t units[2];
        text.append(units, PutUtf16(CodePoint(p, step.length), units));
        p += step.length;
    }
    return text;
}

std::string NameBytes(std::u16string_view text) {
    std::string bytes;
    // Only a starting size: one unit can need three bytes.
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // Pairs are taken first, both units at once; otherwise the second half of D800 DC80
        // (U+10080) would come out as the raw byte 0x80.
        if (StartsPair(text, i)) {
            PutUtf8(PairCodePoint(c, text[i + 1]), bytes);
            ++i;
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            bytes += static_cast<char>(c - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            PutUtf8(0xFFFD, bytes);
        } else {
            PutUtf8(c, bytes);
        }
    }
    return bytes;
}

}  // namespace core
