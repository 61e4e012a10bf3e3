// A file name on the window's side, where Qt wants text: the text of
// core/filenames.h, which keeps every byte of the name. Only what is shown
// (a caption, a dialog's list) is Qt's own lossy decoding of the bytes.
#pragma once

#include <QFile>
#include <QString>
#include <string>

#include "core/filenames.h"
#include "core/utf8.h"

inline QString FileNameText(const std::string& bytes) { return QString::fromStdU16String(core::NameText(bytes)); }
inline std::string FileNameBytes(const QString& text) { return core::NameBytes(text.toStdU16String()); }
// The name as Qt shows it and as its file dialog gives it: each byte that is
// not UTF-8 as U+FFFD.
inline QString ShownFileName(const QString& text) {
    return QFile::decodeName(QByteArray::fromStdString(FileNameBytes(text)));
}

// The name as the window's caption shows it: on one line and in the order of
// its characters. Controls are signs, as the editor shows them (a line
// break, ESC and DEL their Control Pictures, C1 controls U+FFFD), a tab its
// picture too; the bidi embeddings, overrides and isolates (U+202A-U+202E,
// U+2066-U+2069), which would reorder what follows them, U+FFFD.
inline QString CaptionText(const std::string& name) {
    std::u32string shown;
    for (const char32_t c : QString::fromUtf8(name).toStdU32String()) {
        if (c == u'\t') shown += U'\u2409';
        else if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) shown += U'\uFFFD';
        else shown += core::Shown(c);
    }
    return QString::fromStdU32String(shown);
}
