// The font the window's layout gives the editor, for tests that set a view and
// a QPlainTextEdit up alike.
#pragma once

#include <QFont>

inline QFont EditorFont() {
    QFont font(QStringLiteral("Courier"));
    font.setPixelSize(27);
    font.setFixedPitch(true);
    font.setStyleHint(QFont::TypeWriter, QFont::NoAntialias);
    font.setStyleStrategy(QFont::NoAntialias);
    return font;
}
