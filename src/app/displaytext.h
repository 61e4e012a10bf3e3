// The conversions between the document's bytes and Qt's text that the
// view's rooms, the find bar and the tests share.
#pragma once

#include <QString>
#include <QStringView>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Decodes valid UTF-8 to UTF-16, noting the byte of each unit (when `bytes`
// is given); with marks, what Qt would break a line at or hide is shown as a
// visible sign instead, one unit for one unit.
void Decode(std::string_view utf8, QString& text, std::vector<std::uint32_t>* bytes, bool marks);

// The document's bytes as they are, every character kept: QString::fromUtf8
// would drop a U+FEFF at the start, and every offset after it with it.
inline QString FromDocument(std::string_view utf8) {
    QString text;
    Decode(utf8, text, nullptr, false);
    return text;
}

// The display form of a block's bytes: marks for what Qt would hide.
QString DisplayText(std::string_view utf8);

// Bytes for the document from text of a clipboard or a key: every CR LF,
// CR and LF one break; a lone surrogate '?'.
std::string ToDocumentBytes(QStringView text);
