#include "app/textview.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <sys/mman.h>

#include "app/displaytext.h"
#include "core/utf8.h"

namespace {

constexpr qreal kMargin = TextLayoutCache::kMargin;

// Asks for huge pages for a big buffer about to be written: a selection of
// many megabytes then costs a fault per 2 MB instead of one per 4 KB, which is
// most of its time on a virtual machine. A hint; without it nothing changes.
void HugePages(void* data, qsizetype bytes) {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (bytes < static_cast<qsizetype>(2 * kHuge)) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + static_cast<std::uintptr_t>(bytes)) & ~(kHuge - 1);
    if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data, (void)bytes;
#endif
}

}  // namespace

// Valid UTF-8 to UTF-16, noting the byte of each unit; with marks, what Qt
// would break a line at or hide as a visible sign (core::Shown).
void Decode(std::string_view utf8, QString& text, std::vector<std::uint32_t>* bytes, bool marks) {
    text.resize(static_cast<qsizetype>(utf8.size()));
    if (bytes) bytes->resize(utf8.size() + 1);
    const std::size_t n = core::ToUtf16(utf8, reinterpret_cast<char16_t*>(text.data()), bytes ? bytes->data() : nullptr, marks);
    text.resize(static_cast<qsizetype>(n));
    if (bytes) bytes->resize(n + 1);
}

// --- conversions

QString TextView::DisplayText(std::string_view utf8) {
    QString text;
    Decode(utf8, text, nullptr, true);
    return text;
}

std::string TextView::ToDocumentBytes(QStringView text) {
    return core::ToDocumentUtf8({reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())});
}

// --- construction

TextView::TextView(QWidget* parent)
    : QAbstractScrollArea(parent), layouts_(doc_, *this, {pos_, preedit_, preeditFormats_}), moves_(doc_, layouts_) {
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
    UpdateScrollBar();
}

TextView::~TextView() { doc_.Unsubscribe(subscription_); }

void TextView::setReadOnly(bool on) {
    readOnly_ = on;
    setAttribute(Qt::WA_InputMethodEnabled, !on);
    viewport()->setCursor(on ? Qt::ArrowCursor : Qt::IBeamCursor);
}

qreal TextView::RowOffset(const Top& t) const {
    if (t.row > 0) {
        const Laid& l = Layout(MakePiece(t.block, t.seg));
        return t.row <= l.layout.lineCount() ? l.layout.lineAt(t.row - 1).naturalTextRect().bottom() : 0;
    }
    return t.block == 0 && t.seg == 0 ? -kMargin : 0;
}


std::optional<int> TextView::visualRows(std::uint64_t block) const {
    const Laid* l = layouts_.LaidOut(block, 0);
    if (!l) return std::nullopt;
    return l->layout.lineCount();
}

template <typename F>
void TextView::ForEachShown(F&& f) const {
    if (lines_ == 0) return;
    std::optional<Piece> p = MakePiece(top_.block, top_.seg);
    qreal y = -VerticalOffset();
    const qreal bottom = viewport()->height();
    while (p && y < bottom) {
        Laid& l = Layout(*p);
        f(l, y);
        y += l.height;
        if (y >= bottom) break;  // where the next piece ends is not needed
        p = Next(*p);
    }
}

void TextView::MoveCaret(std::uint64_t to, bool keepAnchor, bool keepX) {
    const std::uint64_t oldPos = pos_, oldAnchor = anchor_;
    pos_ = to;
    if (!keepAnchor) anchor_ = to;
    if (!keepX) x_ = -1;
    EnsureVisible(pos_);
    EmitCursorChange(oldPos, oldAnchor);
}

void TextView::setSelection(std::uint64_t anchor, std::uint64_t position) {
    const std::uint64_t oldPos = pos_, oldAnchor = anchor_;
    // Never inside a character.
    const auto snap = [this](std::uint64_t at) {
        at = std::min(at, doc_.Size());
        while (at > 0 && at < doc_.Size() && !core::IsLeadByte(doc_.ByteAt(at))) --at;
        return at;
    };
    anchor_ = snap(anchor);
    pos_ = snap(position);
    x_ = -1;
    EnsureVisible(pos_);
    EmitCursorChange(oldPos, oldAnchor);
}

void TextView::EmitCursorChange(std::uint64_t oldPos, std::uint64_t oldAnchor) {
    if (oldPos != pos_) pageY_.reset();
    RestartBlink();
    viewport()->update();
    if (oldPos != pos_) emit cursorPositionChanged();
    if (oldPos != pos_ || oldAnchor != anchor_) {
        selectionText_.reset();
        const bool selection = oldPos != oldAnchor || pos_ != anchor_;
        if (selection) emit selectionChanged();
        access_.TellCaret(pos_, selectionStart(), selectionEnd(), selection);
    }
    updateMicroFocus();
}

std::string TextView::selectedBytes() const { return doc_.Text(selectionStart(), selectionEnd()); }

// --- edits

void TextView::replaceSelection(std::string_view bytes) {
    if (!readOnly_) control_.ReplaceSelection(bytes, doc::EditKind::Single);
}

void TextView::NoteRowsChange(const doc::Change& change, bool whole) {
    // As QPlainTextEdit: the scroll range is measured again when the text's
    // rows change in number (blocks added or removed, the changed block
    // wrapped into more or fewer rows), not when they only change in height
    // (a glyph from a fallback font with other metrics); and an edit of
    // several changes (a replaced selection, an undo step) counts as one.
    const std::uint64_t changed = whole ? 0 : doc_.LineOf(change.offset);
    if (!rowsCheck_) {
        const Laid* laid = layouts_.LaidOut(changed, 0);
        rowsCheck_ = std::make_pair(changed, laid ? laid->layout.lineCount() : -1);
    } else if (rowsCheck_->first != changed) {
        rangeValid_ = false;
    }
    if (whole || change.linesAdded != change.linesRemoved) rangeValid_ = false;
}

void TextView::OnChange(const doc::Change& change) {
    const bool whole = change.offset == 0 && change.added == doc_.Size();
    NoteRowsChange(change, whole);  // while the layouts are still those of the text before
    layouts_.Changed(change);
    selectionText_.reset();
    lines_ = layouts_.Lines();
    Top kept;
    bool lost = false;  // the top block is gone: the top moves without a scroll to measure
    mouse_.TextChanged(change, whole);
    if (whole) {
        if (!control_.InEdit()) pos_ = anchor_ = 0;
        // A fresh QTextCursor's: Up and Down aim at the left edge until the
        // caret moves (in a right-to-left line, not where the caret is).
        x_ = 0;
        fracture_ = 0;
    } else {
        // The caret moves with the text as a QTextCursor does, unless an edit
        // of the view's made the change: that edit sets the caret when done.
        if (!control_.InEdit()) {
            pos_ = PlaceAfter(pos_, change);
            anchor_ = PlaceAfter(anchor_, change);
        }
        // As QPlainTextEdit: the top stays at its block's number and row,
        // whatever the change did above it; the caret is brought into view
        // after the edit. A row beyond its piece's rows counts on into the
        // next pieces.
        kept = top_;
        // Within an edit of several changes the top is measured after the
        // last, from where it stood before the first.
        if (editing_ && !editTop_) editTop_ = kept;
        lost = kept.block >= lines_;
        if (lost && !editing_) fracture_ = 0;
        kept.block = std::min(kept.block, lines_ - 1);
        kept.seg = std::min(kept.seg, SegmentCount(kept.block) - 1);
    }
    top_ = kept;
    for (;;) {
        const Piece p = MakePiece(top_.block, top_.seg);
        const int rows = Layout(p).layout.lineCount();
        const std::optional<Piece> next = Next(p);
        if (top_.row < rows || !next) break;
        top_ = {next->block, next->seg, top_.row - rows};
    }
    // Within an edit of the view the caret only stays within the text until
    // the edit sets it.
    pos_ = std::min(pos_, doc_.Size());
    anchor_ = std::min(anchor_, doc_.Size());
    if (!editing_) CheckRows();
    ClampTop();
    if (!whole && !lost && !editing_) TopMoved(kept);
    UpdateScrollBar();
    viewport()->update();
    access_.Changed(change, control_.InEdit() ? std::nullopt : std::optional<std::uint64_t>(pos_));
}

// --- scrolling

std::uint64_t TextView::UnitOfTop(const Top& t) const {
    std::uint64_t extra = 0;
    for (const auto& [block, more] : layouts_.LongBlocks()) {
        if (block >= t.block) break;
        extra += more;
    }
    return t.block + extra + t.seg;
}

TextView::Top TextView::TopOfUnit(std::uint64_t unit) const {
    std::uint64_t extra = 0;
    for (const auto& [block, more] : layouts_.LongBlocks()) {
        if (unit < block + extra) break;
        if (unit <= block + extra + more) return {block, unit - block - extra, 0};
        extra += more;
    }
    Top t{unit - extra, 0, 0};
    t.block = std::min(t.block, lines_ - 1);
    return t;
}

// The scroll bar counts visual rows as QPlainTextEdit's does: a piece laid
// out counts its rows, one not laid out (never measured off screen) counts
// one; the value is the rows above the top row.
std::uint64_t TextView::ValueOfTop(const Top& t) const {
    std::uint64_t extra = 0;
    layouts_.ForEachLaidOut([&](const Laid& laid) {
        if (std::make_pair(laid.piece.block, laid.piece.seg) >= std::make_pair(t.block, t.seg)) return false;
        extra += static_cast<std::uint64_t>(std::max(1, laid.layout.lineCount()) - 1);
        return true;
    });
    return UnitOfTop(t) + extra + static_cast<std::uint64_t>(std::max(0, t.row));
}

TextView::Top TextView::TopOfValue(std::uint64_t value) const {
    std::uint64_t extra = 0;
    std::optional<Top> found;
    layouts_.ForEachLaidOut([&](const Laid& laid) {
        const Piece& p = laid.piece;
        const std::uint64_t start = UnitOfTop({p.block, p.seg, 0}) + extra;
        if (value < start) return false;
        const auto rows = static_cast<std::uint64_t>(std::max(1, laid.layout.lineCount()));
        if (value < start + rows) found = Top{p.block, p.seg, static_cast<int>(value - start)};
        extra += rows - 1;
        return !found;
    });
    return found ? *found : TopOfUnit(value - extra);
}

bool TextView::ScrollRowDown(Top& t) const {
    const Laid& l = Layout(MakePiece(t.block, t.seg));
    if (t.row + 1 < l.layout.lineCount()) {
        ++t.row;
        return true;
    }
    const std::optional<Piece> n = Next(l.piece);
    if (!n) return false;
    t = {n->block, n->seg, 0};
    return true;
}

bool TextView::ScrollRowUp(Top& t) const {
    if (t.row > 0) {
        --t.row;
        return true;
    }
    const std::optional<Piece> p = Prev(MakePiece(t.block, t.seg));
    if (!p) return false;
    t = {p->block, p->seg, std::max(0, Layout(*p).layout.lineCount() - 1)};
    return true;
}

void TextView::AdjustRange() {
    // As QPlainTextEdit's scroll range: from the text's end up, the pieces
    // that fit into the view less a margin and a pixel (the last with its
    // bottom margin); of the piece that does not, the rows whose tops are in
    // reach. Measured by where rows stand, not by their heights: a font with
    // a negative leading (Nimbus Mono PS) sets its rows closer than they are
    // high.
    const qreal visible = viewport()->height() - kMargin - 1;
    const std::uint64_t last = lines_ - 1;
    Piece p = MakePiece(last, SegmentCount(last) - 1);
    Top max{p.block, p.seg, 0};
    for (qreal y = 0;;) {
        y += PieceHeight(p);
        const Laid& l = Layout(p);
        if (y > visible) {
            int row = 0;
            while (row < l.layout.lineCount() && l.layout.lineAt(row).naturalTextRect().top() < y - visible) ++row;
            if (row < l.layout.lineCount()) max = {p.block, p.seg, row};
            else if (max == Top{p.block, p.seg, 0}) max.row = std::max(0, l.layout.lineCount() - 1);
            break;
        }
        max = {p.block, p.seg, 0};
        const std::optional<Piece> prev = Prev(p);
        if (!prev) break;
        p = *prev;
    }
    maxTop_ = max;
    rangeValid_ = true;
}

void TextView::CheckRows() {
    if (!rowsCheck_) return;
    const auto [block, rows] = *rowsCheck_;
    rowsCheck_.reset();
    if (block >= lines_ || SegmentCount(block) > 1 || rows != Layout(MakePiece(block, 0)).layout.lineCount())
        rangeValid_ = false;
}

void TextView::SettleRange() {
    CheckRows();
    const std::optional<Top> before = std::exchange(editTop_, std::nullopt);
    if (RangeKnown() && !before) return;
    const Top from = before.value_or(top_);
    ClampTop();
    if (from.block >= lines_) {
        fracture_ = 0;  // the top block is gone: nothing to measure
    } else {
        TopMoved({from.block, std::min(from.seg, SegmentCount(from.block) - 1), from.row});
    }
    UpdateScrollBar();
}

void TextView::ClampTop() {
    // Within an edit of several changes the range is measured after the
    // last; meanwhile the top is only kept within the text.
    if (!RangeKnown() && !editing_) AdjustRange();
    Top t = top_;
    const Laid& l = Layout(MakePiece(t.block, t.seg));
    t.row = std::clamp(t.row, 0, std::max(0, l.layout.lineCount() - 1));
    const auto key = [](const Top& a) { return std::make_tuple(a.block, a.seg, a.row); };
    top_ = RangeKnown() && key(maxTop_) < key(t) ? maxTop_ : t;
}

void TextView::UpdateScrollBar() {
    std::uint64_t extra = 0;
    for (const auto& [block, more] : layouts_.LongBlocks()) extra += more;
    // The largest top: the one that shows the end of the text at the bottom.
    if (!RangeKnown()) {
        if (editing_) return;  // set after the edit's last change
        AdjustRange();
    }
    const Top maxTop = maxTop_;
    (void)extra;
    settingScroll_ = true;
    QScrollBar* bar = verticalScrollBar();
    const int lineHeight = std::max(1, QFontMetrics(font()).lineSpacing());
    bar->setPageStep(std::max(1, viewport()->height() / lineHeight));
    // Both after every layout, since laying out a piece changes what rows
    // stand before a top.
    bar->setRange(0, static_cast<int>(std::min<std::uint64_t>(ValueOfTop(maxTop), INT_MAX)));
    bar->setValue(static_cast<int>(std::min<std::uint64_t>(ValueOfTop(top_), INT_MAX)));
    barPieces_ = layouts_.LaidOutCount();
    settingScroll_ = false;
}

qreal TextView::PieceY(const Piece& from, const Piece& to) const {
    const auto before = [](const Piece& a, const Piece& b) { return a.block < b.block || (a.block == b.block && a.seg < b.seg); };
    const qreal screen = viewport()->height();
    qreal h = PieceHeight(from);
    const int reach = static_cast<int>(h);
    qreal y = 0;
    std::optional<Piece> p = from;
    while (p && before(*p, to) && y - reach <= 2 * screen) {
        y += h;
        p = Next(*p);
        if (p) h = PieceHeight(*p);
    }
    while (p && before(to, *p) && y + reach >= -screen) {
        p = Prev(*p);
        if (p) y -= PieceHeight(*p);
    }
    // Out of reach: a place beside the last piece measured, as the toolkit's
    // plain editor guesses it.
    if (p && before(to, *p)) y -= PieceHeight(to);
    return y;
}

void TextView::TopMoved(const Top& from) {
    if (top_ == from) return;
    if (!viewport()->isVisible() || !viewport()->updatesEnabled()) {
        fracture_ = 0;
        return;
    }
    // The scroll the text makes, in pixels; the viewport moves by whole ones
    // and the rest stays for the next scroll, so that the text stands where
    // QPlainTextEdit has it.
    const qreal dy = -PieceY(MakePiece(from.block, from.seg), MakePiece(top_.block, top_.seg)) + RowOffset(from) +
                     fracture_ - RowOffset(top_);
    const qreal whole = std::trunc(dy);
    fracture_ = whole == 0 ? 0 : dy - whole;
}

void TextView::SetTop(Top t) {
    const Top from = top_;
    top_ = t;
    ClampTop();
    TopMoved(from);
    if (barPieces_ != layouts_.LaidOutCount()) {
        UpdateScrollBar();
    } else {
        settingScroll_ = true;
        verticalScrollBar()->setValue(static_cast<int>(std::min<std::uint64_t>(ValueOfTop(top_), INT_MAX)));
        settingScroll_ = false;
    }
    viewport()->update();
    updateMicroFocus();
}

void TextView::scrollContentsBy(int, int) {
    if (settingScroll_) return;
    SetTop(TopOfValue(static_cast<std::uint64_t>(std::max(0, verticalScrollBar()->value()))));
}

void TextView::ScrollRows(int rows) {
    Top t = top_;
    for (; rows > 0 && ScrollRowDown(t); --rows) {}
    for (; rows < 0 && ScrollRowUp(t); ++rows) {}
    SetTop(t);
}

qreal TextView::CaretTop(std::uint64_t offset) const {
    const Piece p = PieceAt(offset);
    const Laid& l = Layout(p);
    const QTextLine line = l.layout.lineForTextPosition(l.UnitOf(offset));
    return PieceY(MakePiece(top_.block, top_.seg), p) + (line.isValid() ? line.y() : 0);
}

void TextView::EnsureVisible(std::uint64_t offset) {
    // As QPlainTextEdit measures it: from the top piece's top, where the
    // viewport begins at VerticalOffset().
    if (viewport()->height() <= 0) return;
    const Piece cp = PieceAt(offset);
    const Laid& cl = Layout(cp);
    const QTextLine cline = cl.layout.lineForTextPosition(cl.UnitOf(offset));
    if (!cline.isValid()) return;
    const qreal height = viewport()->height();
    const qreal pieceY = PieceY(MakePiece(top_.block, top_.seg), cp);
    const QRectF row = cline.naturalTextRect().translated(0, pieceY);
    if (row.bottom() >= VerticalOffset() + height) {
        // Below (or touching the bottom edge): the caret's row becomes the
        // last one on screen. Whole pieces up while the rows fit, then the
        // first row of that piece from which the caret's row is in view; at
        // the text's start the top margin counts for every row of the piece.
        qreal h = cline.naturalTextRect().bottom();
        Piece p = cp, below = cp;
        while (h < height) {
            const std::optional<Piece> prev = Prev(p);
            if (!prev) break;
            below = p;
            p = *prev;
            h += PieceHeight(p);
        }
        const Laid& l = Layout(p);
        const qreal margin = p.block == 0 && p.seg == 0 ? kMargin : 0;
        int first = 0;
        while (first < l.layout.lineCount() && h + margin - l.layout.lineAt(first).naturalTextRect().top() > height) ++first;
        if (first >= l.layout.lineCount()) {
            p = below;
            first = 0;
        }
        SetTop({p.block, p.seg, first});
    } else if (row.top() < VerticalOffset()) {
        SetTop({cp.block, cp.seg, cline.lineNumber()});
    }
}

void TextView::ScrollPageDown(qreal& caretY) {
    const qreal height = viewport()->height();
    const Piece first = MakePiece(top_.block, top_.seg);
    // The first row not wholly shown becomes the top; when the text's end
    // (with its margin) is shown already, the caret goes to the last row.
    const qreal bottom = VerticalOffset() + height;
    Piece p = first;
    qreal h = 0, ph = PieceHeight(p);
    bool atEnd = false;
    while (h + ph <= bottom) {
        const std::optional<Piece> next = Next(p);
        if (!next) {
            atEnd = true;
            caretY = bottom;
            break;
        }
        h += ph;
        p = *next;
        ph = PieceHeight(p);
    }
    if (!atEnd) {
        const Laid& l = Layout(p);
        int row = 0;
        while (row < l.layout.lineCount() - 1 && l.layout.lineAt(row).naturalTextRect().bottom() <= bottom - h) ++row;
        SetTop({p.block, p.seg, row});
    }
}

void TextView::ScrollPageUp(qreal& caretY) {
    const qreal height = viewport()->height();
    const Piece first = MakePiece(top_.block, top_.seg);
    // The row a screen above the top's, or the text's first.
    const qreal top = VerticalOffset() - height;
    Piece p = first;
    qreal h = 0;
    while (h >= top) {
        const std::optional<Piece> prev = Prev(p);
        if (!prev) {
            if (top_ == Top{}) caretY = 0;
            break;
        }
        p = *prev;
        h -= PieceHeight(p);
    }
    const Laid& l = Layout(p);
    int row = 0;
    while (row < l.layout.lineCount() && l.layout.lineAt(row).naturalTextRect().top() < top - h) ++row;
    if (row == l.layout.lineCount()) {
        const std::optional<Piece> next = Next(p);
        if (next && !(*next == first)) {
            p = *next;
            row = 0;
        } else {
            --row;
        }
    }
    SetTop({p.block, p.seg, std::max(0, row)});
}

void TextView::PageUpDown(bool down, bool keepAnchor) {
    // As QPlainTextEdit: scroll by what is shown, then move the caret by rows
    // to the height on screen it had before the first of these keys.
    EnsureVisible(pos_);
    if (!pageY_) pageY_ = CaretTop(pos_) - VerticalOffset();
    qreal lastY = *pageY_;
    if (down) ScrollPageDown(lastY);
    else ScrollPageUp(lastY);
    lastY += VerticalOffset();
    const std::uint64_t oldPos = pos_, oldAnchor = anchor_;
    const qreal x = x_ >= 0 ? x_ : CaretX(pos_);
    x_ = x;
    bool moved = false;
    for (;;) {
        const std::uint64_t next = Moved(pos_, down ? Move::Down : Move::Up);
        if (next == pos_) break;
        pos_ = next;
        moved = true;
        const qreal y = CaretTop(pos_);
        if (down ? y >= lastY : y <= lastY) break;
    }
    // As QTextCursor: a caret that could not move keeps its selection.
    if (!keepAnchor && moved) anchor_ = pos_;
    const qreal kept = *pageY_;
    EnsureVisible(pos_);
    EmitCursorChange(oldPos, oldAnchor);
    pageY_ = kept;
}

// --- geometry

QRect TextView::cursorRect(std::uint64_t offset) const {
    const Piece cp = PieceAt(offset);
    std::optional<QRect> rect;
    ForEachShown([&](const Laid& l, qreal y) {
        if (!(l.piece == cp)) return;
        int u = l.UnitOf(offset);
        if (offset == pos_ && !preedit_.isEmpty()) u += preeditCursor_;
        const QTextLine line = l.layout.lineForTextPosition(u);
        if (!line.isValid()) return;
        const qreal x = line.cursorToX(u);
        rect = QRect(static_cast<int>(x), static_cast<int>(y + line.y()), 1, static_cast<int>(line.height()));
    });
    if (rect) return *rect;
    // Off screen: above the top or below the bottom.
    const bool above = cp.block < top_.block || (cp.block == top_.block && cp.seg < top_.seg);
    const int h = fontMetrics().height();
    return QRect(static_cast<int>(kMargin), above ? -h : viewport()->height(), 1, h);
}

QRect TextView::cursorRect() const { return cursorRect(pos_); }

std::uint64_t TextView::offsetAt(QPoint point) const {
    // As QPlainTextEdit's hit test: the piece the point is in (the top margin
    // belongs to the first, the bottom margin to the last); above a row of
    // it, that row's start; below its rows, the end of its last row. Its
    // control takes a mouse event's point into the text's coordinates as a
    // whole pixel, rounded: where the top stands at a fraction of a pixel, a
    // point near a row's border belongs to the row the rounded one is in.
    const int textY = qRound(point.y() + VerticalOffset());
    std::optional<std::uint64_t> found;
    const Laid* last = nullptr;
    qreal top = 0;  // the piece's, in the text's coordinates
    ForEachShown([&](const Laid& l, qreal) {
        if (found) return;
        last = &l;
        const qreal py = textY - top;
        top += l.height;
        if (py >= l.height + (Next(l.piece) ? 0 : kMargin)) return;
        int off = 0;
        for (int i = 0; i < l.layout.lineCount(); ++i) {
            const QTextLine line = l.layout.lineAt(i);
            const QRectF r = line.naturalTextRect();
            if (r.top() > py) {
                off = std::min(off, line.textStart());
            } else if (r.bottom() <= py) {
                off = std::max(off, line.textStart() + line.textLength());
            } else {
                off = RowCursor(l, line, point.x());
                break;
            }
        }
        found = l.OffsetOf(off);
    });
    if (found) return *found;
    if (last && Next(last->piece)) return last->piece.end;  // below the view, with more text below
    return doc_.Size();                                        // below the text's end
}

// --- painting

void TextView::paintEvent(QPaintEvent* e) {
    if (layouts_.LaidOutCount() > 512) DropLayouts();
    QPainter painter(viewport());
    const QRect clip = e->rect();
    const QPalette pal = palette();
    const QPalette::ColorGroup group = !isEnabled() ? QPalette::Disabled : hasFocus() ? QPalette::Active : QPalette::Inactive;
    painter.setPen(pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    const std::uint64_t selFrom = selectionStart(), selTo = selectionEnd();
    const bool drawCaret = (caretOn_ && hasFocus() && !readOnly_) || dropCaret_;
    const std::uint64_t caretAt = dropCaret_ ? *dropCaret_ : pos_;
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
        l.layout.draw(&painter, QPointF(0, y), selections, clip);
        PaintMarks(painter, l, y);
        if (drawCaret && caretAt >= l.piece.start && caretAt <= l.piece.end && PieceAt(caretAt) == l.piece) {
            int u = l.UnitOf(caretAt);
            if (!preedit_.isEmpty() && !dropCaret_) u += preeditCursor_;
            if (dropCaret_ || !preeditCaretHidden_) l.layout.drawCursor(&painter, QPointF(0, y), u, 1);
        }
    });
    // Pieces laid out for this paint now count their rows on the bar.
    if (barPieces_ != layouts_.LaidOutCount() && !settingScroll_) UpdateScrollBar();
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
    const int preeditAt = !preedit_.isEmpty() && PieceAt(pos_) == l.piece ? l.UnitOf(pos_) : -1;
    const int preeditLength = preeditAt >= 0 ? static_cast<int>(preedit_.size()) : 0;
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
    rangeValid_ = false;
    ClampTop();
    UpdateScrollBar();
}

void TextView::changeEvent(QEvent* e) {
    QAbstractScrollArea::changeEvent(e);
    if (e->type() == QEvent::FontChange) {
        DropLayouts();
        rangeValid_ = false;
        ClampTop();
        UpdateScrollBar();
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
    HugePages(text.data(), text.size() * 2);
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
    ScrollRows(-steps * QApplication::wheelScrollLines());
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

QVariant TextView::inputMethodQuery(Qt::InputMethodQuery query) const { return control_.InputMethodQuery(query); }
