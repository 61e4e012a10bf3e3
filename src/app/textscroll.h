// The text view's scrolling, as QPlainTextEdit scrolls: the top (a piece and
// a visual row in it), the scroll range (the largest top, measured again only
// when the rows change in number or the view in size), the scroll bar's value
// in visual rows, and the fraction of a pixel a scroll leaves over. Measured
// over the view's layouts; the view asks it where its text stands.
#pragma once

#include <QtGlobal>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "app/textlayout.h"
#include "core/document.h"

class QAbstractScrollArea;

class TextScroll {
public:
    // The piece at the viewport's top and the visual row in it that is there.
    struct Top {
        std::uint64_t block = 0, seg = 0;
        int row = 0;
        bool operator==(const Top& o) const { return block == o.block && seg == o.seg && row == o.row; }
    };

    // Sets the view's vertical scroll bar; `moved` is called when the top moves.
    TextScroll(const doc::Document& doc, TextLayoutCache& layouts, QAbstractScrollArea& view, std::function<void()> moved)
        : doc_(doc), layouts_(layouts), view_(view), moved_(std::move(moved)) {}
    TextScroll(const TextScroll&) = delete;
    TextScroll& operator=(const TextScroll&) = delete;

    const Top& Current() const { return top_; }
    // Where the text stands above the viewport's top edge: the rows of the
    // top piece above the top row (less the top margin at the text's start),
    // with the fraction of a pixel left over.
    qreal VerticalOffset() const { return RowOffset(top_) + fracture_; }

    // Before a change reaches the layouts: whether it may change the rows in
    // number, and the rows of the block it changes, for CheckRows.
    void NoteRowsChange(const doc::Change& change, bool whole);
    // After it: the top stays at its block's number and row (at the start
    // for a whole new text), within the text and the range.
    void Changed(bool whole);
    // An edit of several changes: the range is measured after the last, from
    // the top before the first.
    void BeginChanges() { ++editing_; }
    void EndChanges() { --editing_; }
    bool InChanges() const { return editing_ > 0; }
    // After a change, or after the last change of an edit: measures the
    // range again when the rows changed in number, and keeps the top in it.
    void SettleRange();
    // The view's size or font changed: the range is measured again.
    void Remeasure();
    // The scroll bar was moved by the user.
    void BarMoved();
    // A paint laid out pieces: they now count their rows on the bar.
    void Painted();
    void UpdateScrollBar();

    void ScrollRows(int rows);
    void EnsureVisible(std::uint64_t offset);
    // The top of the caret's row at `offset`, measured as EnsureVisible does.
    qreal CaretTop(std::uint64_t offset) const;
    // The scroll of a PgDn or PgUp; caretY, the caret's height on screen to
    // aim at, becomes the view's bottom or top at the text's end or start.
    void ScrollPageDown(qreal& caretY);
    void ScrollPageUp(qreal& caretY);

private:
    using Piece = TextLayoutCache::Piece;
    using Laid = TextLayoutCache::Laid;

    std::uint64_t UnitOfTop(const Top& t) const;
    Top TopOfUnit(std::uint64_t unit) const;
    std::uint64_t ValueOfTop(const Top& t) const;  // the scroll bar's value for a top
    Top TopOfValue(std::uint64_t value) const;
    void SetTop(Top t);
    // The rows of a top's piece above its row, less the top margin at the
    // text's start.
    qreal RowOffset(const Top& t) const;
    // The y of piece `to` from the top of piece `from`, measured as far as two
    // screens; beyond that an estimate.
    qreal PieceY(const Piece& from, const Piece& to) const;
    // The top has moved from `from` to top_: keep the fraction of a pixel the
    // scroll left over.
    void TopMoved(const Top& from);
    bool ScrollRowDown(Top& t) const;
    bool ScrollRowUp(Top& t) const;
    void ClampTop();
    // Measures the scroll range again: the largest top, maxTop_.
    void AdjustRange();
    void CheckRows();
    bool RangeKnown() const { return rangeValid_ && maxTop_.block < layouts_.Lines(); }

    const doc::Document& doc_;
    TextLayoutCache& layouts_;
    QAbstractScrollArea& view_;
    std::function<void()> moved_;

    Top top_;
    // The largest top, as last measured; QPlainTextEdit measures it again
    // only when the rows change in number or the view in size.
    Top maxTop_;
    bool rangeValid_ = false;
    int editing_ = 0;  // within an edit of several changes
    // The block the edit changed first, and its rows before (-1: not laid out).
    std::optional<std::pair<std::uint64_t, int>> rowsCheck_;
    std::optional<Top> editTop_;  // the top before the edit's first change
    // The view scrolls by whole pixels over rows of fractional height: what
    // is left of a scroll, in pixels, the text stands higher than its rows.
    qreal fracture_ = 0;
    bool settingScroll_ = false;
    std::size_t barPieces_ = 0;  // laid-out pieces when the scroll bar was last set
};
