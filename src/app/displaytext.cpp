/*
 * Sizes the buffers for core's UTF-8 and UTF-16 converters and passes QChar storage as the
 * char16_t they take.
 */
#include "app/displaytext.h"

#include "core/utf8.h"

void Decode(std::string_view utf8, QString& text, std::vector<std::uint32_t>* bytes, bool marks) {
    // UTF-16 never needs more units than UTF-8 has bytes: "é€" takes room for 5, then shrinks to
    // 2.
    text.resize(static_cast<qsizetype>(utf8.size()));
    if (bytes) bytes->resize(utf8.size() + 1);
    const std::size_t n = core::ToUtf16(utf8, reinterpret_cast<char16_t*>(text.data()), bytes ? bytes->data() : nullptr, marks);
    text.resize(static_cast<qsizetype>(n));
    if (bytes) bytes->resize(n + 1);
}

QString DisplayText(std::string_view utf8) {
    QString text;
    Decode(utf8, text, nullptr, true);
    return text;
}

std::string ToDocumentBytes(QStringView text) {
    return core::ToDocumentUtf8({reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())});
}
