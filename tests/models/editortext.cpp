/*
 * Converts between file bytes and UTF-16 editor text, and keeps that text as a list of blocks.
 * Loading decodes the bytes once, turning line breaks into '\n', then cuts the text at each '\n';
 * saving encodes the blocks again with CR LF between them. SplitLines stands apart: it cuts the
 * raw bytes without decoding them.
 */
#include "editortext.h"

#include "core/utf8.h"

namespace model {
namespace {

// Above U+FFFF the offset from 0x10000 is split into two ten-bit halves: U+1F600 leaves 0xF600,
// giving D83D and DE00.
char16_t* PutCodePoint(char32_t cp, char16_t* out) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
        *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        return out;
    }
    *out++ = static_cast<char16_t>(cp);
    return out;
}

}  // namespace

std::size_t DecodeForEditor(std::string_view bytes, char16_t* out) {
    // Every unit written consumes at least one byte, and a pair of
    // surrogates four: out never needs more than bytes.size() units.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    char16_t* const start = out;
    while (p < end) {
        const unsigned char b = *p;
        if (b < 0x80) {
            if (b == '\r') {
                *out++ = u'\n';
                p += (p + 1 < end && p[1] == '\n') ? 2 : 1;
                continue;
            }
            *out++ = b;
            ++p;
            continue;
        }
        const core::Utf8Step step = core::NextUtf8(p, end);
        if (!step.valid) {
            *out++ = u'?';
            // The whole ill-formed part is skipped at once, so it yields a single '?'.
            p += step.length;
            continue;
        }
        // The code point: the lead byte's bits, then six from each further byte.
        char32_t cp = b & (0xFF >> (step.length + 1));
        // For E2 82 AC the lead mask 0x0F leaves 2, and the loop makes 0x82, then 0x20AC.
        for (int i = 1; i < step.length; ++i) cp = (cp << 6) | (p[i] & 0x3F);
        out = PutCodePoint(cp, out);
        p += step.length;
    }
    return static_cast<std::size_t>(out - start);
}

std::u16string DecodeForEditor(std::string_view bytes) {
    std::u16string text(bytes.size(), u'\0');
    // Sized for the worst case, then cut to what was written: "a\r\n" reserves three units and
    // keeps two.
    text.resize(DecodeForEditor(bytes, text.data()));
    return text;
}

void EncodeLine(std::u16string_view line, std::string& out) {
    const std::size_t n = line.size();
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = line[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        // The bound on i + 1 sends a high surrogate at the end of the line to the '?' branch.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && line[i + 1] >= 0xDC00 &&
                   line[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (line[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = u'?';
        }
        core::PutUtf8(c, out);
    }
}

std::vector<std::string_view> SplitLines(std::string_view bytes) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r' && bytes[i] != '\n') continue;
        lines.push_back(bytes.substr(start, i - start));
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // "a\r\n" therefore gives one line, but "a\r\n\r\n" gives "a" and an empty one.
    if (start < bytes.size()) lines.push_back(bytes.substr(start));
    return lines;
}

LineList::LineList(std::string_view bytes) {
    const std::u16string text = DecodeForEditor(bytes);
    std::size_t start = 0;
    for (;;) {
        const auto brk = text.find(u'\n', start);
        if (brk == std::u16string::npos) {
            // The rest is stored even when empty, so blocks_ always has a back() for Count and
            // Add.
            blocks_.emplace_back(text, start);
            break;
        }
        blocks_.emplace_back(text, start, brk - start);
        start = brk + 1;
    }
}

std::size_t LineList::Add(std::u16string_view s) {
    const std::size_t before = Count();
    if (blocks_.back().empty()) {
        blocks_.back() = s;
    } else {
        blocks_.emplace_back(s);
    }
    // Adding "b" to the lone block "a" leaves "a", "b" and an empty block, which saves as
    // "a\r\nb\r\n".
    blocks_.emplace_back();
    return before;
}

void LineList::Delete(std::size_t i) {
    // Up to the start of the next block, or only the characters of the last.
    if (i + 1 < blocks_.size()) {
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
        blocks_[i].clear();
    }
}

std::string LineList::SaveBytes() const {
    std::string bytes;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        if (i > 0) bytes += "\r\n";
        EncodeLine(blocks_[i], bytes);
    }
    return bytes;
}

}  // namespace model
