#include "app/textmouse.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimerEvent>
#include <algorithm>

#include "app/caret.h"
#include "app/displaytext.h"
#include "app/textcontrol.h"
#include "app/caretmoves.h"
#include "app/textlayout.h"
#include "app/texthooks.h"
#include "app/textscroll.h"

// --- selecting

void TextMouse::Press(QMouseEvent* e) {
    const QPoint at = e->position().toPoint();
    const std::uint64_t offset = hooks_.hit(at);
    if (e->button() == Qt::MiddleButton) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!control_.ReadOnly() && clipboard->supportsSelection()) {
            control_.SetSelection(offset, offset);
            control_.InsertFromMimeData(clipboard->mimeData(QClipboard::Selection));
        }
        return e->accept();
    }
    if (e->button() != Qt::LeftButton) return e->ignore();
    const bool triple =
        tripleClick_.isActive() && (at - tripleClickPoint_).manhattanLength() < QApplication::startDragDistance();
    if (!triple && e->modifiers() != Qt::ShiftModifier && caret_.HasSelection() && offset >= caret_.SelectionStart() &&
        offset <= caret_.SelectionEnd()) {
        // On the selection, its end and past the end of its last line too:
        // a drag may start, as QWidgetTextControl decides it.
        dragPending_ = true;
        dragStart_ = at;
        return e->accept();
    }
    dragPending_ = false;
    const Caret::Move move(caret_);
    if (triple) {
        // The line of the caret the double click left, with its break.
        tripleClick_.stop();
        const std::uint64_t block = doc_.LineOf(caret_.Position());
        const std::uint64_t from = doc_.LineStart(block);
        const std::uint64_t to = block + 1 < layouts_.Lines() ? doc_.LineStart(block + 1) : doc_.Size();
        caret_.ClickedLine() = {{from, to}};
        caret_.SetAnchor(from);
        caret_.SetPosition(to);
    } else if (e->modifiers() == Qt::ShiftModifier) {
        if (caret_.ClickedLine() && caret_.ClickedLine()->first != caret_.ClickedLine()->second) ExtendByLines(offset);
        else if (caret_.ClickedWord() && caret_.ClickedWord()->first != caret_.ClickedWord()->second) ExtendByWords(offset, at.x());
        else caret_.SetPosition(offset);
    } else {
        caret_.ClickedWord().reset();
        caret_.ClickedLine().reset();
        caret_.Set(offset, offset);
    }
    mousePressed_ = true;
    caret_.SetX(-1);
    // As QPlainTextEdit: the caret is brought into view, a triple click's at
    // the next line's start and a click's on a row cut by the bottom edge.
    if (!control_.ReadOnly()) scroll_.EnsureVisible(caret_.Position());
    e->accept();
}

void TextMouse::ExtendByWords(std::uint64_t offset, qreal x) {
    const auto [wordFrom, wordTo] = *caret_.ClickedWord();
    if (offset >= wordFrom && offset <= wordTo) {
        // Within the word itself: the word, shown.
        caret_.SetAnchor(wordFrom);
        caret_.SetPosition(wordTo);
        scroll_.EnsureVisible(caret_.Position());
        return;
    }
    // The word at the point, when the point is on it (between its ends on
    // its row), and not at a line's start: else nothing changes.
    if (offset == doc_.LineStart(doc_.LineOf(offset))) return;
    const auto [from, to] = moves_.WordAt(offset);
    if (from == to) return;
    const auto& l = layouts_.Layout(layouts_.PieceAt(from));
    const int uFrom = l.UnitOf(from), uTo = l.UnitOf(to);
    const QTextLine line = l.layout.lineForTextPosition(uFrom);
    if (!line.isValid() || !(to <= l.piece.end) || l.layout.lineForTextPosition(uTo).textStart() != line.textStart())
        return;
    const qreal fromX = line.cursorToX(uFrom), toX = line.cursorToX(uTo);
    if (x < fromX || x > toX) return;
    // The double-clicked word stays selected, and the end nearer the point
    // of the word at the point is the caret.
    caret_.SetAnchor(offset < wordTo ? wordTo : wordFrom);
    caret_.SetPosition(x - fromX < toX - x ? from : to);
    control_.SetXSelection();
}

void TextMouse::ExtendByLines(std::uint64_t offset) {
    const auto [lineFrom, lineTo] = *caret_.ClickedLine();
    if (offset >= lineFrom && offset <= lineTo) {
        caret_.SetAnchor(lineFrom);
        caret_.SetPosition(lineTo);
        scroll_.EnsureVisible(caret_.Position());
        return;
    }
    const std::uint64_t block = doc_.LineOf(offset);
    if (offset < lineTo) {
        caret_.SetAnchor(lineTo);
        caret_.SetPosition(doc_.LineStart(block));
    } else {
        caret_.SetAnchor(lineFrom);
        caret_.SetPosition(block + 1 < layouts_.Lines() ? doc_.LineStart(block + 1) : doc_.Size());
    }
    control_.SetXSelection();
}

void TextMouse::Move(QMouseEvent* e) {
    const QPoint at = e->position().toPoint();
    lastMouse_ = at;
    if (!(e->buttons() & Qt::LeftButton)) return;
    if (dragPending_) {
        // Each move far enough from the press starts a drag, as long as the
        // button is down (a drag the platform ends at once leaves it down).
        if ((at - dragStart_).manhattanLength() > QApplication::startDragDistance()) StartDrag();
        return;
    }
    if (!mousePressed_) return;
    if (at.y() < 0 || at.y() >= hooks_.widget->viewport()->height()) {
        if (!autoScroll_.isActive()) autoScroll_.start(50, hooks_.widget);
    } else {
        autoScroll_.stop();
    }
    const Caret::Move move(caret_);
    const std::uint64_t offset = hooks_.hit(QPoint(at.x(), std::clamp(at.y(), 0, std::max(0, hooks_.widget->viewport()->height() - 1))));
    if (caret_.ClickedLine() && caret_.ClickedLine()->first != caret_.ClickedLine()->second) ExtendByLines(offset);
    else if (caret_.ClickedWord() && caret_.ClickedWord()->first != caret_.ClickedWord()->second) ExtendByWords(offset, at.x());
    else caret_.SetPosition(offset);
    caret_.SetX(-1);
}

void TextMouse::Release(QMouseEvent* e) {
    autoScroll_.stop();
    if (dragPending_ && e->button() == Qt::LeftButton) {
        // A press on the selection that started no drag (or one that ended
        // at once): the caret goes where the button came up. The word and the
        // line of a double or triple click stay, as they do in
        // QWidgetTextControl.
        dragPending_ = false;
        mousePressed_ = false;
        const Caret::Move move(caret_);
        const std::uint64_t offset = hooks_.hit(e->position().toPoint());
        caret_.Set(offset, offset);
        caret_.SetX(-1);
    }
    if (mousePressed_) {
        mousePressed_ = false;
        control_.SetXSelection();
    }
    e->accept();
}

void TextMouse::DoubleClick(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return e->ignore();
    {
        const Caret::Move move(caret_);
        const auto [from, to] = moves_.WordAt(hooks_.hit(e->position().toPoint()));
        caret_.SetAnchor(from);
        caret_.SetPosition(to);
        // The line of an earlier triple click stays: the press before a
        // double click has forgotten it.
        caret_.ClickedWord() = {{from, to}};
        mousePressed_ = true;
        dragPending_ = false;
        tripleClickPoint_ = e->position().toPoint();
        tripleClick_.start(QApplication::doubleClickInterval(), hooks_.widget);
        caret_.SetX(-1);
    }
    control_.SetXSelection();
    e->accept();
}

bool TextMouse::Timer(QTimerEvent* e) {
    if (e->timerId() == autoScroll_.timerId()) {
        const int y = lastMouse_.y();
        if (y < 0) scroll_.ScrollRows(-1);
        else if (y >= hooks_.widget->viewport()->height()) scroll_.ScrollRows(1);
        else return autoScroll_.stop(), true;
        const std::uint64_t at = hooks_.hit(QPoint(lastMouse_.x(), std::clamp(y, 0, hooks_.widget->viewport()->height() - 1)));
        const Caret::Move move(caret_);
        caret_.SetPosition(at);
        return true;
    }
    if (e->timerId() == tripleClick_.timerId()) {
        tripleClick_.stop();
        return true;
    }
    return false;
}

// --- drag and drop

void TextMouse::StartDrag() {
    // The data first: a selection too large for memory starts no drag.
    QMimeData* const data = control_.MimeDataFromSelection();
    auto* drag = new QDrag(hooks_.widget);
    drag->setMimeData(data);
    const std::uint64_t from = caret_.SelectionStart(), to = caret_.SelectionEnd();
    const Qt::DropActions actions = control_.ReadOnly() ? Qt::CopyAction : Qt::CopyAction | Qt::MoveAction;
    const Qt::DropAction action = drag->exec(actions, Qt::MoveAction);
    // Dropped elsewhere as a move: the text leaves this view. A move within
    // the view was done by the drop.
    if (action == Qt::MoveAction && drag->target() != hooks_.widget->viewport() && drag->target() != hooks_.widget && !control_.ReadOnly()) {
        if (to <= doc_.Size()) {
            const TextControl::Edit edit(control_);
            doc_.Remove(from, to - from);
            control_.EndEdit(from, true);
        }
    }
}

// A drag that carries local files (from a file manager) is accepted as a copy,
// shows no drop caret, and its drop goes to filesDropped; anything else is text.
bool TextMouse::TakeFileDrop(QDropEvent* e, bool dropped) {
    QList<QUrl> files;
    if (e->mimeData()->hasUrls())
        for (const QUrl& url : e->mimeData()->urls())
            if (url.isLocalFile()) files << url;
    if (files.isEmpty()) return false;
    e->setDropAction(Qt::CopyAction);
    e->accept();
    if (dropped) {
        hooks_.dropMarker(std::nullopt);
        hooks_.widget->viewport()->update();
        hooks_.openFiles(files);
    }
    return true;
}

void TextMouse::DragEnter(QDragEnterEvent* e) {
    if (TakeFileDrop(e, false)) return;
    if (control_.ReadOnly() || !TextControl::CanInsert(e->mimeData())) return e->ignore();
    hooks_.dropMarker(hooks_.hit(e->position().toPoint()));
    e->acceptProposedAction();
    hooks_.widget->viewport()->update();
}

void TextMouse::DragMove(QDragMoveEvent* e) {
    if (TakeFileDrop(e, false)) return;
    if (control_.ReadOnly() || !TextControl::CanInsert(e->mimeData())) return e->ignore();
    hooks_.dropMarker(hooks_.hit(e->position().toPoint()));
    if (e->source() == hooks_.widget && (e->modifiers() & Qt::ControlModifier) == 0) e->setDropAction(Qt::MoveAction);
    else e->acceptProposedAction();
    e->accept();
    hooks_.widget->viewport()->update();
}

void TextMouse::DragLeave() {
    hooks_.dropMarker(std::nullopt);
    hooks_.widget->viewport()->update();
}

void TextMouse::Drop(QDropEvent* e) {
    if (TakeFileDrop(e, true)) return;
    hooks_.dropMarker(std::nullopt);
    if (control_.ReadOnly() || !TextControl::CanInsert(e->mimeData())) return e->ignore();
    const bool internal = e->source() == hooks_.widget;
    const bool move = internal && !(e->modifiers() & Qt::ControlModifier);
    const std::uint64_t at = hooks_.hit(e->position().toPoint());
    if (!DropText(at, ToDocumentBytes(e->mimeData()->text()), move)) {
        hooks_.widget->viewport()->update();
        return e->ignore();
    }
    e->setDropAction(move ? Qt::MoveAction : Qt::CopyAction);
    e->accept();
    hooks_.widget->setFocus();
}

bool TextMouse::DropText(std::uint64_t at, std::string_view bytes, bool moveSelection) {
    const std::uint64_t from = caret_.SelectionStart(), to = caret_.SelectionEnd();
    if (moveSelection && from == to) return false;
    // Onto itself (within it, or at its end, as below the text when it ends
    // the text): QWidgetTextControl removes it and puts it back, one undo
    // step that leaves the caret at its end and nothing selected.
    if (moveSelection && at >= from && at <= to) at = from;
    if (bytes.empty() || control_.ReadOnly()) return false;
    const TextControl::Edit edit(control_);
    scroll_.BeginChanges();
    doc_.BeginGroup();
    const TextControl::Before before = control_.Remember();
    bool removed = false;
    try {
        if (moveSelection) {
            // The selection goes first, as in QWidgetTextControl: the insert is
            // then the step's last edit, which typing right after it joins.
            doc_.Remove(from, to - from);
            removed = true;
            if (at > to) at -= to - from;
        }
        doc_.Insert(at, bytes);
    } catch (...) {
        doc_.EndGroup();
        scroll_.EndChanges();
        if (removed) control_.TakeBack(before);  // out of memory for the insert: the moved text comes back
        throw;
    }
    const std::uint64_t caret = at + bytes.size();
    doc_.EndGroup();
    scroll_.EndChanges();
    control_.EndEdit(caret, from != to);
    return true;
}
