// A file name on the window's side, where Qt wants text: the text of
// core/filenames.h, which keeps every byte of the name. Only what is shown
// (a caption, a dialog's list) is Qt's own lossy decoding of the bytes.
#pragma once

#include <QFile>
#include <QString>
#include <string>

#include "core/filenames.h"

inline QString FileNameText(const std::string& bytes) { return QString::fromStdU16String(core::NameText(bytes)); }
inline std::string FileNameBytes(const QString& text) { return core::NameBytes(text.toStdU16String()); }
// The name as Qt shows it and as its file dialog gives it: each byte that is
// not UTF-8 as U+FFFD.
inline QString ShownFileName(const QString& text) {
    return QFile::decodeName(QByteArray::fromStdString(FileNameBytes(text)));
}
