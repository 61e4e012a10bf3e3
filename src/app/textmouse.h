// The editor view's mouse: clicks, double and triple clicks and drags that
// select, the middle click's paste, and drag and drop, as QWidgetTextControl
// takes them. The view forwards its mouse, drag and timer events here.
#pragma once

#include <QBasicTimer>
#include <QPoint>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/document.h"

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QMouseEvent;
class QTimerEvent;
class CaretMoves;
class TextControl;
class TextLayoutCache;
class TextScroll;
class Caret;
struct TextHooks;

class TextMouse {
public:
    TextMouse(doc::Document& doc, Caret& caret, TextControl& control, const TextLayoutCache& layouts,
              const CaretMoves& moves, TextScroll& scroll, const TextHooks& hooks)
        : doc_(doc), caret_(caret), control_(control), layouts_(layouts), moves_(moves), scroll_(scroll), hooks_(hooks) {}

    void Press(QMouseEvent* e);
    void Move(QMouseEvent* e);
    void Release(QMouseEvent* e);
    void DoubleClick(QMouseEvent* e);
    // The view's timers of the mouse: false for any other.
    bool Timer(QTimerEvent* e);

    void DragEnter(QDragEnterEvent* e);
    void DragMove(QDragMoveEvent* e);
    void DragLeave();
    void Drop(QDropEvent* e);
    bool DropText(std::uint64_t at, std::string_view bytes, bool moveSelection);

private:
    // A Shift+click or a drag after a double or a triple click: the selection
    // grows by the words or the lines those selected, as QWidgetTextControl's.
    void ExtendByWords(std::uint64_t offset, qreal x);
    void ExtendByLines(std::uint64_t offset);
    void StartDrag();
    bool TakeFileDrop(QDropEvent* e, bool dropped);

    doc::Document& doc_;
    Caret& caret_;
    TextControl& control_;
    const TextLayoutCache& layouts_;
    const CaretMoves& moves_;
    TextScroll& scroll_;
    const TextHooks& hooks_;
    QBasicTimer tripleClick_;
    QPoint tripleClickPoint_;
    bool mousePressed_ = false;
    bool dragPending_ = false;
    QPoint dragStart_;
    QBasicTimer autoScroll_;
    QPoint lastMouse_;
};
