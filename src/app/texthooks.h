// What only the view's widget can do, for the rooms below it (the key map
// and edit commands, the mouse), as QPlainTextEditControl's hooks are
// QWidgetTextControl's: they hold this and never the widget's own class.
#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <optional>

class QAbstractScrollArea;

class TextHooks {
public:
    // The widget: the parent of a context menu, a drag's source, the owner
    // of timers, its font, focus and viewport.
    virtual QAbstractScrollArea& Area() = 0;
    // Geometry over what is shown: the offset a point of the viewport
    // stands for, and where the caret is drawn at an offset.
    virtual std::uint64_t OffsetAt(QPoint point) const = 0;
    virtual QRect CaretRect(std::uint64_t offset) const = 0;
    // The selection as the clipboard gets it (the view keeps the last one).
    virtual QString SelectedText() const = 0;
    // Where a drag would drop its text, drawn while one is over the view.
    virtual void SetDropCaret(std::optional<std::uint64_t> at) = 0;
    // Local files dropped on the view: the window opens them.
    virtual void FilesDropped(const QList<QUrl>& files) = 0;
    // The input method's view of the caret changed.
    virtual void UpdateMicroFocus() = 0;

protected:
    ~TextHooks() = default;
};
