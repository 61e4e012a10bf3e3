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
#include "app/failures.h"
#include "core/largememory.h"
#include "core/utf8.h"

namespace {

constexpr qreal kMargin = TextLayoutCache::kMargin;

}  // namespace

// --- construction

TextView::Rooms::Rooms(doc::Document& doc, TextView& view)
    : caret(doc),
      layouts(doc, {caret.PositionRef(), caret.preedit().text, caret.preedit().formats}),
      moves(doc, layouts),
      scroll(doc, layouts,
             {[&view](int step, int maximum, int value) {
                  QScrollBar* bar = view.verticalScrollBar();
                  bar->setPageStep(step);
                  bar->setRange(0, maximum);
                  bar->setValue(value);
              },
              [&view](int value) { view.verticalScrollBar()->setValue(value); },
              [&view] { return view.viewport()->isVisible() && view.viewport()->updatesEnabled(); },
              [&view] { view.viewport()->update(); }, [&view] { view.updateMicroFocus(); }}),
      fields(doc),
      matches(doc),
      access(&view, doc),
      control(doc, caret, layouts, moves, scroll, hooks),
      mouse(doc, caret, control, layouts, moves, scroll, hooks) {}

TextView::TextView(QWidget* parent) : QAbstractScrollArea(parent) {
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
    own_ = std::make_unique<doc::Document>();
    Attach(*own_);
}

TextView::~TextView() { doc_->Unsubscribe(subscription_); }

void TextView::setDocument(doc::Document* doc) {
    if (doc == doc_) return;
    std::unique_ptr<doc::Document> old = std::move(own_);  // kept until the rooms over it are gone
    if (!doc) {
        own_ = std::make_unique<doc::Document>();
        doc = own_.get();
    }
    Attach(*doc);
}

void TextView::Attach(doc::Document& doc) {
    if (r_) doc_->Unsubscribe(subscription_);
    r_.reset();
    doc_ = &doc;
    r_ = std::make_unique<Rooms>(doc, *this);
    r_->layouts.SetWidth(viewport()->width());
    r_->layouts.SetFont(font());
    r_->layouts.SetDirection(layoutDirection());
    r_->control.SetReadOnly(readOnly_);
    r_->control.SetTabChangesFocus(tabChangesFocus_);
    r_->control.SetOverwrite(overwrite_);
    subscription_ = doc.Subscribe([this](const doc::Change& change) { OnChange(change); });
    connect(&r_->caret, &Caret::told, this, &TextView::CaretTold);
    TextHooks& hooks = r_->hooks;
    hooks.widget = this;
    hooks.hit = [this](QPoint point) { return offsetAt(point); };
    hooks.caretBox = [this](std::uint64_t offset) { return cursorRect(offset); };
    hooks.clipboardText = [this] { return selectedText(); };
    hooks.holdRemoval = [this](bool hold) {
        if (hold) r_->access.HoldRemoval();
        else r_->access.ReleaseRemoval();
    };
    hooks.units = [this](std::uint64_t offset) { return r_->access.UnitsBefore(offset); };
    hooks.dropMarker = [this](std::optional<std::uint64_t> at) { dropCaret_ = at; };
    hooks.openFiles = [this](const QList<QUrl>& files) { emit filesDropped(files); };
    hooks.microFocus = [this] { updateMicroFocus(); };
    AccessibleHooks& asked = r_->access.hooks;
    asked.readOnly = [this] { return readOnly_; };
    asked.caret = [this] { return cursorPosition(); };
    asked.selection = [this] { return std::pair(selectionStart(), selectionEnd()); };
    asked.select = [this](std::uint64_t anchor, std::uint64_t position) { setSelection(anchor, position); };
    asked.replace = [this](std::string_view bytes) { replaceSelection(bytes); };
    asked.caretBox = [this](std::uint64_t offset) { return cursorRect(offset); };
    asked.hit = [this](QPoint point) { return offsetAt(point); };
    asked.viewport = [this] { return viewport(); };
    selectionText_.reset();
    dropCaret_.reset();
    r_->scroll.SetHeight(viewport()->height());
    viewport()->update();
}

void TextView::setReadOnly(bool on) {
    readOnly_ = on;
    r_->control.SetReadOnly(on);
    setAttribute(Qt::WA_InputMethodEnabled, !on);
    viewport()->setCursor(on ? Qt::ArrowCursor : Qt::IBeamCursor);
}

void TextView::setOverwriteMode(bool on) {
    if (on == overwrite_) return;
    overwrite_ = on;
    r_->control.SetOverwrite(on);
    // The caret changes its shape and its box at once, shown as after a move.
    RestartBlink();
    viewport()->update();
    updateMicroFocus();
    emit overwriteModeChanged(on);
}

std::optional<int> TextView::visualRows(std::uint64_t block) const {
    const Laid* l = r_->layouts.LaidOut(block, 0);
    if (!l) return std::nullopt;
    return l->layout.lineCount();
}

template <typename F>
void TextView::ForEachShown(F&& f) const {
    if (r_->layouts.Lines() == 0) return;
    const TextScroll::Top& top = r_->scroll.Current();
    std::optional<TextLayoutCache::Piece> p = r_->layouts.MakePiece(top.block, top.seg);
    qreal y = -r_->scroll.VerticalOffset();
    const qreal bottom = viewport()->height();
    while (p && y < bottom) {
        Laid& l = r_->layouts.Layout(*p);
        f(l, y);
        y += l.height;
        if (y >= bottom) break;  // where the next piece ends is not needed
        p = r_->layouts.Next(*p);
    }
}

void TextView::setSelection(std::uint64_t anchor, std::uint64_t position) { r_->control.SetSelection(anchor, position); }

void TextView::centerCursor() {
    const qreal height = viewport()->height();
    const qreal row = fontMetrics().lineSpacing();
    if (height <= 0 || row <= 0) return;
    const std::uint64_t pos = r_->caret.Position();
    r_->scroll.EnsureVisible(pos);
    const qreal y = r_->scroll.CaretTop(pos) - r_->scroll.VerticalOffset();
    r_->scroll.ScrollRows(static_cast<int>((y + row / 2 - height / 2) / row));
    viewport()->update();
}

void TextView::CaretTold(const Caret::News& news) {
    const std::uint64_t pos = r_->caret.Position(), anchor = r_->caret.Anchor();
    if (news.kind == Caret::News::Edited) {
        // A pre-edit laid out during the edit stood at the caret before it.
        if (!r_->caret.preedit().text.isEmpty()) r_->layouts.DropLayouts();
        r_->scroll.SettleRange();
        r_->caret.SetPageY(std::nullopt);
        r_->scroll.EnsureVisible(pos);
        RestartBlink();
        viewport()->update();
        emit cursorPositionChanged();
        r_->access.TellCaret(pos, selectionStart(), selectionEnd(), news.hadSelection);
        updateMicroFocus();
        return;
    }
    // Moved by a change of the document's (Followed): as QPlainTextEdit, told
    // even where its number stays; assistive technology heard of it with the
    // change.
    const bool followed = news.kind == Caret::News::Followed;
    if (news.oldPosition != pos) r_->caret.SetPageY(std::nullopt);
    RestartBlink();
    viewport()->update();
    if (followed || news.oldPosition != pos) emit cursorPositionChanged();
    if (news.oldPosition != pos || news.oldAnchor != anchor) {
        selectionText_.reset();
        const bool selection = news.oldPosition != news.oldAnchor || pos != anchor;
        if (selection) emit selectionChanged();
        if (!followed) r_->access.TellCaret(pos, selectionStart(), selectionEnd(), selection);
    }
    updateMicroFocus();
}

std::string TextView::selectedBytes() const { return doc_->Text(selectionStart(), selectionEnd()); }

// --- edits

void TextView::replaceSelection(std::string_view bytes) {
    if (!readOnly_) r_->control.ReplaceSelection(bytes, doc::EditKind::Single);
}

void TextView::OnChange(const doc::Change& change) {
    // The layouts and the scroll heard it before.
    const bool whole = change.offset == 0 && change.added == doc_->Size();
    selectionText_.reset();
    if (whole) r_->fields.TextReplaced();
    viewport()->update();
    r_->access.Changed(change, r_->caret.InEdit() ? std::nullopt : std::optional<std::uint64_t>(r_->caret.Position()));
}

// --- scrolling

void TextView::scrollContentsBy(int, int) { r_->scroll.BarMoved(verticalScrollBar()->value()); }

// --- geometry

QRect TextView::cursorRect(std::uint64_t offset) const {
    const TextLayoutCache::Piece cp = r_->layouts.PieceAt(offset);
    std::optional<QRect> rect;
    ForEachShown([&](const Laid& l, qreal y) {
        if (!(l.piece == cp)) return;
        int u = l.UnitOf(offset);
        if (offset == r_->caret.Position() && !r_->caret.preedit().text.isEmpty()) u += r_->caret.preedit().cursor;
        const QTextLine line = l.layout.lineForTextPosition(u);
        if (!line.isValid()) return;
        const qreal x = line.cursorToX(u);
        // In overwrite mode as wide as the character it would replace, as
        // QPlainTextEdit's; at the line's end a space's width of the view's
        // font (QPlainTextEdit takes the application's).
        qreal w = 0;
        if (overwrite_) {
            const bool inPreedit = offset == r_->caret.Position() && !r_->caret.preedit().text.isEmpty();
            const std::uint64_t end = inPreedit ? offset : r_->control.OverwrittenEnd(offset);
            if (inPreedit && u < line.textStart() + line.textLength()) w = line.cursorToX(u + 1) - x;
            else if (end > offset && end <= l.piece.end) w = line.cursorToX(l.UnitOf(end)) - x;
            else w = fontMetrics().horizontalAdvance(u' ');
        }
        rect = QRect(static_cast<int>(x), static_cast<int>(y + line.y()), 1 + qRound(w), static_cast<int>(line.height()));
    });
    if (rect) return *rect;
    // Off screen: above the top or below the bottom.
    const TextScroll::Top& top = r_->scroll.Current();
    const bool above = cp.block < top.block || (cp.block == top.block && cp.seg < top.seg);
    const int h = fontMetrics().height();
    return QRect(static_cast<int>(kMargin), above ? -h : viewport()->height(), 1, h);
}

QRect TextView::cursorRect() const { return cursorRect(r_->caret.Position()); }

std::uint64_t TextView::offsetAt(QPoint point) const {
    // As QPlainTextEdit's hit test: the piece the point is in (the top margin
    // belongs to the first, the bottom margin to the last); above a row of
    // it, that row's start; below its rows, the end of its last row. Its
    // control takes a mouse event's point into the text's coordinates as a
    // whole pixel, rounded: where the top stands at a fraction of a pixel, a
    // point near a row's border belongs to the row the rounded one is in.
    const int textY = qRound(point.y() + r_->scroll.VerticalOffset());
    std::optional<std::uint64_t> found;
    const Laid* last = nullptr;
    qreal top = 0;  // the piece's, in the text's coordinates
    ForEachShown([&](const Laid& l, qreal) {
        if (found) return;
        last = &l;
        const qreal py = textY - top;
        top += l.height;
        if (py >= l.height + (r_->layouts.Next(l.piece) ? 0 : kMargin)) return;
        int off = 0;
        for (int i = 0; i < l.layout.lineCount(); ++i) {
            const QTextLine line = l.layout.lineAt(i);
            const QRectF r = line.naturalTextRect();
            if (r.top() > py) {
                off = std::min(off, line.textStart());
            } else if (r.bottom() <= py) {
                off = std::max(off, line.textStart() + line.textLength());
            } else {
                off = r_->layouts.RowCursor(l, line, point.x());
                break;
            }
        }
        found = l.OffsetOf(off);
    });
    if (found) return *found;
    if (last && r_->layouts.Next(last->piece)) return last->piece.end;  // below the view, with more text below
    return doc_->Size();                                        // below the text's end
}

// --- painting

void TextView::paintEvent(QPaintEvent* e) {
    if (r_->layouts.LaidOutCount() > 512) r_->layouts.DropLayouts();
    QPainter painter(viewport());
    const QRect clip = e->rect();
    const QPalette pal = palette();
    const QPalette::ColorGroup group = !isEnabled() ? QPalette::Disabled : hasFocus() ? QPalette::Active : QPalette::Inactive;
    painter.setPen(pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    const std::uint64_t selFrom = selectionStart(), selTo = selectionEnd();
    const bool drawCaret = (caretOn_ && hasFocus() && !readOnly_) || dropCaret_;
    const std::uint64_t caretAt = dropCaret_ ? *dropCaret_ : r_->caret.Position();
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
            const bool lastSeg = l.piece.end == doc_->LineStart(l.piece.block) + doc_->LineLength(l.piece.block);
            if (lastSeg && selTo > l.piece.end && l.layout.lineCount() > 0) {
                const QTextLine line = l.layout.lineAt(l.layout.lineCount() - 1);
                const QRectF r(line.x() + line.naturalTextWidth(), y + line.y(), fontMetrics().horizontalAdvance(u' '), line.height());
                painter.fillRect(r, pal.brush(group, QPalette::Highlight));
            }
        }
        // The overwrite caret, as QPlainTextEdit draws it: the character it
        // would replace in the base colour on the text's, while the caret is
        // on; a thin caret at the line's end and in a pre-edit.
        bool block = false;
        if (drawCaret && overwrite_ && !dropCaret_ && r_->caret.preedit().text.isEmpty() && caretAt >= l.piece.start &&
            caretAt < l.piece.end && r_->layouts.PieceAt(caretAt) == l.piece) {
            const std::uint64_t end = r_->control.OverwrittenEnd(caretAt);
            if (end > caretAt && end <= l.piece.end) {
                QTextLayout::FormatRange range;
                range.start = l.UnitOf(caretAt);
                range.length = l.UnitOf(end) - range.start;
                range.format.setBackground(pal.brush(group, QPalette::Text));
                range.format.setForeground(pal.brush(group, QPalette::Base));
                selections.append(range);
                block = true;
            }
        }
        // Only the rows in the rectangle painted: a blink repaints the caret's,
        // and a piece may be thousands of rows in a narrow window, each drawn
        // through a clip path where it is selected.
        const FieldPaint::Errors errors = r_->fields.PaintUnder(painter, l, y, pal, PreeditIn(l));
        r_->matches.Paint(painter, l, y, PreeditIn(l));
        l.layout.draw(&painter, QPointF(0, y), selections, clip);
        PaintMarks(painter, l, y);
        FieldPaint::PaintOver(painter, errors, pal);
        if (drawCaret && !block && caretAt >= l.piece.start && caretAt <= l.piece.end && r_->layouts.PieceAt(caretAt) == l.piece) {
            int u = l.UnitOf(caretAt);
            if (!r_->caret.preedit().text.isEmpty() && !dropCaret_) u += r_->caret.preedit().cursor;
            if (dropCaret_ || !r_->caret.preedit().caretHidden) l.layout.drawCursor(&painter, QPointF(0, y), u, 1);
        }
    });
    // Pieces laid out for this paint now count their rows on the bar.
    r_->scroll.Painted();
}

FieldPaint::Preedit TextView::PreeditIn(const Laid& l) const {
    const QString& preedit = r_->caret.preedit().text;
    if (preedit.isEmpty() || !(r_->layouts.PieceAt(r_->caret.Position()) == l.piece)) return {};
    return {l.UnitOf(r_->caret.Position()), static_cast<int>(preedit.size())};
}

void TextView::setFindHighlight(std::string needle, bool matchCase) {
    r_->matches.Set(std::move(needle), matchCase);
    viewport()->update();
}

std::optional<QString> TextView::fieldTipAt(QPoint point) const {
    std::optional<QString> tip;
    if (r_->fields.On())
        ForEachShown([&](const Laid& l, qreal y) {
            if (!tip) tip = r_->fields.TipAt(l, y, point, PreeditIn(l));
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
    const QString& preedit = r_->caret.preedit().text;
    const std::uint64_t pos = r_->caret.Position();
    const int preeditAt = !preedit.isEmpty() && r_->layouts.PieceAt(pos) == l.piece ? l.UnitOf(pos) : -1;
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
    r_->layouts.SetWidth(viewport()->width());
    r_->scroll.SetHeight(viewport()->height());
}

void TextView::changeEvent(QEvent* e) {
    QAbstractScrollArea::changeEvent(e);
    if (e->type() == QEvent::FontChange) {
        r_->layouts.SetFont(font());
        r_->scroll.Remeasure();
        viewport()->update();
    } else if (e->type() == QEvent::LayoutDirectionChange) {
        r_->layouts.SetDirection(layoutDirection());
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
    } else if (!r_->mouse.Timer(e)) {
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

namespace {

// What an event of the view was doing when it failed, for the error report.
std::string_view EventAction(const QEvent* e) {
    switch (e->type()) {
    case QEvent::KeyPress: case QEvent::ShortcutOverride: return "edit the text";
    case QEvent::InputMethod: case QEvent::InputMethodQuery: return "enter the text";
    case QEvent::Drop: return "drop the text";
    case QEvent::MouseButtonPress: case QEvent::MouseMove: case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: return "select the text";
    case QEvent::Paint: case QEvent::Resize: return "show the text";
    default: return kSomeAction;
    }
}

}  // namespace

// Nothing the handlers throw leaves the view: memory that ran out refuses
// the event and is reported; the document is as the failed edit found it.
bool TextView::event(QEvent* e) {
    bool handled = true;
    if (!Guarded(EventAction(e), [&] { handled = Event(e); })) e->ignore();
    return handled;
}

bool TextView::viewportEvent(QEvent* e) {
    bool handled = true;
    if (!Guarded(EventAction(e), [&] { handled = ViewportEvent(e); })) e->ignore();
    return handled;
}

bool TextView::Event(QEvent* e) {
    if (e->type() == QEvent::ShortcutOverride && r_->control.KeepsKey(static_cast<QKeyEvent*>(e))) {
        e->accept();
        return true;
    }
    return QAbstractScrollArea::event(e);
}

bool TextView::ViewportEvent(QEvent* e) {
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

void TextView::keyPressEvent(QKeyEvent* e) {
    // Insert toggles overwrite mode, as in Kate, gedit and Notepad++
    // (QPlainTextEdit leaves the key to its owner).
    if (e->key() == Qt::Key_Insert && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && !readOnly_) {
        setOverwriteMode(!overwrite_);
        return e->accept();
    }
    r_->control.KeyPress(e);
}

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
    doc_->ForEachSpan(from, to, [&](std::string_view span) { writer.Feed(span); });
    text.truncate(static_cast<qsizetype>(writer.Finish()));
    selectionText_ = SelectionText{from, to, text};
    return text;
}

QMimeData* TextView::createMimeDataFromSelection() const { return r_->control.MimeDataFromSelection(); }

bool TextView::canInsertFromMimeData(const QMimeData* source) const { return TextControl::CanInsert(source); }

void TextView::insertFromMimeData(const QMimeData* source) { r_->control.InsertFromMimeData(source); }

// The context menu's commands, which no event of the view's carries.
void TextView::copy() { Guarded("copy the text", [&] { r_->control.Copy(); }); }

void TextView::cut() { Guarded("cut the text", [&] { r_->control.Cut(); }); }

void TextView::paste() { Guarded("paste", [&] { r_->control.Paste(); }); }

void TextView::deleteSelected() { Guarded("delete the text", [&] { r_->control.DeleteSelected(); }); }

void TextView::selectAll() { Guarded("select the text", [&] { r_->control.SelectAll(); }); }

void TextView::undo() { Guarded("undo", [&] { r_->control.Undo(); }); }

void TextView::redo() { Guarded("redo", [&] { r_->control.Redo(); }); }

QMenu* TextView::createStandardContextMenu(QPoint) { return r_->control.StandardContextMenu(); }

void TextView::contextMenuEvent(QContextMenuEvent* e) { r_->control.ContextMenu(e); }

// --- mouse

void TextView::mousePressEvent(QMouseEvent* e) { r_->mouse.Press(e); }

void TextView::mouseMoveEvent(QMouseEvent* e) { r_->mouse.Move(e); }

void TextView::mouseReleaseEvent(QMouseEvent* e) { r_->mouse.Release(e); }

void TextView::mouseDoubleClickEvent(QMouseEvent* e) { r_->mouse.DoubleClick(e); }

void TextView::wheelEvent(QWheelEvent* e) {
    const int steps = e->angleDelta().y() / 120;
    if (steps == 0) return e->ignore();
    r_->scroll.ScrollRows(-steps * QApplication::wheelScrollLines());
    e->accept();
}

// --- drag and drop

void TextView::dragEnterEvent(QDragEnterEvent* e) { r_->mouse.DragEnter(e); }

void TextView::dragMoveEvent(QDragMoveEvent* e) { r_->mouse.DragMove(e); }

void TextView::dragLeaveEvent(QDragLeaveEvent*) { r_->mouse.DragLeave(); }

void TextView::dropEvent(QDropEvent* e) { r_->mouse.Drop(e); }

bool TextView::dropText(std::uint64_t at, std::string_view bytes, bool moveSelection) {
    return r_->mouse.DropText(at, bytes, moveSelection);
}

// --- input methods

void TextView::inputMethodEvent(QInputMethodEvent* e) { r_->control.InputMethod(e); }

QVariant TextView::inputMethodQuery(Qt::InputMethodQuery query) const {
    if (std::optional<QVariant> answer = r_->control.InputMethodQuery(query)) return *answer;
    return QAbstractScrollArea::inputMethodQuery(query);
}
