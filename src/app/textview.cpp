#include "app/textview.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <QToolTip>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/displaytext.h"
#include "core/largememory.h"
#include "core/utf8.h"

namespace {

constexpr qreal kMargin = TextLayoutCache::kMargin;

}  // namespace

// --- construction

TextView::TextView(QWidget* parent)
    : QAbstractScrollArea(parent), layouts_(doc_, *this, {caret_.PositionRef(), caret_.preedit().text, caret_.preedit().formats}),
      moves_(doc_, layouts_),
      scroll_(doc_, layouts_, *this, [this] { updateMicroFocus(); }) {
    AccessibleText::Install();
    setAttribute(Qt::WA_InputMethodEnabled);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAcceptDrops(true);
    setAcceptDrops(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFrameShape(QFrame::StyledPanel);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    verticalScrollBar()->setSingleStep(1);
    subscription_ = doc_.Subscribe([this](const doc::Change& change) { OnChange(change); });
    connect(&caret_, &Caret::told, this, &TextView::CaretTold);
    hooks_.widget = this;
    hooks_.hit = [this](QPoint point) { return offsetAt(point); };
    hooks_.caretBox = [this](std::uint64_t offset) { return cursorRect(offset); };
    hooks_.clipboardText = [this] { return selectedText(); };
    hooks_.holdRemoval = [this](bool hold) {
        if (hold) access_.HoldRemoval();
        else access_.ReleaseRemoval();
    };
    hooks_.units = [this](std::uint64_t offset) { return access_.UnitsBefore(offset); };
    hooks_.dropMarker = [this](std::optional<std::uint64_t> at) { dropCaret_ = at; };
    hooks_.openFiles = [this](const QList<QUrl>& files) { emit filesDropped(files); };
    hooks_.microFocus = [this] { updateMicroFocus(); };
    scroll_.UpdateScrollBar();
}

TextView::~TextView() { doc_.Unsubscribe(subscription_); }

void TextView::setReadOnly(bool on) {
    readOnly_ = on;
    control_.SetReadOnly(on);
    setAttribute(Qt::WA_InputMethodEnabled, !on);
    viewport()->setCursor(on ? Qt::ArrowCursor : Qt::IBeamCursor);
}

std::optional<int> TextView::visualRows(std::uint64_t block) const {
    const Laid* l = layouts_.LaidOut(block, 0);
    if (!l) return std::nullopt;
    return l->layout.lineCount();
}

template <typename F>
void TextView::ForEachShown(F&& f) const {
    if (layouts_.Lines() == 0) return;
    const TextScroll::Top& top = scroll_.Current();
    std::optional<TextLayoutCache::Piece> p = layouts_.MakePiece(top.block, top.seg);
    qreal y = -scroll_.VerticalOffset();
    const qreal bottom = viewport()->height();
    while (p && y < bottom) {
        Laid& l = layouts_.Layout(*p);
        f(l, y);
        y += l.height;
        if (y >= bottom) break;  // where the next piece ends is not needed
        p = layouts_.Next(*p);
    }
}

void TextView::setSelection(std::uint64_t anchor, std::uint64_t position) { control_.SetSelection(anchor, position); }

void TextView::CaretTold(const Caret::News& news) {
    const std::uint64_t pos = caret_.Position(), anchor = caret_.Anchor();
    if (news.kind == Caret::News::Edited) {
        // A pre-edit laid out during the edit stood at the caret before it.
        if (!caret_.preedit().text.isEmpty()) layouts_.DropLayouts();
        scroll_.SettleRange();
        caret_.SetPageY(std::nullopt);
        scroll_.EnsureVisible(pos);
        RestartBlink();
        viewport()->update();
        emit cursorPositionChanged();
        access_.TellCaret(pos, selectionStart(), selectionEnd(), news.hadSelection);
        updateMicroFocus();
        return;
    }
    // Moved by a change of the document's (Followed): as QPlainTextEdit, told
    // even where its number stays; assistive technology heard of it with the
    // change.
    const bool followed = news.kind == Caret::News::Followed;
    if (news.oldPosition != pos) caret_.SetPageY(std::nullopt);
    RestartBlink();
    viewport()->update();
    if (followed || news.oldPosition != pos) emit cursorPositionChanged();
    if (news.oldPosition != pos || news.oldAnchor != anchor) {
        selectionText_.reset();
        const bool selection = news.oldPosition != news.oldAnchor || pos != anchor;
        if (selection) emit selectionChanged();
        if (!followed) access_.TellCaret(pos, selectionStart(), selectionEnd(), selection);
    }
    updateMicroFocus();
}

std::string TextView::selectedBytes() const { return doc_.Text(selectionStart(), selectionEnd()); }

// --- edits

void TextView::replaceSelection(std::string_view bytes) {
    if (!readOnly_) control_.ReplaceSelection(bytes, doc::EditKind::Single);
}

void TextView::OnChange(const doc::Change& change) {
    const bool whole = change.offset == 0 && change.added == doc_.Size();
    scroll_.NoteRowsChange(change, whole);  // while the layouts are still those of the text before
    layouts_.Changed(change);
    selectionText_.reset();
    if (whole) fields_.TextReplaced();
    scroll_.Changed(whole);
    viewport()->update();
    access_.Changed(change, caret_.InEdit() ? std::nullopt : std::optional<std::uint64_t>(caret_.Position()));
}

// --- scrolling

void TextView::scrollContentsBy(int, int) { scroll_.BarMoved(); }

// --- geometry

QRect TextView::cursorRect(std::uint64_t offset) const {
    const TextLayoutCache::Piece cp = layouts_.PieceAt(offset);
    std::optional<QRect> rect;
    ForEachShown([&](const Laid& l, qreal y) {
        if (!(l.piece == cp)) return;
        int u = l.UnitOf(offset);
        if (offset == caret_.Position() && !caret_.preedit().text.isEmpty()) u += caret_.preedit().cursor;
        const QTextLine line = l.layout.lineForTextPosition(u);
        if (!line.isValid()) return;
        const qreal x = line.cursorToX(u);
        rect = QRect(static_cast<int>(x), static_cast<int>(y + line.y()), 1, static_cast<int>(line.height()));
    });
    if (rect) return *rect;
    // Off screen: above the top or below the bottom.
    const TextScroll::Top& top = scroll_.Current();
    const bool above = cp.block < top.block || (cp.block == top.block && cp.seg < top.seg);
    const int h = fontMetrics().height();
    return QRect(static_cast<int>(kMargin), above ? -h : viewport()->height(), 1, h);
}

QRect TextView::cursorRect() const { return cursorRect(caret_.Position()); }

std::uint64_t TextView::offsetAt(QPoint point) const {
    // As QPlainTextEdit's hit test: the piece the point is in (the top margin
    // belongs to the first, the bottom margin to the last); above a row of
    // it, that row's start; below its rows, the end of its last row. Its
    // control takes a mouse event's point into the text's coordinates as a
    // whole pixel, rounded: where the top stands at a fraction of a pixel, a
    // point near a row's border belongs to the row the rounded one is in.
    const int textY = qRound(point.y() + scroll_.VerticalOffset());
    std::optional<std::uint64_t> found;
    const Laid* last = nullptr;
    qreal top = 0;  // the piece's, in the text's coordinates
    ForEachShown([&](const Laid& l, qreal) {
        if (found) return;
        last = &l;
        const qreal py = textY - top;
        top += l.height;
        if (py >= l.height + (layouts_.Next(l.piece) ? 0 : kMargin)) return;
        int off = 0;
        for (int i = 0; i < l.layout.lineCount(); ++i) {
            const QTextLine line = l.layout.lineAt(i);
            const QRectF r = line.naturalTextRect();
            if (r.top() > py) {
                off = std::min(off, line.textStart());
            } else if (r.bottom() <= py) {
                off = std::max(off, line.textStart() + line.textLength());
            } else {
                off = layouts_.RowCursor(l, line, point.x());
                break;
            }
        }
        found = l.OffsetOf(off);
    });
    if (found) return *found;
    if (last && layouts_.Next(last->piece)) return last->piece.end;  // below the view, with more text below
    return doc_.Size();                                        // below the text's end
}

// --- painting

void TextView::paintEvent(QPaintEvent* e) {
    if (layouts_.LaidOutCount() > 512) layouts_.DropLayouts();
    QPainter painter(viewport());
    const QRect clip = e->rect();
    const QPalette pal = palette();
    const QPalette::ColorGroup group = !isEnabled() ? QPalette::Disabled : hasFocus() ? QPalette::Active : QPalette::Inactive;
    painter.setPen(pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    const std::uint64_t selFrom = selectionStart(), selTo = selectionEnd();
    const bool drawCaret = (caretOn_ && hasFocus() && !readOnly_) || dropCaret_;
    const std::uint64_t caretAt = dropCaret_ ? *dropCaret_ : caret_.Position();
    ForEachShown([&](Laid& l, qreal y) {
        if (y > clip.bottom() || y + l.height < clip.top()) return;
        QList<QTextLayout::FormatRange> selections;
        if (selFrom < selTo && selFrom <= l.piece.end && selTo > l.piece.start) {
            QTextLayout::FormatRange range;
            range.start = l.UnitOf(std::max(selFrom, l.piece.start));
            range.length = l.UnitOf(std::min(selTo, l.piece.end)) - range.start;
            range.format.setBackground(pal.brush(group, QPalette::Highlight));
            range.format.setForeground(pal.brush(group, QPalette::HighlightedText));
            if (range.length > 0) selections.append(range);
            // The selected line break: a space's width behind the block.
            const bool lastSeg = l.piece.end == doc_.LineStart(l.piece.block) + doc_.LineLength(l.piece.block);
            if (lastSeg && selTo > l.piece.end && l.layout.lineCount() > 0) {
                const QTextLine line = l.layout.lineAt(l.layout.lineCount() - 1);
                const QRectF r(line.x() + line.naturalTextWidth(), y + line.y(), fontMetrics().horizontalAdvance(u' '), line.height());
                painter.fillRect(r, pal.brush(group, QPalette::Highlight));
            }
        }
        // Only the rows in the rectangle painted: a blink repaints the caret's,
        // and a piece may be thousands of rows in a narrow window, each drawn
        // through a clip path where it is selected.
        const FieldPaint::Errors errors = fields_.PaintUnder(painter, l, y, pal, PreeditIn(l));
        matches_.Paint(painter, l, y, PreeditIn(l));
        l.layout.draw(&painter, QPointF(0, y), selections, clip);
        PaintMarks(painter, l, y);
        FieldPaint::PaintOver(painter, errors, pal);
        if (drawCaret && caretAt >= l.piece.start && caretAt <= l.piece.end && layouts_.PieceAt(caretAt) == l.piece) {
            int u = l.UnitOf(caretAt);
            if (!caret_.preedit().text.isEmpty() && !dropCaret_) u += caret_.preedit().cursor;
            if (dropCaret_ || !caret_.preedit().caretHidden) l.layout.drawCursor(&painter, QPointF(0, y), u, 1);
        }
    });
    // Pieces laid out for this paint now count their rows on the bar.
    scroll_.Painted();
}

FieldPaint::Preedit TextView::PreeditIn(const Laid& l) const {
    const QString& preedit = caret_.preedit().text;
    if (preedit.isEmpty() || !(layouts_.PieceAt(caret_.Position()) == l.piece)) return {};
    return {l.UnitOf(caret_.Position()), static_cast<int>(preedit.size())};
}

void TextView::setFindHighlight(std::string needle, bool matchCase) {
    matches_.Set(std::move(needle), matchCase);
    viewport()->update();
}

std::optional<QString> TextView::fieldTipAt(QPoint point) const {
    std::optional<QString> tip;
    if (fields_.On())
        ForEachShown([&](const Laid& l, qreal y) {
            if (!tip) tip = fields_.TipAt(l, y, point, PreeditIn(l));
        });
    return tip;
}

// The control pictures that stand for control characters, NUL and U+2028:
// hardly a font has them, and the usual Courier (Nimbus Mono PS) draws them
// blank. The view draws them itself, as the pictures are drawn: the
// abbreviation's letters small and diagonally, in the cell the layout gave
// the character (whatever the font drew there is covered).
void TextView::PaintMarks(QPainter& painter, const Laid& l, qreal y) const {
    static const char* const kNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
                                           "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                           "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    const auto name = [](char16_t c) -> const char* {
        if (c >= 0x2400 && c < 0x2420) return kNames[c - 0x2400];
        return c == 0x2421 ? "DEL" : c == 0x2424 ? "NL" : nullptr;
    };
    // Units behind the input method's pre-edit text stand that much further on.
    const QString& preedit = caret_.preedit().text;
    const std::uint64_t pos = caret_.Position();
    const int preeditAt = !preedit.isEmpty() && layouts_.PieceAt(pos) == l.piece ? l.UnitOf(pos) : -1;
    const int preeditLength = preeditAt >= 0 ? static_cast<int>(preedit.size()) : 0;
    const QPalette pal = palette();
    const QPalette::ColorGroup group = !isEnabled() ? QPalette::Disabled : hasFocus() ? QPalette::Active : QPalette::Inactive;
    const std::uint64_t selFrom = selectionStart(), selTo = selectionEnd();
    const QRect shown = viewport()->rect();
    for (int i = 0; i < l.layout.lineCount(); ++i) {
        const QTextLine line = l.layout.lineAt(i);
        if (y + line.y() > shown.bottom() || y + line.y() + line.height() < shown.top()) continue;
        for (int at = line.textStart(); at < line.textStart() + line.textLength(); ++at) {
            if (preeditAt >= 0 && at >= preeditAt && at < preeditAt + preeditLength) continue;
            const int u = preeditAt >= 0 && at >= preeditAt ? at - preeditLength : at;
            if (u >= l.text.size()) break;
            const char* const letters = name(l.text[u].unicode());
            if (!letters) continue;
            const qreal x0 = line.cursorToX(at), x1 = line.cursorToX(at + 1);
            const QRectF cell(std::min(x0, x1), y + line.y(), std::abs(x1 - x0), line.height());
            if (cell.width() < 2) continue;
            const std::uint64_t offset = l.OffsetOf(u);
            const bool selected = offset >= selFrom && offset < selTo;
            painter.fillRect(cell, selected ? pal.brush(group, QPalette::Highlight) : pal.brush(QPalette::Base));
            const int n = static_cast<int>(std::strlen(letters));
            QFont small = font();
            small.setPixelSize(std::max(5, qRound(std::min(cell.width() * 0.6, line.ascent() * 0.5))));
            const QFontMetricsF fm(small);
            painter.save();
            painter.setClipRect(cell, Qt::IntersectClip);
            painter.setFont(small);
            painter.setPen(selected ? pal.color(group, QPalette::HighlightedText)
                                    : pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
            // From the cell's top left down to its baseline's right, letter by letter.
            const qreal top = cell.top() + line.ascent() * 0.1 + fm.ascent();
            const qreal bottom = cell.top() + line.ascent();
            const qreal right = cell.right() - fm.horizontalAdvance(QChar(letters[n - 1])) - 1;
            for (int k = 0; k < n; ++k) {
                const qreal f = n > 1 ? static_cast<qreal>(k) / (n - 1) : 0;
                painter.drawText(QPointF(cell.left() + 1 + f * (right - cell.left() - 1), top + f * (bottom - top)),
                                 QString(QChar(letters[k])));
            }
            painter.restore();
        }
    }
}

void TextView::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    layouts_.Resized();
    scroll_.Remeasure();
}

void TextView::changeEvent(QEvent* e) {
    QAbstractScrollArea::changeEvent(e);
    if (e->type() == QEvent::FontChange) {
        layouts_.DropLayouts();
        scroll_.Remeasure();
        viewport()->update();
    } else if (e->type() == QEvent::EnabledChange || e->type() == QEvent::PaletteChange ||
               e->type() == QEvent::ActivationChange) {
        viewport()->update();
    }
}

void TextView::RestartBlink() {
    const int period = QGuiApplication::styleHints()->cursorFlashTime() / 2;
    caretOn_ = true;
    if (hasFocus() && period > 0) blink_.start(period, this);
    else blink_.stop();
}

void TextView::timerEvent(QTimerEvent* e) {
    if (e->timerId() == blink_.timerId()) {
        caretOn_ = !caretOn_;
        viewport()->update(cursorRect().adjusted(-2, 0, 2, 0));
    } else if (!mouse_.Timer(e)) {
        QAbstractScrollArea::timerEvent(e);
    }
}

void TextView::focusInEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusInEvent(e);
    RestartBlink();
    viewport()->update();
}

void TextView::focusOutEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusOutEvent(e);
    blink_.stop();
    caretOn_ = false;
    viewport()->update();
}

// --- keys

bool TextView::event(QEvent* e) {
    if (e->type() == QEvent::ShortcutOverride && control_.KeepsKey(static_cast<QKeyEvent*>(e))) {
        e->accept();
        return true;
    }
    return QAbstractScrollArea::event(e);
}

bool TextView::viewportEvent(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(e);
        if (const std::optional<QString> tip = fieldTipAt(help->pos()))
            QToolTip::showText(help->globalPos(), *tip, viewport());
        else
            QToolTip::hideText();
        return true;
    }
    return QAbstractScrollArea::viewportEvent(e);
}

void TextView::keyPressEvent(QKeyEvent* e) { control_.KeyPress(e); }

// --- clipboard and undo

QString TextView::selectedText() const {
    const std::uint64_t from = selectionStart(), to = selectionEnd();
    // Ctrl+A sets the X11 selection and Ctrl+C the clipboard from the same
    // text: both share one string.
    if (selectionText_ && selectionText_->from == from && selectionText_->to == to) return selectionText_->text;
    // One pass from the document's spans into one string of the largest size
    // (UTF-16 never has more units than UTF-8 has bytes), with no marks:
    // every character as it is.
    QString text(static_cast<qsizetype>(to - from), Qt::Uninitialized);
    core::HugePages(text.data(), static_cast<std::size_t>(text.size()) * 2);
    core::Utf16Writer writer{reinterpret_cast<char16_t*>(text.data())};
    doc_.ForEachSpan(from, to, [&](std::string_view span) { writer.Feed(span); });
    text.truncate(static_cast<qsizetype>(writer.Finish()));
    selectionText_ = SelectionText{from, to, text};
    return text;
}

QMimeData* TextView::createMimeDataFromSelection() const { return control_.MimeDataFromSelection(); }

bool TextView::canInsertFromMimeData(const QMimeData* source) const { return TextControl::CanInsert(source); }

void TextView::insertFromMimeData(const QMimeData* source) { control_.InsertFromMimeData(source); }

void TextView::copy() { control_.Copy(); }

void TextView::cut() { control_.Cut(); }

void TextView::paste() { control_.Paste(); }

void TextView::deleteSelected() { control_.DeleteSelected(); }

void TextView::selectAll() { control_.SelectAll(); }

void TextView::undo() { control_.Undo(); }

void TextView::redo() { control_.Redo(); }

QMenu* TextView::createStandardContextMenu(QPoint) { return control_.StandardContextMenu(); }

void TextView::contextMenuEvent(QContextMenuEvent* e) { control_.ContextMenu(e); }

// --- mouse

void TextView::mousePressEvent(QMouseEvent* e) { mouse_.Press(e); }

void TextView::mouseMoveEvent(QMouseEvent* e) { mouse_.Move(e); }

void TextView::mouseReleaseEvent(QMouseEvent* e) { mouse_.Release(e); }

void TextView::mouseDoubleClickEvent(QMouseEvent* e) { mouse_.DoubleClick(e); }

void TextView::wheelEvent(QWheelEvent* e) {
    const int steps = e->angleDelta().y() / 120;
    if (steps == 0) return e->ignore();
    scroll_.ScrollRows(-steps * QApplication::wheelScrollLines());
    e->accept();
}

// --- drag and drop

void TextView::dragEnterEvent(QDragEnterEvent* e) { mouse_.DragEnter(e); }

void TextView::dragMoveEvent(QDragMoveEvent* e) { mouse_.DragMove(e); }

void TextView::dragLeaveEvent(QDragLeaveEvent*) { mouse_.DragLeave(); }

void TextView::dropEvent(QDropEvent* e) { mouse_.Drop(e); }

bool TextView::dropText(std::uint64_t at, std::string_view bytes, bool moveSelection) {
    return mouse_.DropText(at, bytes, moveSelection);
}

// --- input methods

void TextView::inputMethodEvent(QInputMethodEvent* e) { control_.InputMethod(e); }

QVariant TextView::inputMethodQuery(Qt::InputMethodQuery query) const {
    if (std::optional<QVariant> answer = control_.InputMethodQuery(query)) return *answer;
    return QAbstractScrollArea::inputMethodQuery(query);
}
