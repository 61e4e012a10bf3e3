#include "app/textscroll.h"

#include <QFontMetrics>
#include <algorithm>
#include <climits>
#include <cmath>
#include <tuple>

namespace {

constexpr qreal kMargin = TextLayoutCache::kMargin;

}  // namespace

TextScroll::TextScroll(doc::Document& doc, TextLayoutCache& layouts, Hooks hooks)
    : doc_(doc), layouts_(layouts), hooks_(std::move(hooks)) {
    subscription_ = doc_.Subscribe([this](const doc::Change& change) {
        const bool whole = change.offset == 0 && change.added == doc_.Size();
        NoteRowsChange(change, whole);
        Changed(whole);
    });
}

TextScroll::~TextScroll() { doc_.Unsubscribe(subscription_); }

qreal TextScroll::RowOffset(const Top& t) const {
    if (t.row > 0) {
        const Laid& l = layouts_.Layout(layouts_.MakePiece(t.block, t.seg));
        return t.row <= l.layout.lineCount() ? l.layout.lineAt(t.row - 1).naturalTextRect().bottom() : 0;
    }
    return t.block == 0 && t.seg == 0 ? -kMargin : 0;
}

void TextScroll::NoteRowsChange(const doc::Change& change, bool whole) {
    // As QPlainTextEdit: the scroll range is measured again when the text's
    // rows change in number (blocks added or removed, the changed block
    // wrapped into more or fewer rows), not when they only change in height
    // (a glyph from a fallback font with other metrics); and an edit of
    // several changes (a replaced selection, an undo step) counts as one.
    const auto [changed, rows] = layouts_.RowsBeforeChange();
    if (!rowsCheck_) {
        rowsCheck_ = std::make_pair(changed, rows);
    } else if (rowsCheck_->first != changed) {
        rangeValid_ = false;
    }
    if (whole || change.linesAdded != change.linesRemoved) rangeValid_ = false;
}

void TextScroll::Changed(bool whole) {
    // As QPlainTextEdit: the top stays at its block's number and row,
    // whatever the change did above it; the caret is brought into view
    // after the edit. A row beyond its piece's rows counts on into the
    // next pieces.
    Top kept;
    bool lost = false;  // the top block is gone: the top moves without a scroll to measure
    if (whole) {
        fracture_ = 0;
    } else {
        kept = top_;
        // Within an edit of several changes the top is measured after the
        // last, from where it stood before the first.
        if (editing_ && !editTop_) editTop_ = kept;
        lost = kept.block >= layouts_.Lines();
        if (lost && !editing_) fracture_ = 0;
        kept.block = std::min(kept.block, layouts_.Lines() - 1);
        kept.seg = std::min(kept.seg, layouts_.SegmentCount(kept.block) - 1);
    }
    top_ = kept;
    for (;;) {
        const Piece p = layouts_.MakePiece(top_.block, top_.seg);
        const int rows = layouts_.Layout(p).layout.lineCount();
        const std::optional<Piece> next = layouts_.Next(p);
        if (top_.row < rows || !next) break;
        top_ = {next->block, next->seg, top_.row - rows};
    }
    if (!editing_) CheckRows();
    ClampTop();
    if (!whole && !lost && !editing_) TopMoved(kept);
    UpdateScrollBar();
}

void TextScroll::SetHeight(int viewportHeight) {
    height_ = viewportHeight;
    Remeasure();
}

void TextScroll::Remeasure() {
    rangeValid_ = false;
    ClampTop();
    UpdateScrollBar();
}

void TextScroll::BarMoved(int value) {
    if (settingScroll_) return;
    SetTop(TopOfValue(static_cast<std::uint64_t>(std::max(0, value))));
}

void TextScroll::Painted() {
    if (barPieces_ != layouts_.LaidOutCount() && !settingScroll_) UpdateScrollBar();
}

std::uint64_t TextScroll::UnitOfTop(const Top& t) const {
    std::uint64_t extra = 0;
    for (const auto& [block, more] : layouts_.LongBlocks()) {
        if (block >= t.block) break;
        extra += more;
    }
    return t.block + extra + t.seg;
}

TextScroll::Top TextScroll::TopOfUnit(std::uint64_t unit) const {
    std::uint64_t extra = 0;
    for (const auto& [block, more] : layouts_.LongBlocks()) {
        if (unit < block + extra) break;
        if (unit <= block + extra + more) return {block, unit - block - extra, 0};
        extra += more;
    }
    Top t{unit - extra, 0, 0};
    t.block = std::min(t.block, layouts_.Lines() - 1);
    return t;
}

// The scroll bar counts visual rows as QPlainTextEdit's does: a piece laid
// out counts its rows, one not laid out (never measured off screen) counts
// one; the value is the rows above the top row.
std::uint64_t TextScroll::ValueOfTop(const Top& t) const {
    std::uint64_t extra = 0;
    layouts_.ForEachLaidOut([&](const Laid& laid) {
        if (std::make_pair(laid.piece.block, laid.piece.seg) >= std::make_pair(t.block, t.seg)) return false;
        extra += static_cast<std::uint64_t>(std::max(1, laid.layout.lineCount()) - 1);
        return true;
    });
    return UnitOfTop(t) + extra + static_cast<std::uint64_t>(std::max(0, t.row));
}

TextScroll::Top TextScroll::TopOfValue(std::uint64_t value) const {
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

bool TextScroll::ScrollRowDown(Top& t) const {
    const Laid& l = layouts_.Layout(layouts_.MakePiece(t.block, t.seg));
    if (t.row + 1 < l.layout.lineCount()) {
        ++t.row;
        return true;
    }
    const std::optional<Piece> n = layouts_.Next(l.piece);
    if (!n) return false;
    t = {n->block, n->seg, 0};
    return true;
}

bool TextScroll::ScrollRowUp(Top& t) const {
    if (t.row > 0) {
        --t.row;
        return true;
    }
    const std::optional<Piece> p = layouts_.Prev(layouts_.MakePiece(t.block, t.seg));
    if (!p) return false;
    t = {p->block, p->seg, std::max(0, layouts_.Layout(*p).layout.lineCount() - 1)};
    return true;
}

void TextScroll::AdjustRange() {
    // As QPlainTextEdit's scroll range: from the text's end up, the pieces
    // that fit into the view less a margin and a pixel (the last with its
    // bottom margin); of the piece that does not, the rows whose tops are in
    // reach. Measured by where rows stand, not by their heights: a font with
    // a negative leading (Nimbus Mono PS) sets its rows closer than they are
    // high.
    const qreal visible = height_ - kMargin - 1;
    const std::uint64_t last = layouts_.Lines() - 1;
    Piece p = layouts_.MakePiece(last, layouts_.SegmentCount(last) - 1);
    Top max{p.block, p.seg, 0};
    for (qreal y = 0;;) {
        y += layouts_.PieceHeight(p);
        const Laid& l = layouts_.Layout(p);
        if (y > visible) {
            int row = 0;
            while (row < l.layout.lineCount() && l.layout.lineAt(row).naturalTextRect().top() < y - visible) ++row;
            if (row < l.layout.lineCount()) max = {p.block, p.seg, row};
            else if (max == Top{p.block, p.seg, 0}) max.row = std::max(0, l.layout.lineCount() - 1);
            break;
        }
        max = {p.block, p.seg, 0};
        const std::optional<Piece> prev = layouts_.Prev(p);
        if (!prev) break;
        p = *prev;
    }
    maxTop_ = max;
    rangeValid_ = true;
}

void TextScroll::CheckRows() {
    if (!rowsCheck_) return;
    const auto [block, rows] = *rowsCheck_;
    rowsCheck_.reset();
    if (block >= layouts_.Lines() || layouts_.SegmentCount(block) > 1 || rows != layouts_.Layout(layouts_.MakePiece(block, 0)).layout.lineCount())
        rangeValid_ = false;
}

void TextScroll::SettleRange() {
    CheckRows();
    const std::optional<Top> before = std::exchange(editTop_, std::nullopt);
    if (RangeKnown() && !before) return;
    const Top from = before.value_or(top_);
    ClampTop();
    if (from.block >= layouts_.Lines()) {
        fracture_ = 0;  // the top block is gone: nothing to measure
    } else {
        TopMoved({from.block, std::min(from.seg, layouts_.SegmentCount(from.block) - 1), from.row});
    }
    UpdateScrollBar();
}

void TextScroll::ClampTop() {
    // Within an edit of several changes the range is measured after the
    // last; meanwhile the top is only kept within the text.
    if (!RangeKnown() && !editing_) AdjustRange();
    Top t = top_;
    const Laid& l = layouts_.Layout(layouts_.MakePiece(t.block, t.seg));
    t.row = std::clamp(t.row, 0, std::max(0, l.layout.lineCount() - 1));
    const auto key = [](const Top& a) { return std::make_tuple(a.block, a.seg, a.row); };
    top_ = RangeKnown() && key(maxTop_) < key(t) ? maxTop_ : t;
}

void TextScroll::UpdateScrollBar() {
    // The largest top: the one that shows the end of the text at the bottom.
    if (!RangeKnown()) {
        if (editing_) return;  // set after the edit's last change
        AdjustRange();
    }
    const Top maxTop = maxTop_;
    settingScroll_ = true;
    const int lineHeight = std::max(1, QFontMetrics(layouts_.Font()).lineSpacing());
    // Range and value after every layout, since laying out a piece changes
    // what rows stand before a top.
    const int maximum = static_cast<int>(std::min<std::uint64_t>(ValueOfTop(maxTop), INT_MAX));
    hooks_.setBar(std::max(1, height_ / lineHeight), maximum,
                  static_cast<int>(std::min<std::uint64_t>(ValueOfTop(top_), INT_MAX)));
    barPieces_ = layouts_.LaidOutCount();
    settingScroll_ = false;
}

qreal TextScroll::PieceY(const Piece& from, const Piece& to) const {
    const auto before = [](const Piece& a, const Piece& b) { return a.block < b.block || (a.block == b.block && a.seg < b.seg); };
    const qreal screen = height_;
    qreal h = layouts_.PieceHeight(from);
    const int reach = static_cast<int>(h);
    qreal y = 0;
    std::optional<Piece> p = from;
    while (p && before(*p, to) && y - reach <= 2 * screen) {
        y += h;
        p = layouts_.Next(*p);
        if (p) h = layouts_.PieceHeight(*p);
    }
    while (p && before(to, *p) && y + reach >= -screen) {
        p = layouts_.Prev(*p);
        if (p) y -= layouts_.PieceHeight(*p);
    }
    // Out of reach: a place beside the last piece measured, as the toolkit's
    // plain editor guesses it.
    if (p && before(to, *p)) y -= layouts_.PieceHeight(to);
    return y;
}

void TextScroll::TopMoved(const Top& from) {
    if (top_ == from) return;
    if (!hooks_.shown()) {
        fracture_ = 0;
        return;
    }
    // The scroll the text makes, in pixels; the viewport moves by whole ones
    // and the rest stays for the next scroll, so that the text stands where
    // QPlainTextEdit has it.
    const qreal dy = -PieceY(layouts_.MakePiece(from.block, from.seg), layouts_.MakePiece(top_.block, top_.seg)) + RowOffset(from) +
                     fracture_ - RowOffset(top_);
    const qreal whole = std::trunc(dy);
    fracture_ = whole == 0 ? 0 : dy - whole;
}

void TextScroll::SetTop(Top t) {
    const Top from = top_;
    top_ = t;
    ClampTop();
    TopMoved(from);
    if (barPieces_ != layouts_.LaidOutCount()) {
        UpdateScrollBar();
    } else {
        settingScroll_ = true;
        hooks_.setBarValue(static_cast<int>(std::min<std::uint64_t>(ValueOfTop(top_), INT_MAX)));
        settingScroll_ = false;
    }
    hooks_.repaint();
    hooks_.moved();
}

void TextScroll::ScrollRows(int rows) {
    Top t = top_;
    for (; rows > 0 && ScrollRowDown(t); --rows) {}
    for (; rows < 0 && ScrollRowUp(t); ++rows) {}
    SetTop(t);
}

qreal TextScroll::CaretTop(std::uint64_t offset) const {
    const Piece p = layouts_.PieceAt(offset);
    const Laid& l = layouts_.Layout(p);
    const QTextLine line = l.layout.lineForTextPosition(l.UnitOf(offset));
    return PieceY(layouts_.MakePiece(top_.block, top_.seg), p) + (line.isValid() ? line.y() : 0);
}

void TextScroll::EnsureVisible(std::uint64_t offset) {
    // As QPlainTextEdit measures it: from the top piece's top, where the
    // viewport begins at VerticalOffset().
    if (height_ <= 0) return;
    const Piece cp = layouts_.PieceAt(offset);
    const Laid& cl = layouts_.Layout(cp);
    const QTextLine cline = cl.layout.lineForTextPosition(cl.UnitOf(offset));
    if (!cline.isValid()) return;
    const qreal height = height_;
    const qreal pieceY = PieceY(layouts_.MakePiece(top_.block, top_.seg), cp);
    const QRectF row = cline.naturalTextRect().translated(0, pieceY);
    if (row.bottom() >= VerticalOffset() + height) {
        // Below (or touching the bottom edge): the caret's row becomes the
        // last one on screen. Whole pieces up while the rows fit, then the
        // first row of that piece from which the caret's row is in view; at
        // the text's start the top margin counts for every row of the piece.
        qreal h = cline.naturalTextRect().bottom();
        Piece p = cp, below = cp;
        while (h < height) {
            const std::optional<Piece> prev = layouts_.Prev(p);
            if (!prev) break;
            below = p;
            p = *prev;
            h += layouts_.PieceHeight(p);
        }
        const Laid& l = layouts_.Layout(p);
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

void TextScroll::ScrollPageDown(qreal& caretY) {
    const qreal height = height_;
    const Piece first = layouts_.MakePiece(top_.block, top_.seg);
    // The first row not wholly shown becomes the top; when the text's end
    // (with its margin) is shown already, the caret goes to the last row.
    const qreal bottom = VerticalOffset() + height;
    Piece p = first;
    qreal h = 0, ph = layouts_.PieceHeight(p);
    bool atEnd = false;
    while (h + ph <= bottom) {
        const std::optional<Piece> next = layouts_.Next(p);
        if (!next) {
            atEnd = true;
            caretY = bottom;
            break;
        }
        h += ph;
        p = *next;
        ph = layouts_.PieceHeight(p);
    }
    if (!atEnd) {
        const Laid& l = layouts_.Layout(p);
        int row = 0;
        while (row < l.layout.lineCount() - 1 && l.layout.lineAt(row).naturalTextRect().bottom() <= bottom - h) ++row;
        SetTop({p.block, p.seg, row});
    }
}

void TextScroll::ScrollPageUp(qreal& caretY) {
    const qreal height = height_;
    const Piece first = layouts_.MakePiece(top_.block, top_.seg);
    // The row a screen above the top's, or the text's first.
    const qreal top = VerticalOffset() - height;
    Piece p = first;
    qreal h = 0;
    while (h >= top) {
        const std::optional<Piece> prev = layouts_.Prev(p);
        if (!prev) {
            if (top_ == Top{}) caretY = 0;
            break;
        }
        p = *prev;
        h -= layouts_.PieceHeight(p);
    }
    const Laid& l = layouts_.Layout(p);
    int row = 0;
    while (row < l.layout.lineCount() && l.layout.lineAt(row).naturalTextRect().top() < top - h) ++row;
    if (row == l.layout.lineCount()) {
        const std::optional<Piece> next = layouts_.Next(p);
        if (next && !(*next == first)) {
            p = *next;
            row = 0;
        } else {
            --row;
        }
    }
    SetTop({p.block, p.seg, std::max(0, row)});
}
