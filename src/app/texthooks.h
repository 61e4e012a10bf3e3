// What only the view's widget can do, for the rooms below it (the key map
// and edit commands, the mouse), as QPlainTextEditControl's hooks are
// QWidgetTextControl's: the view fills these in, and the rooms hold them,
// never the widget's own class.
#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <optional>

class QAbstractScrollArea;

struct TextHooks {
    // The widget: the parent of a context menu, a drag's source, the owner
    // of timers, its font, focus and viewport.
    QAbstractScrollArea* widget = nullptr;
    // The offset a point of the viewport stands for, over what is shown.
    std::function<std::uint64_t(QPoint)> hit;
    // Where the caret is drawn at an offset, in the viewport.
    std::function<QRect(std::uint64_t)> caretBox;
    // The selection as the clipboard gets it (the view keeps the last one).
    std::function<QString()> clipboardText;
    // Assistive technology: text typed over a selection is one change for
    // it (held while the selection goes), and it counts in UTF-16 units.
    std::function<void(bool)> holdRemoval;
    std::function<std::uint64_t(std::uint64_t)> units;
    // Where a drag would drop its text, drawn while one is over the view.
    std::function<void(std::optional<std::uint64_t>)> dropMarker;
    // Local files dropped on the view: the window opens them.
    std::function<void(const QList<QUrl>&)> openFiles;
    // The input method's view of the caret changed.
    std::function<void()> microFocus;
};
