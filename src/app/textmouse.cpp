#include "app/textmouse.h"

#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimerEvent>
#include <algorithm>

#include "app/textcontrol.h"
#include "app/textview.h"

// --- selecting

void TextMouse::Press(QMouseEvent* e) {
    const QPoint at = e->position().toPoint();
    const std::uint64_t offset = v_.offsetAt(at);
    if (e->button() == Qt::MiddleButton) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!v_.readOnly_ && clipboard->supportsSelection()) {
            v_.setCursorPosition(offset);
            v_.insertFromMimeData(clipboard->mimeData(QClipboard::Selection));
        }
        return e->accept();
    }
    if (e->button() != Qt::LeftButton) return e->ignore();
    const std::uint64_t oldPos = v_.pos_, oldAnchor = v_.anchor_;
    dragPending_ = false;
    if (tripleClick_.isActive() && (at - tripleClickPoint_).manhattanLength() < QApplication::startDragDistance()) {
        // The line of the caret the double click left, with its break.
        tripleClick_.stop();
        const std::uint64_t block = v_.doc_.LineOf(v_.pos_);
        const std::uint64_t from = v_.doc_.LineStart(block);
        const std::uint64_t to = block + 1 < layouts_.Lines() ? v_.doc_.LineStart(block + 1) : v_.doc_.Size();
        lineSelection_ = {{from, to}};
        v_.anchor_ = from;
        v_.pos_ = to;
    } else if (e->modifiers() == Qt::ShiftModifier) {
        if (lineSelection_ && lineSelection_->first != lineSelection_->second) ExtendByLines(offset);
        else if (wordSelection_ && wordSelection_->first != wordSelection_->second) ExtendByWords(offset, at.x());
        else v_.pos_ = offset;
    } else if (v_.hasSelection() && offset >= v_.selectionStart() && offset <= v_.selectionEnd()) {
        // On the selection, its end and past the end of its last line too:
        // a drag may start, as QWidgetTextControl decides it.
        dragPending_ = true;
        dragStart_ = at;
        return e->accept();
    } else {
        wordSelection_.reset();
        lineSelection_.reset();
        v_.pos_ = v_.anchor_ = offset;
    }
    mousePressed_ = true;
    v_.x_ = -1;
    // As QPlainTextEdit: the caret is brought into view, a triple click's at
    // the next line's start and a click's on a row cut by the bottom edge.
    if (!v_.readOnly_) scroll_.EnsureVisible(v_.pos_);
    v_.EmitCursorChange(oldPos, oldAnchor);
    e->accept();
}

void TextMouse::ExtendByWords(std::uint64_t offset, qreal x) {
    const auto [wordFrom, wordTo] = *wordSelection_;
    if (offset >= wordFrom && offset <= wordTo) {
        // Within the word itself: the word, shown.
        v_.anchor_ = wordFrom;
        v_.pos_ = wordTo;
        scroll_.EnsureVisible(v_.pos_);
        return;
    }
    // The word at the point, when the point is on it (between its ends on
    // its row), and not at a line's start: else nothing changes.
    if (offset == v_.doc_.LineStart(v_.doc_.LineOf(offset))) return;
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
    v_.anchor_ = offset < wordTo ? wordTo : wordFrom;
    v_.pos_ = x - fromX < toX - x ? from : to;
    control_.SetXSelection();
}

void TextMouse::ExtendByLines(std::uint64_t offset) {
    const auto [lineFrom, lineTo] = *lineSelection_;
    if (offset >= lineFrom && offset <= lineTo) {
        v_.anchor_ = lineFrom;
        v_.pos_ = lineTo;
        scroll_.EnsureVisible(v_.pos_);
        return;
    }
    const std::uint64_t block = v_.doc_.LineOf(offset);
    if (offset < lineTo) {
        v_.anchor_ = lineTo;
        v_.pos_ = v_.doc_.LineStart(block);
    } else {
        v_.anchor_ = lineFrom;
        v_.pos_ = block + 1 < layouts_.Lines() ? v_.doc_.LineStart(block + 1) : v_.doc_.Size();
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
    if (at.y() < 0 || at.y() >= v_.viewport()->height()) {
        if (!autoScroll_.isActive()) autoScroll_.start(50, &v_);
    } else {
        autoScroll_.stop();
    }
    const std::uint64_t oldPos = v_.pos_, oldAnchor = v_.anchor_;
    const std::uint64_t offset = v_.offsetAt(QPoint(at.x(), std::clamp(at.y(), 0, std::max(0, v_.viewport()->height() - 1))));
    if (lineSelection_ && lineSelection_->first != lineSelection_->second) ExtendByLines(offset);
    else if (wordSelection_ && wordSelection_->first != wordSelection_->second) ExtendByWords(offset, at.x());
    else v_.pos_ = offset;
    v_.x_ = -1;
    v_.EmitCursorChange(oldPos, oldAnchor);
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
        const std::uint64_t oldPos = v_.pos_, oldAnchor = v_.anchor_;
        v_.pos_ = v_.anchor_ = v_.offsetAt(e->position().toPoint());
        v_.x_ = -1;
        v_.EmitCursorChange(oldPos, oldAnchor);
    }
    if (mousePressed_) {
        mousePressed_ = false;
        control_.SetXSelection();
    }
    e->accept();
}

void TextMouse::DoubleClick(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return e->ignore();
    const std::uint64_t oldPos = v_.pos_, oldAnchor = v_.anchor_;
    const auto [from, to] = moves_.WordAt(v_.offsetAt(e->position().toPoint()));
    v_.anchor_ = from;
    v_.pos_ = to;
    // The line of an earlier triple click stays: the press before a double
    // click has forgotten it.
    wordSelection_ = {{from, to}};
    mousePressed_ = true;
    dragPending_ = false;
    tripleClickPoint_ = e->position().toPoint();
    tripleClick_.start(QApplication::doubleClickInterval(), &v_);
    v_.x_ = -1;
    v_.EmitCursorChange(oldPos, oldAnchor);
    control_.SetXSelection();
    e->accept();
}

bool TextMouse::Timer(QTimerEvent* e) {
    if (e->timerId() == autoScroll_.timerId()) {
        const int y = lastMouse_.y();
        if (y < 0) scroll_.ScrollRows(-1);
        else if (y >= v_.viewport()->height()) scroll_.ScrollRows(1);
        else return autoScroll_.stop(), true;
        const std::uint64_t at = v_.offsetAt(QPoint(lastMouse_.x(), std::clamp(y, 0, v_.viewport()->height() - 1)));
        const std::uint64_t oldPos = v_.pos_, oldAnchor = v_.anchor_;
        v_.pos_ = at;
        v_.EmitCursorChange(oldPos, oldAnchor);
        return true;
    }
    if (e->timerId() == tripleClick_.timerId()) {
        tripleClick_.stop();
        return true;
    }
    return false;
}

void TextMouse::TextChanged(const doc::Change& change, bool whole) {
    for (auto* kept : {&wordSelection_, &lineSelection_}) {
        if (!*kept) continue;
        if (whole) kept->reset();
        else **kept = {PlaceAfter((*kept)->first, change), PlaceAfter((*kept)->second, change)};
    }
}

// --- drag and drop

void TextMouse::StartDrag() {
    auto* drag = new QDrag(&v_);
    drag->setMimeData(v_.createMimeDataFromSelection());
    const std::uint64_t from = v_.selectionStart(), to = v_.selectionEnd();
    const Qt::DropActions actions = v_.readOnly_ ? Qt::CopyAction : Qt::CopyAction | Qt::MoveAction;
    const Qt::DropAction action = drag->exec(actions, Qt::MoveAction);
    // Dropped elsewhere as a move: the text leaves this view. A move within
    // the view was done by the drop.
    if (action == Qt::MoveAction && drag->target() != v_.viewport() && drag->target() != &v_ && !v_.readOnly_) {
        if (to <= v_.doc_.Size()) {
            const TextControl::Edit edit(control_);
            v_.doc_.Remove(from, to - from);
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
        v_.dropCaret_.reset();
        v_.viewport()->update();
        emit v_.filesDropped(files);
    }
    return true;
}

void TextMouse::DragEnter(QDragEnterEvent* e) {
    if (TakeFileDrop(e, false)) return;
    if (v_.readOnly_ || !v_.canInsertFromMimeData(e->mimeData())) return e->ignore();
    v_.dropCaret_ = v_.offsetAt(e->position().toPoint());
    e->acceptProposedAction();
    v_.viewport()->update();
}

void TextMouse::DragMove(QDragMoveEvent* e) {
    if (TakeFileDrop(e, false)) return;
    if (v_.readOnly_ || !v_.canInsertFromMimeData(e->mimeData())) return e->ignore();
    v_.dropCaret_ = v_.offsetAt(e->position().toPoint());
    if (e->source() == &v_ && (e->modifiers() & Qt::ControlModifier) == 0) e->setDropAction(Qt::MoveAction);
    else e->acceptProposedAction();
    e->accept();
    v_.viewport()->update();
}

void TextMouse::DragLeave() {
    v_.dropCaret_.reset();
    v_.viewport()->update();
}

void TextMouse::Drop(QDropEvent* e) {
    if (TakeFileDrop(e, true)) return;
    v_.dropCaret_.reset();
    if (v_.readOnly_ || !v_.canInsertFromMimeData(e->mimeData())) return e->ignore();
    const bool internal = e->source() == &v_;
    const bool move = internal && !(e->modifiers() & Qt::ControlModifier);
    const std::uint64_t at = v_.offsetAt(e->position().toPoint());
    if (!DropText(at, TextView::ToDocumentBytes(e->mimeData()->text()), move)) {
        v_.viewport()->update();
        return e->ignore();
    }
    e->setDropAction(move ? Qt::MoveAction : Qt::CopyAction);
    e->accept();
    v_.setFocus();
}

bool TextMouse::DropText(std::uint64_t at, std::string_view bytes, bool moveSelection) {
    const std::uint64_t from = v_.selectionStart(), to = v_.selectionEnd();
    if (moveSelection && from == to) return false;
    // Onto itself (within it, or at its end, as below the text when it ends
    // the text): QWidgetTextControl removes it and puts it back, one undo
    // step that leaves the caret at its end and nothing selected.
    if (moveSelection && at >= from && at <= to) at = from;
    if (bytes.empty() || v_.readOnly_) return false;
    std::uint64_t caret = at + bytes.size();
    const TextControl::Edit edit(control_);
    scroll_.BeginChanges();
    v_.doc_.BeginGroup();
    if (moveSelection && at > to) {
        // The selection goes first, as in QWidgetTextControl: the insert is
        // then the step's last edit, which typing right after it joins.
        v_.doc_.Remove(from, to - from);
        v_.doc_.Insert(at - (to - from), bytes);
        caret -= to - from;
    } else if (moveSelection) {
        v_.doc_.Remove(from, to - from);
        v_.doc_.Insert(at, bytes);
    } else {
        v_.doc_.Insert(at, bytes);
    }
    v_.doc_.EndGroup();
    scroll_.EndChanges();
    control_.EndEdit(caret, from != to);
    return true;
}
